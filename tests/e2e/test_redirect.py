"""Redirect rules seen from outside: requests rewritten in place (checked at
a recording origin), answered with a 302, and the Location of a server's
301 or 302 rewritten on its way to the client. One daemon serves a table
of requests against one set of rules."""
import re
from xml.sax.saxutils import escape

import pytest

from peers_rawhttp import rawhttp  # noqa: F401  (fixture)
from test_requests import config, get, rule as profile_rule, send, status_of

OK = b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nok\n"
CRLF_LOCATION = b"http://crlf.test/x%0d%0aSet-Cookie:%20evil=1"
LONG_TAIL = "q" * 1500


def redirect_rule(pattern, replacement, port=-1, send_redirect=False, options="",
                  applies_to="requests", profiles="", enabled=True):
    values = {"enabled": str(enabled).lower(), "comment": "", "profiles": profiles,
              "pattern": escape(pattern), "replacement": escape(replacement), "port": port,
              "send-redirect": str(send_redirect).lower(), "options": options,
              "applies-to": applies_to}
    return "\n    <rule>" + "".join(f"<{k}>{v}</{k}>" for k, v in values.items()) + "</rule>"


def redirect_config(rules, enabled=True, profiles=""):
    section = "<redirect><enabled>{}</enabled>{}\n  </redirect>".format(
        str(enabled).lower(), "".join(rules))
    return re.sub(r"<redirect>.*?</redirect>", lambda _: section, config(rules=profiles),
                  flags=re.S)


class Road:
    """The daemon with its rules, the recording origin `main`, a second one
    for the port field, one answering with a Location holding CR LF, and
    nginx answering /moved with a 301."""

    def __init__(self, kestrune, rawhttp, nginx):
        self.main = rawhttp([OK], close=False)
        self.other = rawhttp([OK], close=False)
        self.crlf = rawhttp([b"HTTP/1.1 302 Found\r\nLocation: " + CRLF_LOCATION +
                             b"\r\nContent-Length: 0\r\n\r\n"], close=False)
        self.nginx = nginx(files={"x.txt": "x\n"}, extra="""
            location = /moved { return 301 http://old.test/there; }
            location = /both { return 302 http://both.test/back; }""")
        p = self.main.port
        rules = [
            redirect_rule(r"^http://127\.0\.0\.1/old/(.*)$", "http://127.0.0.1/new/$1"),
            redirect_rule(r"^http://127\.0\.0\.1/go/(.*)$", f"http://127.0.0.1:{p}/dest/$1",
                          send_redirect=True),
            redirect_rule(r"^http://127\.0\.0\.1/elsewhere/(.*)$", "http://127.0.0.1/there/$1",
                          port=self.other.port),
            redirect_rule(r"^http://127\.0\.0\.1/vip/(.*)$", "/members/$1", profiles="vip"),
            redirect_rule("^ http:// 127\\.0\\.0\\.1 / spaced / (.*) $   # blanks are ignored",
                          "http://127.0.0.1/compact/$1"),
            redirect_rule(r"^http://127\.0\.0\.1/bounce/(.*)$",
                          f"http://127.0.0.1:{p}/landing/$1", send_redirect=True,
                          options="match-decoded"),
            redirect_rule(r"^http://127\.0\.0\.1/long/(.*)$", f"http://127.0.0.1:{p}/l/$1$1",
                          send_redirect=True),
            redirect_rule(r"^http://127\.0\.0\.1/broken/(", "http://127.0.0.1/never/"),
            redirect_rule(r"^http://127\.0\.0\.1/off/(.*)$", "http://127.0.0.1/never/",
                          enabled=False),
            redirect_rule(r"^http://old\.test/(.*)$", "http://new.test/$1",
                          applies_to="locations"),
            redirect_rule(r"^(http://crlf\.test/.*)$", "$1", applies_to="locations",
                          options="decode-path"),
            redirect_rule(r"^http://both\.test/(.*)$", "http://127.0.0.1/both/$1", port=p,
                          applies_to="both"),
        ]
        vip = profile_rule("vip", request_header="X-Vip: yes")
        self.proxy = kestrune(redirect_config(rules, profiles=vip))

    def url(self, path, host="127.0.0.1", port=None):
        return f"http://{host}:{port or self.main.port}{path}"

    def received(self, origin=None):
        """The request line of each request the origin got."""
        origin = origin or self.main
        return [r.split(b"\r\n", 1)[0].decode("latin-1") for r in origin.requests]


@pytest.fixture
def road(kestrune, rawhttp, nginx, dns):
    dns.add("old.test")
    return Road(kestrune, rawhttp, nginx)


def location_of(answer):
    m = re.search(rb"\r\nLocation: ([^\r\n]*)\r\n", answer)
    assert m, answer[:300]
    return m.group(1).decode("latin-1")


