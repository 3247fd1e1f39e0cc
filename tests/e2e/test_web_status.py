"""The status pages of the web interface seen from outside: curl through the
proxy after the login, nginx as the origin under a made-up name that the
run's name server answers, a scripted origin that holds a transfer open, a
raw client that keeps its connection alive, and chromium rendering the
pages."""
import html
import re
import shutil
import socket
import subprocess
import threading
from html.parser import HTMLParser

import pytest

from conftest import wait_until
from peers_browser import chromium
from peers_web import WebClient, rule_xml, web_config

ORIGIN = "status-origin.kestrune.test"
SLOW = "status-slow.kestrune.test"
NOWHERE = "status-nowhere.kestrune.test"
BODY = "hello from the origin\n"


class Tables(HTMLParser):
    """Every table of a page, each a list of rows (class, [cell texts]), in
    document order; nested tables are tables of their own."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.tables, self._open, self._row, self._cell = [], [], None, None
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "table":
            table = {"class": attrs.get("class", ""), "rows": []}
            self.tables.append(table)
            self._open.append((table, self._row, self._cell))
            self._row = self._cell = None
        elif tag == "tr" and self._open:
            self._row = (attrs.get("class", ""), [])
            self._open[-1][0]["rows"].append(self._row)
        elif tag == "td" and self._row is not None:
            self._cell = []
            self._row[1].append(self._cell)

    def handle_endtag(self, tag):
        if tag == "table" and self._open:
            _, self._row, self._cell = self._open.pop()
        elif tag == "td":
            self._cell = None

    def handle_data(self, data):
        if self._cell is not None:
            self._cell.append(data)

    def lists(self, head):
        """The rows of every table of class "list" whose first row's first
        cell reads head (or whose first row is the column row head)."""
        found = []
        for table in self.tables:
            if table["class"] != "list" or not table["rows"]:
                continue
            rows = [(cls, ["".join(c).strip() for c in cells]) for cls, cells in table["rows"]]
            if rows[0][1] and rows[0][1][0] == head:
                found.append(rows)
        return found

    def only_list(self, head):
        found = self.lists(head)
        assert len(found) == 1, (head, self.tables)
        return found[0]


def data_rows(rows):
    data = [cells for cls, cells in rows if cls in ("listeven", "listodd")]
    classes = [cls for cls, _ in rows if cls in ("listeven", "listodd")]
    assert classes == ["listeven", "listodd"] * (len(classes) // 2) + ["listeven"] * (
        len(classes) % 2), classes
    return data


def stat_value(text, group, counter):
    """The value text of a counter on a statistics page."""
    for table in Tables(text).tables:
        rows = table["rows"]
        if table["class"] == "smalldialog" and rows and "".join(rows[0][1][0]) == group:
            for _, cells in rows[1:]:
                if "".join(cells[0]) == counter:
                    return "".join(cells[1])
    raise AssertionError(f"no {group}/{counter} on the page")


def hits(text):
    return int(text.split()[0])


class SlowOrigin:
    """Answers every request with the head and the first bytes of a body,
    then holds the rest back until released: the proxy's worker stays busy
    transferring meanwhile."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.release = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        conn, _ = self.sock.accept()
        with conn:
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                data += chunk
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 20\r\nConnection: close\r\n\r\n"
                         b"first half")
            self.release.wait(60)
            conn.sendall(b"secondhalf")

    def stop(self):
        self.release.set()
        self.thread.join(10)
        self.sock.close()


def header_filter(*entries):
    """The header-filtering section with these (kind, name, value) entries,
    for requests."""
    body = "".join(
        f"<{kind}><enabled>true</enabled><comment></comment><profiles></profiles>"
        f"<name>{name}</name><value>{value}</value><directions>requests</directions></{kind}>"
        for kind, name, value in entries)
    return (f"<header-filtering><enabled>true</enabled><policy>default-allow</policy>"
            f"{body}</header-filtering>")


def status_config(rules=None):
    text = web_config(rules)
    return re.sub(r"<header-filtering>.*?</header-filtering>",
                  lambda _: header_filter(("deny", "^X-Secret$", ""),
                                          ("insert", "X-Added", "by-filter")),
                  text, count=1, flags=re.S)


def through(proxy_port, url, *headers):
    cmd = ["curl", "-s", "-S", "--max-time", "30", "--noproxy", "", "-x",
           f"http://127.0.0.1:{proxy_port}"]
    for h in headers:
        cmd += ["-H", h]
    return subprocess.run([*cmd, url], capture_output=True, timeout=60)


@pytest.fixture
def origin(nginx, dns):
    dns.add(ORIGIN, "127.0.0.1")
    return nginx(files={"a.txt": BODY})


