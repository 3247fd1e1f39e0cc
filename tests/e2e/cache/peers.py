"""The origins of the cache session and a client.

- `Origin`: one nginx for the whole session. Its log line names each
  request's method, path, status and If-Modified-Since, so a test sees how
  often a path reached the origin and whether it came as a conditional
  request. The folder a path starts with gives its Cache-Control; nginx
  answers 304 to an If-Modified-Since that is not older than the file. It
  also listens on port 80 of a second loopback address, for URLs on the
  default port.
- `ScriptedOrigin`: a raw-socket server whose answers the test scripts per
  path: bodies sent slowly, chunked, cut short, or held back until the test
  lets them go.
- `fetch`: one GET through a proxy, read to the end of the connection.
"""
import errno
import os
import random
import re
import socket
import subprocess
import threading
import time
from email.utils import formatdate

from conftest import Process, free_port, launch, wait_until

# Cache-Control of each folder of the origin.
FOLDERS = {
    "fresh": "max-age=3600",
    "stale": "max-age=1",
    "private": "private, max-age=3600",
    "no-store": "no-store",
    "no-store-max-age": "no-store, max-age=3600",
}

NGINX_CONF = """
daemon off;
{user}
worker_processes 2;
pid {dir}/nginx.pid;
error_log {dir}/error.log;
events {{ worker_connections 1024; }}
http {{
    log_format wire '$request_method $request_uri $status $body_bytes_sent '
                    '[$http_if_modified_since]';
    access_log {dir}/access.log wire;
    client_body_temp_path {dir}/body;
    proxy_temp_path {dir}/proxy;
    fastcgi_temp_path {dir}/fastcgi;
    uwsgi_temp_path {dir}/uwsgi;
    scgi_temp_path {dir}/scgi;
    default_type application/octet-stream;
    types {{ text/plain txt; text/html html; text/css css; }}
    if_modified_since before;
    server {{
        listen 127.0.0.1:{port};
        listen {alias}:80;
        root {dir}/www;
{locations}
    }}
}}
"""

LOG_LINE = re.compile(r"^(\S+) (\S+) (\d+) (\d+) \[(.*)\]$")

# Files of the session's nginx, {path: bytes}; test modules add theirs when
# they are imported.
ORIGIN_FILES = {}


def origin_file(path, data):
    """Declares a file of the session's origin; returns its path."""
    ORIGIN_FILES[path] = data
    return path


def payload(name, size):
    """size bytes that depend on name only: every object differs from the
    others, and a mix-up shows."""
    return random.Random(name).randbytes(size)


def alias_address():
    """A loopback address other than 127.0.0.1 whose port 80 is free now."""
    rng = random.Random()
    for _ in range(50):
        address = f"127.{rng.randint(1, 254)}.{rng.randint(1, 254)}.{rng.randint(1, 254)}"
        with socket.socket() as s:
            try:
                s.bind((address, 80))
                return address
            except OSError as e:
                if e.errno != errno.EADDRINUSE:
                    raise
    raise RuntimeError("no free loopback address for port 80")


class Origin(Process):
    """The session's nginx; files are given as {path: bytes}, path without
    its leading slash."""

    def url(self, path, default_port=False):
        if default_port:
            return f"http://{self.alias}/{path}"
        return f"http://127.0.0.1:{self.port}/{path}"

    def content(self, path):
        return (self.dir / "www" / path).read_bytes()

    def write(self, path, data):
        target = self.dir / "www" / path
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data)

    def requests(self, path):
        """(method, status, If-Modified-Since or None) of each request for
        path, in the order nginx logged them."""
        log = self.dir / "access.log"
        found = []
        for line in log.read_text(errors="replace").splitlines() if log.exists() else ():
            m = LOG_LINE.match(line)
            if m and m.group(2) == "/" + path:
                ims = m.group(5)
                found.append((m.group(1), int(m.group(3)), None if ims == "-" else ims))
        return found

    def requests_after(self, path, expect, timeout=10):
        """requests(path) once at least `expect` are logged (nginx writes its
        line after the answer), or whatever is there after the timeout."""
        try:
            wait_until(lambda: len(self.requests(path)) >= expect, timeout=timeout,
                       what=f"origin log of /{path}")
        except AssertionError:
            pass
        return self.requests(path)


def start_origin(folder, files, started):
    (folder / "www").mkdir(parents=True)
    port, alias = free_port(), alias_address()
    locations = "\n".join(
        f'        location /{name}/ {{ add_header Cache-Control "{value}"; }}'
        for name, value in FOLDERS.items())
    user = "user root;" if os.geteuid() == 0 else ""
    conf = folder / "nginx.conf"
    conf.write_text(NGINX_CONF.format(dir=folder, port=port, alias=alias, user=user,
                                      locations=locations))
    origin = launch(Origin, ["nginx", "-c", str(conf)], port, folder, "nginx", started,
                    stdout=subprocess.DEVNULL, stderr=open(folder / "stderr", "wb"))
    origin.alias = alias
    for path, data in files.items():
        origin.write(path, data)
    return origin


class Answer:
    """What the scripted origin sends for one request.

    body: the body; chunked: send it in chunks of `piece` bytes instead of
    with a Content-Length; piece, delay: the body goes out `piece` bytes at a
    time with `delay` seconds between; cut: close the connection after this
    many body bytes; hold: after this many body bytes wait until `release` is
    set; cache_control: its header, None for none."""

    def __init__(self, body, chunked=False, piece=65536, delay=0.0, cut=None, hold=None,
                 cache_control="max-age=3600"):
        self.body, self.chunked, self.piece, self.delay = body, chunked, piece, delay
        self.cut, self.hold, self.cache_control = cut, hold, cache_control
        self.release = threading.Event()

    def head(self, last_modified):
        lines = ["HTTP/1.1 200 OK", "Content-Type: application/octet-stream",
                 f"Last-Modified: {last_modified}", f"Date: {formatdate(usegmt=True)}",
                 "Connection: close"]
        if self.cache_control is not None:
            lines.append(f"Cache-Control: {self.cache_control}")
        lines.append("Transfer-Encoding: chunked" if self.chunked
                     else f"Content-Length: {len(self.body)}")
        return ("\r\n".join(lines) + "\r\n\r\n").encode()


