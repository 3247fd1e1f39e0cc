#!/usr/bin/python3
"""Large buffered answers on loopback: kestrune holds a whole body before it
answers (here for the "raw" URL command) and then sends the page in one
write; a client reads it as fast as it can. Prints, for bodies of growing
size, the time from the request to the last byte and the cost per MiB.
Goal: sending costs time in proportion to the bytes, so the largest body's
cost per MiB is at most twice the smallest's.

The run moves into a private network namespace (root), so nothing it
sends can leave loopback.

    bench/bufferedsend_bench.py [--sizes 2,8,32] [--rounds 3] [--kestrune-args "..."]
"""
import argparse
import shlex
import socket
import sys
import tempfile
import time
from pathlib import Path

from daemon_watch import default_config, loopback_only, machine_load, percentile
from proxy_bench import KESTRUNE, ensure_packages, serve_nginx, start_kestrune, stop_all


def fetch_seconds(proxy_port, url):
    """Seconds from the request to the proxy's close, and the bytes read."""
    started = time.monotonic()
    got = 0
    with socket.create_connection(("127.0.0.1", proxy_port)) as s:
        s.sendall(f"GET {url} HTTP/1.0\r\n\r\n".encode())
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            got += len(chunk)
    return time.monotonic() - started, got


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="2,8,32", help="body sizes in MiB")
    parser.add_argument("--rounds", type=int, default=3, help="fetches per size (median kept)")
    parser.add_argument("--kestrune-args", default="", help="options passed to the proxy")
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    ensure_packages()
    if not KESTRUNE.exists():
        sys.exit(f"{KESTRUNE} not built: run scripts/build first")
    loopback_only()
    work = Path(tempfile.mkdtemp(prefix="kestrune-bufferedsend-"))
    procs = []
    try:
        www = work / "www"
        www.mkdir()
        for mib in sizes:
            (www / f"{mib}m").write_bytes(b"r" * (mib << 20))
        nginx, origin = serve_nginx(work, www)
        procs.append(nginx)
        # The whole body must fit the download buffer to be held.
        config = default_config(download_buffer=f"{max(sizes) * 2}M")
        kestrune, port = start_kestrune(work, shlex.split(args.kestrune_args), config)
        procs.append(kestrune)
        print(f"load when started: {machine_load()}")
        print(f"\n{'body MiB':>8} {'page bytes':>12} {'seconds':>9} {'s per MiB':>10}")
        cost = {}
        for mib in sizes:
            url = f"http://xx--raw.127.0.0.1:{origin}/{mib}m"
            runs = [fetch_seconds(port, url) for _ in range(args.rounds)]
            seconds = percentile([r[0] for r in runs], 0.5)
            page = runs[0][1]
            if page < mib << 20:
                sys.exit(f"the {mib} MiB answer came short: {page} bytes")
            cost[mib] = seconds / mib
            print(f"{mib:8} {page:12} {seconds:9.2f} {cost[mib]:10.3f}")
        print(f"load at the end: {machine_load()}")
        ratio = cost[sizes[-1]] / cost[sizes[0]]
        print(f"\ngoal cost per MiB of {sizes[-1]} MiB at most twice that of {sizes[0]} MiB: "
              f"{ratio:.2f} times -> {'met' if ratio <= 2 else 'NOT met'}")
    finally:
        stop_all(procs, work)


if __name__ == "__main__":
    main()
