"""HTTP through the proxy end to end: framing both ways, content coding,
old clients, HEAD and 304, close-delimited and truncated bodies, checked on
what the client got and on what the origin received."""
import gzip
import re
import socket
import zlib

import pytest

from conftest import DEFAULT_CONFIG, with_general_entry
from peers_rawhttp import dechunk, rawhttp  # noqa: F401 (fixture)

SETTINGS = """
    <settings>
      <enabled>true</enabled>
      <comment>Everybody</comment>
      <profiles></profiles>
      <connect-timeout>10</connect-timeout>
      <first-request-timeout>10</first-request-timeout>
      <keep-alive-timeout>10</keep-alive-timeout>
      <download-buffer>{download}</download-buffer>
      <upload-buffer>1M</upload-buffer>
      <buffer-wait>0</buffer-wait>
      <connect-ports>443</connect-ports>
      <compress-types>text/html</compress-types>
      <compress-out>false</compress-out>
      <compress-in>{compress_in}</compress-in>
      <x-forwarded-for>false</x-forwarded-for>
      <via>false</via>
    </settings>"""


def config(download="4M", compress_in="false"):
    """The default document with one general entry for every client, in
    place of the one it ships with."""
    return with_general_entry(DEFAULT_CONFIG.read_text(),
                              SETTINGS.format(download=download, compress_in=compress_in))


class Response:
    def __init__(self, status, head, headers, body, complete):
        self.status, self.head, self.headers = status, head, headers
        self.body, self.complete = body, complete


