#!/usr/bin/python3
"""Hit-path benchmark on loopback: kestrune answering from its memory cache
and from its disk store, side by side with squid answering from its memory
cache and nginx serving the file itself, for a 1 KB and a 100 KB object
with keep-alive.

- kestrune memory: one object requested over and over (memory cache only).
- kestrune disk: a working set larger than the memory cache, asked in
  random order, so that most hits read an object back from its store file.
- squid memory: squid with a memory cache and no disk cache.
- nginx: the origin itself, no proxy.

A kestrune daemon keeps nothing during the first 180 seconds of its run:
the daemons start first, squid and nginx are measured during that window,
then kestrune's caches are warmed and measured. Prints requests per second,
p50/p99 latency, the proxy's CPU seconds and requests per CPU-second, and
for kestrune the share of requests its access log records as hits.

    bench/cache_bench.py [--duration 10] [--connections 50] [--threads 2]
                         [--disk-objects-1k 60000] [--disk-objects-100k 8000]
"""
import argparse
import concurrent.futures
import http.client
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from proxy_bench import (KESTRUNE, ROOT, cpu_seconds, ensure_packages, free_port, serve_nginx,
                         stop_all, wait_listening)

OBJECTS = {"1k": 1024, "100k": 100 * 1024}
WINDOW = 181  # nothing is cached during a daemon's first 180 seconds
# Memory cache of each disk daemon: the working set is larger, and the
# bytes a second of hits maps back from disk stay below it, so that the
# cleaning sweep (at most one a second here) keeps up.
DISK_MEMORY = {"1k": "64M", "100k": "512M"}


def start_nginx(work, disk_objects, workers=2):
    www = work / "www"
    for name, size in OBJECTS.items():
        for hot in ("hot", "vary"):
            (www / hot).mkdir(parents=True, exist_ok=True)
            (www / hot / name).write_bytes(os.urandom(size))
        folder = www / f"set-{name}"
        folder.mkdir()
        block = os.urandom(size)
        for n in range(disk_objects[name]):
            (folder / str(n)).write_bytes(n.to_bytes(8, "big") + block[8:])
    # /vary/ answers as /hot/ does, but varies by Accept-Encoding, as most
    # real responses do: its hits pay for the Vary match.
    return serve_nginx(work, www, workers=workers,
                       server_extra='add_header Cache-Control "max-age=86400"; '
                                    'location /vary/ { add_header Cache-Control "max-age=86400"; '
                                    'add_header Vary "Accept-Encoding"; }')


def kestrune_config(memory, store_dir):
    """The default document with a cache section of its own: one freshness
    rule, and a disk store when store_dir is given (else memory only)."""
    text = (ROOT / "data" / "kestrune.xml").read_text()
    text = re.sub(r"\s*<listen>.*?</listen>", "", text, flags=re.S)
    store = f"""
    <store><enabled>true</enabled><comment></comment><profiles></profiles>
      <path>{store_dir}</path><size>8G</size><free-extra>64M</free-extra><md5>false</md5>
    </store>""" if store_dir else ""
    section = f"""
  <cache>
    <enabled>true</enabled><allow-violations>false</allow-violations>
    <memory-size>{memory}</memory-size><memory-free-extra>0</memory-free-extra>
    <min-object-size>0</min-object-size><max-object-size>8M</max-object-size>
    <prefetch-window>60</prefetch-window><icp-port>0</icp-port><icp-timeout>1000</icp-timeout>
    <store-policy>{"fewest-bytes" if store_dir else "memory-only"}</store-policy>
    <journal-lines>0</journal-lines><clean-interval>1</clean-interval>{store}
    <freshness><enabled>true</enabled><comment></comment><profiles></profiles>
      <cache>true</cache><min-age>0</min-age><max-age>604800</max-age>
      <validate-age>86400</validate-age><lm-factor>20</lm-factor></freshness>
  </cache>"""
    return re.sub(r"\n  <cache>.*?\n  </cache>", lambda _: section, text, count=1, flags=re.S)


