"""The cookie filter seen from outside: nginx sets cookies with attributes,
a recording origin shows the exact Cookie lines the proxy forwarded, and
curl is the client. One daemon per configuration runs a table of requests."""
import re
import subprocess

import pytest

from peers_rawhttp import rawhttp  # noqa: F401  (fixture)
from test_requests import BASE_CONFIG, rule

# What the server sends and what the client must get: attribute names in
# lower case after the pairs, expiry in the dash form, valueless attributes
# (Secure, HttpOnly, Partitioned), SameSite and Max-Age kept.
SET_COOKIES = [
    ("plain", "s_plain=1; Path=/; Secure; HttpOnly; SameSite=Strict; Max-Age=3600",
     "s_plain=1; SameSite=Strict; Max-Age=3600; Secure; HttpOnly; path=/"),
    ("ads", "s_ads=1; Domain=ads.test", "s_ads=1; domain=ads.test"),
    ("good", "s_good=1; Domain=good.ads.test", "s_good=1; domain=good.ads.test"),
    ("track", "s_track=1; Path=/track/x", "s_track=1; path=/track/x"),
    ("2030", "s_2030=1; Expires=Tue, 15 Jan 2030 13:45:00 GMT",
     "s_2030=1; expires=Tue, 15-Jan-2030 13:45:00 GMT"),
    ("2040", "s_2040=1; expires=Sun, 15-Jan-2040 13:45:00 GMT",
     "s_2040=1; expires=Sun, 15-Jan-2040 13:45:00 GMT"),
    ("short", "s_short=1; expires=Wed, 09-Jun-21 10:18:14 GMT",
     "s_short=1; expires=Wed, 09-Jun-2021 10:18:14 GMT"),
    ("broken", "s_broken=1; expires=32 Foo 2020", "s_broken=1; expires=32 Foo 2020"),
    ("hour", "s_hour=1; expires=Tue, 15 Jan 2030 25:45:00 GMT",
     "s_hour=1; expires=Tue, 15 Jan 2030 25:45:00 GMT"),
    ("part", "s_part=1; Secure; Partitioned; SameSite=None",
     "s_part=1; SameSite=None; Secure; Partitioned"),
    ("del", "s_del=; Max-Age=0; Path=/", "s_del=; Max-Age=0; path=/"),
    ("attrs", "Path=/only; Secure", "Path=/only; Secure"),  # no pair: passed as sent
]
ALL = {name for name, _, _ in SET_COOKIES}

COOKIE_ENTRY_DEFAULTS = {
    "enabled": "true", "comment": "", "profiles": "", "domain": "", "path": "",
    "direction": "both", "range-mode": "span",
}
RANGES = [("years", "1970,9999"), ("months", "0,11"), ("days", "1,31"), ("weekdays", "0,6"),
          ("hours", "0,23"), ("minutes", "0,59")]


def cookie_entry(kind, **fields):
    """An allow or deny entry; a range given as a field is switched on."""
    values = {**COOKIE_ENTRY_DEFAULTS,
              **{k: v for k, v in fields.items() if k not in dict(RANGES)}}
    ranges = "".join(
        f'<{name} active="{str(name in fields).lower()}">{fields.get(name, default)}</{name}>'
        for name, default in RANGES)
    return (f"\n    <{kind}>" + "".join(f"<{k}>{v}</{k}>" for k, v in values.items()) + ranges
            + f"</{kind}>")


def cookie_config(policy="default-allow", entries=(), enabled=True, profile_rules=""):
    section = (f"<cookies-filtering>\n    <enabled>{str(enabled).lower()}</enabled>\n"
               f"    <policy>{policy}</policy>{''.join(entries)}\n  </cookies-filtering>")
    text = re.sub(r"<cookies-filtering>.*?</cookies-filtering>", lambda _: section, BASE_CONFIG,
                  flags=re.S)
    return text.replace("<profiles>\n  </profiles>", f"<profiles>{profile_rules}\n  </profiles>")


# Profiles come from request headers, so that one daemon serves them all.
PROFILE_RULES = (rule("kids", log="false", request_header="X-Kids: 1")
                 + rule("quiet", log="false", request_header="X-Quiet: 1"))

DENY_ENTRIES = [
    cookie_entry("allow", direction="from-servers", domain=r"^good\."),
    cookie_entry("deny", direction="from-servers", domain=r"ads\.test$"),
    cookie_entry("deny", direction="from-servers", path="^/TRACK"),  # without regard to case
    cookie_entry("deny", direction="from-servers", years="2030,2030"),
    # Sundays 13:00 to 13:59, each field on its own: 15 Jan 2040 13:45.
    cookie_entry("deny", direction="from-servers", weekdays="0,0", hours="13,13",
                 **{"range-mode": "window"}),
    cookie_entry("deny", enabled="false"),
    cookie_entry("deny", profiles="kids"),                            # both directions
    cookie_entry("deny", direction="from-clients", profiles="quiet"),
    cookie_entry("deny", direction="from-servers", domain="(unclosed", profiles="never"),
]


