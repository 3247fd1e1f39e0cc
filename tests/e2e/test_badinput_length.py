"""Content-Length values past what a signed 64-bit count holds: bodies are
moved and counted as such, where the largest of them would read as "until
the sender closes" and a body cut short would pass for a whole one."""
import pytest

from peers_rawhttp import rawhttp  # noqa: F401 (fixture)
from test_http import Client, config, get

HUGE = ["9223372036854775808", "18446744073709551615"]


@pytest.mark.parametrize("length", HUGE)
def test_request_with_an_unrepresentable_length_is_refused(kestrune, rawhttp, length):
    origin = rawhttp([b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"])
    k = kestrune(config())
    client = Client(k.port)
    answer = client.request(f"POST {origin.url('/')} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                            f"Content-Length: {length}\r\n\r\nabc".encode())
    assert answer.status == 400
    assert client.closed()
    assert origin.requests == []


@pytest.mark.parametrize("length", HUGE)
def test_response_with_an_unrepresentable_length_is_a_bad_response(kestrune, rawhttp, length):
    origin = rawhttp([f"HTTP/1.1 200 OK\r\nContent-Length: {length}\r\n\r\nabc".encode()])
    k = kestrune(config())
    client = Client(k.port)
    answer = client.request(get(origin.url("/")))
    assert answer.status == 400 and answer.complete and b"abc" not in answer.body
    client.close()
