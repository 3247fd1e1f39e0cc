"""The header filter seen from outside: curl (or a raw socket) as the client,
and a raw origin that records the exact header lines it receives and answers
with header lines of its own. One daemon per configuration serves a table of
requests."""
import re
import subprocess

import pytest

from peers_rawhttp import rawhttp  # noqa: F401  (fixture)
from test_requests import config, get, rule as profile_rule, send, status_of

ANSWER = (b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nX-Secret: from-origin\r\n"
          b"X-Powered-By: php\r\nServer: raw\r\nSet-Cookie: s=1\r\nX-Trace: keep-r\r\n"
          b"\r\nok\n")


def header_entry(kind, name="", value="", directions="requests,responses", profiles="",
                 enabled=True):
    values = {"enabled": str(enabled).lower(), "comment": "", "profiles": profiles,
              "name": name, "value": value, "directions": directions}
    return f"\n    <{kind}>" + "".join(f"<{k}>{v}</{k}>" for k, v in values.items()) + f"</{kind}>"


def filter_config(entries, policy="default-allow", enabled=True, profiles=""):
    section = "<header-filtering><enabled>{}</enabled><policy>{}</policy>{}\n  </header-filtering>"
    section = section.format(str(enabled).lower(), policy, "".join(entries))
    return re.sub(r"<header-filtering>.*?</header-filtering>", lambda _: section,
                  config(rules=profiles), flags=re.S)


ENTRIES = [
    header_entry("deny", "^X-Secret$"),
    header_entry("deny", "^X-Powered-By$", directions="responses"),
    header_entry("deny", "^User-Agent$", "^curl/", directions="requests"),
    header_entry("deny", "^Authorization$", directions="requests"),
    header_entry("deny", "^X-Debug$", profiles="quiet"),
    header_entry("deny", "^X-Trace$"),
    header_entry("allow", "^X-Trace$", "^keep"),
    header_entry("deny", "^Server$", enabled=False),
    header_entry("insert", "X-Added", "one", directions="requests"),
    header_entry("insert", "Referer", "http://intranet.test/", directions="requests"),
    header_entry("insert", "X-Proxy-Note", "yes", directions="responses"),
    header_entry("insert", "Content-Length", "0", directions="responses"),
    header_entry("insert", "X-Empty", "", directions="requests"),
]
QUIET = profile_rule("quiet", request_header="X-Quiet: yes")


def lines_of(raw):
    """The header lines of a message, as (name, value) pairs in order."""
    head = raw.split(b"\r\n\r\n", 1)[0].decode("latin-1")
    return [tuple(line.split(": ", 1)) for line in head.split("\r\n")[1:]]


def names(raw):
    return [name.lower() for name, _ in lines_of(raw)]


def received(origin):
    assert len(origin.requests) == 1, origin.requests
    return origin.requests[0]


@pytest.fixture
def origin(rawhttp):
    return rawhttp([ANSWER])


def curl_through(proxy, url, *headers):
    args = ["curl", "-s", "-g", "-i", "--noproxy", "", "-x", f"http://127.0.0.1:{proxy.port}",
            "--max-time", "20"]
    for h in headers:
        args += ["-H", h]
    return subprocess.run([*args, url], capture_output=True, timeout=30, check=True).stdout


REQUEST_HEADERS = ["User-Agent: curl/8.0", "X-Secret: s3", "X-Powered-By: client",
                   "X-Trace: drop-me", "Authorization: Basic dXNlcjpwdw==", "X-Debug: 1"]


