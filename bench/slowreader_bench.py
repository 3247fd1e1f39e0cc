#!/usr/bin/python3
"""Slow readers on loopback: many clients that ask kestrune for a large body
and never read a byte of it, while a normal client's requests (one on a new
connection each time, one on a kept-alive connection) go on through the
proxy to an nginx origin. The slow-client run beside it (slowloris_bench.py)
stalls the request; this one stalls the answer.

Each slow reader's worker is stuck in a send the peer never makes room for;
the daemon must give it up once the peer has taken nothing for the general
section's connect timeout. Prints the normal client's p50/p99/worst latency
(connection set-up included) before and while the slow readers hold on, when
the daemon let go of each slow reader's connection (its descriptor closed,
its worker freed) counted from its request, the daemon's peak threads and
descriptors, and whether both came back to their idle values. Goals: the
normal client's p99 under one second throughout, every slow reader let go
within the connect timeout plus 5 s of the moment its answer began (its
worker's send stalled), and full recovery.

The run moves into a private network namespace (root), so nothing it
sends can leave loopback.

    bench/slowreader_bench.py [--slow 500] [--timeout 10] [--calm 10]
"""
import argparse
import resource
import selectors
import socket
import sys
import tempfile
import time
from pathlib import Path

from daemon_watch import (daemon_timeouts, default_config, figures, socket_inodes, loopback_only,
                          percentile, settle_report)
from proxy_bench import KESTRUNE, ensure_packages, serve_nginx, stop_all
from slowloris_bench import clients_report, clients_stop, start_watched

BIG = 16 << 20
# The smallest receive buffer the kernel grants: the daemon's sends stall
# after a few kilobytes.
RECEIVE_BUFFER = 4096


def daemon_client_ports(pid, proxy_port):
    """The client ports of the connections the daemon holds on proxy_port."""
    inodes = socket_inodes(pid)
    ports = set()
    for line in Path(f"/proc/{pid}/net/tcp").read_text().splitlines()[1:]:
        fields = line.split()
        local_port = int(fields[1].split(":")[1], 16)
        if local_port == proxy_port and fields[9] in inodes:
            ports.add(int(fields[2].split(":")[1], 16))
    return ports