@pytest.mark.parametrize("host,path,headers,reached", [
    ("127.0.0.1", "/old/a.txt?x=1", [], "/new/a.txt?x=1"),
    ("127.0.0.1", "/elsewhere/b", [], None),                 # to the other origin
    ("127.0.0.1", "/vip/c", [], "/vip/c"),
    ("127.0.0.1", "/vip/c", ["X-Vip: yes"], "/members/c"),
    ("127.0.0.1", "/spaced/d", [], "/compact/d"),
    ("127.0.0.1", "/broken/e", [], "/broken/e"),             # the pattern never compiled
    ("127.0.0.1", "/off/f", [], "/off/f"),
    ("xx--bypass[r].127.0.0.1", "/old/a.txt", [], "/old/a.txt"),
    ("both.test", "/x", [], "/both/x"),                      # host and port both new
])
def test_requests_rewritten_in_place(road, host, path, headers, reached):
    answer = get(road.proxy.port, road.url(path, host=host, port=1 if host == "both.test" else None),
                 headers)
    assert status_of(answer) == 200 and answer.endswith(b"ok\n")
    if reached is None:
        assert road.received(road.other) == ["GET /there/b HTTP/1.1"]
        assert road.received() == []
    else:
        assert road.received() == [f"GET {reached} HTTP/1.1"]
    log = road.proxy.activity_log
    if reached == "/new/a.txt?x=1":
        assert ("redirect: request for http://127.0.0.1/old/a.txt?x=1 to "
                "http://127.0.0.1/new/a.txt?x=1\n") in log
    if path.startswith("/broken"):
        assert r"failed to compile regular expression: ^http://127\.0\.0\.1/broken/(" in log


def test_transparent_request_is_rewritten_once_its_host_is_known(road):
    answer = send(road.proxy.port,
                  f"GET /old/t HTTP/1.0\r\nHost: 127.0.0.1:{road.main.port}\r\n\r\n".encode())
    assert status_of(answer) == 200
    assert road.received() == ["GET /new/t HTTP/1.1"]


def test_rule_for_locations_leaves_requests_alone(road):
    answer = get(road.proxy.port, road.url("/old.txt", host="old.test"))
    assert status_of(answer) == 200
    assert road.received() == ["GET /old.txt HTTP/1.1"]


@pytest.mark.parametrize("host,path,location", [
    ("127.0.0.1", "/go/a.txt", "http://127.0.0.1:{p}/dest/a.txt"),
    ("xx--fresh.127.0.0.1", "/go/a.txt", "http://xx--fresh.127.0.0.1:{p}/dest/a.txt"),
    # Captures of the decoded URL are encoded again before the header.
    ("127.0.0.1", "/bounce/a%0d%0aSet-Cookie:%20x=1", "http://127.0.0.1:{p}/landing/"
     "a%0d%0aSet-Cookie:%20x=1"),
    ("127.0.0.1", "/long/" + LONG_TAIL, "http://127.0.0.1:{p}/l/" + LONG_TAIL * 2),
])
def test_requests_answered_with_302(road, host, path, location):
    answer = get(road.proxy.port, road.url(path, host=host))
    assert status_of(answer) == 302
    assert location_of(answer) == location.format(p=road.main.port)
    assert b"\r\nContent-Length: 0\r\n" in answer
    assert b"\r\nSet-Cookie" not in answer
    assert road.received() == [], "a redirected request never reaches the origin"
    assert "redirect: sent 302 redirect for request for http://127.0.0.1" in \
        road.proxy.activity_log


def test_302_on_a_kept_alive_connection(road):
    url = road.url("/go/k")
    data = (f"GET {url} HTTP/1.1\r\nHost: x\r\n\r\n"
            f"GET {road.url('/plain')} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    answer = send(road.proxy.port, data.encode())
    assert answer.startswith(b"HTTP/1.1 302 ")
    assert answer.count(b"HTTP/1.1 200 OK\r\n") == 1 and answer.endswith(b"ok\n")
    assert road.received() == ["GET /plain HTTP/1.1"]


@pytest.mark.parametrize("source,path,location", [
    ("nginx", "/moved", "http://new.test/there"),
    ("nginx", "/both", "http://127.0.0.1/both/back"),
    # The decoded Location would end its line: CR and LF go out encoded.
    ("crlf", "/any", CRLF_LOCATION.decode()),
])
def test_location_of_a_redirect_rewritten(road, source, path, location):
    origin = road.nginx if source == "nginx" else road.crlf
    answer = get(road.proxy.port, road.url(path, port=origin.port))
    assert status_of(answer) in (301, 302)
    assert location_of(answer) == location.format(p=road.main.port)
    assert b"\r\nSet-Cookie" not in answer
    if path == "/moved":
        assert ("redirect: 302 redirect for http://old.test/there to http://new.test/there\n"
                in road.proxy.activity_log)


def test_location_rewrite_keeps_the_url_commands(road):
    answer = get(road.proxy.port, road.url("/moved", host="xx--fresh.127.0.0.1",
                                           port=road.nginx.port))
    assert location_of(answer) == "http://xx--fresh.new.test/there"


def test_disabled_section_rewrites_nothing(kestrune, rawhttp):
    origin = rawhttp([OK], close=False)
    k = kestrune(redirect_config([redirect_rule(r"^http://127\.0\.0\.1/old/(.*)$",
                                                "http://127.0.0.1/new/$1")], enabled=False))
    answer = get(k.port, f"http://127.0.0.1:{origin.port}/old/a")
    assert status_of(answer) == 200
    assert origin.requests[0].startswith(b"GET /old/a HTTP/1.1\r\n")
    assert "redirect: " not in k.activity_log