class Kestrune:
    """A daemon with a cache section of its own. Without logs it writes no
    access, extended or activity log (hit_share then has nothing to read),
    as a proxy measured beside one that logs nothing."""
    def __init__(self, work, name, memory, disk, extra_args=(), logs=True, binary=None,
                 env=None):
        self.dir = work / name
        self.dir.mkdir()
        store = None
        if disk:
            store = self.dir / "store"
            store.mkdir(mode=0o700)
        config = self.dir / "kestrune.xml"
        config.write_text(kestrune_config(memory, store))
        self.port = free_port()
        self.access_log = self.dir / "access.log"
        log_args = ["-l", str(self.dir / "activity.log"), "-a", str(self.access_log),
                    "-e", str(self.dir / "extended.log")] if logs else []
        self.proc = subprocess.Popen(
            [str(binary or KESTRUNE), "-f", "-c", str(config), "-s", str(ROOT / "data" / "section.xml"),
             "-L", f"127.0.0.1:{self.port}", "-d", "0", *log_args,
             "-r", str(self.dir / "performance.log"), *extra_args],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env={**os.environ, **(env or {})})
        wait_listening(self.port, self.proc, f"kestrune {name}")
        self.ready_at = time.time() + WINDOW

    def log_size(self):
        return self.access_log.stat().st_size if self.access_log.exists() else 0

    def hit_share(self, since):
        """Share of access-log records after byte `since` that are hits."""
        with open(self.access_log, "rb") as f:
            f.seek(since)
            codes = [line.split()[3].split(b"/")[0] for line in f.read().splitlines()
                     if len(line.split()) > 3 and not line.startswith(b"#")]
        return sum(1 for c in codes if c == b"TCP_HIT") / len(codes) if codes else 0.0


