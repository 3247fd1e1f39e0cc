"""FTP through the proxy end to end: files and directory pages from
pyftpdlib and vsftpd in passive and active mode, the listing page's sorting,
filter and actions with their Referer rule, every failure page, line breaks
in credentials and paths, a PASV reply aimed elsewhere, a stranger at the
PORT address, and a pooled control connection that the server dropped.
Each case checks the client's answer and, where it matters, what the FTP
server received or what became of its files."""
import hashlib
import http.client
import os
import re
import socket
import subprocess
import threading

import pytest

from conftest import (DEFAULT_CONFIG, KESTRUNE, SANITIZER_FAULT, SECTION_XML, Kestrune,
                      free_port, launch, wait_until)
from peers_ftp import start_pyftpdlib, start_vsftpd

LOGLEVEL = "268435455"  # every category: the tests read the handler's log lines

BASE_CONFIG = re.sub(r"\s*<listen>.*?</listen>", "", DEFAULT_CONFIG.read_text(), flags=re.S)


def config(passive):
    ftp = f"""<ftp>
    <passive>{str(passive).lower()}</passive>
    <timeout>20</timeout>
    <username>anonymous</username>
    <password>proxy@</password>
    <sort-order>descending</sort-order>
    <sort-field>name</sort-field>
  </ftp>"""
    return re.sub(r"<ftp>.*?</ftp>", ftp, BASE_CONFIG, count=1, flags=re.S)


def payload(seed, size):
    out = bytearray()
    block = seed.encode()
    while len(out) < size:
        block = hashlib.sha256(block).digest()
        out += block
    return bytes(out[:size])


class Daemon:
    def __init__(self, process):
        self.process = process

    @property
    def port(self):
        return self.process.port

    @property
    def activity_log(self):
        return self.process.activity_log

    def log_has(self, text, timeout=10):
        try:
            wait_until(lambda: text in self.activity_log, timeout=timeout, what=repr(text))
            return True
        except AssertionError:
            return False

    def access_records(self, url, expect=1):
        """(cache code, status) of the access-log records of url, once
        `expect` of them are written (after the answer)."""
        def records():
            path = self.process.dir / "access.log"
            found = []
            for line in path.read_text(errors="replace").splitlines() if path.exists() else ():
                f = line.split()
                if len(f) >= 7 and f[6] == url:
                    code, status = f[3].split("/")
                    found.append((code, int(status)))
            return found
        try:
            wait_until(lambda: len(records()) >= expect, timeout=10, what="access log")
        except AssertionError:
            pass
        return records()


@pytest.fixture(scope="module")
def started():
    processes = []
    yield processes
    for p in reversed(processes):
        p.stop()
    for p in processes:
        if isinstance(p, Kestrune):
            report = (p.dir / "stdout").read_text(errors="replace")
            faults = [l for l in report.splitlines() if SANITIZER_FAULT.search(l)]
            assert not faults, "sanitizer: " + "\n".join(faults[:5])


def start_daemon(folder, passive, started):
    folder.mkdir()
    (folder / "kestrune.xml").write_text(config(passive))
    port = free_port()
    cmd = [KESTRUNE, "-f", "-c", str(folder / "kestrune.xml"), "-s", str(SECTION_XML),
           "-d", LOGLEVEL, "-l", str(folder / "activity.log"), "-a", str(folder / "access.log"),
           "-e", str(folder / "extended.log"), "-r", str(folder / "performance.log"),
           "-m", str(folder / "modules"), "-L", f"127.0.0.1:{port}"]
    return Daemon(launch(Kestrune, cmd, port, folder, "kestrune", started,
                         stdout=open(folder / "stdout", "wb"), stderr=subprocess.STDOUT,
                         cwd=folder))


@pytest.fixture(scope="module")
def daemons(tmp_path_factory, started):
    base = tmp_path_factory.mktemp("daemons")
    return {"passive": start_daemon(base / "passive", True, started),
            "active": start_daemon(base / "active", False, started)}


def write(path, content, mtime=None):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(content)
    if mtime is not None:
        os.utime(path, (mtime, mtime))


