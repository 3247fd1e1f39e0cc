#!/usr/bin/python3
"""Slowloris on loopback: many clients whose request headers trickle into
kestrune one byte a second, while a normal client's requests (one on a new
connection each time, one on a kept-alive connection) go on through the
proxy to an nginx origin.

Prints the normal client's p50/p99/worst latency (connection set-up
included) before and during the slow clients, how many slow clients the
daemon let go by itself (its header deadline is the general section's
first-request timeout, 60 s in the default configuration) and what it
answered them (a header that never ended must not be served), the
daemon's peak threads and descriptors, and whether both came back to
their idle values once the slow clients were gone. Goal: the normal
client's p99 under one second, and full recovery.

The run moves into a private network namespace (root), so nothing it
sends can leave loopback.

    bench/slowloris_bench.py [--slow 500] [--trickle 75] [--calm 10]
"""
import argparse
import collections
import http.client
import selectors
import socket
import sys
import tempfile
import threading
import time
from pathlib import Path

from daemon_watch import (daemon_timeouts, default_config, figures, idle_baseline,
                          loopback_only, machine_load, percentile, settle_report)
from proxy_bench import KESTRUNE, ensure_packages, start_kestrune, start_nginx, stop_all


class NormalClient(threading.Thread):
    """Asks for one object over and over, on a new connection each time or
    on one kept-alive connection, and notes each request's latency (from
    before the connection is made, when it is) and failures."""

    def __init__(self, proxy_port, url, keep_alive, pause):
        super().__init__(daemon=True)
        self.proxy_port, self.url, self.keep_alive, self.pause = proxy_port, url, keep_alive, pause
        self.samples = []   # (started, seconds taken, ok)
        self.stopping = threading.Event()

    def run(self):
        conn = None
        while not self.stopping.is_set():
            started = time.monotonic()
            ok = False
            try:
                if conn is None:
                    conn = http.client.HTTPConnection("127.0.0.1", self.proxy_port, timeout=30)
                conn.request("GET", self.url,
                             headers={} if self.keep_alive else {"Connection": "close"})
                response = conn.getresponse()
                ok = response.status == 200 and len(response.read()) > 0
                if not self.keep_alive or response.will_close:
                    conn.close()
                    conn = None
            except (OSError, http.client.HTTPException):
                if conn is not None:
                    conn.close()
                conn = None
            self.samples.append((started, time.monotonic() - started, ok))
            self.stopping.wait(self.pause)
        if conn is not None:
            conn.close()

    def between(self, start, end):
        return [s for s in self.samples if start <= s[0] < end]


def ask_once(proxy_port, url):
    conn = http.client.HTTPConnection("127.0.0.1", proxy_port, timeout=30)
    try:
        conn.request("GET", url)
        response = conn.getresponse()
        return response.status == 200 and len(response.read()) > 0
    finally:
        conn.close()


def latency_line(label, samples):
    times = [s[1] * 1000 for s in samples]
    failed = sum(1 for s in samples if not s[2])
    return (f"{label:34} {len(samples):6} {failed:6} {percentile(times, 0.5):9.1f} "
            f"{percentile(times, 0.99):9.1f} {max(times, default=float('nan')):9.1f}")


class SlowClients:
    """`count` connections whose request header arrives one byte a second
    and never ends; notes when the daemon closes each of them."""

    def __init__(self, proxy_port, origin, count):
        self.header = (f"GET http://127.0.0.1:{origin}/1k HTTP/1.1\r\n"
                       f"Host: 127.0.0.1:{origin}\r\nX-Slow: ").encode() + b"s" * 100000
        self.selector = selectors.DefaultSelector()
        self.socks = []
        self.opened_at = None   # the first byte's time
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", proxy_port), timeout=30)
            s.setblocking(False)
            self.socks.append(s)
            self.selector.register(s, selectors.EVENT_READ)
        self.sent = {s: 0 for s in self.socks}
        self.closed = {}    # socket -> (seconds after the first byte, first answer bytes)

    def open(self):
        return [s for s in self.socks if s not in self.closed]

    def _note_closed(self, s, answer=b""):
        if s in self.closed:
            return
        self.closed[s] = (time.monotonic() - self.opened_at, answer)
        self.selector.unregister(s)
        s.close()

    def _drain(self):
        for key, _ in self.selector.select(timeout=0):
            s = key.fileobj
            try:
                answer = s.recv(4096)
            except BlockingIOError:
                continue
            except OSError:
                answer = b""
            self._note_closed(s, answer)

    def trickle(self, seconds, each_second=None):
        """Sends each open connection its next byte once a second, spread
        over the second, for `seconds` seconds."""
        self.opened_at = time.monotonic()
        for k in range(seconds):
            for i, s in enumerate(self.socks):
                due = self.opened_at + k + i / len(self.socks)
                delay = due - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
                if s in self.closed:
                    continue
                try:
                    s.send(self.header[self.sent[s]:self.sent[s] + 1])
                    self.sent[s] += 1
                except OSError:
                    self._note_closed(s)
            self._drain()
            if each_second:
                each_second()

    def close(self):
        for s in self.open():
            self.selector.unregister(s)
            s.close()


