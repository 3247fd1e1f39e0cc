"""The prefetcher driven from outside, where no stored object is needed:
nginx as the origin (its log names the host, path and the request lines
that matter of every request it got), curl and plain sockets as clients,
the run's name server for the other hosts. During its first minutes the
daemon keeps nothing, so a prefetch reaches the origin with its request
and stops at the response header: the origin's log shows what was fetched
and with which lines, the activity log what was queued and refused. What
the cache keeps of it is tests/e2e/cache/test_prefetch.py."""
import os
import re
import socket
import subprocess
from xml.sax.saxutils import escape

import pytest

from conftest import DEFAULT_CONFIG, Process, free_port, launch, wait_until

ALL_CATEGORIES = str(0xFFFFFFF)
DEFAULT_AGENT = "Mozilla/4.0 (compatible; MSIE 5.5; Windows 98; Win 9x 4.90)"
SLOW = 20  # seconds for what the workers do in the background

# ---------------------------------------------------------------------------
# The origin

ORIGIN_CONF = """
daemon off;
{user}
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log;
events {{ worker_connections 256; }}
http {{
    log_format wire '$host|$request_method|$request_uri|$status|$http_user_agent|'
                    '$http_referer|$http_accept_encoding|$http_cookie|$http_authorization|'
                    '$http_proxy_authorization|$http_accept_language';
    access_log {dir}/access.log wire;
    client_body_temp_path {dir}/body;
    proxy_temp_path {dir}/proxy;
    fastcgi_temp_path {dir}/fastcgi;
    uwsgi_temp_path {dir}/uwsgi;
    scgi_temp_path {dir}/scgi;
    default_type application/octet-stream;
    types {{ text/html html; text/css css; application/javascript js; image/png png;
             text/plain txt; }}
    gzip off;
    server {{
        listen 127.0.0.1:{port};
        root {dir}/www;
        add_header Cache-Control "max-age=3600";
        location /zipped/ {{
            gzip on;
            gzip_types text/html;
            gzip_min_length 0;
            gzip_proxied any;
        }}
    }}
}}
"""

WIRE_FIELDS = ("host", "method", "path", "status", "agent", "referer", "accept_encoding",
               "cookie", "authorization", "proxy_authorization", "accept_language")


class Origin(Process):
    """nginx serving {path: bytes}; requests() reads what it logged."""

    def url(self, path, host="127.0.0.1"):
        return f"http://{host}:{self.port}/{path}"

    def write(self, path, content):
        target = self.dir / "www" / path
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(content if isinstance(content, bytes) else content.encode())

    def content(self, path):
        return (self.dir / "www" / path).read_bytes()

    def requests(self, path=None):
        log = self.dir / "access.log"
        found = []
        for line in log.read_text(errors="replace").splitlines() if log.exists() else ():
            values = line.split("|")
            if len(values) != len(WIRE_FIELDS):
                continue
            r = {k: (None if v == "-" else v) for k, v in zip(WIRE_FIELDS, values)}
            if path is None or r["path"] == "/" + path:
                found.append(r)
        return found

    def requests_after(self, path, expect, timeout=10):
        """requests(path) once at least `expect` are logged (nginx writes its
        line after the answer), or whatever is there after the timeout."""
        try:
            wait_until(lambda: len(self.requests(path)) >= expect, timeout=timeout,
                       what=f"origin log of /{path}")
        except AssertionError:
            pass
        return self.requests(path)

    def wait_for(self, paths, timeout=SLOW):
        """Waits until every path has reached the origin at least once."""
        wait_until(lambda: all(self.requests(p) for p in paths), timeout=timeout,
                   what=f"origin requests of {[p for p in paths if not self.requests(p)]}")


