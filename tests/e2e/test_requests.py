"""A request driven through the proxy end to end: the request forms, keep-alive
and pipelining, URL commands, profile rules, and the pages the driver answers
with itself. The origin is nginx, or a raw socket that records what it got."""
import re
import socket
import subprocess
import threading

import pytest

from conftest import DEFAULT_CONFIG, wait_until

BODY = "hello origin\n"

# The default document without its fixed listening entry: the fixture gives
# each daemon a free port of its own.
BASE_CONFIG = re.sub(r"\s*<listen>.*?</listen>", "", DEFAULT_CONFIG.read_text(), flags=re.S)
ALL_RIGHTS = "interface,proxy,transparent,host-header,connect,bypass,url-commands"


def config(rights=ALL_RIGHTS, rules=""):
    text = BASE_CONFIG.replace(f"<rights>{ALL_RIGHTS}</rights>", f"<rights>{rights}</rights>")
    return text.replace("<profiles>\n  </profiles>", f"<profiles>{rules}\n  </profiles>")


def send(port, data, timeout=10):
    """Sends raw bytes to the proxy and returns everything it answers until
    it closes the connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            chunks.append(chunk)
    return b"".join(chunks)


def status_of(answer):
    m = re.match(rb"HTTP/1\.1 (\d+) ", answer)
    assert m, answer[:200]
    return int(m.group(1))


def get(port, url, headers=(), version="1.0", timeout=10):
    lines = [f"GET {url} HTTP/{version}", *headers, "", ""]
    return send(port, "\r\n".join(lines).encode(), timeout)


def nginx_requests(origin, expect=None):
    """The origin's access log; with expect, once it holds that text. nginx
    writes its line just after its answer, so it may lag behind the
    client's view."""
    log = origin.dir / "access.log"

    def text():
        return log.read_text() if log.exists() else ""
    if expect is not None:
        wait_until(lambda: expect in text(), timeout=20, what="origin log")
    return text()


@pytest.fixture
def origin(nginx):
    return nginx(files={"a.txt": BODY, "dir/b.txt": "bee\n"})


@pytest.fixture
def proxy(kestrune):
    return kestrune(config())


def access_lines(k, expect=1):
    path = k.dir / "access.log"
    wait_until(lambda: path.exists() and len(path.read_text().splitlines()) >= expect + 2,
               timeout=10, what="access log records")
    return path.read_text().splitlines()[2:]


def extended_profiles(k, expect=1):
    path = k.dir / "extended.log"
    wait_until(lambda: path.exists() and len(path.read_text().splitlines()) >= expect + 2,
               timeout=10, what="extended log records")
    return [re.findall(r'"([^"]*)"', line)[-2] for line in path.read_text().splitlines()[2:]]


# ---------------------------------------------------------------------------
# Request forms


def test_absolute_url_with_curl(proxy, origin):
    url = f"http://127.0.0.1:{origin.port}/a.txt"
    out = subprocess.run(["curl", "-s", "-x", f"127.0.0.1:{proxy.port}", "-D", "-", url],
                         capture_output=True, timeout=20, check=True).stdout.decode()
    assert out.startswith("HTTP/1.1 200 OK\r\n")
    assert out.endswith("\r\n\r\n" + BODY)
    # The origin got an origin-form request from us.
    assert '"GET /a.txt HTTP/1.1" 200' in nginx_requests(origin, '"GET /a.txt HTTP/1.1" 200')
    assert f"TCP_MISS/200 13 GET {url} " in access_lines(proxy)[0]


def test_origin_form_with_host(proxy, origin):
    answer = get(proxy.port, "/dir/b.txt", [f"Host: 127.0.0.1:{origin.port}"])
    assert status_of(answer) == 200
    assert answer.endswith(b"bee\n")


@pytest.mark.parametrize("headers,status,page", [
    ([], 404, b"not found"),                  # no Host: nothing to go to
    (["Host: :80"], 404, b"not found"),       # a Host without a name
    (["Host: 127.0.0.1:PROXY"], 404, b"not found"),  # the proxy's own port
    (["Host: 127.0.0.1:99999"], 400, b"Bad Request"),
    (["Host: 127.0.0.1:8x"], 400, b"Bad Request"),
])
def test_origin_form_refused(proxy, headers, status, page):
    headers = [h.replace("PROXY", str(proxy.port)) for h in headers]
    answer = get(proxy.port, "/a.txt", headers)
    assert status_of(answer) == status
    assert page in answer
    assert b"Connection: close\r\n" in answer


