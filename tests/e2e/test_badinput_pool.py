"""A server that sends more than its answer said: the surplus belongs to no
request, so the kept connection it sits on is never handed to the next
request, which would take it for its own answer."""
import pytest

from peers_rawhttp import rawhttp  # noqa: F401 (fixture)
from test_serverpool_reuse import config, get

SURPLUS_CASES = {
    "a whole second answer": b"HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nSMUGGLED",
    "stray bytes": b"SMUGGLED\r\n",
}
REAL = b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\nCache-Control: no-store\r\n\r\nreal"


@pytest.mark.parametrize("surplus", SURPLUS_CASES.values(), ids=SURPLUS_CASES.keys())
def test_surplus_after_an_answer_never_reaches_the_next_request(kestrune, rawhttp, surplus):
    first = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nCache-Control: no-store\r\n\r\nok" + surplus
    origin = rawhttp([first, REAL], close=False)
    k = kestrune(config(4))
    assert get(k.port, origin.url("/one")).endswith(b"\r\n\r\nok")
    second = get(k.port, origin.url("/two"))
    assert second.startswith(b"HTTP/1.1 200 ") and second.endswith(b"\r\n\r\nreal"), second
    assert origin.connections == 2
