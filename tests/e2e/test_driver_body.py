"""The request driver's own edges: a request body that the client cuts
short, and a refused header on a kept-alive connection."""
import re
import socket

from conftest import wait_until
from peers_rawhttp import rawhttp  # noqa: F401 (fixture)
from test_http import config

# A 1 MiB upload buffer, and no fixed listening entry: the fixture gives the
# daemon a free port of its own.
CONFIG = re.sub(r"\s*<listen>.*?</listen>", "", config(), flags=re.S)
OK = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"


def half_closed_exchange(port, data):
    """Sends data, ends the sending side and returns all the proxy answers."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
    return answer


def test_body_cut_short_never_reaches_the_server(kestrune, rawhttp):
    # Each body ends before its framing says it does: forwarding what came
    # would give the server a whole-looking request that the client never sent.
    origin = rawhttp([OK])
    k = kestrune(CONFIG)
    for framing, body in [("Content-Length: 20", b"hello"),
                          ("Transfer-Encoding: chunked", b"5\r\nhello\r\n")]:
        head = f"POST {origin.url('/form')} HTTP/1.1\r\nHost: x\r\n{framing}\r\n\r\n"
        assert half_closed_exchange(k.port, head.encode() + body) == b""
    wait_until(lambda: k.activity_log.count("process: transfer failed") == 2,
               timeout=10, what="both transfers failed")
    assert origin.requests == []
    assert origin.connections == 0


def test_refused_header_is_logged_on_a_first_request_only(kestrune, rawhttp):
    origin = rawhttp([OK], close=False)
    k = kestrune(CONFIG)
    # A NUL in a header line is refused while the block is read.
    refused = f"GET {origin.url('/')} HTTP/1.1\r\nX-A: a\0b\r\n\r\n".encode()
    good = f"GET {origin.url('/')} HTTP/1.1\r\nHost: x\r\n\r\n".encode()
    # The second request on a kept-alive connection: refused, not logged.
    with socket.create_connection(("127.0.0.1", k.port), timeout=10) as s:
        s.sendall(good)
        answer = b""
        while not answer.endswith(b"\r\n\r\nok"):
            answer += s.recv(65536)
        assert answer.startswith(b"HTTP/1.1 200 OK\r\n")
        s.sendall(refused)
        s.shutdown(socket.SHUT_WR)
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
        assert answer.startswith(b"HTTP/1.1 400 ")
    wait_until(lambda: "after making 2 requests" in k.activity_log, timeout=10,
               what="second request served")
    assert "invalid header recieved" not in k.activity_log
    # The first request of a connection: refused and logged.
    assert half_closed_exchange(k.port, refused).startswith(b"HTTP/1.1 400 ")
    wait_until(lambda: "invalid header recieved from 127.0.0.1" in k.activity_log,
               timeout=10, what="refusal logged")


def test_body_past_four_gigabytes_is_not_refused_without_a_limit(kestrune, rawhttp):
    # No upload limit is configured: a length that does not fit 32 bits is
    # streamed towards the server, not answered with the upload-limit page.
    origin = rawhttp([OK])
    k = kestrune(CONFIG)
    head = f"POST {origin.url('/big')} HTTP/1.1\r\nHost: x\r\nContent-Length: 5368709120\r\n\r\n"
    half_closed_exchange(k.port, head.encode() + b"abc")
    wait_until(lambda: origin.connections == 1, timeout=10, what="the server reached")
    assert "sent uploadlimit" not in k.activity_log


def chunked(body, size=65536):
    pieces = [body[i:i + size] for i in range(0, len(body), size)]
    return b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in pieces) + b"0\r\n\r\n"


def test_chunked_body_is_held_only_up_to_the_upload_buffer(kestrune, rawhttp):
    # A chunked body has no length to stream it by, so it is held whole: up
    # to the 1 MiB upload buffer it reaches the server with its length,
    # beyond it the client gets the upload-limit page and the connection ends.
    origin = rawhttp([OK, OK])
    k = kestrune(CONFIG)
    head = (f"POST {origin.url('/up')} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
            "Transfer-Encoding: chunked\r\n\r\n")
    fits = b"f" * (1 << 20)
    with socket.create_connection(("127.0.0.1", k.port), timeout=10) as s:
        s.sendall(head.encode() + chunked(fits))
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
    assert answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer[:100]
    wait_until(lambda: len(origin.requests) == 1, timeout=10, what="the upload forwarded")
    assert origin.requests[0].endswith(b"\r\n\r\n" + fits)
    assert b"Content-Length: %d\r\n" % len(fits) in origin.requests[0]

    with socket.create_connection(("127.0.0.1", k.port), timeout=10) as s:
        s.sendall(head.encode())
        try:
            s.sendall(chunked(fits + b"x"))
        except OSError:
            pass  # the proxy may close before it has read everything
        answer = b""
        try:
            while chunk := s.recv(65536):
                answer += chunk
        except ConnectionResetError:
            pass
    assert answer.startswith(b"HTTP/1.1 200 "), answer[:100]
    assert b"connection: close" in answer.lower()
    wait_until(lambda: "sent uploadlimit" in k.activity_log, timeout=10, what="refusal sent")
    assert len(origin.requests) == 1