def start_origin(folder, started):
    (folder / "www").mkdir(parents=True)
    port = free_port()
    user = "user root;" if os.geteuid() == 0 else ""
    conf = folder / "nginx.conf"
    conf.write_text(ORIGIN_CONF.format(dir=folder, port=port, user=user))
    return launch(Origin, ["nginx", "-c", str(conf)], port, folder, "nginx", started,
                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


@pytest.fixture
def origin(tmp_path):
    """An nginx serving what the test writes into it."""
    started = []
    yield start_origin(tmp_path / "origin", started)
    for p in started:
        p.stop()


# ---------------------------------------------------------------------------
# The daemon's configuration

RULE = {"enabled": "true", "comment": "", "profiles": "", "tag": "img", "attribute": "src",
        "url-pattern": "", "size-limit": "0", "max-depth": "1"}
LINK_RULES = [{}, {"tag": "script"},
              {"tag": "link", "attribute": "href", "url-pattern": r"\.css(\?.*)?$"}]


def entries(kind, rules, defaults):
    return "".join(f"<{kind}>" + "".join(f"<{k}>{escape(str(v))}</{k}>"
                                         for k, v in {**defaults, **rule}.items()) + f"</{kind}>"
                   for rule in rules)


def prefetch(enabled="true", threads=2, queue_size=200, host_limit=0, rules=LINK_RULES):
    return (f"<prefetch><enabled>{enabled}</enabled><threads>{threads}</threads>"
            f"<queue-size>{queue_size}</queue-size><host-limit>{host_limit}</host-limit>"
            f"{entries('rule', rules, RULE)}</prefetch>")


def document(**sections):
    """The shipped document less its listening entry, with the named
    sections ("-" written "_") replaced by the XML given."""
    text = re.sub(r"\s*<listen>.*?</listen>", "", DEFAULT_CONFIG.read_text(), flags=re.S)
    for name, xml in sections.items():
        tag = name.replace("_", "-")
        text, count = re.subn(rf"\n  <{tag}>.*?\n  </{tag}>", lambda _: "\n  " + xml, text,
                              flags=re.S)
        assert count == 1, tag
    return text


def compress_in(text):
    """The document with compression asked of the servers, and a download
    buffer to decode their answers in."""
    return text.replace("<compress-in>false</compress-in>", "<compress-in>true</compress-in>") \
        .replace("<download-buffer>0</download-buffer>", "<download-buffer>4M</download-buffer>")


def start(kestrune, text):
    return kestrune(text, args=("-d", ALL_CATEGORIES))


# ---------------------------------------------------------------------------
# Clients

def get(proxy_port, url, headers=(), timeout=30):
    """One GET through the proxy over a plain socket; the whole answer."""
    request = "\r\n".join([f"GET {url} HTTP/1.0", *headers, "", ""]).encode()
    with socket.create_connection(("127.0.0.1", proxy_port), timeout=timeout) as s:
        s.sendall(request)
        chunks = []
        while chunk := s.recv(65536):
            chunks.append(chunk)
    answer = b"".join(chunks)
    head, _, body = answer.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1]) if head.startswith(b"HTTP/") else 0
    return status, head.decode("latin-1"), body


def access_records(k, client="prefetch"):
    """(cache code, URL) of the daemon's access-log records of a client."""
    path = k.dir / "access.log"
    found = []
    for line in path.read_text(errors="replace").splitlines() if path.exists() else ():
        f = line.split()
        if len(f) >= 7 and f[2] == client:
            found.append((f[3].split("/")[0], f[6]))
    return found


# ---------------------------------------------------------------------------
# Links found in pages, and the links that are refused

def page(*links):
    return "<html><head><title>t</title></head><body>\n" + "\n".join(links) + \
        "\n</body></html>\n"


def url_filtering_deny(host_pattern):
    return ("<url-filtering><enabled>true</enabled><policy>default-allow</policy>"
            "<block-template></block-template><deny><enabled>true</enabled><comment></comment>"
            f"<profiles></profiles><host>{escape(host_pattern)}</host><path></path>"
            "<server-addresses></server-addresses><block-template></block-template></deny>"
            "</url-filtering>")


def dnsbl(zone):
    return (f"<dnsbl><enabled>true</enabled><block-template></block-template><zone>{zone}"
            "</zone><listed-answers>127.0.0.2-127.0.0.255</listed-answers></dnsbl>")


def urlblacklist(directory, category):
    return ("<urlblacklist><enabled>true</enabled><policy>default-allow</policy>"
            f"<directory>{directory}</directory><block-template></block-template>"
            "<deny><enabled>true</enabled><comment></comment><profiles></profiles>"
            f"<categories>{category}</categories><block-template></block-template></deny>"
            "</urlblacklist>")


# Links of the page and whether the prefetcher fetches them (the path it
# asks the origin for), on the origin's port {o} and the proxy's {k}.
LINKS = [
    ('<img src="a.png">', "dir/a.png"),
    ('<IMG SRC="/top.png">', "top.png"),
    ("<img src='single.png'>", "dir/single.png"),
    ('<script src="s.js"></script>', "dir/s.js"),
    ('<link rel="stylesheet" href="style.css?v=2">', "dir/style.css?v=2"),
    ('<link rel="canonical" href="other.html">', None),        # not a style sheet
    ('<img src="http://img.other.test:{o}/b.png">', "b.png"),  # another host
    ('<a href="page2.html">x</a>', None),                      # no rule
    ('<!-- <img src="hidden.png"> -->', None),
    ('<img src="https://secure.test/x.png">', None),           # not a scheme it fetches
    ('<img src="javascript:void(0)">', None),
    ('<img src="http://127.0.0.1:{k}/self.png">', None),       # the proxy itself
    ('<img src="http://self.test:{k}/self2.png">', None),
    ('<img src="http://kestrune.invalid/logo.png">', None),    # its interface
    ('<img src="http://blocked.test:{o}/c.png">', None),       # URL filter
    ('<img src="http://listed.test:{o}/d.png">', None),        # DNS blacklist
    ('<img src="http://bad.test:{o}/e.png">', None),           # URL blacklist
]