class Answer:
    def __init__(self, raw):
        head, _, self.body = raw.partition(b"\r\n\r\n")
        status_line, *lines = head.decode("latin-1").split("\r\n")
        self.status = int(status_line.split()[1])
        self.lines = []
        for line in lines:
            name, _, value = line.partition(":")
            self.lines.append((name.strip(), value.strip()))

    def header(self, name):
        return [v for n, v in self.lines if n.lower() == name.lower()]


def curl(proxy, url, headers=(), target=None, head=False):
    """curl through the proxy; `target` replaces the request line's URL (to
    write URL commands with options), `head` sends HEAD."""
    cmd = ["curl", "-s", "-S", "-I" if head else "-i", "--max-time", "20", "--noproxy", "",
           "-x", f"http://127.0.0.1:{proxy.port}"]
    for h in headers:
        cmd += ["-H", h]
    if target is not None:
        cmd += ["--request-target", target]
    done = subprocess.run([*cmd, url], capture_output=True, timeout=30, check=True)
    return Answer(done.stdout)


def cookie_lines(request):
    """The values of the Cookie lines of a recorded request, in order."""
    return re.findall(r"^Cookie: (.*?)\r$", request, flags=re.M)


def with_command(url, command):
    """The URL with a command label in front of its host."""
    return re.sub(r"^http://", f"http://xx--{command}.", url)


@pytest.fixture
def origin(nginx):
    headers = "\n".join(f'        add_header Set-Cookie "{sent}" always;'
                        for _, sent, _ in SET_COOKIES)
    return nginx(extra=f"""
    location /set {{
        default_type text/plain;
{headers}
        return 200 "cookies\\n";
    }}""")


def set_url(origin, path="/set"):
    return f"http://127.0.0.1:{origin.port}{path}"


def received(answer):
    """The cookies the client got, by name, as received."""
    by_name = {}
    for value in answer.header("Set-Cookie"):
        for name, sent, _ in SET_COOKIES:
            if value.split("=", 1)[0] == sent.split("=", 1)[0]:
                by_name[name] = value
    return by_name


