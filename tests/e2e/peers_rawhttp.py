"""A scripted origin server on 127.0.0.1: it records the exact bytes of
every request it receives and answers each with bytes the test chooses, so
that a test can send what no real server sends (Content-Length beside
chunked, bad chunk sizes, bodies cut short, oversized headers) and assert
what the proxy forwarded."""
import socket
import threading

import pytest


def request_complete(data):
    """True once data holds a whole request: its header block and the body
    its framing announces."""
    end = data.find(b"\r\n\r\n")
    if end < 0:
        return False
    head = data[:end].decode("latin-1").lower()
    body = data[end + 4:]
    for line in head.split("\r\n")[1:]:
        name, _, value = line.partition(":")
        if name.strip() == "content-length":
            return len(body) >= int(value.strip())
        if name.strip() == "transfer-encoding" and "chunked" in value:
            return body.endswith(b"0\r\n\r\n")
    return True


def dechunk(body):
    """The payload of a chunked body (extensions and trailers dropped)."""
    out = b""
    while True:
        line, _, body = body.partition(b"\r\n")
        size = int(line.split(b";")[0], 16)
        if size == 0:
            return out
        out += body[:size]
        body = body[size + 2:]


class RawOrigin:
    """Answers the n-th request with answers[n] (the last one repeats);
    `close` closes the connection after each answer."""

    def __init__(self, answers, close=True):
        self.answers = list(answers)
        self.close = close
        self.requests = []       # bytes of each request, in arrival order
        self.connections = 0
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def url(self, path="/"):
        return f"http://127.0.0.1:{self.port}{path}"

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.connections += 1
            threading.Thread(target=self._handle, args=(conn,), daemon=True).start()

    def _handle(self, conn):
        conn.settimeout(10)
        with conn:
            while True:
                data = b""
                try:
                    while not request_complete(data):
                        chunk = conn.recv(65536)
                        if not chunk:
                            return
                        data += chunk
                except OSError:
                    return
                with self.lock:
                    self.requests.append(data)
                    answer = self.answers[min(len(self.requests) - 1, len(self.answers) - 1)]
                try:
                    conn.sendall(answer)
                except OSError:
                    return
                if self.close:
                    conn.shutdown(socket.SHUT_RDWR)
                    return

    def stop(self):
        self.sock.close()


@pytest.fixture
def rawhttp():
    """Factory: rawhttp([answer bytes, ...], close=True) starts an origin."""
    started = []

    def start(answers, close=True):
        origin = RawOrigin(answers, close)
        started.append(origin)
        return origin

    yield start
    for origin in started:
        origin.stop()