def test_pages_show_the_running_state(kestrune, origin, dns):
    dns.add(SLOW, "127.0.0.1")
    k = kestrune(status_config())
    web = WebClient(k.port)
    cookie = web.login()

    def page(path, **kw):
        answer = web.page(path, cookie=cookie, **kw)
        assert answer.status == 200, answer.status
        return answer.text

    url = f"http://{ORIGIN}:{origin.port}/a.txt"
    stats_before = page("/stats")
    for _ in range(2):
        assert through(k.port, url).stdout.decode() == BODY

    # Statistics after two known requests; the interface's own pages are
    # not proxied requests.
    stats = page("/stats")
    assert (hits(stat_value(stats, "requests", "HTTP requests"))
            - hits(stat_value(stats_before, "requests", "HTTP requests"))) == 2
    assert hits(stat_value(stats, "hosts", ORIGIN)) == 2
    assert hits(stat_value(stats, "DNS cache", "miss")) == 1

    # The made-up name's DNS cache entry, looked up moments ago.
    rows = Tables(page("/dnscache")).only_list("Hostname")
    assert rows[0] == ("listhead", ["Hostname", "IP address", "Age"])
    entries = {cells[0]: cells for cells in data_rows(rows)}
    assert entries[ORIGIN][1] == "127.0.0.1"
    assert 0 <= int(entries[ORIGIN][2]) < 60

    # nginx kept the server connection alive: it waits in the server pool
    # once the worker is done with it, which may be just after curl is.
    def pooled():
        rows = Tables(page("/pool")).only_list("Protocol")
        assert rows[0] == ("listhead", ["Protocol", "Host", "Port", "Username", "Age"])
        return [cells for cells in data_rows(rows) if cells[1] == ORIGIN]
    wait_until(pooled, timeout=20, what="the origin's connection in the server pool")
    entry, = pooled()
    assert entry[:4] == ["http", ORIGIN, str(origin.port), "(none)"]
    assert 0 <= int(entry[4]) < 60

    # A client that keeps its connection alive after three requests waits
    # in the client pool; a transfer held open by the origin is listed with
    # its worker, as is the administrator's own request.
    slow = SlowOrigin()
    transfer = subprocess.Popen(
        ["curl", "-s", "-g", "--max-time", "60", "--noproxy", "", "-x",
         f"http://127.0.0.1:{k.port}", f"http://{SLOW}:{slow.port}/held?x=<b>"],
        stdout=subprocess.PIPE)
    try:
        with socket.create_connection(("127.0.0.1", k.port), timeout=20) as kept:
            for _ in range(3):
                kept.sendall(f"GET {url} HTTP/1.1\r\nHost: {ORIGIN}\r\n\r\n".encode())
                answer = b""
                while not answer.endswith(BODY.encode()):
                    chunk = kept.recv(4096)
                    assert chunk, answer
                    answer += chunk

            def connections():
                text = page("/connections")
                tables = Tables(text)
                workers = data_rows(tables.only_list("Transferring"))
                clients = data_rows(tables.only_list("Client pool"))
                held = [c for c in workers if c[4].startswith(f"http://{SLOW}")]
                kept_alive = [c for c in clients if c[1] == "127.0.0.1" and c[2] == "3"]
                return text, tables, workers, held, kept_alive
            wait_until(lambda: all(connections()[3:]), timeout=20,
                       what="the held transfer and the kept-alive client on /connections")
            text, tables, workers, held, _ = connections()
            busy = tables.only_list("Transferring")
            assert busy[1] == ("listhead", ["Client ID", "IP", "Requests", "Method", "URL"])
            assert held[0][1:4] == ["127.0.0.1", "0", "GET"]
            # The URL is escaped: its "<b>" is text, not markup.
            assert html.escape(f"{SLOW}:{slow.port}/held?x=<b>", quote=False) in text
            assert any(c[3] == "GET" and c[4] == "http://kestrune.invalid:80/connections"
                       for c in workers), workers
            pool = tables.only_list("Client pool")
            assert pool[1] == ("listhead", ["Client ID", "IP", "Requests", "Idle"])
    finally:
        slow.stop()
        transfer.wait(30)
    assert transfer.stdout.read() == b"first halfsecondhalf"

    # The administrator's own header lines, before and after the header
    # filter, escaped.
    text = page("/headers", headers=["X-Secret: s3", "X-Probe: <b>probe</b>"])
    unfiltered = {cells[0]: cells[1] for cells in
                  data_rows(Tables(text).only_list("Unfiltered"))}
    filtered = {cells[0]: cells[1] for cells in data_rows(Tables(text).only_list("Filtered"))}
    assert unfiltered["X-Secret"] == "s3" and "X-Secret" not in filtered
    assert unfiltered["X-Probe"] == filtered["X-Probe"] == "<b>probe</b>"
    assert "&lt;b&gt;probe&lt;/b&gt;" in text and "<b>probe" not in text
    assert "X-Added" not in unfiltered and filtered["X-Added"] == "by-filter"
    assert unfiltered["Cookie"] == cookie
    # The classes run on from the first table into the second.
    classes = [cls for table in Tables(text).tables if table["class"] == "list"
               for cls, _ in table["rows"] if cls != "listhead"]
    assert classes == ["listeven", "listodd"] * (len(classes) // 2) + ["listeven"] * (
        len(classes) % 2)


