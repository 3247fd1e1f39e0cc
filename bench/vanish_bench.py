#!/usr/bin/python3
"""Peers that vanish mid-body, on loopback: clients that hang up while
kestrune relays an 8 MiB body to them from an nginx origin, and a scripted
server that hangs up part-way through the bodies it sends (framed by
Content-Length and by chunks; closing with FIN and with RST in turn).

Each happens --count times (default 10,000), --parallel at a time. Prints
what the clients of the vanishing server saw, and the daemon's descriptors
and threads before, at their peak and once its timeouts have settled (it
waits for that condition, up to the longest idle timeout plus a minute).
Goal: no descriptor or thread left behind.

The run moves into a private network namespace (root), so nothing it
sends can leave loopback.

    bench/vanish_bench.py [--count 10000] [--parallel 16]
"""
import argparse
import collections
import concurrent.futures
import socket
import socketserver
import struct
import sys
import tempfile
import threading
import time
from pathlib import Path

from daemon_watch import (daemon_timeouts, default_config, figures, idle_baseline,
                          loopback_only, machine_load, settle_report)
from proxy_bench import KESTRUNE, ensure_packages, serve_nginx, start_kestrune, stop_all

BIG = 8 << 20          # the object clients hang up on
SENT_BEFORE_VANISHING = 64 * 1024
CUT_LENGTH = 1 << 20   # what the vanishing server announces
CLIENT_WAIT = 20       # seconds a client of the vanishing server waits for the end


def hang_up(sock, reset):
    """Closes sock, with an RST instead of a FIN when `reset`."""
    if reset:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def read_header(sock):
    """Reads up to the end of a header block; (header bytes, bytes after it)."""
    data = b""
    while b"\r\n\r\n" not in data:
        piece = sock.recv(65536)
        if not piece:
            break
        data += piece
    header, _, rest = data.partition(b"\r\n\r\n")
    return header, rest


class VanishingServer(socketserver.ThreadingTCPServer):
    """Answers /<n>/<framing>/<fin|rst> with a 200 whose body stops after
    64 KiB: the connection is closed mid-body, mid-chunk for chunked."""
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 1024

    def __init__(self):
        super().__init__(("127.0.0.1", 0), VanishingHandler)


class VanishingHandler(socketserver.BaseRequestHandler):
    def handle(self):
        header, _ = read_header(self.request)
        try:
            _, framing, close = header.split(b" ")[1].rsplit(b"/", 2)
        except (IndexError, ValueError):
            return
        body = b"k" * SENT_BEFORE_VANISHING
        if framing == b"chunked":
            head = b"Transfer-Encoding: chunked\r\n"
            body = b"%x\r\n" % CUT_LENGTH + body
        else:
            head = b"Content-Length: %d\r\n" % CUT_LENGTH
        try:
            self.request.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                 + head + b"\r\n" + body)
        except OSError:
            pass
        hang_up(self.request, close == b"rst")


def client_vanishes(proxy_port, url, origin_port, reset):
    """Asks for the big object and hangs up once 64 KiB of its body came;
    what the client saw before it went."""
    with socket.create_connection(("127.0.0.1", proxy_port), timeout=60) as sock:
        sock.sendall(f"GET {url} HTTP/1.1\r\nHost: 127.0.0.1:{origin_port}\r\n\r\n".encode())
        header, body = read_header(sock)
        got = len(body)
        while got < SENT_BEFORE_VANISHING:
            piece = sock.recv(65536)
            if not piece:
                break
            got += len(piece)
        status = header.split(b"\r\n")[0].decode("latin-1") or "(no answer)"
        outcome = f"{status}, hung up after {'>=' if got >= SENT_BEFORE_VANISHING else '<'}64 KiB"
        hang_up(sock, reset)
        return outcome


def server_vanishes(proxy_port, url, origin_port, case):
    """Asks for a body that the server cuts short and reads until the proxy
    ends the exchange; what the client saw. The proxy's own page (when the
    server's reset took its answer with it before the proxy read it) is a
    whole response: it is read to its length, not to a close."""
    with socket.create_connection(("127.0.0.1", proxy_port), timeout=CLIENT_WAIT) as sock:
        sock.sendall(f"GET {url} HTTP/1.1\r\nHost: 127.0.0.1:{origin_port}\r\n\r\n".encode())
        header, got, end = b"", 0, "closed by the proxy"
        try:
            header, body = read_header(sock)
            status, *lines = header.decode("latin-1").split("\r\n")
            got = len(body)
            if not status.startswith("HTTP/1.1 200"):
                length = next((int(l.split(":", 1)[1]) for l in lines
                               if l.lower().startswith("content-length:")), None)
                while got < (length or 0) and (piece := sock.recv(65536)):
                    got += len(piece)
                return f"{case}: {status or '(no answer)'}, the proxy's own page"
            while piece := sock.recv(65536):
                got += len(piece)
        except socket.timeout:
            return (f"{case}: no end within {CLIENT_WAIT} s, "
                    f"{'after' if header else 'before'} the response header")
        except ConnectionResetError:
            end = "reset by the proxy"
        status = header.split(b"\r\n")[0].decode("latin-1") or "(no answer)"
        share = "cut short" if got < CUT_LENGTH else "whole length (!)"
        return f"{case}: {status}, {share}, {end}"