class Client:
    """A raw client connection to the proxy that reads responses by their
    framing and reports whether the body came whole."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=15)
        self.buf = b""

    def close(self):
        self.sock.close()

    def _more(self):
        try:
            data = self.sock.recv(65536)
        except (ConnectionResetError, socket.timeout):
            data = b""
        self.buf += data
        return bool(data)

    def _take(self, n):
        while len(self.buf) < n:
            if not self._more():
                break
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def _line(self):
        while b"\r\n" not in self.buf:
            if not self._more():
                return None
        line, _, self.buf = self.buf.partition(b"\r\n")
        return line

    def _chunked(self):
        body = b""
        while True:
            line = self._line()
            if line is None:
                return body, False
            size = int(line.split(b";")[0], 16)
            if size == 0:
                return body, self._line() == b""
            data = self._take(size)
            body += data
            if len(data) < size or self._line() != b"":
                return body, False

    def request(self, data, head_only=False):
        self.sock.sendall(data)
        return self.response(head_only)

    def response(self, head_only=False):
        while b"\r\n\r\n" not in self.buf:
            if not self._more():
                return None
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        if head_only or status in (204, 304) or 100 <= status < 200:
            return Response(status, head, headers, b"", True)
        codings = [c.strip() for c in headers.get("transfer-encoding", "").lower().split(",")]
        if codings[-1] == "chunked":
            body, complete = self._chunked()
        elif "content-length" in headers:
            n = int(headers["content-length"])
            body = self._take(n)
            complete = len(body) == n
        else:
            while self._more():
                pass
            body, self.buf, complete = self.buf, b"", True
        return Response(status, head, headers, body, complete)

    def closed(self):
        """True when the proxy closes the connection without sending more."""
        return not self.buf and not self._more()


def get(url, version="1.1", extra=""):
    return (f"GET {url} HTTP/{version}\r\nHost: 127.0.0.1\r\n{extra}\r\n").encode()


@pytest.fixture
def proxy(kestrune):
    def start(**kw):
        return kestrune(config(**kw))
    return start


CHUNKED = (b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
           b"5\r\nhello\r\n7\r\n, world\r\n0\r\n\r\n")


# ---------------------------------------------------------------------------
# Chunked both ways

@pytest.mark.parametrize("version,chunked,length", [
    ("1.1", True, None),   # relayed with the server's chunk sizes
    ("1.0", False, 12),    # an old client gets a length instead
])
def test_chunked_response(proxy, rawhttp, version, chunked, length):
    origin = rawhttp([CHUNKED])
    k = proxy()
    c = Client(k.port)
    r = c.request(get(origin.url("/c"), version))
    assert r.status == 200 and r.complete
    assert r.body == b"hello, world"
    assert (r.headers.get("transfer-encoding") == "chunked") == chunked
    assert r.headers.get("content-length") == (str(length) if length else None)
    if chunked:
        assert c.buf == b""
    c.close()


def test_chunked_response_keeps_chunk_sizes(proxy, rawhttp):
    origin = rawhttp([CHUNKED])
    k = proxy()
    s = socket.create_connection(("127.0.0.1", k.port), timeout=15)
    s.sendall(get(origin.url("/c"), extra="Connection: close\r\n"))
    data = b""
    while True:
        part = s.recv(65536)
        if not part:
            break
        data += part
    s.close()
    assert data.split(b"\r\n\r\n", 1)[1] == b"5\r\nhello\r\n7\r\n, world\r\n0\r\n\r\n"


def test_chunked_request_body_is_forwarded(proxy, rawhttp):
    origin = rawhttp([b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"])
    k = proxy()
    c = Client(k.port)
    r = c.request((f"POST {origin.url('/up')} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                   "Transfer-Encoding: chunked\r\n\r\n4\r\ndata\r\n6\r\n, more\r\n0\r\n\r\n").encode())
    assert r.status == 200 and r.body == b"ok"
    head, _, body = origin.requests[0].partition(b"\r\n\r\n")
    assert head.startswith(b"POST /up HTTP/1.1\r\n")
    if b"chunked" in head.lower():
        body = dechunk(body)
    assert body == b"data, more"
    c.close()


# ---------------------------------------------------------------------------
# Content coding

PAGE = b"<html><body>" + b"compressible text " * 200 + b"</body></html>"
NGINX_GZIP = "gzip on; gzip_proxied any; gzip_types text/html; gzip_min_length 20;"


@pytest.mark.parametrize("accept,coded", [
    ("gzip, deflate", True),   # the client takes the coding: passed as sent
    (None, False),             # the proxy decodes it for the client
])
def test_gzip_from_origin(proxy, nginx, accept, coded):
    origin = nginx(files={"page.html": PAGE}, extra=NGINX_GZIP)
    k = proxy(compress_in="true")
    c = Client(k.port)
    extra = f"Accept-Encoding: {accept}\r\n" if accept else ""
    r = c.request(get(f"http://127.0.0.1:{origin.port}/page.html", extra=extra))
    assert r.status == 200 and r.complete
    if coded:
        assert r.headers.get("content-encoding") == "gzip"
        assert gzip.decompress(r.body) == PAGE
    else:
        assert "content-encoding" not in r.headers
        assert r.body == PAGE
        assert r.headers.get("content-length") == str(len(PAGE))
    c.close()


def test_deflate_is_decoded_for_a_client_without_it(proxy, rawhttp):
    coder = zlib.compressobj(wbits=-15)
    body = coder.compress(PAGE) + coder.flush()
    origin = rawhttp([b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Encoding: deflate\r\n"
                      b"Content-Length: %d\r\n\r\n" % len(body) + body])
    k = proxy(compress_in="true")
    c = Client(k.port)
    r = c.request(get(origin.url("/d")))
    assert r.status == 200 and r.body == PAGE
    assert "content-encoding" not in r.headers
    c.close()


# ---------------------------------------------------------------------------
# HEAD, 304, close-delimited bodies

def test_head_gets_header_only_and_keeps_the_connection(proxy, nginx):
    origin = nginx(files={"a.html": PAGE})
    k = proxy()
    c = Client(k.port)
    url = f"http://127.0.0.1:{origin.port}/a.html"
    r = c.request(f"HEAD {url} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode(), head_only=True)
    assert r.status == 200 and r.headers.get("content-length") == str(len(PAGE))
    r = c.request(get(url))
    assert r.status == 200 and r.body == PAGE
    c.close()


def test_not_modified_passes_through(proxy, nginx):
    origin = nginx(files={"a.html": PAGE})
    k = proxy()
    c = Client(k.port)
    url = f"http://127.0.0.1:{origin.port}/a.html"
    first = c.request(get(url))
    stamp = first.headers["last-modified"]
    r = c.request(get(url, extra=f"If-Modified-Since: {stamp}\r\n"))
    assert r.status == 304 and r.body == b""
    # Nothing followed the 304, so the client's connection goes on.
    r = c.request(get(url))
    assert r.status == 200 and r.body == PAGE
    c.close()


def test_client_expecting_continue_is_asked_for_its_body(proxy, rawhttp):
    origin = rawhttp([b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
                      b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext"])
    k = proxy()
    c = Client(k.port)
    r = c.request((f"POST {origin.url('/form')} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                   "Expect: 100-continue\r\nContent-Length: 5\r\n\r\n").encode())
    assert r.status == 100
    c.sock.sendall(b"a=b&c")
    r = c.response()
    # The origin's own 100 is not passed on: the final answer follows.
    assert r.status == 200 and r.body == b"ok"
    assert origin.requests[0].endswith(b"\r\n\r\na=b&c")
    r = c.request(get(origin.url("/again")))
    assert r.status == 200 and r.body == b"next"
    c.close()


def test_close_delimited_body(proxy, rawhttp):
    origin = rawhttp([b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the end"])
    k = proxy()
    c = Client(k.port)
    r = c.request(get(origin.url("/close")))
    assert r.status == 200 and r.body == b"until the end"
    assert r.headers.get("connection") == "close"
    assert c.closed()


# ---------------------------------------------------------------------------
# Framing faults (the origin shows what it got)

def test_request_reaches_the_origin_in_origin_form(proxy, rawhttp):
    origin = rawhttp([b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"])
    k = proxy()
    c = Client(k.port)
    c.request(get(origin.url("/p?q=1"), extra="Proxy-Connection: keep-alive\r\nX-Custom: 1\r\n"))
    head = origin.requests[0].decode("latin-1")
    assert head.startswith("GET /p?q=1 HTTP/1.1\r\n")
    assert "X-Custom: 1\r\n" in head
    assert "proxy-connection" not in head.lower()
    c.close()


def test_length_beside_chunked(proxy, rawhttp):
    origin = rawhttp([b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
                      b"5\r\nhello\r\n0\r\n\r\n",
                      b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"], close=False)
    k = proxy()
    c = Client(k.port)
    r = c.request(get(origin.url("/te")))
    assert r.status == 200 and r.complete and r.body == b"hello"
    assert "content-length" not in r.headers
    r = c.request(get(origin.url("/next")))
    assert r.body == b"ok"
    # That server connection was not used again.
    assert origin.connections == 2
    c.close()


@pytest.mark.parametrize("answer", [
    b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\nmore\r\n0\r\n\r\n",
    b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n" + b"1" * 20 + b"\r\n",
    b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",     # server closes
    b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this",        # server closes
], ids=["bad-size", "size-too-long", "cut-in-chunk", "cut-in-length"])
def test_broken_body_never_looks_whole(proxy, rawhttp, answer):
    origin = rawhttp([answer])
    k = proxy()
    c = Client(k.port)
    r = c.request(get(origin.url("/broken")))
    assert r is None or not r.complete
    assert c.closed()


@pytest.mark.parametrize("version", ["1.1", "1.0"])
def test_broken_body_with_buffering(proxy, rawhttp, version):
    # A 1.0 client makes the chunked body buffered; cut short, it must not
    # reach the client with a length that makes it look whole.
    origin = rawhttp([b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3\r\nab"])
    k = proxy()
    c = Client(k.port)
    r = c.request(get(origin.url("/b"), version))
    assert r is None or not r.complete or r.headers.get("content-length") is None
    assert c.closed()


def test_huge_response_header_is_a_bad_response(proxy, rawhttp):
    origin = rawhttp([b"HTTP/1.1 200 OK\r\n"
                      + b"".join(b"X-L%d: %s\r\n" % (i, b"b" * 1000) for i in range(80))
                      + b"Content-Length: 0\r\n\r\n"])
    k = proxy()
    c = Client(k.port)
    r = c.request(get(origin.url("/huge")))
    assert r is not None and r.status == 400
    c.close()


def test_unknown_length_beyond_the_buffer_is_streamed(proxy, rawhttp):
    # A 1.0 client asks for buffering; past the download buffer the rest is
    # streamed as received, ending with the close.
    big = b"x" * 300000
    chunks = b"".join(b"%x\r\n%s\r\n" % (len(big[i:i + 50000]), big[i:i + 50000])
                      for i in range(0, len(big), 50000))
    origin = rawhttp([b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks + b"0\r\n\r\n"])
    k = proxy(download="100K")
    c = Client(k.port)
    r = c.request(get(origin.url("/big"), "1.0"))
    assert r.status == 200 and r.body == big
    assert "transfer-encoding" not in r.headers


# ---------------------------------------------------------------------------
# The framing a client is told is the framing it gets: the transfer codings
# it sees are the ones left on the bytes it receives, and answers that have
# no body announce none

CODED = gzip.compress(b"transfer-coded text " * 40)
BIG_CODED = gzip.compress(bytes(range(256)) * 1200)   # beyond a 100K buffer


def chunks_of(data, size):
    return b"".join(b"%x\r\n%s\r\n" % (len(data[i:i + size]), data[i:i + size])
                    for i in range(0, len(data), size)) + b"0\r\n\r\n"


def field_values(head, name):
    """Every value of the field `name` in a header block, in order."""
    return [line.partition(b":")[2].strip().decode("latin-1")
            for line in head.split(b"\r\n")[1:]
            if line.partition(b":")[0].strip().lower() == name.lower().encode()]


def until_close(port, request):
    """The header block and the body bytes the proxy sends until it closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=15) as s:
        s.sendall(request)
        data = b""
        while part := s.recv(65536):
            data += part
    head, _, body = data.partition(b"\r\n\r\n")
    return head, body


