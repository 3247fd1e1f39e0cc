"""Idle server connections kept after a request and handed to the next
request for the same origin, seen from outside: what the origin accepted,
and the pool's lines in the activity log (debug category switched on)."""
import re
import socket

from conftest import DEFAULT_CONFIG
from peers_rawhttp import rawhttp  # noqa: F401 (fixture)

ANSWER = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nCache-Control: no-store\r\n\r\nok"
ALL_CATEGORIES = str(0x1FFFFFFF)
INADEQUATE = ("Connection Pool: size:1 is inadequate, consider increasing this, else reduce "
              "Connection Pool Timeout")


def config(pool_size):
    text = DEFAULT_CONFIG.read_text()
    text = re.sub(r"<pool-size>\d+</pool-size>", f"<pool-size>{pool_size}</pool-size>", text)
    return re.sub(r"(<cache>\s*<enabled>)true(</enabled>)", r"\1false\2", text, count=1)


def get(proxy_port, url):
    """One request on its own client connection; the whole answer."""
    with socket.create_connection(("127.0.0.1", proxy_port), timeout=15) as s:
        s.sendall(f"GET {url} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    return data


def start(kestrune, pool_size):
    return kestrune(config(pool_size), args=("-d", ALL_CATEGORIES))


def test_second_request_takes_the_pooled_connection(kestrune, rawhttp):
    origin = rawhttp([ANSWER], close=False)
    k = start(kestrune, 64)
    for path in ("/a", "/b"):
        assert get(k.port, origin.url(path)).endswith(b"\r\n\r\nok")
    assert origin.connections == 1
    assert [r.split(b" ")[1] for r in origin.requests] == [b"/a", b"/b"]
    log = k.activity_log
    key = f"http://:*@127.0.0.1:{origin.port} "
    assert f"Connection Pool: miss: {key}" in log
    assert f"Connection Pool: added: {key}" in log
    assert f"Connection Pool: hit: {key}" in log


def test_full_pool_pushes_out_the_oldest_and_warns_once(kestrune, rawhttp):
    first = rawhttp([ANSWER], close=False)
    second = rawhttp([ANSWER], close=False)
    k = start(kestrune, 1)
    for origin in (first, second, first, second):
        assert get(k.port, origin.url()).endswith(b"\r\n\r\nok")
    # Each request found its connection pushed out by the other origin's.
    assert (first.connections, second.connections) == (2, 2)
    lines = k.activity_log.splitlines()
    warned = [i for i, line in enumerate(lines) if INADEQUATE in line]
    cleaned = [i for i, line in enumerate(lines) if "connection pool: deleted: " in line]
    assert warned
    # The warning comes again only after a clean has passed in between.
    for before, after in zip(warned, warned[1:]):
        assert any(before < c < after for c in cleaned)
