"""The server connection seen from outside: the NTLM handshake with a parent
for requests that are not a plain GET, a parent that never sends its
challenge, and a kept-alive origin connection that the origin had already
closed. The parent's access log, or the scripted peer's record, shows what
crossed the wire."""
import re
import socket
import time

from conftest import DEFAULT_CONFIG, with_general_entry
from peers_rawhttp import rawhttp  # noqa: F401 (fixture)
from peers_squid import squid  # noqa: F401 (fixture)
from test_http import SETTINGS
from test_parent import config as parent_config

OK = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nCache-Control: no-store\r\n\r\nok"
NTLM_OFFER = (b"HTTP/1.1 407 Proxy Authentication Required\r\n"
              b"Proxy-Authenticate: NTLM\r\nContent-Length: 6\r\n\r\ndenied")


def exchange(port, request, timeout=30):
    """Sends one request on its own connection and reads until the proxy
    closes it; the whole answer and the seconds it took."""
    started = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request)
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    return data, time.monotonic() - started


def status_lines(answer):
    return re.findall(rb"HTTP/1\.[01] \d{3} [^\r\n]*\r\n", answer)


def settled(text):
    """The document with a general entry (short timeouts, an upload buffer
    that holds the bodies whole, as a parent's demand for credentials needs
    them) and the cache off."""
    settings = SETTINGS.format(download="4M", compress_in="false").strip()
    text = with_general_entry(text, settings)
    return re.sub(r"(<cache>\s*<enabled>)true(</enabled>)", r"\1false\2", text, count=1)


def ntlm_route(kestrune, squid, rawhttp):
    """A scripted origin, an NTLM parent in front of it, and the proxy."""
    origin = rawhttp([OK], close=False)
    parent = squid(auth="ntlm")
    k = kestrune(settled(parent_config(parent.port, user="alice", password="secret",
                                       domain="CORP")))
    return origin, parent, k


def test_ntlm_parent_answers_a_head_request_at_once(kestrune, squid, rawhttp):
    # The parent's 407 to a HEAD has no body, whatever length it announces:
    # the handshake must not wait for one.
    origin, parent, k = ntlm_route(kestrune, squid, rawhttp)
    url = origin.url("/head")
    answer, took = exchange(k.port, f"HEAD {url} HTTP/1.0\r\n\r\n".encode())
    assert answer.startswith(b"HTTP/1.1 200 "), answer[:200]
    assert took < 5, took
    log = parent.lines_for(url, until=lambda lines: any(l[0].endswith("/200") for l in lines))
    assert log[-1][1] == "HEAD" and log[-1][0].endswith("/200"), parent.access_log


def test_ntlm_parent_gets_a_post_with_its_body(kestrune, squid, rawhttp):
    # The handshake goes as a GET without body; the request itself, body
    # and all, follows with the authenticate message.
    origin, parent, k = ntlm_route(kestrune, squid, rawhttp)
    url = origin.url("/post")
    body = b"field=value&other=1"
    request = (f"POST {url} HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
               f"Content-Length: {len(body)}\r\n\r\n").encode() + body
    answer, _ = exchange(k.port, request)
    assert answer.startswith(b"HTTP/1.1 200 "), answer[:200]
    assert answer.endswith(b"\r\n\r\nok")
    assert len(origin.requests) == 1
    assert origin.requests[0].startswith(b"POST /post HTTP/1.1\r\n")
    assert origin.requests[0].endswith(b"\r\n\r\n" + body)
    log = parent.lines_for(url, until=lambda lines: any(l[0].endswith("/200") for l in lines))
    assert [l[1] for l in log if l[0].endswith("/200")] == ["POST"], parent.access_log
    assert "alice" in log[-1][3].lower()