SORTED_FILES = {  # name: (size, modification time)
    "A.txt": (10, 1600000000), "b.txt": (30, 1500000000), "c.txt": (20, 1650000000),
}
BIG = payload("big", 3 * 1024 * 1024 + 17)


def fill_root(root):
    write(root / "pub" / "a.txt", b"hello ftp\n")
    write(root / "pub" / "big.bin", BIG)
    write(root / "pub" / "sp ace.txt", b"with a space\n")
    (root / "pub" / "sub").mkdir()
    for name, (size, mtime) in SORTED_FILES.items():
        write(root / "sorted" / name, b"x" * size, mtime)
    (root / "sorted" / "d1").mkdir()
    write(root / "noread" / "secret.txt", b"not for you\n")


@pytest.fixture(scope="module")
def pyftpd(tmp_path_factory, started):
    base = tmp_path_factory.mktemp("pyftpd")
    root = base / "root"
    fill_root(root)
    (root / "work").mkdir()
    write(base / "alice" / "private.txt", b"alice's own\n")
    return start_pyftpdlib(base / "server", root, started,
                           users=[("alice", "secret", str(base / "alice"))],
                           no_retrieve=[root / "noread"])


@pytest.fixture(scope="module")
def vsftpd(tmp_path_factory, started):
    base = tmp_path_factory.mktemp("vsftpd")
    root = base / "root"
    fill_root(root)
    # vsftpd drops to its own user inside the served folder.
    for path in [root, *root.rglob("*")]:
        path.chmod(0o755 if path.is_dir() else 0o644)
    return start_vsftpd(base / "server", root, started)


# --- The crafted server: its LIST lines, no SIZE or MDTM, a PASV reply that
# names 127.0.0.2, a stranger at every PORT address.

CRAFTED_LISTING = (
    "total 4\r\n"
    "-rw-r--r--    1 0        0              14 Mar 05  2019 listed.txt\r\n"
    "-rw-r--r--    1 0        0               5 Mar 05  2019 <script>alert(1)</script>\r\n"
    "-rw-r--r--    1 0        0               5 Mar 05  2019 ?action=delete&filename=x\r\n"
    "lrwxrwxrwx    1 0        0               9 Mar 05  2019 link -> elsewhere\r\n"
    "crw-rw----    1 0        0          4,   1 Mar 05  2019 tty1\r\n"
)


class Victim:
    """A listener at the address the crafted PASV reply names: nothing may
    ever connect to it."""

    def __init__(self, port):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.2", port))
        self.sock.listen(5)
        self.sock.settimeout(0.2)
        self.accepted = 0
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            try:
                conn, _ = self.sock.accept()
                self.accepted += 1
                conn.close()
            except OSError:
                pass

    def stop(self):
        self.running = False
        self.thread.join()
        self.sock.close()


@pytest.fixture(scope="module")
def crafted(tmp_path_factory, started):
    base = tmp_path_factory.mktemp("crafted")
    root = base / "root"
    write(root / "crafted" / "listed.txt", b"listed content")
    write(root / "crafted" / "hidden.txt", b"not in the listing\n")
    write(root / "plain.txt", payload("plain", 70000))
    passive_port = free_port()
    victim = Victim(passive_port)
    server = start_pyftpdlib(base / "server", root, started,
                             listings={"/crafted": CRAFTED_LISTING}, refuse_size=True,
                             masquerade="127.0.0.2", passive_ports=[passive_port],
                             stranger=True)
    server.victim = victim
    yield server
    victim.stop()


# ---------------------------------------------------------------------------

class Reply:
    def __init__(self, status, headers, body, complete):
        self.status, self.headers, self.body, self.complete = status, headers, body, complete

    @property
    def text(self):
        return self.body.decode("utf-8", "replace")

    def __repr__(self):
        return f"<{self.status} {self.headers} {self.body[:200]!r}>"