def run_many(count, parallel, job):
    """job(n) for n in range(count), `parallel` at a time; outcomes counted,
    and the seconds taken."""
    started = time.monotonic()
    outcomes = collections.Counter()
    with concurrent.futures.ThreadPoolExecutor(parallel) as pool:
        for result in pool.map(lambda n: _guarded(job, n), range(count)):
            outcomes[result] += 1
    return outcomes, time.monotonic() - started


def _guarded(job, n):
    try:
        return job(n)
    except OSError as e:
        return f"client error: {type(e).__name__}"


class PeakWatch(threading.Thread):
    """Samples the daemon's figures twice a second while it runs."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.seen = [figures(pid)]
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.wait(0.5):
            try:
                self.seen.append(figures(self.pid))
            except OSError:
                return

    def peak(self):
        return max(f.fds for f in self.seen), max(f.threads for f in self.seen)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--count", type=int, default=10000, help="vanishings of each side")
    parser.add_argument("--parallel", type=int, default=16, help="exchanges at a time")
    args = parser.parse_args()
    ensure_packages()
    if not KESTRUNE.exists():
        sys.exit(f"{KESTRUNE} not built: run scripts/build first")
    loopback_only()
    work = Path(tempfile.mkdtemp(prefix="kestrune-vanish-"))
    procs = []
    vanishing = VanishingServer()
    threading.Thread(target=vanishing.serve_forever, daemon=True).start()
    cut_port = vanishing.server_address[1]
    try:
        www = work / "www"
        www.mkdir()
        (www / "big").write_bytes(b"b" * BIG)
        nginx, origin = serve_nginx(work, www, workers=2,
                                    server_extra='add_header Cache-Control "no-store";')
        procs.append(nginx)
        config = default_config()
        kestrune, port = start_kestrune(work, [], config)
        procs.append(kestrune)
        pid = kestrune.pid
        big = f"http://127.0.0.1:{origin}/big"
        client_vanishes(port, big, origin, reset=False)     # warm-up
        baseline = idle_baseline(pid, kestrune)
        print(f"load when started: {machine_load()}")
        print(f"idle daemon: {baseline}")
        watch = PeakWatch(pid)
        watch.start()

        outcomes, took = run_many(args.count, args.parallel,
                                  lambda n: client_vanishes(port, big, origin, reset=n % 2 == 1))
        print(f"\nclients vanishing mid-body: {args.count} in {took:.0f} s "
              f"(FIN and RST in turn)")
        for outcome, n in outcomes.most_common():
            print(f"  {n:6}  {outcome}")

        cases = ["length/fin", "length/rst", "chunked/fin", "chunked/rst"]
        outcomes, took = run_many(
            args.count, args.parallel,
            lambda n: server_vanishes(port, f"http://127.0.0.1:{cut_port}/{n}/{cases[n % 4]}",
                                      cut_port, cases[n % 4]))
        print(f"\nservers vanishing mid-body: {args.count} in {took:.0f} s "
              f"(Content-Length and chunked, FIN and RST in turn)")
        for outcome, n in outcomes.most_common():
            print(f"  {n:6}  {outcome}")
        watch.stopping.set()
        watch.join()
        peak_fds, peak_threads = watch.peak()
        print(f"\nload at the end: {machine_load()}")
        print(f"before: {baseline}")
        print(f"peak:   {peak_fds} descriptors, {peak_threads} threads")
        recovered = settle_report(pid, kestrune, baseline, daemon_timeouts(config) + 60)
        answers = client_vanishes(port, big, origin, reset=False).startswith("HTTP/1.1 200")
        print(f"still answering afterwards: {'yes' if answers else 'NO'}")
        print(f"goal no descriptor or thread left behind: "
              f"{'met' if recovered and answers else 'NOT met'}")
    finally:
        stop_all(procs, work)
        vanishing.shutdown()


if __name__ == "__main__":
    main()