def test_parent_that_never_sends_its_challenge_gets_one_answer_to_the_client(kestrune, rawhttp):
    # The parent offers NTLM, then stays silent: the handshake ends and the
    # client gets one whole answer, not a page with a second answer behind it.
    parent = rawhttp([NTLM_OFFER, b""], close=False)
    k = kestrune(settled(parent_config(parent.port, user="alice", password="secret",
                                       domain="CORP")))
    answer, took = exchange(k.port, b"GET http://127.0.0.1:9/silent HTTP/1.0\r\n\r\n")
    # The parent's 407 goes on, without its offer and without the body
    # that was read and dropped before the handshake.
    assert len(status_lines(answer)) == 1, answer
    assert answer.startswith(b"HTTP/1.1 407 "), answer
    head, _, rest = answer.partition(b"\r\n\r\n")
    assert b"\r\nContent-Length: 0\r\n" in head + b"\r\n" and rest == b"", answer
    assert b"proxy-authenticate" not in head.lower(), answer
    assert took < 20, took
    negotiations = parent.requests[1:]
    assert negotiations and all(r.startswith(b"GET http://127.0.0.1:9/silent ")
                                for r in negotiations), parent.requests
    assert all(b"\r\nProxy-Authorization: NTLM TlRMTVNTUAAB" in r for r in negotiations)


def test_dead_kept_alive_connection_is_replaced_without_the_client_noticing(kestrune, rawhttp):
    # The origin allows keep-alive but closes after each answer: the next
    # request finds the pooled connection dead and is sent again on a new one.
    origin = rawhttp([OK], close=True)
    k = kestrune(settled(DEFAULT_CONFIG.read_text()))
    for path in ("/a", "/b"):
        answer, _ = exchange(k.port, f"GET {origin.url(path)} HTTP/1.0\r\n\r\n".encode())
        assert answer.startswith(b"HTTP/1.1 200 ") and answer.endswith(b"\r\n\r\nok"), answer
    assert [r.split(b" ")[1] for r in origin.requests] == [b"/a", b"/b"]
    assert origin.connections == 2


def test_dead_kept_alive_connection_whose_replacement_fails_gives_noconnect(kestrune, rawhttp):
    origin = rawhttp([OK, b""], close=True)
    k = kestrune(settled(DEFAULT_CONFIG.read_text()))
    first, _ = exchange(k.port, f"GET {origin.url('/a')} HTTP/1.0\r\n\r\n".encode())
    assert first.endswith(b"\r\n\r\nok")
    answer, _ = exchange(k.port, f"GET {origin.url('/b')} HTTP/1.0\r\n\r\n".encode())
    assert answer.startswith(b"HTTP/1.1 503 "), answer[:200]
    assert len(status_lines(answer)) == 1, answer
    assert origin.connections == 2


BASIC_OFFER = (b"HTTP/1.1 407 Proxy Authentication Required\r\n"
               b'Proxy-Authenticate: Basic realm="parent"\r\nContent-Length: 0\r\n\r\n')


def answer_read(sock):
    """One answer framed by its Content-Length."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        assert chunk, data
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = int(re.search(rb"\r\nContent-Length: (\d+)", head).group(1))
    while len(body) < length:
        chunk = sock.recv(65536)
        assert chunk, data
        body += chunk
    return head, body


def test_parent_that_asked_for_credentials_gets_the_next_large_post_whole(kestrune, rawhttp):
    # A body larger than the upload buffer is streamed to the parent, so
    # when the parent asks for credentials the first time it cannot be sent
    # again: that 407 goes to the client. The connection remembers the
    # demand, and the next large body is read whole, sent again with the
    # credentials and answered.
    parent = rawhttp([BASIC_OFFER, BASIC_OFFER, OK], close=False)
    text = settled(parent_config(parent.port, user="alice", password="secret"))
    k = kestrune(text.replace("<upload-buffer>1M</upload-buffer>",
                              "<upload-buffer>1K</upload-buffer>"))
    body = b"x" * 10000
    request = (b"POST http://127.0.0.1:9/form HTTP/1.1\r\nHost: 127.0.0.1:9\r\n"
               b"Content-Length: 10000\r\n\r\n" + body)
    with socket.create_connection(("127.0.0.1", k.port), timeout=30) as s:
        s.sendall(request)
        head, _ = answer_read(s)
        assert head.startswith(b"HTTP/1.1 407 "), head
        s.sendall(request)
        head, answer = answer_read(s)
        assert head.startswith(b"HTTP/1.1 200 "), head
        assert answer == b"ok"
    assert len(parent.requests) == 3, parent.requests
    assert all(r.startswith(b"POST http://127.0.0.1:9/form ") and r.endswith(b"\r\n\r\n" + body)
               for r in parent.requests), parent.requests
    assert [b"Proxy-Authorization: Basic YWxpY2U6c2VjcmV0\r\n" in r
            for r in parent.requests] == [False, False, True]
    assert k.logged("forced buffering of POST request")
