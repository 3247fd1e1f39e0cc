"""The URL filter driven from outside: curl as the client (from 127.0.0.2
for a client with the profile "staff"), nginx as the origin, the run's name
server for the hosts, and one daemon per configuration serving a table of
requests. Each case checks the client's answer and whether the origin saw
the request."""
import re
import socket
import subprocess
from xml.sax.saxutils import escape

from conftest import DEFAULT_CONFIG, wait_until

ORIGIN_TEXT = "hello from the origin"
PAGES = ("index.html", "open.html", "secret.html", "staffonly.html", "public.html", "file.exe")
BLOCKED_PAGE = b"Page Blocked"      # the built-in "blocked"
NOACCESS_PAGE = b"Access denied"    # the built-in "noaccess"
NOFILE_PAGE = b"File not found"     # the built-in "nofile"
STAFF_CLIENT = "127.0.0.2"

ACCESS = """<access><policy>default-deny</policy>{}{}</access>"""
ACCESS_RULE = (
    "<allow><enabled>true</enabled><comment></comment><log>false</log><tags></tags>"
    "<interfaces></interfaces><clients>{clients}</clients><pam>false</pam><username></username>"
    "<password></password><rights>proxy,transparent,host-header,connect,bypass,url-commands"
    "</rights><bypass></bypass><web-username></web-username><web-password></web-password>"
    "<add-profiles>{profiles}</add-profiles></allow>")


def entries(kind, rules, defaults):
    """The XML of a list of entries: each rule is a dict of the fields that
    differ from `defaults`."""
    out = []
    for rule in rules:
        values = {**defaults, **rule}
        out.append(f"<{kind}>" + "".join(f"<{name}>{escape(str(value))}</{name}>"
                                         for name, value in values.items()) + f"</{kind}>")
    return "".join(out)


def document(**sections):
    """The default configuration document with the named sections (element
    name with "-" written "_") replaced by the XML given, and an access
    section that gives clients from 127.0.0.2 the profile "staff"."""
    sections.setdefault("access", ACCESS.format(
        ACCESS_RULE.format(clients=STAFF_CLIENT, profiles="staff"),
        ACCESS_RULE.format(clients="127.0.0.0-127.255.255.255", profiles="")))
    text = DEFAULT_CONFIG.read_text()
    for name, xml in sections.items():
        tag = name.replace("_", "-")
        text, count = re.subn(rf"<{tag}>.*?</{tag}>", lambda _: xml, text, flags=re.S)
        assert count == 1, tag
    return text


VARIABLES_PAGE = "filter=[@FILTER@] category=[@CATEGORY@] ip=[@DNSBL_IP@] url=[@URL@]"


def variables_template(folder, status=200):
    """A templates section with the page "showvars", which shows the
    variables the request checks set."""
    page = folder / "showvars.html"
    page.write_text(VARIABLES_PAGE)
    return ("<templates><directory></directory><page><enabled>true</enabled><comment></comment>"
            f"<profiles></profiles><name>showvars</name><file>{page}</file>"
            f"<mime-type>text/html</mime-type><status>{status}</status><type>file</type>"
            "<parse>true</parse></page></templates>")


FILTER_RULE = {"enabled": "true", "comment": "", "profiles": "", "host": "", "path": "",
               "server-addresses": "", "block-template": ""}


def url_filter(policy, allow=(), deny=(), template=""):
    return ("<url-filtering><enabled>true</enabled>"
            f"<policy>{policy}</policy><block-template>{template}</block-template>"
            f"{entries('allow', allow, FILTER_RULE)}{entries('deny', deny, FILTER_RULE)}"
            "</url-filtering>")


class Answer:
    def __init__(self, raw):
        head, _, self.body = raw.partition(b"\r\n\r\n")
        status_line, *lines = head.decode("latin-1").split("\r\n")
        self.status = int(status_line.split()[1])
        self.headers = {}
        for line in lines:
            name, _, value = line.partition(":")
            self.headers[name.strip().lower()] = value.strip()


def curl(proxy_port, url, client="127.0.0.1"):
    """The proxy's answer to a GET of url from the client address. curl
    refuses a host holding brackets (URL-command options): such a request
    goes over a plain socket instead."""
    if "[" in url.split("/")[2]:
        return raw_get(proxy_port, url, client)
    cmd = ["curl", "-g", "-s", "-S", "-i", "--max-time", "30", "--noproxy", "",
           "-x", f"http://127.0.0.1:{proxy_port}", "--interface", client, url]
    done = subprocess.run(cmd, capture_output=True, timeout=60, check=True)
    return Answer(done.stdout)


def raw_get(proxy_port, url, client):
    with socket.create_connection(("127.0.0.1", proxy_port), timeout=30,
                                  source_address=(client, 0)) as s:
        s.sendall(f"GET {url} HTTP/1.0\r\n\r\n".encode())
        reply = b""
        while chunk := s.recv(65536):
            reply += chunk
    return Answer(reply)