def test_links_of_client_pages_are_fetched_ahead(kestrune, origin, dns, tmp_path):
    for name in ("page.test", "img.other.test", "blocked.test", "listed.test", "bad.test",
                 "self.test"):
        dns.add(name)
    dns.add("listed.test.bl.test", "127.0.0.2")
    lists = tmp_path / "lists"
    (lists / "adult").mkdir(parents=True)
    (lists / "adult" / "domains").write_text("bad.test\n")
    k_port = free_port()
    o = origin
    o.write("dir/index.html", page(*(tag.format(o=o.port, k=k_port) for tag, _ in LINKS)))
    o.write("zipped/index.html", page('<img src="z.png">'))      # gzip-coded
    o.write("dir/notes.txt", '<img src="from-text.png">')        # not HTML
    o.write("dir/tail.html", page('<img src="last.png">'))
    text = compress_in(document(
        prefetch=prefetch(), url_filtering=url_filtering_deny(r"^blocked\.test$"),
        dnsbl=dnsbl("bl.test"), urlblacklist=urlblacklist(lists, "adult")))
    k = kestrune(text, args=("-d", ALL_CATEGORIES), port=k_port)   # its port is in the page

    # The client's pages, with its own credentials.
    for path in ("dir/index.html", "zipped/index.html", "dir/notes.txt"):
        status, _, body = get(k.port, o.url(path, "page.test"),
                              ["Cookie: session=secret", "Authorization: Basic dXNlcjpwYXNz"])
        assert status == 200 and body == o.content(path), path
    # Once the link of the last page has been fetched, every link before it
    # was decided: refusals are made as a page is read.
    get(k.port, o.url("dir/tail.html", "page.test"))
    fetched = [path for _, path in LINKS if path] + ["zipped/z.png", "dir/last.png"]
    o.wait_for(fetched)

    for path in fetched:
        (r,) = o.requests(path)
        host = "img.other.test" if path == "b.png" else "page.test"
        assert (r["host"], r["agent"], r["referer"], r["accept_encoding"]) == (
            host, DEFAULT_AGENT, f"http://{host}:{o.port}/{path}", "gzip, deflate"), r
        assert r["cookie"] is None and r["authorization"] is None, r
    for path in ("dir/other.html", "dir/page2.html", "dir/hidden.png", "dir/from-text.png",
                 "x.png", "self.png", "self2.png", "logo.png", "c.png", "d.png", "e.png"):
        assert not o.requests(path), path

    for url in (f"http://127.0.0.1:{k_port}/self.png", f"http://self.test:{k_port}/self2.png",
                "http://kestrune.invalid:80/logo.png"):
        assert k.logged(f"prefetch: {url} leads back to this proxy: not queued"), url
    for host, path in (("blocked.test", "c.png"), ("listed.test", "d.png"), ("bad.test", "e.png")):
        assert k.logged(f"prefetch: http://{host}:{o.port}/{path} refused by the request checks")
    assert k.logged("url filter: blocked: blocked.test/c.png")
    assert k.logged("dnsbl: domain listed.test is blacklisted")
    assert k.logged("URL blacklist: blocked bad.test/e.png")
    # The proxy never got a request from itself.
    assert not [u for _, u in access_records(k, "127.0.0.1") if "self" in u or "logo" in u]


def test_url_command_queues_the_request_without_credentials(kestrune, origin, dns):
    dns.add("page.test")
    o = origin
    o.write("cmd.png", b"png")
    k = start(kestrune, document(prefetch=prefetch(enabled="false")))
    status, _, body = get(k.port, f"http://xx--prefetch.page.test:{o.port}/cmd.png",
                          ["Cookie: session=secret", "Authorization: Basic dXNlcjpwYXNz",
                           "Proxy-Authorization: Basic cHJveHk6cHc=", "Accept-Language: en",
                           "User-Agent: client/1.0"])
    assert status == 404 and b"png" not in body      # "unknown": the answer is no fetch
    o.wait_for(["cmd.png"])
    (r,) = o.requests("cmd.png")
    assert (r["agent"], r["accept_language"], r["referer"]) == (
        "client/1.0", "en", f"http://page.test:{o.port}/cmd.png"), r
    assert r["cookie"] is None and r["authorization"] is None and \
        r["proxy_authorization"] is None, r
    # A URL that names the proxy is not queued by the command either.
    status, _, _ = get(k.port, f"http://xx--prefetch.xx--template[nofile].127.0.0.1:{k.port}/x")
    assert status == 200
    wait_until(lambda: f"127.0.0.1:{k.port}/x leads back to this proxy" in k.activity_log,
               timeout=SLOW, what="the refusal")