def start_watched(work, config, origin, args, procs):
    """Starts the daemon with config, checks that it answers, takes its idle
    figures, then lets the two normal clients (a new connection per request
    and a kept-alive one) run alone for args.calm seconds. Returns the
    daemon, its port, its idle baseline, the clients still running and the
    calm phase as (start, end)."""
    kestrune, port = start_kestrune(work, [], config)
    procs.append(kestrune)
    url = f"http://127.0.0.1:{origin}/1k"
    if not ask_once(port, url):
        sys.exit("the proxy did not answer the warm-up request")
    baseline = idle_baseline(kestrune.pid, kestrune)
    print(f"load when started: {machine_load()}")
    print(f"idle daemon: {baseline}")
    clients = [NormalClient(port, url, keep_alive=False, pause=args.pause),
               NormalClient(port, url, keep_alive=True, pause=args.pause)]
    for c in clients:
        c.start()
    calm_start = time.monotonic()
    time.sleep(args.calm)
    return kestrune, port, baseline, clients, (calm_start, time.monotonic())


def clients_stop(clients):
    for c in clients:
        c.stopping.set()
    for c in clients:
        c.join()


def clients_report(clients, calm, attack, attackers):
    """Prints the normal clients' latencies alone and during the attack;
    (p99 in seconds, failed requests) during it."""
    print(f"load at the end: {machine_load()}")
    print(f"\n{'normal client':34} {'reqs':>6} {'failed':>6} {'p50 ms':>9} "
          f"{'p99 ms':>9} {'worst ms':>9}")
    for c, kind in zip(clients, ("new connection", "kept-alive")):
        print(latency_line(f"{kind}, alone", c.between(*calm)))
        print(latency_line(f"{kind}, with {attackers}", c.between(*attack)))
    during = [s for c in clients for s in c.between(*attack)]
    return percentile([s[1] for s in during], 0.99), sum(1 for s in during if not s[2])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--slow", type=int, default=500, help="slow clients")
    parser.add_argument("--trickle", type=int, default=75,
                        help="seconds the slow clients trickle (past the 60 s header deadline)")
    parser.add_argument("--calm", type=int, default=10,
                        help="seconds the normal client runs alone first")
    parser.add_argument("--pause", type=float, default=0.02,
                        help="seconds between two requests of the normal client")
    args = parser.parse_args()
    ensure_packages()
    if not KESTRUNE.exists():
        sys.exit(f"{KESTRUNE} not built: run scripts/build first")
    loopback_only()
    work = Path(tempfile.mkdtemp(prefix="kestrune-slowloris-"))
    procs = []
    try:
        nginx, origin = start_nginx(work)
        procs.append(nginx)
        config = default_config()
        kestrune, port, baseline, clients, calm = start_watched(work, config, origin, args, procs)
        pid = kestrune.pid

        slow = SlowClients(port, origin, args.slow)
        seen = [figures(pid)]
        attack_start = time.monotonic()
        slow.trickle(args.trickle, lambda: seen.append(figures(pid)))
        attack = (attack_start, time.monotonic())
        clients_stop(clients)
        still_open = len(slow.open())
        slow.close()
        p99, failed = clients_report(clients, calm, attack, f"{args.slow} slow")

        closed_times = sorted(t for t, _ in slow.closed.values())
        answers = collections.Counter(a.split(b"\r\n")[0].decode("latin-1") or "none, closed"
                                      for _, a in slow.closed.values())
        print(f"\nslow clients: {args.slow} connected, one byte a second for {args.trickle} s; "
              f"{len(slow.closed)} answered or closed by the daemon"
              + (f" between {closed_times[0]:.0f} s and {closed_times[-1]:.0f} s"
                 if closed_times else "")
              + f"; {still_open} still open at the end, closed by the client")
        for answer, n in answers.most_common():
            print(f"  {n:6}  answer: {answer}")
        # No slow client ever ended its header: nothing may have been served.
        served = sum(n for answer, n in answers.items() if answer.split(" ")[1:2] == ["200"])
        if served:
            print(f"  FAULT: {served} requests whose header never ended were served")
        print(f"daemon at its busiest: {max(f.threads for f in seen)} threads, "
              f"{max(f.fds for f in seen)} descriptors, "
              f"RSS {max(f.rss_kb for f in seen) / 1024:.1f} MiB")
        recovered = settle_report(pid, kestrune, baseline, daemon_timeouts(config) + 60)
        print(f"\ngoal p99 < 1000 ms with the slow clients: {p99 * 1000:.1f} ms, "
              f"{failed} failed requests -> {'met' if p99 < 1 and not failed else 'NOT met'}")
        print(f"goal threads and descriptors recover: {'met' if recovered else 'NOT met'}")
        print(f"check no unfinished header served: {'met' if not served else 'NOT met'}")
    finally:
        stop_all(procs, work)


if __name__ == "__main__":
    main()
