#!/usr/bin/python3
"""Compression bomb on loopback: a scripted origin answers every request
with 1 GiB of zeros compressed (about 1 MiB on the wire) and a
Content-Encoding, whatever the request asked for, and kestrune is made to
decode it: its general entry has a download buffer and asks servers for
compressed bodies itself (compress-in), so that a client that does not
accept compressed content gets a body the proxy has decoded.

Decoding stops at the download-buffer size (64 MiB when that is 0); a body
past it is sent on as it was received. Prints, for each way the bomb is
framed (Content-Length, chunked, ended by closing; gzip and deflate), what
the client received ("unchanged": the origin's bytes as they were) and the
daemon's peak resident memory during that request; a small body first
shows that this path does decode. Goal: peak RSS under the download
buffer plus 64 MiB.

The run moves into a private network namespace (root), so nothing it
sends can leave loopback.

    bench/gzip_bomb_bench.py [--download-buffer 16M] [--gibibytes 1]
"""
import argparse
import hashlib
import http.client
import http.server
import sys
import tempfile
import threading
import time
import zlib
from pathlib import Path

from daemon_watch import (default_config, figures, idle_baseline, loopback_only, machine_load,
                          peak_reset)
from proxy_bench import KESTRUNE, ensure_packages, start_kestrune, stop_all

MIB = 1 << 20
# zlib window bits of each coding: gzip framing, and a raw deflate stream
# (what the proxy takes "deflate" to be: a zlib-framed one is sent on
# undecoded at once, which would not test the decoding).
WIRE_FORMATS = {"gzip": 31, "deflate": -15}


def size_bytes(text):
    units = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    text = text.strip().upper()
    unit = text[-1] if text[-1:] in units else ""
    return int(text[:len(text) - len(unit)]) * units[unit]


def bomb(mebibytes, wbits):
    """`mebibytes` MiB of zeros compressed with the given framing."""
    coder = zlib.compressobj(9, zlib.DEFLATED, wbits)
    zeros = bytes(MIB)
    out = bytearray()
    for _ in range(mebibytes):
        out += coder.compress(zeros)
    out += coder.flush()
    return bytes(out)


class BombOrigin(http.server.ThreadingHTTPServer):
    """Serves /<name>/<framing>: the body of that name (a coding and its
    bytes), framed by a Content-Length, by chunks, or by closing the
    connection."""
    daemon_threads = True

    def __init__(self, bombs):
        super().__init__(("127.0.0.1", 0), BombHandler)
        self.bombs = bombs
        self.asked_encodings = []


class BombHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        _, name, framing = self.path.split("/", 2)
        coding, body = self.server.bombs[name]
        self.server.asked_encodings.append(self.headers.get("Accept-Encoding", ""))
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Encoding", coding)
        self.send_header("Cache-Control", "no-store")
        if framing == "length":
            self.send_header("Content-Length", str(len(body)))
        elif framing == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        for at in range(0, len(body), 64 * 1024):
            piece = body[at:at + 64 * 1024]
            if framing == "chunked":
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            else:
                self.wfile.write(piece)
        if framing == "chunked":
            self.wfile.write(b"0\r\n\r\n")


def fetch(proxy_port, url, accept_encoding):
    """The response through the proxy: (status, Content-Encoding, body
    length, body digest, seconds)."""
    started = time.monotonic()
    conn = http.client.HTTPConnection("127.0.0.1", proxy_port, timeout=300)
    try:
        conn.request("GET", url, headers={"Accept-Encoding": accept_encoding}
                     if accept_encoding else {})
        response = conn.getresponse()
        digest = hashlib.sha256()
        length = 0
        while chunk := response.read(256 * 1024):
            digest.update(chunk)
            length += len(chunk)
        return (response.status, response.getheader("Content-Encoding", "-"), length,
                digest.hexdigest(), time.monotonic() - started)
    except (OSError, http.client.HTTPException) as e:
        return (f"failed: {e}", "-", 0, "", time.monotonic() - started)
    finally:
        conn.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--download-buffer", default="16M",
                        help="the general entry's download buffer, the decoding cap")
    parser.add_argument("--gibibytes", type=int, default=1, help="zeros in the bomb, GiB")
    args = parser.parse_args()
    ensure_packages()
    if not KESTRUNE.exists():
        sys.exit(f"{KESTRUNE} not built: run scripts/build first")
    loopback_only()
    cap = size_bytes(args.download_buffer) or 64 * MIB
    started = time.monotonic()
    bombs = {coding: (coding, bomb(args.gibibytes * 1024, wbits))
             for coding, wbits in WIRE_FORMATS.items()}
    print(f"bombs: {args.gibibytes} GiB of zeros in "
          + ", ".join(f"{len(b)} bytes of {c}" for c, b in bombs.values())
          + f" (made in {time.monotonic() - started:.1f} s)")
    # Under the cap: shows that this path does decode.
    bombs["gzip-1MiB"] = ("gzip", bomb(1, WIRE_FORMATS["gzip"]))
    origin = BombOrigin(bombs)
    threading.Thread(target=origin.serve_forever, daemon=True).start()
    origin_port = origin.server_address[1]
    work = Path(tempfile.mkdtemp(prefix="kestrune-bomb-"))
    procs = []
    try:
        config = default_config(download_buffer=args.download_buffer, compress_in="true")
        kestrune, port = start_kestrune(work, [], config)
        procs.append(kestrune)
        pid = kestrune.pid
        print(f"load: {machine_load()}")
        base = f"http://127.0.0.1:{origin_port}"
        fetch(port, f"{base}/gzip/length", "gzip")    # warm-up: streamed, never decoded
        idle = idle_baseline(pid, kestrune)
        print(f"idle daemon: {idle}; download buffer {args.download_buffer} "
              f"(cap {cap / MIB:.0f} MiB), goal: peak RSS under {cap / MIB + 64:.0f} MiB")
        print(f"\n{'body':9} {'framing':8} {'client accepts':15} {'status':>6} "
              f"{'encoding':>9} {'bytes':>11} {'unchanged':>9} {'s':>6} {'peak RSS MiB':>13}")
        cases = [("gzip-1MiB", "length", "")]
        cases += [(coding, framing, "") for coding in WIRE_FORMATS
                  for framing in ("length", "chunked", "close")]
        cases.append(("gzip", "length", "gzip"))   # not decoded: the client takes gzip
        worst = 0
        for coding, framing, accepts in cases:
            peak_reset(pid)
            status, encoding, length, digest, seconds = fetch(
                port, f"{base}/{coding}/{framing}", accepts)
            peak = figures(pid).peak_kb
            if not accepts:     # the decoding path
                worst = max(worst, peak)
            same = "yes" if digest == hashlib.sha256(bombs[coding][1]).hexdigest() else "no"
            print(f"{coding:9} {framing:8} {accepts or '(none)':15} {status!s:>6} "
                  f"{encoding:>9} {length:11} {same:>9} {seconds:6.1f} {peak / 1024:13.1f}")
        if kestrune.poll() is not None:
            sys.exit(f"kestrune ended with status {kestrune.returncode}")
        print(f"\nthe proxy asked the origin for: {sorted(set(origin.asked_encodings))}")
        print(f"load: {machine_load()}")
        goal = cap / MIB + 64
        print(f"goal peak RSS < {goal:.0f} MiB on the decoding path: {worst / 1024:.1f} MiB -> "
              f"{'met' if worst / 1024 < goal else 'NOT met'}")
    finally:
        stop_all(procs, work)
        origin.shutdown()


if __name__ == "__main__":
    main()