def connect_status(proxy_port, target):
    """The status line's code the proxy answers a CONNECT with."""
    with socket.create_connection(("127.0.0.1", proxy_port), timeout=30) as s:
        s.sendall(f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n\r\n".encode())
        reply = b""
        while b"\r\n" not in reply:
            chunk = s.recv(4096)
            if not chunk:
                break
            reply += chunk
    return int(reply.split()[1])


def origin_hits(origin, path):
    log = origin.dir / "access.log"
    return log.read_text().count(f" {path} ") if log.exists() else 0


def names(dns, *hosts, address="127.0.0.1"):
    for host in hosts:
        dns.add(host, address)


def start_origin(nginx):
    return nginx(files={name: ORIGIN_TEXT for name in PAGES})


def run_table(k, origin, cases):
    """cases: (host, path, client, outcome); outcome "origin" or the marker
    text of the page expected instead, with status 200."""
    for host, path, client, outcome in cases:
        before = origin_hits(origin, path)
        a = curl(k.port, f"http://{host}:{origin.port}{path}", client)
        what = f"{host}{path} from {client}"
        if outcome == "origin":
            assert a.status == 200 and ORIGIN_TEXT.encode() in a.body, what
            # nginx logs a request after answering it.
            wait_until(lambda: origin_hits(origin, path) == before + 1, timeout=10, what=what)
        else:
            assert a.status == 200, what
            assert outcome in a.body and ORIGIN_TEXT.encode() not in a.body, what
            assert a.headers["content-type"] == "text/html", what
            assert origin_hits(origin, path) == before, what


def extended_records(k, until=None):
    """The extended log's text; with until, once it holds that text (records
    are written after the answer, so a test reading at once races them)."""
    path = k.dir / "extended.log"

    def text():
        return path.read_text() if path.exists() else ""
    if until is not None:
        wait_until(lambda: until in text(), timeout=15, what=f"extended record {until!r}")
    return text()


# ---------------------------------------------------------------------------
# Pass unless denied

ALLOW_POLICY_RULES = dict(
    allow=[{"host": r"^blocked\.test$", "path": "^/open"}],
    deny=[
        {"host": r"^BLOCKED\.test$"},                                   # any letter case
        {"path": "^/secret", "block-template": "noaccess"},
        {"path": "^/staffonly", "profiles": "staff", "block-template": "showvars"},
        {"server-addresses": "127.0.0.5-127.0.0.6"},
        {"enabled": "false", "host": "^disabled"},
    ])


def test_pass_unless_denied(kestrune, nginx, dns, tmp_path):
    origin = start_origin(nginx)
    names(dns, "ok.test", "blocked.test", "disabled.test")
    names(dns, "far.test", address="127.0.0.5")
    k = kestrune(document(url_filtering=url_filter("default-allow", **ALLOW_POLICY_RULES),
                          templates=variables_template(tmp_path)))
    run_table(k, origin, [
        ("ok.test", "/index.html", "127.0.0.1", "origin"),
        ("blocked.test", "/index.html", "127.0.0.1", BLOCKED_PAGE),
        ("blocked.test", "/open.html", "127.0.0.1", "origin"),        # allowed as well
        ("ok.test", "/secret.html", "127.0.0.1", NOACCESS_PAGE),      # the rule's template
        ("ok.test", "/staffonly.html", "127.0.0.1", "origin"),        # profile missing
        ("ok.test", "/staffonly.html", STAFF_CLIENT, b"filter=[URL Filter] category=[]"),
        ("far.test", "/index.html", "127.0.0.1", BLOCKED_PAGE),       # server address
        ("disabled.test", "/index.html", "127.0.0.1", "origin"),
        # The bypass letter "f" skips the filter; "d" does not.
        ("xx--bypass[f].blocked.test", "/index.html", "127.0.0.1", "origin"),
        ("xx--bypass[d].blocked.test", "/index.html", "127.0.0.1", BLOCKED_PAGE),
    ])
    # A deny rule's address test is met by a host that cannot be resolved.
    a = curl(k.port, f"http://nowhere.test:{origin.port}/index.html")
    assert a.status == 200 and BLOCKED_PAGE in a.body
    assert dns.asked("nowhere.test") >= 1
    # The host is looked up only when a rule tests the address: the first
    # deny rule decides blocked.test before that.
    assert dns.asked("blocked.test") >= 1          # the allowed and bypassed requests
    asked = dns.asked("blocked.test")
    assert BLOCKED_PAGE in curl(k.port, f"http://blocked.test:{origin.port}/x").body
    assert dns.asked("blocked.test") == asked
    # A blocked CONNECT gets its page with 404.
    assert connect_status(k.port, "blocked.test:443") == 404

    assert k.logged("blocked: blocked.test/index.html")
    assert k.logged("blocked: ok.test/secret.html")
    assert '"url-filter -"' in extended_records(k, until='"url-filter -"')


def test_block_page_names_the_request_escaped(kestrune, dns):
    names(dns, "blocked.test")
    k = kestrune(document(url_filtering=url_filter(
        "default-allow", deny=[{"host": "^blocked"}])))
    a = curl(k.port, 'http://blocked.test/<b>"x"')
    assert a.status == 200 and BLOCKED_PAGE in a.body
    assert b"<b>" not in a.body
    assert b"/&lt;b&gt;&quot;x&quot; is blocked" in a.body


# ---------------------------------------------------------------------------
# Block unless allowed

def test_block_unless_allowed(kestrune, nginx, dns):
    origin = start_origin(nginx)
    names(dns, "ok.test", "other.test")
    names(dns, "far.test", address="127.0.0.9")
    rules = dict(
        allow=[{"host": r"^(ok|far|nowhere)\.test$", "server-addresses": "127.0.0.1"},
               {"path": "^/public", "profiles": "staff"}],
        deny=[{"path": r"\.exe$", "block-template": "noaccess"}])
    k = kestrune(document(url_filtering=url_filter("default-deny", template="nofile", **rules)))
    run_table(k, origin, [
        ("ok.test", "/index.html", "127.0.0.1", "origin"),
        ("far.test", "/index.html", "127.0.0.1", NOFILE_PAGE),      # the section's template
        ("other.test", "/public.html", STAFF_CLIENT, "origin"),
        ("other.test", "/public.html", "127.0.0.1", NOFILE_PAGE),
        ("ok.test", "/file.exe", "127.0.0.1", NOACCESS_PAGE),       # allowed, then denied
        ("xx--bypass[f].other.test", "/index.html", "127.0.0.1", "origin"),
    ])
    # An allow rule's address test is not met by a host that cannot be
    # resolved: it is blocked instead of being let through to a failed
    # connection.
    a = curl(k.port, f"http://nowhere.test:{origin.port}/index.html")
    assert a.status == 200 and NOFILE_PAGE in a.body
    assert dns.asked("nowhere.test") >= 1
    # The URL command "offline" skips the address test: far.test is then
    # allowed by the first rule, and served only from the cache.
    a = curl(k.port, f"http://xx--offline.far.test:{origin.port}/index.html")
    assert a.status == 404 and b"Cache file not found" in a.body


def test_empty_allow_list_blocks_everything(kestrune, dns):
    names(dns, "ok.test")
    k = kestrune(document(url_filtering=url_filter("default-deny")))
    a = curl(k.port, "http://ok.test/index.html")
    assert a.status == 200 and BLOCKED_PAGE in a.body
    page = curl(k.port, "http://xx--filter.ok.test/index.html")
    assert page.status == 200 and b"None" in page.body


def test_disabled_section_passes_everything(kestrune, nginx, dns):
    origin = start_origin(nginx)
    names(dns, "ok.test")
    xml = url_filter("default-deny").replace("<enabled>true</enabled>",
                                             "<enabled>false</enabled>", 1)
    k = kestrune(document(url_filtering=xml))
    run_table(k, origin, [("ok.test", "/index.html", "127.0.0.1", "origin")])


# ---------------------------------------------------------------------------
# The diagnostic page of the URL command "filter"

def test_filter_command_shows_the_deciding_rule(kestrune, nginx, dns):
    origin = start_origin(nginx)
    names(dns, "ok.test", "blocked.test")
    k = kestrune(document(url_filtering=url_filter("default-allow", deny=[
        {"comment": "no <b>old</b> sites", "host": r"^blocked\.test$",
         "block-template": "noaccess"}])))
    base = f":{origin.port}"
    cases = [
        ("blocked.test", "/index.html", [b"no &lt;b&gt;old&lt;/b&gt; sites", b"^blocked\\.test$",
                                         b"noaccess"]),
        ("ok.test", "/index.html", [b"None"]),
        ("ok.test", '/x?<i>"q"', [b"None", b"/x?&lt;i&gt;&quot;q&quot;"]),
    ]
    for host, path, expected in cases:
        a = curl(k.port, f"http://xx--filter.{host}{base}{path}")
        assert a.status == 200 and a.headers["content-type"] == "text/html"
        assert a.headers["cache-control"] == "no-cache"
        assert int(a.headers["content-length"]) == len(a.body)
        title = f"URL filter match for {host}".encode()
        assert a.body.count(title) == 2           # the title and the head row
        for text in expected:
            assert text in a.body, (host, path, text)
        assert b"<i>" not in a.body and b"<b>old" not in a.body
        assert b'class="dialog"' in a.body
    assert origin_hits(origin, "/index.html") == 0   # the page replaces the request
