#!/usr/bin/python3
"""Kestrune's performance figures in one run on loopback: the miss path, the
hit path and a connection sweep, beside squid and nginx serving directly,
repeated --rounds times, then the median of the rounds per row and the goals.

Rows (wrk, keep-alive, absolute-form requests through a proxy):
- miss 1k/100k, 64 connections: kestrune with its cache disabled, squid with
  its cache off, and the nginx origin serving the object directly.
- hit 1k/100k, 64 connections: kestrune memory hits (one object), kestrune
  disk hits (a working set larger than its memory cache, asked in random
  order), squid memory hits, nginx directly.
- sweep: the 1k miss path at 16, 64, 256 and 1024 connections, kestrune
  and squid.
Each row gives req/s, p50 and p99 (ms), the proxy's CPU seconds, requests
per CPU-second and wrk's errors (connect, read, write, timeout, status 400
or above).

The proxy under test runs on 4 cores, the nginx origin on 2 others and wrk
on the rest (fewer on a smaller machine; the split is printed). A kestrune
daemon caches nothing during its first 180 s: the hit daemons start first,
the miss and sweep rows are measured meanwhile, then the caches are warmed.
Within a round kestrune, squid and nginx take turns, in an order that
rotates from round to round. --syscalls adds runs after the rounds that
count kestrune's system calls per request with perf (it slows the daemon,
so those runs are not the measured ones). --kestrune-args goes to every
kestrune daemon. --allocator (more than once) measures kestrune once per
malloc, the daemon started with jemalloc's or mimalloc's library preloaded
("kestrune+jemalloc" rows; glibc's is the plain "kestrune"), and --baseline
adds "kestrune base" rows of another build, say the one before a change:
both beside the others in every round.

The run moves into a private network namespace (root), so nothing it sends
can leave loopback.

    bench/perf_bench.py [--rounds 3] [--duration 10] [--kestrune-args "..."]
                        [--only miss|hit|sweep ...] [--syscalls]
                        [--allocator glibc|jemalloc|mimalloc ...] [--baseline BIN]
"""
import argparse
import contextlib
import os
import random
import re
import resource
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path
from types import SimpleNamespace

from cache_bench import (DISK_MEMORY, LUA_ONE, LUA_SET, LUA_VARY, Kestrune, answered_from_cache,
                         run_wrk, warm)
from cache_bench import start_nginx as start_origin
from cache_bench import start_squid as start_squid_memory
from daemon_watch import loopback_only, machine_load
from proxy_bench import (ALLOCATORS, KESTRUNE, ROOT, allocator_env, ensure_packages,
                         start_kestrune, start_squid, stop_all)

SIZES = ("1k", "100k")
CONNECTIONS = 64
SWEEP = (16, 64, 256, 1024)
GROUPS = ("miss", "sweep", "hit")   # the order of a round: hits once the window is over
# At 1024 connections an answer may take longer than wrk's 2 s default; a
# late answer is a slow answer, not an error.
WRK_OPTIONS = ("--timeout", "10s")
DISK_SAMPLE = 200    # random objects of a disk set asked before its row, for the hit share
TOP_SYSCALLS = 8


# --- kestrune builds --------------------------------------------------------------

@dataclass(frozen=True)
class Variant:
    """One kestrune measured: its rows' name, its binary and environment."""
    name: str
    binary: Path = None
    env: tuple = ()


VARIANTS = [Variant("kestrune")]


def plan_variants(args):
    variants = []
    for allocator in dict.fromkeys(args.allocator or ["glibc"]):
        env = allocator_env(allocator)
        name = f"kestrune+{allocator}" if env else "kestrune"
        variants.append(Variant(name, env=tuple(env.items())))
    if args.baseline:
        variants.append(Variant("kestrune base", Path(args.baseline)))
    return variants


# --- cores -------------------------------------------------------------------

@dataclass(frozen=True)
class Pinning:
    proxy: tuple
    origin: tuple
    client: tuple