class SlowReaders:
    """`count` connections that each ask for the large body (each its own
    URL, so that none waits on another's download) and never read; notes
    when the daemon lets go of each one."""

    def __init__(self, proxy_port, origin, count):
        self.socks = {}       # client port -> socket
        self.asked = {}       # client port -> when its request went
        self.answered = {}    # client port -> seconds from its request to the first byte
        self.selector = selectors.DefaultSelector()
        for i in range(count):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECEIVE_BUFFER)
            s.connect(("127.0.0.1", proxy_port))
            port = s.getsockname()[1]
            s.sendall(f"GET http://127.0.0.1:{origin}/big?reader={i} HTTP/1.1\r\n"
                      f"Host: 127.0.0.1:{origin}\r\n\r\n".encode())
            self.socks[port] = s
            self.asked[port] = time.monotonic()
            self.selector.register(s, selectors.EVENT_READ, port)
        self.freed = {}       # client port -> seconds from its request to its release

    def watch(self, pid, proxy_port, seen_once):
        """Notes the slow readers whose connection the daemon no longer
        holds; a connection counts only once the daemon was seen holding it."""
        now = time.monotonic()
        # The answer's first bytes wait unread: the worker is in its send.
        for key, _ in self.selector.select(timeout=0):
            self.answered[key.data] = now - self.asked[key.data]
            self.selector.unregister(key.fileobj)
        held = daemon_client_ports(pid, proxy_port)
        for port in self.socks:
            if port in held:
                seen_once.add(port)
            elif port in seen_once and port not in self.freed:
                self.freed[port] = now - self.asked[port]

    def close(self):
        self.selector.close()
        for s in self.socks.values():
            s.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--slow", type=int, default=500, help="slow readers")
    parser.add_argument("--timeout", type=int, default=10,
                        help="the general entry's connect timeout, in seconds")
    parser.add_argument("--calm", type=int, default=10,
                        help="seconds the normal client runs alone first")
    parser.add_argument("--pause", type=float, default=0.02,
                        help="seconds between two requests of the normal client")
    args = parser.parse_args()
    ensure_packages()
    if not KESTRUNE.exists():
        sys.exit(f"{KESTRUNE} not built: run scripts/build first")
    # Two descriptors a slow reader in the daemon, one here.
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    loopback_only()
    work = Path(tempfile.mkdtemp(prefix="kestrune-slowreader-"))
    procs = []
    try:
        www = work / "www"
        www.mkdir()
        (www / "1k").write_bytes(b"x" * 1024)
        (www / "big").write_bytes(b"b" * BIG)
        nginx, origin = serve_nginx(work, www)
        procs.append(nginx)
        config = default_config(connect_timeout=args.timeout)
        kestrune, port, baseline, clients, calm = start_watched(work, config, origin, args, procs)
        pid = kestrune.pid

        attack_start = time.monotonic()
        slow = SlowReaders(port, origin, args.slow)
        asked_in = time.monotonic() - attack_start
        seen = [figures(pid)]
        held_once = set()
        # Until the daemon has let go of every slow reader, or well past
        # the time it should have.
        give_up = time.monotonic() + args.timeout + 60
        while len(slow.freed) < args.slow and time.monotonic() < give_up:
            slow.watch(pid, port, held_once)
            seen.append(figures(pid))
            time.sleep(0.25)
        attack = (attack_start, time.monotonic())
        clients_stop(clients)
        never_held = args.slow - len(held_once)
        slow.close()
        p99, failed = clients_report(clients, calm, attack, f"{args.slow} slow readers")

        freed = sorted(slow.freed.values())
        answered = sorted(slow.answered.values())
        after_answer = sorted(slow.freed[p] - slow.answered[p] for p in slow.freed
                              if p in slow.answered)
        bound = args.timeout + 5
        # The peer stops taking bytes once the answer has begun: the
        # deadline runs from there. A reader whose first bytes were not seen
        # is measured from its request.
        held_for = [slow.freed[p] - slow.answered.get(p, 0.0) for p in slow.freed]
        late = sum(1 for t in held_for if t > bound)
        print(f"\nslow readers: {args.slow} asked for {BIG >> 20} MiB each within {asked_in:.1f} s "
              f"and read nothing; connect timeout {args.timeout} s")
        print(f"  let go by the daemon: {len(freed)}"
              + (f", after {freed[0]:.1f} s to {freed[-1]:.1f} s "
                 f"(median {percentile(freed, 0.5):.1f} s)" if freed else "")
              + f"; {args.slow - len(freed)} still held when the run ended"
              + (f"; {never_held} never seen held" if never_held else ""))
        if answered:
            print(f"  answer begun (the worker in its send): after {answered[0]:.1f} s to "
                  f"{answered[-1]:.1f} s (median {percentile(answered, 0.5):.1f} s)")
        if after_answer:
            print(f"  let go after the answer began: {after_answer[0]:.1f} s to "
                  f"{after_answer[-1]:.1f} s (median {percentile(after_answer, 0.5):.1f} s)")
        print(f"daemon at its busiest: {max(f.threads for f in seen)} threads, "
              f"{max(f.fds for f in seen)} descriptors, "
              f"RSS {max(f.rss_kb for f in seen) / 1024:.1f} MiB")
        recovered = settle_report(pid, kestrune, baseline, daemon_timeouts(config) + 60)
        all_freed = len(freed) == args.slow and not late
        print(f"\ngoal p99 < 1000 ms with the slow readers: {p99 * 1000:.1f} ms, "
              f"{failed} failed requests -> {'met' if p99 < 1 and not failed else 'NOT met'}")
        print(f"goal every slow reader let go within {bound} s of its answer's start: "
              f"{len(freed)} of {args.slow}, {late} late -> {'met' if all_freed else 'NOT met'}")
        print(f"goal threads and descriptors recover: {'met' if recovered else 'NOT met'}")
    finally:
        stop_all(procs, work)


if __name__ == "__main__":
    main()