# (framing lines from the origin, body as sent, client version, download
# buffer, Transfer-Encoding the client gets, body bytes the client gets).
# Every one of these ends with the close: no length goes out.
UNTIL_CLOSE = {
    # Not ending in chunked: the body runs until the server closes.
    "gzip": ("Transfer-Encoding: gzip", CODED, "1.1", "4M", ["gzip"], CODED),
    "gzip-beside-length": ("Transfer-Encoding: gzip\r\nContent-Length: 5", CODED, "1.1", "4M",
                           ["gzip"], CODED),
    # chunked before another coding frames nothing: no client may be told
    # of chunks that the bytes it gets do not carry as framing.
    "chunked-not-last": ("Transfer-Encoding: chunked, gzip", chunks_of(CODED, 100), "1.1",
                         "4M", [], chunks_of(CODED, 100)),
    # A client that takes no chunks: de-chunked, the coding stays.
    "gzip-chunked-to-1.0": ("Transfer-Encoding: gzip, chunked", chunks_of(CODED, 100), "1.0",
                            "4M", ["gzip"], CODED),
    "two-lines-to-1.0": ("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked",
                         chunks_of(CODED, 100), "1.0", "4M", ["gzip"], CODED),
    "beyond-the-buffer-to-1.0": ("Transfer-Encoding: gzip, chunked", chunks_of(BIG_CODED, 40000),
                                 "1.0", "100K", ["gzip"], BIG_CODED),
}