def fetch(daemon, url, method="GET", headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", daemon.port, timeout=60)
    try:
        conn.request(method, url, headers=headers or {})
        r = conn.getresponse()
        complete = True
        try:
            body = r.read()
        except http.client.IncompleteRead as e:
            body, complete = e.partial, False
        return Reply(r.status, {k.lower(): v for k, v in r.getheaders()}, body, complete)
    finally:
        conn.close()


def listed_names(page):
    return re.findall(r'name="filename" value="([^"]*)"', page)


# ---------------------------------------------------------------------------
# Files and directories from both servers, in both modes

@pytest.mark.parametrize("mode", ["passive", "active"])
@pytest.mark.parametrize("server_name", ["pyftpd", "vsftpd"])
def test_files_and_directories(request, daemons, server_name, mode):
    server, daemon = request.getfixturevalue(server_name), daemons[mode]
    small = fetch(daemon, server.url("/pub/a.txt"))
    assert small.status == 200 and small.body == b"hello ftp\n", small
    assert small.headers["content-length"] == "10"
    assert small.headers["last-modified"].endswith(" GMT")
    assert "MISS" in small.headers["x-cache"]

    big = fetch(daemon, server.url("/pub/big.bin"))
    assert big.status == 200 and big.complete
    assert hashlib.sha256(big.body).hexdigest() == hashlib.sha256(BIG).hexdigest()
    assert big.headers["content-length"] == str(len(BIG))

    spaced = fetch(daemon, server.url("/pub/sp%20ace.txt"))
    assert (spaced.status, spaced.body) == (200, b"with a space\n"), spaced

    head = fetch(daemon, server.url("/pub/big.bin"), method="HEAD")
    assert head.status == 200 and head.body == b""
    assert head.headers["content-length"] == str(len(BIG))

    moved = fetch(daemon, server.url("/pub"))
    assert moved.status == 302 and moved.headers["location"] == "/pub/", moved

    page = fetch(daemon, server.url("/pub/"))
    assert page.status == 200 and page.headers["content-type"] == "text/html", page
    assert f"Directory listing for ftp://127.0.0.1:{server.port}/pub/" in page.text
    # The section's default order: names, largest first.
    assert listed_names(page.text) == ["sub/", "sp ace.txt", "big.bin", "a.txt"]
    assert '<a href="sp%20ace.txt">sp ace.txt</a>' in page.text

    url = server.url("/pub/a.txt")
    assert daemon.access_records(url)[-1] == ("TCP_MISS", 200)


# ---------------------------------------------------------------------------
# The listing page: sorting and filtering

@pytest.mark.parametrize("query,names", [
    ("", ["d1/", "c.txt", "b.txt", "A.txt"]),  # the section's default
    ("?order=ascending&field=name", ["A.txt", "b.txt", "c.txt", "d1/"]),
    ("?order=ascending&field=size", ["d1/", "A.txt", "c.txt", "b.txt"]),
    ("?order=descending&field=size", ["b.txt", "c.txt", "A.txt", "d1/"]),
    ("?order=ascending&field=date", ["b.txt", "A.txt", "c.txt", "d1/"]),
    # Without an order (or with an unknown field) the default applies.
    ("?field=size", ["d1/", "c.txt", "b.txt", "A.txt"]),
    ("?order=ascending&field=owner", ["d1/", "c.txt", "b.txt", "A.txt"]),
    ("?action=rematch&argument=%5E%5Bab%5D", ["b.txt", "A.txt"]),
    ("?action=rematch&argument=%5C.txt%24&order=ascending&field=size", ["A.txt", "c.txt", "b.txt"]),
    ("?action=rematch&argument=%28", ["d1/", "c.txt", "b.txt", "A.txt"]),  # does not compile
])
def test_sorting_and_filter(daemons, pyftpd, query, names):
    page = fetch(daemons["passive"], pyftpd.url("/sorted/" + query))
    assert page.status == 200, page
    assert listed_names(page.text) == names
    # The form and the links go to the directory itself, without the query.
    assert '<form action="/sorted/" method="GET">' in page.text


# ---------------------------------------------------------------------------
# The listing form's actions and their Referer rule

def listing_referer(server, path="/work/"):
    return {"Referer": server.url(path)}


ACTIONS = [
    # (name, files before, query, referer, files after, command that must reach the server)
    ("mkdir", [], "action=mkdir&argument=made", "listing", ["made/"], "MKD made"),
    ("mkdir without referer", [], "action=mkdir&argument=made", None, [], None),
    ("mkdir from another page", [], "action=mkdir&argument=made", "http://evil.test/", [], None),
    ("mkdir from a file's url", [], "action=mkdir&argument=made", "file", [], None),
    ("rename", ["old.txt"], "action=rename&filename=old.txt&argument=new.txt", "listing",
     ["new.txt"], "RNTO new.txt"),
    ("delete two", ["one.txt", "two words.txt", "keep.txt"],
     "action=delete&filename=one.txt&filename=two+words.txt", "listing", ["keep.txt"],
     "DELE two words.txt"),
    ("delete without referer", ["keep.txt"], "action=delete&filename=keep.txt", None,
     ["keep.txt"], None),
    ("rmdir", ["gone/"], "action=rmdir&filename=gone/", "listing", [], "RMD gone"),
    ("raw", [], "action=raw&argument=MKD+rawdir", "listing", ["rawdir/"], "MKD rawdir"),
    ("raw with a line break", ["keep.txt"],
     "action=raw&argument=MKD+x%0D%0ADELE+keep.txt", "listing", ["keep.txt"], None),
    ("mkdir with a line break", ["keep.txt"],
     "action=mkdir&argument=x%0ADELE+keep.txt", "listing", ["keep.txt"], None),
    ("rename with a NUL", ["old.txt"], "action=rename&filename=old.txt&argument=a%00b",
     "listing", ["old.txt"], None),
]


@pytest.mark.parametrize("name,before,query,referer,after,command", ACTIONS,
                         ids=[a[0] for a in ACTIONS])
def test_form_actions(daemons, pyftpd, name, before, query, referer, after, command):
    work = pyftpd.root / "work"
    for entry in list(work.iterdir()):
        subprocess.run(["rm", "-rf", str(entry)], check=True)
    for entry in before:
        if entry.endswith("/"):
            (work / entry).mkdir()
        else:
            (work / entry).write_bytes(b"data")
    headers = {}
    if referer == "listing":
        headers = listing_referer(pyftpd)
    elif referer == "file":
        headers = {"Referer": pyftpd.url("/work/keep.txt")}
    elif referer is not None:
        headers = {"Referer": referer}
    pyftpd.forget_commands()
    page = fetch(daemons["passive"], pyftpd.url("/work/?" + query), headers=headers)
    assert page.status == 200, page
    found = sorted(e.name + ("/" if e.is_dir() else "") for e in work.iterdir())
    assert found == sorted(after)
    # The page shows the directory as it is after the action.
    assert sorted(listed_names(page.text)) == sorted(after)
    commands = pyftpd.commands()
    assert not [c for c in commands if c.startswith(("DELE", "RMD", "MKD", "RNFR", "RNTO"))
                and "keep" in c], commands
    if command is not None:
        assert command in commands, commands
    else:
        assert not [c for c in commands if c.split(" ")[0] in ("MKD", "DELE", "RMD", "RNFR",
                                                               "RNTO")], commands


# ---------------------------------------------------------------------------
# Failures

FAILURES = [
    # (name, path, user, status, text on the page, log line)
    ("missing file", "/pub/nothere.txt", None, 404, "File not found",
     "ftp: failed to retrieve FTP file GET "),
    ("missing directory", "/nodir/", None, 404, "File not found", "ftp: file not found GET "),
    ("550 to RETR", "/noread/secret.txt", None, 404, "File not found",
     "ftp: failed to retrieve FTP file GET "),
    ("bad password", "/private.txt", "alice:wrong", 404, "Authorization failed",
     "ftp: authentication failed for user: alice, reason: invalid password"),
    ("line break in the path", "/pub/a.txt%0D%0ADELE%20a.txt", None, 400, "Bad Request",
     "a line break or NUL in the path or the login"),
    ("NUL in the path", "/pub/a.txt%00.bak", None, 400, "Bad Request",
     "a line break or NUL in the path or the login"),
    ("line break in the user name", "/private.txt", "alice%0D%0ADELE%20x:secret", 400,
     "Bad Request", None),
    ("line break in the password", "/private.txt", "alice:se%0Acret", 400, "Bad Request", None),
]


@pytest.mark.parametrize("name,path,user,status,text,log", FAILURES,
                         ids=[f[0] for f in FAILURES])
def test_failure_pages(daemons, pyftpd, name, path, user, status, text, log):
    daemon = daemons["passive"]
    pyftpd.forget_commands()
    reply = fetch(daemon, pyftpd.url(path, user))
    assert reply.status == status, reply
    assert text in reply.text
    if log is not None:
        assert daemon.log_has(log), log
    commands = pyftpd.commands()
    assert not [c for c in commands if c.startswith("DELE")], commands
    assert not [c for c in commands if "\r" in c or "\x00" in c], commands


def test_named_user_gets_own_files(daemons, pyftpd):
    reply = fetch(daemons["passive"], pyftpd.url("/private.txt", "alice:secret"))
    assert (reply.status, reply.body) == (200, b"alice's own\n"), reply
    assert "PASS secret" in pyftpd.commands()


def test_raw_listing_url_command(daemons, pyftpd):
    url = f"ftp://xx--raw.127.0.0.1:{pyftpd.port}/pub/"
    page = fetch(daemons["passive"], url)
    assert page.status == 200, page
    assert "Raw contents of 127.0.0.1/pub/" in page.text
    assert re.search(r"<pre>.*-rw-r--r--.* a\.txt", page.text, re.S), page.text


# ---------------------------------------------------------------------------
# The crafted server

def test_crafted_listing_is_escaped(daemons, crafted):
    page = fetch(daemons["passive"], crafted.url("/crafted/?order=ascending&field=name"))
    assert page.status == 200, page
    assert "<script>" not in page.text
    assert listed_names(page.text) == ["&lt;script&gt;alert(1)&lt;/script&gt;",
                                       "?action=delete&amp;filename=x", "link", "listed.txt"]
    assert '<a href="%3Faction%3Ddelete%26filename%3Dx">' in page.text
    assert '<a href="%3Cscript%3Ealert%281%29%3C%2Fscript%3E">' in page.text
    assert daemons["passive"].log_has("FTP: unparsable ftp dir entry: crw-rw----")


def test_file_sizes_from_the_listing(daemons, crafted):
    daemon = daemons["passive"]
    listed = fetch(daemon, crafted.url("/crafted/listed.txt"))
    assert (listed.status, listed.body) == (200, b"listed content"), listed
    assert listed.headers["content-length"] == "14"
    assert listed.headers["last-modified"] == "Tue, 05 Mar 2019 00:00:00 GMT"
    hidden = fetch(daemon, crafted.url("/crafted/hidden.txt"))
    assert (hidden.status, hidden.body) == (200, b"not in the listing\n"), hidden
    assert "content-length" not in hidden.headers
    assert hidden.headers["connection"] == "close"
    assert daemon.log_has("ftp: failed to retrieve FTP file information GET ")


def test_passive_reply_naming_another_host(daemons, crafted):
    daemon = daemons["passive"]
    reply = fetch(daemon, crafted.url("/plain.txt"))
    assert reply.status == 200 and reply.body == payload("plain", 70000)
    assert crafted.victim.accepted == 0
    assert daemon.log_has("ftp: passive reply names 127.0.0.2, connecting to the server's "
                          "address 127.0.0.1")


def test_active_connection_from_a_stranger(daemons, crafted):
    daemon = daemons["active"]
    reply = fetch(daemon, crafted.url("/plain.txt"))
    assert reply.status == 200 and reply.body == payload("plain", 70000), reply.body[:40]
    assert daemon.log_has("ftp: data connection from 127.0.0.2 refused: it is not the server "
                          "127.0.0.1")


# ---------------------------------------------------------------------------
# The pool

def test_pooled_connection_dropped_by_the_server(daemons, tmp_path_factory, started):
    base = tmp_path_factory.mktemp("dropping")
    write(base / "root" / "f.txt", b"first\n")
    server = start_pyftpdlib(base / "server", base / "root", started)
    daemon = daemons["passive"]
    assert fetch(daemon, server.url("/f.txt")).body == b"first\n"
    # The server goes away with the pooled control connection and comes
    # back on the same port.
    server.stop()
    again = start_pyftpdlib(base / "server2", base / "root", started, port=server.port)
    reply = fetch(daemon, again.url("/f.txt"))
    assert (reply.status, reply.body) == (200, b"first\n"), reply
    assert [c for c in again.commands() if c.startswith("USER")] == ["USER anonymous"]