def plan_pinning(cores):
    """4 cores for the proxy, 2 for the origin, the rest for wrk. With fewer
    than 8 the origin gives way first, then the proxy, wrk keeping 2 cores
    while there are 5; below 3 cores nothing is pinned (None)."""
    cores = sorted(cores)
    n = len(cores)
    if n < 3:
        return None
    client = n - 6 if n >= 8 else 2 if n >= 5 else 1
    origin = 2 if n >= 8 else 1
    proxy = min(4, n - client - origin)
    return Pinning(tuple(cores[:proxy]), tuple(cores[proxy:proxy + origin]),
                   tuple(cores[n - client:]))


@contextlib.contextmanager
def running_on(cores):
    """Processes started inside run on these cores: a child takes the
    affinity of the thread that starts it (what taskset does)."""
    if not cores:
        yield
        return
    before = os.sched_getaffinity(0)
    os.sched_setaffinity(0, cores)
    try:
        yield
    finally:
        os.sched_setaffinity(0, before)


def allowed_cores(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("Cpus_allowed_list:"):
            return line.split()[1]
    return "?"


def wrk_threads(pin, connections):
    cores = len(pin.client) if pin else 2
    return max(1, min(cores, 8, connections // 8))


# --- the servers ---------------------------------------------------------------

@dataclass
class Server:
    """One thing wrk is pointed at: a proxy, or the origin itself (whose CPU
    is not counted). disk_set: the size of the random set a disk row asks."""
    name: str
    port: int
    proc: subprocess.Popen
    proxy: bool = True
    hits: bool = False
    disk_set: dict = None

    @property
    def pid(self):
        """The process whose CPU seconds a row counts."""
        return self.proc.pid if self.proxy else None

    def lua(self, origin, size, vary=False):
        base = f"http://127.0.0.1:{origin}"
        if self.disk_set:
            return LUA_SET.format(prefix=f"{base}/set-{size}/", count=self.disk_set[size])
        if vary:
            return LUA_VARY.format(target=f"{base}/vary/{size}")
        return LUA_ONE.format(target=f"{base if self.proxy else ''}/hot/{size}")


def miss_config():
    """The default configuration with the cache disabled: every request goes
    to the origin, from the first second of the run on."""
    text, count = re.subn(r"(<cache>\s*<enabled>)true(</enabled>)", r"\1false\2",
                          (ROOT / "data" / "kestrune.xml").read_text(), count=1)
    if count != 1:
        sys.exit("the default configuration has no enabled cache section to disable")
    return text


def start_servers(work, args, pin, groups, procs):
    """Starts what the groups need, each on its cores; the servers by row
    name, the origin's port and the hit daemons (for their start-up window)."""
    kargs = args.kestrune_args.split()
    proxy, origin_cores = (pin.proxy, pin.origin) if pin else ((), ())
    servers, hit_daemons = {}, []
    with running_on(proxy):
        # First: their 180 s without caching run while the rest is measured.
        for n, v in enumerate(VARIANTS if "hit" in groups else ()):
            build = dict(extra_args=kargs, logs=False, binary=v.binary, env=dict(v.env))
            memory = Kestrune(work, f"memory-{n}", "256M", disk=False, **build)
            hit_daemons.append(memory)
            procs.append(memory.proc)
            servers[f"{v.name} memory"] = Server(f"{v.name} memory", memory.port, memory.proc,
                                                 hits=True)
            for size in SIZES:
                disk = Kestrune(work, f"disk-{size}-{n}", DISK_MEMORY[size], disk=True, **build)
                hit_daemons.append(disk)
                procs.append(disk.proc)
                servers[f"{v.name} disk {size}"] = Server(
                    f"{v.name} disk {size}", disk.port, disk.proc, hits=True,
                    disk_set=args.disk_objects)
    disk_objects = args.disk_objects if "hit" in groups else {size: 0 for size in SIZES}
    with running_on(origin_cores):
        nginx, origin = start_origin(work, disk_objects, workers=len(origin_cores) or 2)
    procs.append(nginx)
    servers["nginx direct"] = Server("nginx direct", origin, nginx, proxy=False)
    with running_on(proxy):
        if {"miss", "sweep"} & set(groups):
            for n, v in enumerate(VARIANTS):
                (work / f"miss-{n}").mkdir()
                kestrune, port = start_kestrune(work / f"miss-{n}", kargs, miss_config(),
                                                binary=v.binary, env=dict(v.env))
                procs.append(kestrune)
                servers[v.name] = Server(v.name, port, kestrune)
            squid, port = start_squid(work)
            procs.append(squid)
            servers["squid"] = Server("squid", port, squid)
        if "hit" in groups:
            squid, port = start_squid_memory(work)
            procs.append(squid)
            servers["squid memory"] = Server("squid memory", port, squid, hits=True)
    return servers, origin, hit_daemons


# --- rows ----------------------------------------------------------------------

@dataclass(frozen=True)
class Row:
    group: str
    size: str
    path: str
    connections: int = CONNECTIONS

    def __str__(self):
        text = f"{self.group} {self.size} {self.path}"
        return f"{text} c{self.connections}" if self.group == "sweep" else text

    def server(self):
        if self.path.endswith(VARY_SUFFIX):
            return self.path[:-len(VARY_SUFFIX)]
        return f"{self.path} {self.size}" if self.path.endswith(" disk") else self.path


# A memory-hit row of a response stored with "Vary: Accept-Encoding".
VARY_SUFFIX = " vary"


def group_paths(group):
    names = [v.name for v in VARIANTS]
    if group == "miss":
        return names + ["squid", "nginx direct"]
    if group == "hit":
        return ([f"{n} memory" for n in names] + [f"{n} memory{VARY_SUFFIX}" for n in names]
                + [f"{n} disk" for n in names] + ["squid memory", "nginx direct"])
    return names + ["squid"]


def rotated(items, turn):
    turn %= len(items)
    return items[turn:] + items[:turn]


def group_rows(group, turn):
    """The rows of a group in measuring order: proxies take turns within
    each size (and connection count), in an order rotated by `turn`."""
    paths = rotated(group_paths(group), turn)
    if group == "sweep":
        return [Row(group, "1k", p, c) for c in SWEEP for p in paths]
    return [Row(group, size, p) for size in SIZES for p in paths]


def all_rows(groups):
    return [row for g in GROUPS if g in groups for row in group_rows(g, 0)]


def cache_note(server, origin, size):
    """Checks, before a hit row, that the proxy answers from its cache; a
    note for the row's line."""
    base = f"http://127.0.0.1:{origin}"
    if server.disk_set:
        count = server.disk_set[size]
        urls = [f"{base}/set-{size}/{random.randrange(count)}" for _ in range(DISK_SAMPLE)]
        share = sum("HIT" in seen for seen in warm(server.port, urls, workers=4)) / len(urls)
        return f"{share:.0%} of {len(urls)} sampled were hits"
    if answered_from_cache(server.port, f"{base}/hot/{size}"):
        return "answered from the cache"
    return "WARNING: not answered from the cache"


def measure(work, args, pin, row, server, origin):
    """Runs wrk for the row; its figures, or None where wrk failed."""
    spec = SimpleNamespace(threads=wrk_threads(pin, row.connections),
                           connections=row.connections, duration=args.duration)
    try:
        lua = server.lua(origin, row.size, vary=row.path.endswith(VARY_SUFFIX))
        result = run_wrk(work, spec, server.port, origin, lua, server.pid, WRK_OPTIONS)
    except (subprocess.CalledProcessError, StopIteration) as error:
        print(f"{str(row):32} not measured: wrk failed ({error})", flush=True)
        return None
    return result


def check_running(servers, row):
    """A row whose proxy or origin ended is no figure: the run stops."""
    for server in servers.values():
        if server.proc.poll() is not None:
            sys.exit(f"{server.name} ended with status {server.proc.returncode} "
                     f"during or before {row}")


def fmt(value, digits=0):
    return "-" if value is None else f"{value:.{digits}f}"


def row_cells(row, r):
    if r is None:
        return [str(row), "-", "-", "-", "-", "-", "-"]
    proxied = row.path != "nginx direct"
    return [str(row), fmt(r["rps"]), fmt(r["p50"], 2), fmt(r["p99"], 2),
            fmt(r["cpu"], 2) if proxied else "-", fmt(r["per_cpu"]) if proxied else "-",
            str(r["errors"])]


HEADERS = ["row", "req/s", "p50 ms", "p99 ms", "cpu s", "req/cpu-s", "errors"]


def show(round_no, row, r, note=""):
    cells = row_cells(row, r)
    print(f"r{round_no} {cells[0]:30} " + " ".join(f"{c:>10}" for c in cells[1:])
          + (f"  {note}" if note else ""), flush=True)


def wait_until_caching(daemons, origin):
    """Waits out the hit daemons' start-up window: until each answers a
    second request for an object from its cache."""
    url = f"http://127.0.0.1:{origin}/hot/1k"
    ready_at = max(d.ready_at for d in daemons)
    if ready_at > time.time():
        print(f"waiting {ready_at - time.time():.0f} s until the kestrune hit daemons cache",
              flush=True)
        time.sleep(ready_at - time.time())
    for d in daemons:
        deadline = time.time() + 60
        while not answered_from_cache(d.port, url):
            if time.time() > deadline:
                sys.exit(f"kestrune on port {d.port} did not cache after its start-up window")
            time.sleep(2)


def warm_disk_sets(servers, origin, args):
    for v in VARIANTS:
        for size in SIZES:
            server = servers[f"{v.name} disk {size}"]
            started = time.monotonic()
            count = args.disk_objects[size]
            warm(server.port, [f"http://127.0.0.1:{origin}/set-{size}/{n}" for n in range(count)])
            print(f"(warmed {count} {size} objects into the disk store of {v.name} in "
                  f"{time.monotonic() - started:.0f} s)", flush=True)


# --- system calls --------------------------------------------------------------

def open_fifo_writer(path, perf, limit=60):
    """Opens perf's control fifo once perf reads it (or fails: None)."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline and perf.poll() is None:
        try:
            return os.open(path, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:
            time.sleep(0.1)
    return None


def perf_command(ctl, ack, out, pid, events):
    return ["perf", "stat", "-x", ",", "-o", str(out), "--control", f"fifo:{ctl},{ack}",
            "-D", "-1", "-e", "raw_syscalls:sys_enter", *(x for e in events for x in ("-e", e)),
            "-p", str(pid)]


def perf_send(ctl_fd, ack_fd, command, limit=60):
    os.write(ctl_fd, f"{command}\n".encode())
    if not select.select([ack_fd], [], [], limit)[0]:
        raise RuntimeError(f"perf did not acknowledge {command}")
    os.read(ack_fd, 64)


def counted_syscalls(work, pid, run, procs):
    """Runs run() while perf counts pid's system calls (its threads, those
    started later included); (run's result, total, {name: count}). Counting
    by name opens an event per system call and thread: where perf cannot,
    only the total is counted."""
    for events in (["syscalls:sys_enter_*"], []):
        ctl, ack, out = work / "perf.ctl", work / "perf.ack", work / "perf.csv"
        for fifo in (ctl, ack):
            fifo.unlink(missing_ok=True)
            os.mkfifo(fifo)
        ack_fd = os.open(ack, os.O_RDWR | os.O_NONBLOCK)
        perf = subprocess.Popen(perf_command(ctl, ack, out, pid, events),
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        procs.append(perf)
        ctl_fd = open_fifo_writer(ctl, perf)
        try:
            if ctl_fd is None:
                continue
            # Opening an event per system call and thread can outlast the
            # wait on a loaded machine: then only the total is counted.
            try:
                perf_send(ctl_fd, ack_fd, "enable")
            except RuntimeError:
                if not events:
                    raise
                print("  (perf did not start counting by name in time; total only)")
                continue
            if perf.poll() is not None:
                continue
            result = run()
            perf_send(ctl_fd, ack_fd, "disable")
            perf.send_signal(signal.SIGINT)
            perf.wait(timeout=60)
            total, names = 0, {}
            for line in out.read_text().splitlines():
                fields = line.split(",")
                if len(fields) < 3 or not fields[0].isdigit():
                    continue
                if fields[2] == "raw_syscalls:sys_enter":
                    total = int(fields[0])
                else:
                    names[fields[2].removeprefix("syscalls:sys_enter_")] = int(fields[0])
            return result, total, names
        finally:
            if ctl_fd is not None:
                os.close(ctl_fd)
            os.close(ack_fd)
            if perf.poll() is None:
                perf.kill()
            error = perf.communicate()[1]
            procs.remove(perf)
            if events and not out.exists():
                print(f"  (perf could not count by name: {error.strip()[-200:]}; total only)")
    return None, 0, {}


def syscall_report(work, args, pin, servers, origin, groups, procs):
    rows = [row for row in all_rows(groups)
            if row.group in ("miss", "hit") and row.path.startswith("kestrune")]
    if not rows:
        return
    print(f"\nSystem calls per request (perf stat on the daemon's threads, separate runs of "
          f"{args.duration} s: perf slows the daemon, so their rates are not the rows')")
    for row in rows:
        server = servers[row.server()]
        result, total, names = counted_syscalls(
            work, server.pid, lambda: measure(work, args, pin, row, server, origin), procs)
        check_running(servers, row)
        if not result or not result["requests"]:
            print(f"{str(row):30} not measured")
            continue
        n = result["requests"]
        top = sorted(names.items(), key=lambda item: -item[1])[:TOP_SYSCALLS]
        named = ", ".join(f"{name} {count / n:.2f}" for name, count in top if count / n >= 0.005)
        print(f"{str(row):30} {total / n:6.2f} per request ({n} requests, "
              f"{result['rps']:.0f} req/s under perf)" + (f": {named}" if named else ""),
              flush=True)


# --- summary -------------------------------------------------------------------

def median_of(results):
    measured = [r for r in results if r]
    if not measured:
        return None
    median = {k: statistics.median(r[k] for r in measured)
              for k in ("rps", "p50", "p99", "cpu", "per_cpu")}
    median["errors"] = sum(r["errors"] for r in measured)
    return median


@dataclass(frozen=True)
class Goal:
    name: str
    value: tuple          # (row, figure)
    against: tuple        # (row, figure), or None: the value itself
    at_least: bool
    target: float


MISS_1K, MISS_100K = ("miss", "1k"), ("miss", "100k")
GOALS = (
    Goal("miss 1k req/cpu-s, kestrune / squid", (Row(*MISS_1K, "kestrune"), "per_cpu"),
         (Row(*MISS_1K, "squid"), "per_cpu"), True, 1.5),
    Goal("miss 1k req/s, kestrune / nginx direct", (Row(*MISS_1K, "kestrune"), "rps"),
         (Row(*MISS_1K, "nginx direct"), "rps"), True, 0.5),
    Goal("miss 100k req/cpu-s, kestrune / squid", (Row(*MISS_100K, "kestrune"), "per_cpu"),
         (Row(*MISS_100K, "squid"), "per_cpu"), True, 1.5),
    Goal("miss 100k p99, kestrune / squid", (Row(*MISS_100K, "kestrune"), "p99"),
         (Row(*MISS_100K, "squid"), "p99"), False, 1.0),
    Goal("memory hits 1k req/cpu-s, kestrune", (Row("hit", "1k", "kestrune memory"), "per_cpu"),
         None, True, 30000),
    Goal("memory hits 1k req/cpu-s, Vary: Accept-Encoding / none",
         (Row("hit", "1k", "kestrune memory" + VARY_SUFFIX), "per_cpu"),
         (Row("hit", "1k", "kestrune memory"), "per_cpu"), True, 0.95),
    Goal("memory hits 100k req/s, kestrune / nginx direct",
         (Row("hit", "100k", "kestrune memory"), "rps"),
         (Row("hit", "100k", "nginx direct"), "rps"), True, 0.8),
    Goal("memory hits 1k req/cpu-s, kestrune / squid memory",
         (Row("hit", "1k", "kestrune memory"), "per_cpu"),
         (Row("hit", "1k", "squid memory"), "per_cpu"), True, 1.5),
    Goal("disk hits 1k req/cpu-s, kestrune disk / kestrune memory",
         (Row("hit", "1k", "kestrune disk"), "per_cpu"),
         (Row("hit", "1k", "kestrune memory"), "per_cpu"), True, 0.5),
    Goal("sweep req/s at 1024 / at 64, kestrune", (Row("sweep", "1k", "kestrune", 1024), "rps"),
         (Row("sweep", "1k", "kestrune", 64), "rps"), True, 0.8),
    Goal("sweep p99 at 1024 / at 64, kestrune", (Row("sweep", "1k", "kestrune", 1024), "p99"),
         (Row("sweep", "1k", "kestrune", 64), "p99"), False, 3.0),
    Goal("sweep p99 at 1024 / at 64, squid (reference)", (Row("sweep", "1k", "squid", 1024), "p99"),
         (Row("sweep", "1k", "squid", 64), "p99"), False, None),
)


def goal_cells(goal, medians):
    def figure(ref):
        m = medians.get(ref[0])
        return m[ref[1]] if m else None
    value = figure(goal.value)
    if goal.against is not None:
        base = figure(goal.against)
        value = value / base if value is not None and base else None
    if goal.target is None:
        return [goal.name, fmt(value, 2), "-", "reference"]
    sign = ">=" if goal.at_least else "<="
    target = f"{sign} {goal.target:g}"
    if value is None:
        return [goal.name, "-", target, "not measured"]
    met = value >= goal.target if goal.at_least else value <= goal.target
    return [goal.name, fmt(value, 2 if goal.against else 0), target, "met" if met else "MISSED"]


def plain_table(headers, rows):
    widths = [max(len(str(x)) for x in column) for column in zip(headers, *rows)]
    line = lambda cells: "  ".join(str(c).ljust(w) if i == 0 else str(c).rjust(w)
                                   for i, (c, w) in enumerate(zip(cells, widths)))
    return "\n".join([line(headers), *(line(r) for r in rows)])


def markdown_table(headers, rows):
    lines = ["| " + " | ".join(headers) + " |",
             "|" + "|".join(["---"] + ["---:"] * (len(headers) - 1)) + "|"]
    return "\n".join(lines + ["| " + " | ".join(str(c) for c in r) + " |" for r in rows])


def summary(results, groups, rounds):
    medians = {row: median_of(results.get(row, [])) for row in all_rows(groups)}
    rows = [row_cells(row, m) for row, m in medians.items()]
    goals = [goal_cells(g, medians) for g in GOALS
             if g.value[0].group in groups and (g.against is None or g.against[0].group in groups)]
    title = f"Median of {rounds} round{'s' * (rounds != 1)} (errors: all rounds together)"
    goal_headers = ["goal", "value", "target", "result"]
    print(f"\n{title}\n{plain_table(HEADERS, rows)}")
    if goals:
        print(f"\n{plain_table(goal_headers, goals)}")
    print(f"\nMarkdown:\n\n{title}\n\n{markdown_table(HEADERS, rows)}")
    if goals:
        print(f"\n{markdown_table(goal_headers, goals)}")


# --- the run -------------------------------------------------------------------

def raise_descriptor_limit():
    """Children inherit the limit: 1024 connections need more than 1024
    descriptors in the proxy (a client and a server side each) and in wrk."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def children():
    """The processes this run started that are still there (one that never
    came to listen is in no list)."""
    me = str(os.getpid())
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            parent = (entry / "stat").read_text().rsplit(")", 1)[1].split()[1]
        except OSError:
            continue
        if parent == me:
            yield int(entry.name)


def private_shm():
    """Squid names its shared-memory segments the same in every instance:
    a /dev/shm of this namespace's own keeps other squids on the machine
    out of the way, and takes the segments along when the run ends."""
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=1777", "none", "/dev/shm"], check=True)


def run_rounds(work, args, pin, groups, servers, origin, hit_daemons):
    results = {}
    warmed = False
    for turn in range(args.rounds):
        print(f"\nround {turn + 1} of {args.rounds} (load: {machine_load()})", flush=True)
        for group in (g for g in GROUPS if g in groups):
            if group == "hit" and not warmed:
                wait_until_caching(hit_daemons, origin)
                warm_disk_sets(servers, origin, args)
                warmed = True
            for row in group_rows(group, turn):
                server = servers[row.server()]
                note = cache_note(server, origin, row.size) if server.hits else ""
                r = measure(work, args, pin, row, server, origin)
                check_running(servers, row)
                results.setdefault(row, []).append(r)
                show(turn + 1, row, r, note)
        sweep = {p: [results.get(Row("sweep", "1k", p, c), [None])[-1] for c in (64, 1024)]
                 for p in group_paths("sweep")} if "sweep" in groups else {}
        for path, (at64, at1024) in sweep.items():
            if at64 and at1024 and at64["p99"]:
                print(f"r{turn + 1} sweep {path}: p99 at 1024 / p99 at 64 = "
                      f"{at1024['p99'] / at64['p99']:.2f}", flush=True)
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--duration", type=int, default=10, help="seconds of each row")
    parser.add_argument("--kestrune-args", default="",
                        help="extra command-line options for every kestrune daemon")
    parser.add_argument("--only", action="append", choices=("miss", "hit", "sweep"),
                        help="measure only this group (may be given more than once)")
    parser.add_argument("--syscalls", action="store_true",
                        help="count kestrune's system calls per request with perf")
    parser.add_argument("--disk-objects-1k", type=int, default=60000,
                        help="working set of the 1k disk rows (memory cache 64 MB)")
    parser.add_argument("--disk-objects-100k", type=int, default=8000,
                        help="working set of the 100k disk rows (memory cache 512 MB)")
    parser.add_argument("--allocator", action="append", choices=tuple(ALLOCATORS),
                        help="measure kestrune with this malloc (may be given more than once)")
    parser.add_argument("--baseline", metavar="BIN",
                        help="another kestrune binary measured beside, as 'kestrune base'")
    args = parser.parse_args()
    args.disk_objects = {"1k": args.disk_objects_1k, "100k": args.disk_objects_100k}
    groups = tuple(g for g in GROUPS if g in (args.only or GROUPS))
    ensure_packages()
    VARIANTS[:] = plan_variants(args)
    if not KESTRUNE.exists():
        sys.exit(f"{KESTRUNE} not built: run scripts/build first")
    if args.syscalls and shutil.which("perf") is None:
        subprocess.run(["apt-get", "install", "-y", "-qq", "linux-perf"], check=True)
    loopback_only()
    private_shm()
    # SIGTERM ends the run as Ctrl-C does: through the clean-up below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    limit = raise_descriptor_limit()
    pin = plan_pinning(os.sched_getaffinity(0))
    if pin:
        os.sched_setaffinity(0, pin.client)   # this script and wrk: the client's cores
    work = Path(tempfile.mkdtemp(prefix="kestrune-perf-"))
    procs = []
    try:
        servers, origin, hit_daemons = start_servers(work, args, pin, groups, procs)
        print(f"load when started: {machine_load()}")
        if pin:
            print(f"cores: proxy {','.join(map(str, pin.proxy))}, nginx origin "
                  f"{','.join(map(str, pin.origin))}, wrk {','.join(map(str, pin.client))}")
        else:
            print("cores: fewer than 3, nothing pinned")
        for server in servers.values():
            print(f"  {server.name:18} port {server.port:5}  pid {server.proc.pid:7}  "
                  f"cores {allowed_cores(server.proc.pid)}")
        print(f"descriptor limit {limit}; wrk threads at 16/64/256/1024 connections: "
              + "/".join(str(wrk_threads(pin, c)) for c in SWEEP))
        results = run_rounds(work, args, pin, groups, servers, origin, hit_daemons)
        summary(results, groups, args.rounds)
        if args.syscalls:
            syscall_report(work, args, pin, servers, origin, groups, procs)
    finally:
        stop_all(procs, work)
        for pid in children():
            os.kill(pid, signal.SIGKILL)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit("interrupted: everything the run started has been stopped")