@pytest.mark.parametrize("lines,sent,version,download,codings,got",
                         UNTIL_CLOSE.values(), ids=UNTIL_CLOSE.keys())
def test_transfer_codings_name_what_the_client_gets(proxy, rawhttp, lines, sent, version,
                                                    download, codings, got):
    origin = rawhttp([b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                      + lines.encode() + b"\r\n\r\n" + sent])
    k = proxy(download=download)
    head, body = until_close(k.port, get(origin.url("/coded"), version))
    assert head.startswith(b"HTTP/1.1 200 ")
    assert field_values(head, "Transfer-Encoding") == codings
    assert field_values(head, "Content-Length") == []
    assert field_values(head, "Connection") == ["close"]
    assert body == got


@pytest.mark.parametrize("lines", [
    "Transfer-Encoding: gzip, chunked",
    "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked",
    "Transfer-Encoding: GZIP , Chunked",
    # A content coding the client does not take makes the body buffered; it
    # lies beneath the transfer coding, so neither is undone, and the body
    # goes out in one chunk of this proxy's.
    "Content-Encoding: gzip\r\nTransfer-Encoding: gzip, chunked",
])
def test_codings_before_chunked_keep_the_chunks(proxy, rawhttp, lines):
    origin = rawhttp([b"HTTP/1.1 200 OK\r\n" + lines.encode() + b"\r\n\r\n"
                      + chunks_of(CODED, 100),
                      b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext"], close=False)
    k = proxy()
    c = Client(k.port)
    r = c.request(get(origin.url("/coded")))
    assert r.status == 200 and r.complete and r.body == CODED
    # One line, the codings as received and then the chunks this proxy sends.
    assert field_values(r.head, "Transfer-Encoding") == ["gzip, chunked"]
    assert field_values(r.head, "Content-Encoding") == (["gzip"] if "Content-Enc" in lines else [])
    assert "content-length" not in r.headers
    r = c.request(get(origin.url("/next")))
    assert r.status == 200 and r.body == b"next"
    c.close()


def test_transfer_coded_answer_is_the_same_the_second_time(proxy, rawhttp):
    # A fresh answer that a cache could keep: whether it comes from the
    # origin or not, it must come with its coding, never as plain bytes.
    answer = (b"HTTP/1.1 200 OK\r\nCache-Control: max-age=600\r\nContent-Type: text/plain\r\n"
              b"Transfer-Encoding: gzip\r\n\r\n" + CODED)
    origin = rawhttp([answer])
    k = proxy()
    for _ in range(2):
        head, body = until_close(k.port, get(origin.url("/kept")))
        assert head.startswith(b"HTTP/1.1 200 ")
        assert field_values(head, "Transfer-Encoding") == ["gzip"]
        assert field_values(head, "Content-Length") == []
        assert body == CODED


NEXT = b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext"


# (what the origin sends first, status the client gets, its Content-Length).
BODILESS = {
    "204-length": (b"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", 204, None),
    "204-length-0": (b"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", 204, None),
    "204-chunked": (b"HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n", 204, None),
    # A server that sends a last chunk anyway: it must not be read as the
    # next answer on that server connection.
    "204-chunked-sent": (b"HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n"
                         b"0\r\n\r\n", 204, None),
    "304-chunked": (b"HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
                    304, None),
    # A 304's length is that of the representation it stands for.
    "304-length": (b"HTTP/1.1 304 Not Modified\r\nContent-Length: 20\r\n\r\n", 304, "20"),
    # Interim answers end at their header and are not passed on.
    "100-length": (b"HTTP/1.1 100 Continue\r\nContent-Length: 5\r\n\r\n"
                   b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 200, "2"),
    "103-chunked": (b"HTTP/1.1 103 Early Hints\r\nTransfer-Encoding: chunked\r\n"
                    b"Link: </s.css>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
                    200, "2"),
}


@pytest.mark.parametrize("answer,status,length", BODILESS.values(), ids=BODILESS.keys())
def test_answers_without_a_body_announce_none(proxy, rawhttp, answer, status, length):
    origin = rawhttp([answer, NEXT], close=False)
    k = proxy()
    c = Client(k.port)
    r = c.request(get(origin.url("/none")))
    assert r.status == status
    assert field_values(r.head, "Transfer-Encoding") == []
    assert field_values(r.head, "Content-Length") == ([length] if length else [])
    if status == 200:
        assert r.body == b"ok"
    # Nothing followed the header: the client's connection goes on, and
    # its next answer is the next one the origin sent.
    r = c.request(get(origin.url("/next")))
    assert r.status == 200 and r.body == b"next"
    assert c.buf == b""
    c.close()


# ---------------------------------------------------------------------------
# The request line's version

def test_another_major_version_never_reaches_the_origin(proxy, rawhttp):
    origin = rawhttp([b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"])
    k = proxy()
    for version in ("HTTP/2.0", "HTTP/0.9", "HTTP/3.0"):
        head, body = until_close(k.port, f"GET {origin.url('/v')} {version}\r\nHost: x\r\n\r\n"
                                 .encode())
        assert head.startswith(b"HTTP/1.1 505 "), version
        assert b"Protocol not implemented" in body
    assert origin.requests == []
    # A line without a version is taken as before, as HTTP/1.0.
    head, body = until_close(k.port, f"GET {origin.url('/v')}\r\nHost: x\r\n\r\n".encode())
    assert head.startswith(b"HTTP/1.1 200 ") and body == b"ok"
    assert origin.requests[0].startswith(b"GET /v HTTP/1.1\r\n")


# ---------------------------------------------------------------------------
# Header blocks that never ended

def test_a_header_that_never_ended_is_not_acted_on(proxy, rawhttp):
    """A request cut short by the client's close reaches no server, and a
    response header cut short by the server's close is no answer: the
    client gets the bad-response page, never the half answer as a 200."""
    origin = rawhttp([b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"])
    k = proxy()
    with socket.create_connection(("127.0.0.1", k.port), timeout=30) as s:
        s.sendall(f"GET {origin.url('/cut')} HTTP/1.1\r\nHost: 127.0.0.1\r\n".encode())
        s.shutdown(socket.SHUT_WR)
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
    assert answer.startswith(b"HTTP/1.1 400 "), answer[:200]
    assert origin.requests == []

    c = Client(k.port)
    r = c.request(f"GET {origin.url('/half')} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
    assert r.status == 400 and b"200 OK" not in r.head
    assert len(origin.requests) == 1
    c.close()
