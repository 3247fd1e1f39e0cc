"""A client that keeps sending: while the proxy waits for the server's
answer, or holds a body for a parent that may demand credentials, it takes
only a bounded amount, so its memory does not follow the client's stream."""
import socket
import threading

from peers_rawhttp import request_complete
from test_http import Client, config, get
from test_parent import config as parent_config

ANSWER = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\nok"
PUSH_LIMIT = 128 << 20
# Socket buffers on both sides of the loopback hold a few MiB at most; a
# proxy that reads everything the client sends takes all of PUSH_LIMIT.
PUSH_BOUND = 32 << 20


class HeldOrigin:
    """Takes one request and answers it only when released."""

    def __init__(self, read_body=True):
        self.read_body = read_body
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.arrived = threading.Event()
        self.release = threading.Event()
        threading.Thread(target=self._serve, daemon=True).start()

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def _serve(self):
        conn, _ = self.sock.accept()
        with conn:
            data = b""
            while not (request_complete(data) or (not self.read_body and b"\r\n\r\n" in data)):
                chunk = conn.recv(65536)
                if not chunk:
                    return
                data += chunk
            self.arrived.set()
            self.release.wait(60)
            conn.sendall(ANSWER)
            conn.shutdown(socket.SHUT_RDWR)

    def stop(self):
        self.release.set()
        self.sock.close()


def push_until_stalled(sock, limit, stall=2.0):
    """Sends filler until the peer stops taking it for `stall` seconds or
    `limit` bytes went out; the number of bytes sent."""
    sock.settimeout(stall)
    block = b"z" * (1 << 20)
    sent = 0
    try:
        while sent < limit:
            sent += sock.send(block)
    except socket.timeout:
        pass
    except ConnectionError:
        # The proxy gave up waiting for the server meanwhile.
        pass
    finally:
        sock.settimeout(15)
    return sent


def test_client_input_while_the_server_is_silent_is_read_ahead_only_so_far(kestrune):
    origin = HeldOrigin()
    try:
        k = kestrune(config())
        client = Client(k.port)
        client.sock.sendall(get(origin.url("/held")))
        assert origin.arrived.wait(15), "request never reached the origin"
        sent = push_until_stalled(client.sock, PUSH_LIMIT)
        assert sent < PUSH_BOUND, sent
        origin.release.set()
        answer = client.response()
        assert answer is not None and answer.status == 200 and answer.body == b"ok"
        client.close()
    finally:
        origin.stop()


def test_a_huge_body_for_a_parent_with_credentials_is_not_held_whole(kestrune):
    # A body past the upload buffer streams to the parent, so a parent that
    # does not read it stops the client too: it is never held whole, not
    # even to go again with the parent's credentials.
    parent = HeldOrigin(read_body=False)
    try:
        k = kestrune(parent_config(parent.port, user="alice", password="secret"))
        client = Client(k.port)
        client.sock.sendall(b"POST http://127.0.0.1:1/upload HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                            b"Content-Length: 1099511627776\r\n\r\n")
        sent = push_until_stalled(client.sock, PUSH_LIMIT)
        assert sent < PUSH_BOUND, sent
        assert parent.arrived.wait(15), "request never reached the parent"
        client.close()
    finally:
        parent.stop()


class TricklingOrigin(HeldOrigin):
    """Answers at once with a header and then a body of unknown length that
    it sends a few bytes at a time until released."""

    def _serve(self):
        conn, _ = self.sock.accept()
        with conn:
            data = b""
            while not request_complete(data):
                chunk = conn.recv(65536)
                if not chunk:
                    return
                data += chunk
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n")
            self.arrived.set()
            while not self.release.wait(0.2):
                conn.sendall(b"y" * 10)
            conn.shutdown(socket.SHUT_RDWR)


def test_client_input_while_a_body_is_relayed_is_read_ahead_only_so_far(kestrune):
    origin = TricklingOrigin()
    try:
        k = kestrune(config())
        client = Client(k.port)
        client.sock.sendall(get(origin.url("/trickle")))
        assert origin.arrived.wait(15), "request never reached the origin"
        sent = push_until_stalled(client.sock, PUSH_LIMIT)
        assert sent < PUSH_BOUND, sent
        client.close()
    finally:
        origin.stop()
