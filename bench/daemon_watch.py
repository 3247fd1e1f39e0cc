"""Shared pieces of the hardening benchmarks (slowloris, gzip bomb, soak,
vanishing peers): the daemon's resource figures read from /proc, waiting
until they are back where they were, the general section's settings
changed in the default configuration, and a run that cannot leave
loopback."""
import os
import re
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path

from proxy_bench import ROOT


@dataclass(frozen=True)
class Figures:
    """One look at the daemon: resident and peak resident memory (KiB),
    open descriptors and threads."""
    rss_kb: int
    peak_kb: int
    fds: int
    threads: int

    def __str__(self):
        return (f"RSS {self.rss_kb / 1024:.1f} MiB, {self.fds} descriptors, "
                f"{self.threads} threads")


def figures(pid):
    status = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        name, _, value = line.partition(":")
        status[name] = value.split()
    return Figures(rss_kb=int(status["VmRSS"][0]), peak_kb=int(status["VmHWM"][0]),
                   fds=len(os.listdir(f"/proc/{pid}/fd")),
                   threads=len(os.listdir(f"/proc/{pid}/task")))


def peak_reset(pid):
    """Starts the peak resident figure (VmHWM) afresh from the current one."""
    Path(f"/proc/{pid}/clear_refs").write_text("5")


def descriptor_kinds(pid):
    """Open descriptors by kind (socket, pipe, file path), for telling what
    stayed behind."""
    kinds = {}
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        kind = target.split(":")[0] if ":[" in target else target
        kinds[kind] = kinds.get(kind, 0) + 1
    return kinds


TCP_STATES = {1: "ESTABLISHED", 2: "SYN_SENT", 3: "SYN_RECV", 4: "FIN_WAIT1", 5: "FIN_WAIT2",
              6: "TIME_WAIT", 7: "CLOSE", 8: "CLOSE_WAIT", 9: "LAST_ACK", 10: "LISTEN",
              11: "CLOSING"}


def socket_inodes(pid):
    """The inodes of the sockets the process holds open."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    return inodes


def tcp_connections(pid):
    """The daemon's TCP sockets that are not listening, counted by state."""
    inodes = socket_inodes(pid)
    states = {}
    for table in ("tcp", "tcp6"):
        path = Path(f"/proc/{pid}/net/{table}")
        if not path.exists():
            continue
        for line in path.read_text().splitlines()[1:]:
            fields = line.split()
            state = TCP_STATES.get(int(fields[3], 16), fields[3])
            if fields[9] in inodes and state != "LISTEN":
                states[state] = states.get(state, 0) + 1
    return states


def idle_baseline(pid, proc, quiet=3.0, limit=120.0):
    """The daemon's figures once it holds no connection (pooled server
    connections have timed out too) and its descriptors and threads have
    not changed for `quiet` seconds (the workers of a warm-up have ended)."""
    last = figures(pid)
    since = time.monotonic()
    deadline = since + limit
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            sys.exit(f"kestrune ended with status {proc.returncode}")
        time.sleep(0.25)
        now = figures(pid)
        if (now.fds, now.threads) != (last.fds, last.threads) or tcp_connections(pid):
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            return now
    sys.exit(f"kestrune did not become idle within {limit:.0f} s: {last}, "
             f"connections {tcp_connections(pid)}")


def wait_settled(pid, proc, baseline, limit):
    """Waits until the daemon holds no connection and has no more
    descriptors and threads than in `baseline`; (seconds taken or None when `limit` passed first, figures
    at that moment)."""
    started = time.monotonic()
    while True:
        if proc.poll() is not None:
            sys.exit(f"kestrune ended with status {proc.returncode}")
        now = figures(pid)
        if (now.fds <= baseline.fds and now.threads <= baseline.threads
                and not tcp_connections(pid)):
            return time.monotonic() - started, now
        if time.monotonic() - started >= limit:
            return None, now
        time.sleep(0.25)


def settle_report(pid, proc, baseline, limit):
    """Waits as wait_settled does and prints the outcome; True when the
    daemon came back to its baseline."""
    took, now = wait_settled(pid, proc, baseline, limit)
    if took is not None:
        print(f"recovered to the baseline in {took:.1f} s: {now}")
        return True
    print(f"NOT recovered after {limit:.0f} s: {now} "
          f"(baseline {baseline.fds} descriptors, {baseline.threads} threads); "
          f"descriptors by kind: {descriptor_kinds(pid)}, "
          f"connections: {tcp_connections(pid)}")
    return False


def daemon_timeouts(config_text):
    """The longest of the timeouts after which the daemon lets go of an idle
    connection (first request, keep-alive, server pool), in seconds."""
    names = ("first-request-timeout", "keep-alive-timeout", "pool-timeout")
    values = [int(v) for n in names for v in re.findall(rf"<{n}>(\d+)</{n}>", config_text)]
    return max(values, default=60)


def default_config(**settings):
    """The default configuration document with options of its general entry
    replaced: download_buffer="16M" sets <download-buffer>."""
    text = (ROOT / "data" / "kestrune.xml").read_text()
    for name, value in settings.items():
        tag = name.replace("_", "-")
        text, count = re.subn(rf"<{tag}>[^<]*</{tag}>", f"<{tag}>{value}</{tag}>", text, count=1)
        if count != 1:
            raise ValueError(f"the default configuration has no <{tag}>")
    return text


def loopback_only():
    """Moves this process, and everything it starts from now on, into a
    private network namespace that has nothing but lo, so that no request
    can leave 127.0.0.0/8 (needs root; packages are installed before)."""
    if os.geteuid() != 0:
        sys.exit("run as root: the benchmark moves into a private network namespace")
    sys.path.insert(0, str(ROOT / "tests" / "e2e"))
    import loopback
    loopback.enter_private_namespaces()


def machine_load():
    """The machine's load average line, to state beside the figures."""
    return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()


def percentile(values, share):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]