def test_filter_off_rebuilds_every_cookie_keeping_its_attributes(kestrune, origin, rawhttp):
    k = kestrune(cookie_config(enabled=False))
    answer = curl(k, set_url(origin))
    assert answer.status == 200 and answer.body == b"cookies\n"
    got = received(answer)
    assert set(got) == ALL
    for name, _, expect in SET_COOKIES:
        assert got[name] == expect, name
    assert len(answer.header("Set-Cookie")) == len(SET_COOKIES)
    for value in ("32 Foo 2020", "Tue, 15 Jan 2030 25:45:00 GMT"):
        assert k.logged(f"failed to parse cookie expiry time: {value}\n")

    raw = rawhttp([b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"])
    curl(k, raw.url("/c"), headers=["Cookie: $Version=1; a=1; $Path=/", "Cookie: b=2;c=3"])
    sent = raw.requests[-1].decode("latin-1")
    assert cookie_lines(sent) == ["a=1", "b=2; c=3"]


# Dropped by the domain, path, year and weekday entries.
DROPPED = {"ads", "track", "2030", "2040"}

# (label, request headers, command, cookies the client gets)
SERVER_CASES = [
    ("no profile", [], None, ALL - DROPPED),
    # The allow entry still lets good.ads.test through: both lists match.
    ("kids: both directions", ["X-Kids: 1"], None, {"good"}),
    ("quiet: clients only", ["X-Quiet: 1"], None, ALL - DROPPED),
    ("bypass c", ["X-Kids: 1"], "bypass[c]", ALL),
    ("bypass m is not c", ["X-Kids: 1"], "bypass[m]", {"good"}),
]

# (label, request headers, command, Cookie lines the origin gets)
CLIENT_CASES = [
    ("no profile", [], None, ["a=1", "c1=1; c2=<x>"]),
    # Server-only entries (domain, path, time range) never touch them.
    ("kids: both directions", ["X-Kids: 1"], None, []),
    ("quiet: clients only", ["X-Quiet: 1"], None, []),
    ("bypass c", ["X-Quiet: 1"], "bypass[c]", ["a=1", "c1=1; c2=<x>"]),
    ("bypass k is not c", ["X-Quiet: 1"], "bypass[k]", []),
]


def test_rules_by_direction_profile_domain_path_time(kestrune, origin, rawhttp):
    k = kestrune(cookie_config(entries=DENY_ENTRIES, profile_rules=PROFILE_RULES))
    assert k.logged("failed to compile regular expression: (unclosed")
    for label, headers, command, expect in SERVER_CASES:
        url = set_url(origin)
        target = with_command(url, command) if command else None
        answer = curl(k, url, headers=headers, target=target)
        assert answer.status == 200 and answer.body == b"cookies\n", label
        got = received(answer)
        assert set(got) == expect, label
        for name, _, rebuilt in SET_COOKIES:
            if name in got:
                assert got[name] == rebuilt, (label, name)
    assert k.logged("cookie filter: blocked: incoming from 127.0.0.1\n")

    raw = rawhttp([b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"])
    for label, headers, command, expect in CLIENT_CASES:
        url = raw.url("/track/p")
        target = with_command(url, command) if command else None
        before = len(raw.requests)
        answer = curl(k, url, target=target,
                      headers=[*headers, "Cookie: $Version=1; a=1; $Path=/track",
                               "Cookie: c1=1; c2=<x>"])
        assert answer.status == 200 and answer.body == b"ok", label
        assert len(raw.requests) == before + 1, label
        sent = raw.requests[-1].decode("latin-1")
        assert cookie_lines(sent) == expect, label
    assert k.logged("cookie filter: blocked: outgoing to 127.0.0.1\n")


def test_drop_unless_allowed(kestrune, origin, rawhttp):
    k = kestrune(cookie_config("default-deny", [cookie_entry("allow", direction="from-clients"),
                                                cookie_entry("deny", profiles="kids")],
                               profile_rules=PROFILE_RULES))
    assert received(curl(k, set_url(origin))) == {}
    raw = rawhttp([b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"])
    for headers, expect in [([], ["k=v"]), (["X-Kids: 1"], [])]:
        curl(k, raw.url("/"), headers=[*headers, "Cookie: k=v"])
        assert cookie_lines(raw.requests[-1].decode()) == expect


def test_many_and_large_cookies(kestrune, rawhttp):
    """Hundreds of cookies either way, a Set-Cookie of 60 KiB and broken
    expiry dates pass whole through a filter that judges each of them."""
    k = kestrune(cookie_config(entries=DENY_ENTRIES, profile_rules=PROFILE_RULES))
    many = [f"m{i}=v{i}; Path=/p{i}; Max-Age={i}" for i in range(300)]
    big = "big=" + "x" * (60 * 1024) + "; Secure"
    broken = ["b1=1; expires=", "b2=1; expires=Mon, 99-Jan-2020 00:00:00 GMT",
              "b3=1; expires=" + "9" * 500, "b4=1; expires=Thu, 01 Jan 1970 00:00:00 UTC"]

    def answer_with(cookies):
        head = "".join(f"Set-Cookie: {c}\r\n" for c in cookies)
        return f"HTTP/1.1 200 OK\r\n{head}Content-Length: 2\r\n\r\nok".encode()

    raw = rawhttp([answer_with([*many, *broken]), answer_with([big])])
    pairs = "; ".join(f"c{i}=w{i}" for i in range(400))
    answer = curl(k, raw.url("/"), headers=[f"Cookie: {pairs}"])
    assert answer.status == 200 and answer.body == b"ok"
    got = answer.header("Set-Cookie")
    assert got[:300] == [f"m{i}=v{i}; Max-Age={i}; path=/p{i}" for i in range(300)]
    assert got[300:] == broken
    assert cookie_lines(raw.requests[-1].decode()) == [pairs]
    answer = curl(k, raw.url("/big"))
    assert answer.status == 200 and answer.body == b"ok"
    assert answer.header("Set-Cookie") == [big]
    for c in broken:
        assert k.logged(f"failed to parse cookie expiry time: {c.split('expires=', 1)[1]}\n")


def test_cookies_page_shows_both_sides_escaped(kestrune, origin):
    k = kestrune(cookie_config(entries=DENY_ENTRIES, profile_rules=PROFILE_RULES))
    url = set_url(origin, "/set?q=<i>")
    # The kids profile would drop every cookie on the way: the page shows
    # what was sent and received, before any filter.
    answer = curl(k, set_url(origin), target=with_command(url, "cookies"),
                  headers=["X-Kids: 1", "Cookie: c1=1; c2=<script>x</script>"])
    assert answer.status == 200
    assert answer.header("Content-Type") == ["text/html"]
    assert answer.header("Set-Cookie") == []
    page = answer.body.decode()
    assert "<title>Cookies for 127.0.0.1/set?q=&lt;i&gt;</title>" in page
    assert "<i>" not in page and "<script>" not in page
    assert page.count("Sent cookie") == 1
    assert page.count("Received cookie") == len(SET_COOKIES)
    assert "<td>c2</td><td>&lt;script&gt;x&lt;/script&gt;</td>" in page
    assert "<td>Expires</td><td>Tue, 15-Jan-2030 13:45:00 GMT</td>" in page
    assert "<td>Domain</td><td>good.ads.test</td>" in page
    assert "<td>Path</td><td>/track/x</td>" in page
    assert "<td>HttpOnly</td><td></td>" in page
    assert "<td>expires</td><td>32 Foo 2020</td>" in page
    assert page.endswith("</table></body></html>\n")
    assert b"cookies\n" not in answer.body