def log_rows(text):
    """The log lines listed on a log page (the last list table)."""
    tables = [t for t in Tables(text).tables if t["class"] == "list"]
    assert len(tables) == 1, tables
    rows = tables[0]["rows"]
    return data_rows([(cls, ["".join(c) for c in cells]) for cls, cells in rows])


def test_log_page_filters_resizes_and_clears(kestrune, dns):
    dns.fault(NOWHERE, "servfail")
    k = kestrune(web_config())
    web = WebClient(k.port)
    cookie = web.login()

    def log(**form):
        answer = web.page("/log", cookie=cookie, method="POST" if form else "GET",
                          data=form or None)
        assert answer.status == 200
        size = re.search(r'name="size" size="10" value="(-?\d+)"', answer.text)
        return answer.text, int(size.group(1)), [cells[0] for cells in log_rows(answer.text)]

    def failed_lookups(n):
        for _ in range(n):
            through(k.port, f"http://{NOWHERE}/")

    failed_lookups(1)
    text, size, lines = log()
    assert size == 1000
    assert lines and all(lines) and any(f"DNS: failed: {NOWHERE}" in line for line in lines)

    # The pattern: case-insensitive, only matching lines, shown back escaped.
    text, _, lines = log(pattern="DNS: FAILED")
    assert lines and all("dns: failed" in line.lower() for line in lines), lines
    text, _, lines = log(pattern="<nothing>")
    assert lines == [] and 'value="&lt;nothing&gt;"' in text
    # A pattern that does not compile filters nothing, and says so in the log.
    _, _, lines = log(pattern="(unclosed")
    assert len(lines) > 1 and any("(unclosed" in line for line in lines), lines

    # A line that carries outside text (a refused Referer) is escaped.
    web.page("/stats", cookie=cookie, referer="http://evil.kestrune.test/<script>x</script>")
    text, _, lines = log(pattern="invalid referer")
    assert lines and "<script>x</script>" in lines[0]
    assert "&lt;script&gt;x&lt;/script&gt;" in text and "<script>x" not in text

    # Resizing keeps the newest lines (their order is the unit tests' to
    # check: other connections log meanwhile).
    failed_lookups(6)
    _, size, lines = log(size="5")
    assert size == 5 and len(lines) == 5

    # Clearing and resizing together: emptied, then up to 20 lines.
    _, size, lines = log(clear="on", size="20")
    assert size == 20 and not any(NOWHERE in line for line in lines), lines
    failed_lookups(8)
    _, size, lines = log()
    assert size == 20 and len(lines) == 20

    # A size without digits keeps nothing; a negative one is ignored.
    _, size, lines = log(size="none")
    assert size == 0 and lines == []
    failed_lookups(1)
    assert log(size="-4")[1:] == (0, [])
    _, size, _ = log(size="1000")
    assert size == 1000


@pytest.mark.skipif(shutil.which("chromium") is None, reason="chromium is not installed")
def test_pages_in_a_browser(kestrune, origin, tmp_path):
    k = kestrune(status_config([rule_xml(user="", password="")]))
    assert through(k.port, f"http://{ORIGIN}:{origin.port}/a.txt").stdout.decode() == BODY

    def dom(path):
        return chromium(tmp_path / "profile", k.port, f"http://kestrune.invalid{path}",
                        "--dump-dom").stdout

    # First, while the origin's connection is surely still pooled.
    rows = Tables(dom("/pool")).only_list("Protocol")
    assert any(cells[1] == ORIGIN for cells in data_rows(rows)), rows

    tables = Tables(dom("/stats"))
    groups = ["".join(t["rows"][0][1][0]) for t in tables.tables if t["class"] == "smalldialog"]
    assert groups[:4] == ["system", "requests", "network", "DNS cache"], groups
    assert "ip addresses" in groups

    rows = Tables(dom("/dnscache")).only_list("Hostname")
    assert any(cells[0] == ORIGIN for cells in data_rows(rows)), rows

    tables = Tables(dom("/connections"))
    assert tables.only_list("Transferring")[1][1] == ["Client ID", "IP", "Requests", "Method",
                                                      "URL"]
    assert tables.only_list("Client pool")

    text = dom("/log")
    assert 'name="pattern"' in text and log_rows(text)

    # Kept as artifacts beside the test's other files.
    for name in ("stats", "connections", "log"):
        shot = tmp_path / f"{name}.png"
        chromium(tmp_path / "profile", k.port, f"http://kestrune.invalid/{name}",
                 f"--screenshot={shot}", "--window-size=1000,1400")
        assert shot.stat().st_size > 1000