class ScriptedOrigin:
    """Answers the n-th request for a path with the n-th Answer of its
    script (the last one repeats) and closes the connection."""

    def __init__(self):
        self.scripts, self.counts, self.sent, self.heads = {}, {}, {}, {}
        self.lock = threading.Lock()
        # Older than anything a test stores, so that a revalidation would be
        # answered as unchanged if one were made.
        self.last_modified = formatdate(time.time() - 86400, usegmt=True)
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(512)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def url(self, path):
        return f"http://127.0.0.1:{self.port}/{path}"

    def script(self, path, *answers):
        with self.lock:
            self.scripts["/" + path] = list(answers)

    def count(self, path):
        """Requests received for path so far."""
        with self.lock:
            return self.counts.get("/" + path, 0)

    def received(self, path):
        """(method, {lower-case name: value}) of each request for path so
        far."""
        with self.lock:
            return list(self.heads.get("/" + path, []))

    def sent_bytes(self, path):
        """Body bytes sent so far for path, over all its requests."""
        with self.lock:
            return self.sent.get("/" + path, 0)

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._handle, args=(conn,), daemon=True).start()

    def _handle(self, conn):
        conn.settimeout(60)
        with conn:
            data = b""
            try:
                while b"\r\n\r\n" not in data:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    data += chunk
                head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
                method, path = head[0].split(" ", 2)[:2]
                fields = {name.strip().lower(): value.strip()
                          for name, _, value in (line.partition(":") for line in head[1:])}
                with self.lock:
                    n = self.counts.get(path, 0)
                    self.counts[path] = n + 1
                    self.heads.setdefault(path, []).append((method, fields))
                    script = self.scripts.get(path)
                if script is None:
                    conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n"
                                 b"Connection: close\r\n\r\n")
                    return
                self._answer(conn, path, script[min(n, len(script) - 1)])
            except OSError:
                return

    def _answer(self, conn, path, answer):
        conn.sendall(answer.head(self.last_modified))
        body = answer.body if answer.cut is None else answer.body[:answer.cut]
        position = 0
        while position < len(body):
            end = min(position + answer.piece, len(body))
            if answer.hold is not None and position < answer.hold <= end:
                end = answer.hold
            piece = body[position:end]
            conn.sendall(b"%x\r\n%s\r\n" % (len(piece), piece) if answer.chunked else piece)
            position = end
            with self.lock:
                self.sent[path] = self.sent.get(path, 0) + len(piece)
            if position == answer.hold:
                answer.release.wait(60)
            elif answer.delay:
                time.sleep(answer.delay)
        if answer.chunked and answer.cut is None:
            conn.sendall(b"0\r\n\r\n")
        conn.shutdown(socket.SHUT_RDWR)

    def stop(self):
        self.sock.close()


def dechunk(body):
    """The payload of a chunked body, as far as its framing holds."""
    out = b""
    while True:
        line, sep, rest = body.partition(b"\r\n")
        try:
            size = int(line.split(b";")[0], 16)
        except ValueError:
            return out
        if not sep or size == 0:
            return out
        out += rest[:size]
        body = rest[size + 2:]


class Reply:
    """A whole answer read to the end of its connection; a chunked body is
    decoded."""

    def __init__(self, raw):
        self.raw = raw
        head, _, self.body = raw.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        m = re.match(r"HTTP/1\.[01] (\d{3})", lines[0])
        assert m, raw[:200]
        self.status = int(m.group(1))
        self.headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            key = name.strip().lower()
            self.headers[key] = (self.headers[key] + ", " if key in self.headers else "") + \
                value.strip()
        if "chunked" in self.headers.get("transfer-encoding", "").lower():
            self.body = dechunk(self.body)

    @property
    def x_cache(self):
        """"HIT" or "MISS" as this proxy put it into X-Cache, else None."""
        m = re.search(r"\b(HIT|MISS) from Kestrune\b", self.headers.get("x-cache", ""))
        return m.group(1) if m else None

    def __repr__(self):
        return f"<Reply {self.status} X-Cache={self.headers.get('x-cache')!r} " \
               f"{len(self.body)} body bytes>"


def request_bytes(url, headers=(), version="1.0"):
    if version == "1.1":
        host = re.match(r"\w+://([^/]+)", url).group(1)
        headers = [f"Host: {host}", "Connection: close", *headers]
    return "\r\n".join([f"GET {url} HTTP/{version}", *headers, "", ""]).encode()


def fetch(port, url, headers=(), timeout=60, version="1.0"):
    """GET url through the proxy on port (HTTP/1.0, or 1.1 asking for the
    connection to close); the whole answer."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request_bytes(url, headers, version))
        chunks = []
        while True:
            try:
                chunk = s.recv(262144)
            except ConnectionResetError:
                break
            if not chunk:
                break
            chunks.append(chunk)
    return Reply(b"".join(chunks))


class Background(threading.Thread):
    """fetch in a thread: start(), then join() and read .reply or .error."""

    def __init__(self, port, url, headers=()):
        super().__init__(daemon=True)
        self.args, self.reply, self.error = (port, url, headers), None, None

    def run(self):
        try:
            self.reply = fetch(*self.args)
        except Exception as e:  # reported by the test that reads it
            self.error = e
