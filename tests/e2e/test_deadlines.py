"""Peers that stop taking part in the middle of an exchange, with the general
section's connect, first-request and keep-alive timeouts at 5 seconds: a
client that never reads a large body, a server that never answers the TLS
handshake, a server that stops in the middle of a body. Each must lose its
connection within the timeout and a margin, its worker must be back among
the idle ones of the thread table, and the daemon must answer others
meanwhile."""
import re
import socket
import threading
import time

import pytest

from conftest import DEFAULT_CONFIG, wait_until

TIMEOUT = 5
# Room for a loaded machine between the daemon's deadline and our look.
MARGIN = 10
BIG = 32 << 20
# Columns of a performance-log line: slots of the thread table by state.
BUSY, IDLE = 7, 8


def config():
    """The shipped configuration with its general entry's three timeouts at
    TIMEOUT."""
    text = DEFAULT_CONFIG.read_text()
    for name in ("connect-timeout", "first-request-timeout", "keep-alive-timeout"):
        text, n = re.subn(f"<{name}>\\d+</{name}>", f"<{name}>{TIMEOUT}</{name}>", text)
        assert n == 1, name
    return text


class HoldingPeer:
    """An origin that takes one connection, reads what the proxy sends
    first (a request header, or any bytes of a TLS hello), answers with
    `script` (nothing, or a head and part of a body), and then neither
    writes nor closes: it only notes when the proxy lets go of it."""

    def __init__(self, script, tls=False):
        self.script, self.tls = script, tls
        self.received = b""
        self.closed_at = None
        self.done = threading.Event()
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _first_message_in(self):
        if self.tls:
            return len(self.received) > 0
        return b"\r\n\r\n" in self.received

    def _serve(self):
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        with conn:
            try:
                while not self._first_message_in():
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    self.received += chunk
                if self.script:
                    conn.sendall(self.script)
                while conn.recv(65536):
                    pass
            except OSError:
                pass
            self.closed_at = time.monotonic()
            self.done.set()

    def stop(self):
        self.sock.close()


def perf_lines(k):
    """The performance log's records: whole lines, without the legend a new
    file starts with."""
    path = k.dir / "performance.log"
    lines = path.read_text().split("\n")[:-1] if path.exists() else []
    return [line for line in lines if line[:1].isdigit()]


def threads_after(k, seen):
    """The (busy, idle) worker counts of a performance line written after
    the first `seen` lines, or None before there is one."""
    lines = perf_lines(k)
    if len(lines) <= seen:
        return None
    fields = lines[-1].split(",")
    return int(fields[BUSY]), int(fields[IDLE])


def client_to(proxy_port, url, receive_buffer=None, close=False):
    sock = socket.socket()
    if receive_buffer is not None:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    sock.connect(("127.0.0.1", proxy_port))
    host = url.split("/")[2]
    extra = "Connection: close\r\n" if close else ""
    sock.sendall(f"GET {url} HTTP/1.1\r\nHost: {host}\r\n{extra}\r\n".encode())
    return sock


def answer_or_close(sock, timeout):
    """The proxy's answer, read by its Content-Length, or what came before
    the proxy closed; None when neither happened within `timeout` seconds."""
    sock.settimeout(max(timeout, 0.1))
    got = b""
    try:
        while True:
            end = got.find(b"\r\n\r\n")
            if end >= 0:
                for line in got[:end].decode("latin-1").split("\r\n")[1:]:
                    name, _, value = line.partition(":")
                    if (name.strip().lower() == "content-length"
                            and len(got) >= end + 4 + int(value)):
                        return got
            chunk = sock.recv(1 << 20)
            if not chunk:
                return got
            got += chunk
    except ConnectionResetError:
        return got
    except socket.timeout:
        return None


def still_answering(proxy_port, origin_port):
    sock = client_to(proxy_port, f"http://127.0.0.1:{origin_port}/small.txt", close=True)
    with sock:
        answer = answer_or_close(sock, MARGIN)
    return answer is not None and answer.startswith(b"HTTP/1.1 200") and answer.endswith(
        b"still here\n")


def head(size):
    return (f"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
            f"Content-Length: {size}\r\n\r\n").encode()


# Each row: the origin's script, whether it waits for a TLS hello, the URL
# form, whether the client reads, and what the origin must have received.
ROWS = [
    pytest.param(head(BIG) + b"b" * BIG, False, "http://127.0.0.1:{port}/big", False,
                 b"GET /big HTTP/1.1\r\n", id="client_never_reads"),
    pytest.param(b"", True, "http://xx--https.127.0.0.1:{port}/", True,
                 b"\x16\x03", id="server_silent_in_tls_handshake"),
    pytest.param(head(100000) + b"m" * 1000, False, "http://127.0.0.1:{port}/cut", True,
                 b"GET /cut HTTP/1.1\r\n", id="server_stops_mid_body"),
]


@pytest.mark.parametrize("script,tls,url,reads,sent", ROWS)
def test_a_stalled_peer_loses_only_its_own_connection(kestrune, nginx, script, tls, url, reads,
                                                       sent):
    # Idle workers wait a minute for the next connection before they end, so
    # that the idle count can be seen.
    k = kestrune(config(), args=("-T", "60"))
    other = nginx(files={"small.txt": "still here\n"})
    peer = HoldingPeer(script, tls=tls)
    started = time.monotonic()
    client = client_to(k.port, url.format(port=peer.port),
                       receive_buffer=None if reads else 4096)
    try:
        # The worker is taken while the peer stalls it...
        wait_until(lambda: (threads_after(k, 0) or (0, 0))[0] >= 1, timeout=MARGIN,
                   what="a busy worker", proc=k.proc)
        # ...and the others are answered meanwhile.
        assert still_answering(k.port, other.port)

        # The proxy lets go of the stalled side within the timeout.
        assert peer.done.wait(TIMEOUT + MARGIN), "the proxy still holds the origin"
        assert peer.closed_at - started < TIMEOUT + MARGIN
        assert peer.received.startswith(sent), peer.received[:64]
        if reads:
            got = answer_or_close(client, TIMEOUT + MARGIN - (time.monotonic() - started))
            assert got is not None, "the client still waits for an answer or a close"
            if tls:
                assert got.startswith(b"HTTP/1.1 5"), got[:64]
            else:
                assert len(got) < 100000, "a body cut short must not pass for a whole one"
        else:
            wait_until(lambda: "network: socket lost while sending data" in k.activity_log,
                       timeout=TIMEOUT + MARGIN, what="the lost client logged", proc=k.proc)
            assert time.monotonic() - started < TIMEOUT + MARGIN
            # What the client never read is all it gets before the close.
            got = answer_or_close(client, MARGIN)
            assert got is not None and len(got) < BIG

        # Its worker is back among the idle ones, beside the other client's.
        seen = len(perf_lines(k))

        def idle_again():
            counts = threads_after(k, seen)
            return counts is not None and counts[0] == 0 and counts[1] >= 2
        wait_until(idle_again, timeout=MARGIN, what="the workers idle again", proc=k.proc)
    finally:
        client.close()
        peer.stop()