def test_request_forms_need_their_rights(kestrune, origin):
    k = kestrune(config(rights="proxy"))
    assert status_of(get(k.port, f"http://127.0.0.1:{origin.port}/a.txt")) == 200
    answer = get(k.port, "/a.txt", [f"Host: 127.0.0.1:{origin.port}"])
    assert status_of(answer) == 404 and b"Access denied" in answer
    k2 = kestrune(config(rights="transparent"))
    answer = get(k2.port, "/a.txt", [f"Host: 127.0.0.1:{origin.port}"])
    assert status_of(answer) == 404 and b"not found" in answer  # no host-header right


# ---------------------------------------------------------------------------
# Keep-alive and pipelining


def read_response(sock_file):
    status = sock_file.readline()
    headers = {}
    while True:
        line = sock_file.readline()
        if line in (b"\r\n", b""):
            break
        name, _, value = line.decode().partition(":")
        headers[name.strip().lower()] = value.strip()
    body = sock_file.read(int(headers.get("content-length", "0")))
    return int(status.split()[1]), headers, body


def test_keep_alive_serves_requests_in_turn(proxy, origin):
    url = f"http://127.0.0.1:{origin.port}/a.txt"
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=10) as s:
        f = s.makefile("rb")
        for _ in range(3):
            s.sendall(f"GET {url} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            status, headers, body = read_response(f)
            assert (status, body) == (200, BODY.encode())
            assert headers["connection"] == "keep-alive"
        f.close()
    # One connection served all three; the count includes the wait for a
    # fourth when the client's close came only after the worker had looked.
    wait_until(lambda: re.search(r"disconnected after making [34] requests", proxy.activity_log),
               timeout=10, what="one connection for three requests")


def test_pipelined_requests_get_both_answers(proxy, origin):
    url = f"http://127.0.0.1:{origin.port}"
    data = (f"GET {url}/a.txt HTTP/1.1\r\nHost: x\r\n\r\n"
            f"GET {url}/dir/b.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").encode()
    answer = send(proxy.port, data)
    assert answer.count(b"HTTP/1.1 200 OK\r\n") == 2
    assert answer.index(BODY.encode()) < answer.index(b"bee\n")
    assert answer.endswith(b"\r\n\r\nbee\n")


def test_http10_closes_after_the_answer(proxy, origin):
    answer = get(proxy.port, f"http://127.0.0.1:{origin.port}/a.txt")  # returns on close
    assert b"Connection: close\r\n" in answer


# ---------------------------------------------------------------------------
# URL commands


def test_fresh_command_reaches_the_real_host(proxy, origin):
    answer = get(proxy.port, f"http://xx--fresh.127.0.0.1:{origin.port}/a.txt")
    assert status_of(answer) == 200 and answer.endswith(BODY.encode())
    assert "command: fresh" in proxy.activity_log
    assert f"GET http://127.0.0.1:{origin.port}/a.txt " in access_lines(proxy)[0]


@pytest.mark.parametrize("label,status,page", [
    ("xx--template[badauth].", 200, b"Authorization failed"),
    ("xx--template.", 200, b"Error"),          # no name: "unknown"
    ("xx--prefetch.", 404, b"Error"),
    ("xx--prefetch.xx--template[nofile].", 200, b"not found"),
    ("xx--offline.", 404, b"Cache file not found"),
])
def test_commands_that_answer_themselves(proxy, origin, label, status, page):
    answer = get(proxy.port, f"http://{label}127.0.0.1:{origin.port}/a.txt")
    assert status_of(answer) == status
    assert page in answer
    # The client's request was not forwarded. "prefetch" hands the URL to the
    # prefetcher, whose own fetch may reach the origin meanwhile.
    if "prefetch" not in label:
        assert "/a.txt" not in nginx_requests(origin)


def test_commands_need_the_right(kestrune, origin):
    k = kestrune(config(rights="proxy"))
    answer = get(k.port, f"http://xx--template[badauth].127.0.0.1:{origin.port}/a.txt")
    assert status_of(answer) == 200 and answer.endswith(BODY.encode())


def test_commands_in_the_path_of_an_origin_form_request(proxy, origin):
    # No Host header: the commands may travel in the first path segment, but
    # without a host there is nowhere to go.
    answer = get(proxy.port, "/xx--template[badauth]./a.txt")
    assert status_of(answer) == 404


def test_commands_in_the_host_header(proxy, origin):
    answer = get(proxy.port, "/a.txt", [f"Host: xx--template[badauth].127.0.0.1:{origin.port}"])
    assert status_of(answer) == 200 and b"Authorization failed" in answer


def test_referer_with_commands_redirects_a_get(proxy, origin):
    answer = get(proxy.port, f"http://127.0.0.1:{origin.port}/a.txt",
                 [f"Referer: http://xx--fresh.127.0.0.1:{origin.port}/page.html"])
    assert status_of(answer) == 302
    assert (f"Location: http://xx--fresh.127.0.0.1:{origin.port}/a.txt\r\n".encode()
            in answer)
    assert "/302 " in access_lines(proxy)[0]


# ---------------------------------------------------------------------------
# Profile rules


def rule(add, **fields):
    values = {"enabled": "true", "comment": "", "log": "true", "required": "", "scheme": "",
              "host": "", "path": "", "content-type": "", "ports": "", "url-commands": "",
              "proxy-host": "", "request-header": "", "response-header": "",
              "time-mode": "window", "add": add, "remove": ""}
    values.update({k.replace("_", "-"): v for k, v in fields.items()})
    ranges = "".join(f'<{name} active="false">{value}</{name}>' for name, value in
                     [("months", "0,11"), ("days", "1,31"), ("weekdays", "0,6"),
                      ("hours", "0,23"), ("minutes", "0,59")])
    return ("\n    <rule>" + "".join(f"<{k}>{v}</{k}>" for k, v in values.items() if k != "add")
            + ranges + f"<add>{values['add']}</add></rule>")


@pytest.mark.parametrize("fields,path,expect", [
    ({}, "/a.txt", "p"),
    ({"host": r"^127\.0\.0\.1$"}, "/a.txt", "p"),
    ({"host": "^example"}, "/a.txt", "-"),
    ({"path": r"\.txt$"}, "/a.txt", "p"),
    ({"path": "^/dir/"}, "/a.txt", "-"),
    ({"scheme": "^http$"}, "/a.txt", "p"),
    ({"ports": "1-79"}, "/a.txt", "-"),
    ({"request_header": "X-Test: yes"}, "/a.txt", "p"),
    ({"proxy_host": "^localhost$"}, "/a.txt", "p"),
    ({"url_commands": "fresh"}, "/a.txt", "-"),
    ({"url_commands": "fresh"}, "FRESH", "p"),
    ({"content_type": "^text/plain"}, "/a.txt", "p"),   # known once the response is
    ({"response_header": "Server: nginx"}, "/a.txt", "p"),
])
def test_profile_conditions(kestrune, origin, fields, path, expect):
    k = kestrune(config(rules=rule("p", **fields)))
    host = f"127.0.0.1:{origin.port}"
    if path == "FRESH":
        host, path = "xx--fresh." + host, "/a.txt"
    assert status_of(get(k.port, f"http://{host}{path}", ["X-Test: yes"])) == 200
    assert extended_profiles(k) == [expect]


def test_url_command_condition_needs_the_right(kestrune, origin):
    k = kestrune(config(rights="proxy", rules=rule("p", url_commands="fresh")))
    get(k.port, f"http://xx--fresh.127.0.0.1:{origin.port}/a.txt")
    assert extended_profiles(k) == ["-"]


def test_chained_rules_and_logging(kestrune, origin):
    rules = rule("b", required="a") + rule("a") + rule("c", required="a")
    k = kestrune(config(rules=rules))
    get(k.port, f"http://127.0.0.1:{origin.port}/a.txt")
    # The first rule fires only on the later runs, once a is present.
    assert extended_profiles(k) == ["a,c,b"]
    assert k.logged("profiles: Added Profile: a")


# ---------------------------------------------------------------------------
# Pages the driver answers with


class ClosedPort:
    def __init__(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]


@pytest.mark.parametrize("request_line,status,page", [
    # The server is reached first, then the scheme decides.
    ("GET gopher://127.0.0.1:ORIGIN/x HTTP/1.0", 501, b"Protocol not implemented"),
    ("GET http://127.0.0.1:CLOSED/x HTTP/1.0", 503, b"Connection failed"),
    ("GET http://no-such-host.invalid/x HTTP/1.0", 503, b"DNS Lookup"),
    ("GET http://127.0.0.1%0d.x/ HTTP/1.0", 400, b"Bad Request"),   # control in the host
    ("GET http://127.0.0.1:0/ HTTP/1.0", 400, b"Bad Request"),
    ("GET http://127.0.0.1:65536/ HTTP/1.0", 400, b"Bad Request"),
    ("GET http://a%0ab:pw@127.0.0.1/ HTTP/1.0", 400, b"Bad Request"),  # in the user name
    ("GET  HTTP/1.0", 400, b"Bad Request"),                          # malformed line
    # Another major version is never forwarded as HTTP/1.1.
    ("GET http://127.0.0.1:ORIGIN/a.txt HTTP/2.0", 505, b"Protocol not implemented"),
    ("GET http://127.0.0.1:ORIGIN/a.txt HTTP/0.9", 505, b"Protocol not implemented"),
    ("GET /a.txt HTTP/3.1", 505, b"Protocol not implemented"),
    ("GET http://127.0.0.1:ORIGIN/a.txt HTTP/1.9", 200, BODY.encode()),  # still HTTP/1
])
def test_error_pages(proxy, origin, request_line, status, page):
    request_line = request_line.replace("CLOSED", str(ClosedPort().port))
    request_line = request_line.replace("ORIGIN", str(origin.port))
    answer = send(proxy.port, (request_line + "\r\nHost: x\r\n\r\n").encode())
    assert status_of(answer) == status, answer[:300]
    assert page in answer
    line = access_lines(proxy)[0]
    assert f"/{status} " in line


def test_malformed_header_line_is_refused(proxy):
    answer = send(proxy.port, b"GET http://127.0.0.1/ HTTP/1.1\r\nBad Line\r\n\r\n")
    assert status_of(answer) == 400


class RecordingOrigin:
    """A scripted origin that records what crossed the wire. Answers one
    request with a fixed response and keeps what it got."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.received = b""
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        conn, _ = self.sock.accept()
        with conn:
            conn.settimeout(5)
            data = b""
            while b"\r\n\r\n" not in data:
                data += conn.recv(65536)
            head, _, body = data.partition(b"\r\n\r\n")
            m = re.search(rb"Content-Length: (\d+)", head)
            want = int(m.group(1)) if m else 0
            while len(body) < want:
                body += conn.recv(65536)
            self.received = head + b"\r\n\r\n" + body
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")


@pytest.mark.parametrize("framing,body", [
    ("Content-Length: 5", b"hello"),
    ("Transfer-Encoding: chunked", b"5\r\nhello\r\n0\r\n\r\n"),
])
def test_request_body_is_forwarded(proxy, framing, body):
    origin = RecordingOrigin()
    data = (f"POST http://127.0.0.1:{origin.port}/form HTTP/1.1\r\nHost: x\r\n"
            f"{framing}\r\nConnection: close\r\n\r\n").encode() + body
    answer = send(proxy.port, data)
    assert status_of(answer) == 200 and answer.endswith(b"ok")
    origin.thread.join(10)
    assert origin.received.startswith(b"POST /form HTTP/1.1\r\n")
    assert origin.received.endswith(b"\r\n\r\nhello")
    assert b"Content-Length: 5\r\n" in origin.received


# ---------------------------------------------------------------------------
# A client that never ends its header


@pytest.mark.parametrize("opening", [
    b"GET http://127.0.0.1/ HTTP/1.1\r\nX-Long: ",   # one endless header line
    b"GET http://127.0.0.1/",                           # an endless request line
])
def test_endless_header_is_cut_and_the_proxy_keeps_serving(proxy, origin, opening):
    answer = b""
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=10) as s:
        try:
            s.sendall(opening)
            for _ in range(64):                     # 4 MiB at most
                s.sendall(b"a" * 65536)
        except (BrokenPipeError, ConnectionResetError):
            pass                                    # cut off while sending: fine
        try:
            while chunk := s.recv(65536):
                answer += chunk
        except ConnectionResetError:
            pass                                    # reset with our bytes unread
    # A proxy still reading would have run the socket's time-out above.
    # Refused with 400, or reset before the page could be read; never served.
    assert answer == b"" or status_of(answer) == 400
    out = subprocess.run(["curl", "-s", "-x", f"127.0.0.1:{proxy.port}",
                          f"http://127.0.0.1:{origin.port}/a.txt"],
                         capture_output=True, timeout=20, check=True).stdout.decode()
    assert out == BODY