def start_squid(work):
    port = free_port()
    folder = work / "squid"
    folder.mkdir()
    conf = folder / "squid.conf"
    conf.write_text(f"""
http_port 127.0.0.1:{port}
http_access allow localhost
http_access deny all
cache_mem 512 MB
maximum_object_size_in_memory 1 MB
memory_cache_mode always
access_log none
cache_store_log none
cache_log {folder}/cache.log
pid_filename {folder}/squid.pid
coredump_dir {folder}
icp_port 0
shutdown_lifetime 0 seconds
""")
    if os.geteuid() == 0:
        import pwd
        user = pwd.getpwnam("proxy")
        for path in (folder, conf):
            os.chown(path, user.pw_uid, user.pw_gid)
    proc = subprocess.Popen(["squid", "-N", "-f", str(conf)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_listening(port, proc, "squid")
    return proc, port


LUA_HEAD = """
wrk.headers["Host"] = "127.0.0.1:{origin}"
done = function(summary, latency, requests)
  io.write(string.format("RESULT %d %d %d %d %d\\n", summary.requests, summary.duration,
    latency:percentile(50), latency:percentile(99),
    summary.errors.connect + summary.errors.read + summary.errors.write
    + summary.errors.status + summary.errors.timeout))
end
"""
LUA_ONE = 'request = function() return wrk.format("GET", "{target}") end\n'
# The same object with the Accept-Encoding a browser sends with every request.
LUA_VARY = ('wrk.headers["Accept-Encoding"] = "gzip, deflate"\n'
            'request = function() return wrk.format("GET", "{target}") end\n')
LUA_SET = """
local prefix = "{prefix}"
request = function() return wrk.format("GET", prefix .. math.random(0, {count} - 1)) end
"""


def run_wrk(work, args, port, origin, lua, pid, wrk_options=()):
    script = work / "req.lua"
    script.write_text(LUA_HEAD.format(origin=origin) + lua)
    before = cpu_seconds(pid) if pid else 0.0
    out = subprocess.run(["wrk", "-t", str(args.threads), "-c", str(args.connections),
                          "-d", f"{args.duration}s", "-s", str(script), *wrk_options,
                          f"http://127.0.0.1:{port}/"],
                         capture_output=True, text=True, check=True).stdout
    cpu = (cpu_seconds(pid) - before) if pid else 0.0
    line = next(l for l in out.splitlines() if l.startswith("RESULT"))
    requests, duration_us, p50, p99, errors = map(int, line.split()[1:])
    return {"rps": requests / (duration_us / 1e6), "p50": p50 / 1000, "p99": p99 / 1000,
            "cpu": cpu, "per_cpu": requests / cpu if cpu else 0.0, "errors": errors,
            "requests": requests}


def warm(proxy_port, urls, workers=16):
    """Asks the proxy once for every URL, over kept-alive connections; the
    X-Cache values seen."""
    def batch(part):
        conn = http.client.HTTPConnection("127.0.0.1", proxy_port, timeout=60)
        seen = []
        for url in part:
            conn.request("GET", url)
            response = conn.getresponse()
            response.read()
            if response.status != 200:
                raise RuntimeError(f"{url}: status {response.status}")
            seen.append(response.getheader("X-Cache", ""))
        conn.close()
        return seen
    parts = [urls[n::workers] for n in range(workers)]
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        return [x for seen in pool.map(batch, parts) for x in seen]


def answered_from_cache(proxy_port, url):
    """Asks twice, one after the other; whether the second answer says HIT."""
    warm(proxy_port, [url], workers=1)
    return "HIT" in warm(proxy_port, [url], workers=1)[0]


def show(name, path, r, extra=""):
    print(f"{name:6} {path:16} {r['rps']:10.0f} {r['p50']:8.2f} {r['p99']:8.2f} "
          f"{r['cpu']:7.2f} {r['per_cpu']:10.0f} {r['errors']:7} {extra}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--duration", type=int, default=10)
    parser.add_argument("--connections", type=int, default=50)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--disk-objects-1k", type=int, default=60000,
                        help="working set of the 1 KB disk run (memory cache 64 MB)")
    parser.add_argument("--disk-objects-100k", type=int, default=8000,
                        help="working set of the 100 KB disk run (memory cache 512 MB)")
    args = parser.parse_args()
    ensure_packages()
    if not KESTRUNE.exists():
        sys.exit(f"{KESTRUNE} not built: run scripts/build first")
    disk_objects = {"1k": args.disk_objects_1k, "100k": args.disk_objects_100k}
    work = Path(tempfile.mkdtemp(prefix="kestrune-cache-bench-"))
    procs = []
    try:
        memory = Kestrune(work, "memory", "256M", disk=False)
        disks = {name: Kestrune(work, f"disk-{name}", DISK_MEMORY[name], disk=True)
                 for name in OBJECTS}
        procs += [memory.proc, *(d.proc for d in disks.values())]
        nginx, origin = start_nginx(work, disk_objects)
        procs.append(nginx)
        squid, sport = start_squid(work)
        procs.append(squid)
        base = f"http://127.0.0.1:{origin}"
        print(f"{'object':6} {'path':16} {'req/s':>10} {'p50 ms':>8} {'p99 ms':>8} "
              f"{'cpu s':>7} {'req/cpu-s':>10} {'errors':>7} hits", flush=True)

        # During kestrune's window: nginx itself and squid's memory hits.
        results = {}
        for name in OBJECTS:
            target = f"{base}/hot/{name}"
            results[(name, "nginx")] = run_wrk(work, args, origin, origin,
                                               LUA_ONE.format(target=f"/hot/{name}"), None)
            if not answered_from_cache(sport, target):
                print(f"warning: squid did not answer {name} from its cache")
            results[(name, "squid memory")] = run_wrk(work, args, sport, origin,
                                                      LUA_ONE.format(target=target), squid.pid)
            show(name, "nginx", results[(name, "nginx")])
            show(name, "squid memory", results[(name, "squid memory")])

        wait = max(d.ready_at for d in [memory, *disks.values()]) - time.time()
        if wait > 0:
            print(f"waiting {wait:.0f} s until kestrune caches", flush=True)
            time.sleep(wait)
        for name in OBJECTS:
            target = f"{base}/hot/{name}"
            if not answered_from_cache(memory.port, target):
                print(f"warning: kestrune did not answer {name} from its cache")
            since = memory.log_size()
            r = run_wrk(work, args, memory.port, origin, LUA_ONE.format(target=target),
                        memory.proc.pid)
            show(name, "kestrune memory", r, f"{memory.hit_share(since):.0%}")
            results[(name, "kestrune memory")] = r

            disk = disks[name]
            started = time.monotonic()
            warm(disk.port, [f"{base}/set-{name}/{n}" for n in range(disk_objects[name])])
            print(f"{name:6} (warmed {disk_objects[name]} objects into the disk store "
                  f"in {time.monotonic() - started:.0f} s)", flush=True)
            since = disk.log_size()
            r = run_wrk(work, args, disk.port, origin,
                        LUA_SET.format(prefix=f"{base}/set-{name}/",
                                       count=disk_objects[name]), disk.proc.pid)
            show(name, "kestrune disk", r, f"{disk.hit_share(since):.0%}")
            results[(name, "kestrune disk")] = r

        ratio = lambda a, b: a / b if b else float("nan")
        for name in OBJECTS:
            k, s = results[(name, "kestrune memory")], results[(name, "squid memory")]
            print(f"{name:6} ratios kestrune/squid memory hits: req/s "
                  f"{ratio(k['rps'], s['rps']):.2f}, req/cpu-s "
                  f"{ratio(k['per_cpu'], s['per_cpu']):.2f}, p99 {ratio(k['p99'], s['p99']):.2f}")
    finally:
        stop_all(procs, work)


if __name__ == "__main__":
    main()