@pytest.mark.parametrize("extra,host,gone,kept", [
    # Denied lines go, member headers among them; the rest stay.
    ([], "127.0.0.1", ["x-secret", "user-agent", "x-trace", "authorization"],
     ["x-powered-by", "x-debug"]),
    # A deny entry for one profile.
    (["X-Quiet: yes"], "127.0.0.1", ["x-debug"], ["x-quiet"]),
    # The allow list rescues a denied line.
    (["X-Trace: keep-me"], "127.0.0.1", [], ["x-trace"]),
    # The bypass letter h: nothing removed, nothing added.
    ([], "xx--bypass[h].127.0.0.1", [], ["x-secret", "user-agent", "x-trace"]),
])
def test_request_lines(kestrune, origin, extra, host, gone, kept):
    k = kestrune(filter_config(ENTRIES, profiles=QUIET))
    headers = [h for h in REQUEST_HEADERS if not any(
        h.split(":")[0] == e.split(":")[0] for e in extra)] + extra
    url = f"http://{host}:{origin.port}/page"
    # curl takes no brackets in a host name: the command goes by socket.
    answer = get(k.port, url, headers) if "[" in host else curl_through(k, url, *headers)
    assert status_of(answer) == 200
    sent = received(origin)
    got = names(sent)
    for name in gone:
        assert name not in got, sent
    for name in kept:
        assert name in got, sent
    filtered = "bypass" not in host
    # Inserted lines: a plain one, and a member header sent exactly once.
    assert (got.count("x-added") == 1) == filtered, sent
    assert got.count("referer") == (1 if filtered else 0), sent
    assert ("Referer", "http://intranet.test/") in lines_of(sent) or not filtered
    assert "x-empty" not in got
    assert got.count("host") == 1


def test_response_lines(kestrune, origin):
    k = kestrune(filter_config(ENTRIES))
    answer = get(k.port, f"http://127.0.0.1:{origin.port}/page")
    assert status_of(answer) == 200 and answer.endswith(b"\r\n\r\nok\n")
    got = names(answer)
    assert "x-secret" not in got and "x-powered-by" not in got
    assert got.count("x-proxy-note") == 1
    assert got.count("content-length") == 1, "framing lines are never inserted"
    assert ("X-Trace", "keep-r") in lines_of(answer)
    assert "server" in got and "set-cookie" in got
    assert k.logged("header: removed: from server: X-Powered-By: php\n")
    assert k.logged("header: added: to server: X-Proxy-Note: yes\n")
    assert k.logged("header: not added: to server: Content-Length")


def test_log_lines_hide_credentials_and_cookies(kestrune, origin):
    k = kestrune(filter_config([header_entry("deny", "^(Authorization|Cookie|X-Secret)$"),
                                header_entry("deny", "^Set-Cookie$", directions="responses"),
                                header_entry("insert", "X-Added", "one",
                                             directions="requests")]))
    answer = get(k.port, f"http://127.0.0.1:{origin.port}/page",
                 ["Authorization: Basic dXNlcjpwdw==", "Cookie: id=42", "X-Secret: s3"])
    assert status_of(answer) == 200 and b"Set-Cookie" not in answer
    sent = received(origin)
    assert b"Cookie" not in sent and b"Authorization" not in sent
    log = k.activity_log
    assert k.logged("header: removed: from client: Authorization: *\n")
    assert k.logged("header: removed: from client: Cookie: *\n")
    assert k.logged("header: removed: from server: Set-Cookie: *\n")
    assert k.logged("header: removed: from client: X-Secret: s3\n")
    assert k.logged("header: added: to client: X-Added: one\n")
    assert "dXNlcjpwdw" not in log and "id=42" not in log and "s=1" not in log


def test_deny_policy_with_no_allow_entry_sends_only_inserts(kestrune, origin):
    k = kestrune(filter_config([header_entry("insert", "X-Added", "one")],
                               policy="default-deny"))
    answer = get(k.port, f"http://127.0.0.1:{origin.port}/page",
                 ["User-Agent: raw/1", "X-Secret: s3", "Referer: http://a.test/"])
    sent = received(origin)
    # What is left is the proxy's own framing and connection lines.
    assert sorted(names(sent)) == ["connection", "host", "x-added"], sent
    assert sorted(names(answer)) == ["connection", "content-length", "proxy-connection",
                                     "x-added", "x-cache"], answer


def test_disabled_filter_passes_everything(kestrune, origin):
    k = kestrune(filter_config(ENTRIES, enabled=False))
    answer = get(k.port, f"http://127.0.0.1:{origin.port}/page", ["X-Secret: s3"])
    assert b"X-Secret: from-origin\r\n" in answer
    sent = received(origin)
    assert b"X-Secret: s3\r\n" in sent and b"X-Added" not in sent
    assert "header: " not in k.activity_log