# ---------------------------------------------------------------------------
# The queue's bounds

def test_queue_and_host_limits_with_their_messages(kestrune, origin, dns):
    dns.add("page.test")
    o = origin
    links = [f'<img src="http://a.test:{o.port}/{i}.png">' for i in range(5)] + \
            [f'<img src="http://b.test:{o.port}/{i}.png">' for i in range(3)] + \
            [f'<img src="http://a.test:{o.port}/0.png">']           # queued already
    o.write("index.html", page(*links))
    # No worker takes anything: the queue only fills.
    k = start(kestrune, document(prefetch=prefetch(threads=0, queue_size=3, host_limit=2)))
    status, _, body = get(k.port, o.url("index.html", "page.test"))
    assert status == 200 and body == o.content("index.html")
    wait_until(lambda: "prefetch: max quesize" in k.activity_log, timeout=SLOW,
               what="the full queue")
    log = k.activity_log
    # a.test 0 and 1 wait; 2, 3, 4 are over the host limit; b.test 0 fills
    # the queue; b.test 1 and 2 and the second a.test 0 find it full.
    assert log.count("prefetch: url added to queue") == 3
    assert log.count("prefetch: max hostlimit: 2 cannot add this request into prefetch queue, "
                     "consider increasing the hostlimit") == 3
    assert log.count("prefetch: max quesize: 3 cannot add this request into prefetch queue, "
                     "consider increasing the queuesize") == 3
    # The URL command meets the same full queue.
    get(k.port, f"http://xx--prefetch.page.test:{o.port}/more.png")
    wait_until(lambda: k.activity_log.count("prefetch: max quesize: 3") == 4, timeout=SLOW,
               what="the command's refusal")
    assert not o.requests("0.png") and not o.requests("more.png")


# ---------------------------------------------------------------------------
# Pages that are hard to read, and servers that do not answer

def silent_server():
    """A server that takes connections and never answers."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(64)
    return s


def test_large_malformed_pages_and_servers_that_do_not_answer(kestrune, origin, dns):
    for name in ("page.test", "many.test"):
        dns.add(name)
    o = origin
    silent = silent_server()
    closed = free_port()
    try:
        links = [f'<img src="http://many.test:{o.port}/m{i}.png">' for i in range(3000)]
        o.write("many.html", page(*links))
        junk = ('<img src=<img src="deep.png"<<>><img src= ><img src>"<div' + "<b>" * 80 +
                '<p unclosed="<img src=quoted.png>"\x00\x01\xff<img src="after-junk.png">' +
                "</b>" * 90 + "</nope><")
        o.write("broken.html", page(junk))
        o.write("dead.html", page(
            '<img src="http://nowhere.test/x.png">',                    # no such name
            f'<img src="http://127.0.0.1:{closed}/x.png">',             # refused
            f'<img src="http://127.0.0.1:{silent.getsockname()[1]}/x.png">',  # never answers
            '<img src="alive.png">'))
        k = start(kestrune, document(prefetch=prefetch(threads=2, queue_size=20)))
        status, _, body = get(k.port, o.url("many.html", "page.test"))
        assert status == 200 and body == o.content("many.html")
        # The page was read as it passed: the queue overflowed meanwhile, and
        # what it took is fetched before the next pages come.
        assert k.logged("prefetch: max quesize: 20")
        added = k.activity_log.count("prefetch: url added to queue")
        assert 20 <= added < 3000
        wait_until(lambda: len([r for r in o.requests() if r["host"] == "many.test"]) == added,
                   timeout=60, what="the queue drained")
        for path in ("broken.html", "dead.html"):
            status, _, body = get(k.port, o.url(path, "page.test"))
            assert status == 200 and body == o.content(path), path
        o.wait_for(["after-junk.png", "alive.png"])
        # The workers go on: a page asked for afterwards still has its link
        # fetched, and the daemon answers its clients.
        o.write("later.html", page('<img src="later.png">'))
        status, _, _ = get(k.port, o.url("later.html", "page.test"))
        assert status == 200
        o.wait_for(["later.png"], timeout=60)
        assert k.proc.poll() is None
    finally:
        silent.close()
