"""URL commands on their way through the proxy: labels taken off the host
before the origin is asked, commands carried over from a Referer, and the
commands put back into a redirect the origin answers with."""
import pytest

from peers_rawhttp import rawhttp  # noqa: F401  (fixture)
from test_requests import config, get, send, status_of

MOVED = (b"HTTP/1.1 301 Moved Permanently\r\nLocation: %s\r\n"
         b"Content-Length: 0\r\nConnection: close\r\n\r\n")
OK = b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nok\n"


@pytest.fixture
def proxy(kestrune):
    return kestrune(config())


def origin_got(origin):
    assert len(origin.requests) == 1, origin.requests
    return origin.requests[0].decode("latin-1")


@pytest.mark.parametrize("location,expect", [
    (b"next.html", "http://xx--fresh.127.0.0.1:{port}/dir/next.html"),
    (b"/top.html", "http://xx--fresh.127.0.0.1:{port}/top.html"),
    (b"http://other.test/x", "http://xx--fresh.other.test/x"),
])
def test_redirect_carries_the_commands(proxy, rawhttp, location, expect):
    origin = rawhttp([MOVED % location])
    answer = get(proxy.port, f"http://xx--fresh.127.0.0.1:{origin.port}/dir/page.html")
    assert status_of(answer) == 301
    location_line = f"Location: {expect.format(port=origin.port)}\r\n"
    assert location_line.encode() in answer, answer
    sent = origin_got(origin)
    assert "xx--" not in sent.lower()
    assert sent.startswith("GET /dir/page.html ")


def test_capital_labels_with_options_are_taken_and_logged(proxy, rawhttp):
    # The host of an absolute URL is URL-decoded and lower-cased before the
    # labels are read, so a '+' in the options travels as %2B.
    origin = rawhttp([OK])
    answer = get(proxy.port, f"http://XX--Bypass[-f%2Bm].XX--FRESH.127.0.0.1:{origin.port}/a")
    assert status_of(answer) == 200 and answer.endswith(b"ok\n")
    assert f"Host: 127.0.0.1:{origin.port}\r\n" in origin_got(origin)
    log = proxy.activity_log
    assert "URL command: command: bypass, options: -f+m\n" in log
    assert "URL command: command: fresh\n" in log


def test_post_from_a_commanded_page_takes_its_commands(proxy, rawhttp):
    origin = rawhttp([OK])
    request = (f"POST http://127.0.0.1:{origin.port}/form HTTP/1.0\r\n"
               f"Referer: http://xx--template[badauth].127.0.0.1:{origin.port}/page.html\r\n"
               "Content-Length: 0\r\n\r\n")
    answer = send(proxy.port, request.encode())
    # No redirect: the request itself carries the page's commands.
    assert status_of(answer) == 200 and b"Authorization failed" in answer
    assert origin.requests == []


def test_referer_is_forwarded_without_the_labels(proxy, rawhttp):
    origin = rawhttp([OK])
    answer = get(proxy.port, f"http://xx--raw.127.0.0.1:{origin.port}/img.png",
                 [f"Referer: http://xx--fresh.127.0.0.1:{origin.port}/page.html"])
    assert status_of(answer) == 200
    # The rest of the Referer is sent URL-encoded, its labels gone.
    assert (f"Referer: http://127.0.0.1%3a{origin.port}/page.html\r\n"
            in origin_got(origin))


def test_get_from_a_commanded_page_is_redirected_with_options(proxy, rawhttp):
    origin = rawhttp([OK])
    answer = get(proxy.port, f"http://127.0.0.1:{origin.port}/img.png",
                 [f"Referer: http://xx--bypass[fm].127.0.0.1:{origin.port}/page.html"])
    assert status_of(answer) == 302
    assert (f"Location: http://xx--bypass[fm].127.0.0.1:{origin.port}/img.png\r\n".encode()
            in answer)
    assert b"Content-Length: 0\r\n" in answer
    assert origin.requests == []


def test_host_header_labels_never_reach_the_origin(proxy, rawhttp):
    origin = rawhttp([OK])
    answer = get(proxy.port, "/a", [f"Host: xx--fresh.127.0.0.1:{origin.port}"])
    assert status_of(answer) == 200 and answer.endswith(b"ok\n")
    sent = origin_got(origin)
    assert sent.startswith("GET /a ") and "xx--" not in sent.lower()
    assert "URL command: command: fresh\n" in proxy.activity_log
