"""ClamAV scanning seen from outside: a real clamd (peers_clamd) over TCP
and over its Unix-domain socket, nginx as the origin. Each case checks the
client's answer, the daemon's logs and what clamd itself logged; a scripted
daemon plays the broken scanners (garbage, half an answer, silence, a
close in mid-stream), after each of which the proxy keeps serving.

The cache case waits out the cache's first 181 seconds: its daemon starts
with the module, so the other cases run during that window."""
import re
import socket
import subprocess
import threading
import time

import pytest

from conftest import (DEFAULT_CONFIG, KESTRUNE, SANITIZER_FAULT, SECTION_XML, Kestrune,
                      free_port, launch, wait_until, with_general_entry)
from peers_clamd import EICAR, Clamd, clamd, clamd_stopped, scan  # noqa: F401  (fixture)
from test_requests import get, rule, status_of

BASE_CONFIG = re.sub(r"\s*<listen>.*?</listen>", "", DEFAULT_CONFIG.read_text(), flags=re.S)
LOGLEVEL = "268435455"  # every category, debug included

CLEAN = b"a clean body\n" * 100
# EICAR inside HTML with one letter written as a character reference: only
# the daemon's normalised-HTML signature sees it.
EICAR_HTML = (b"<html><body><p>X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-&#65;NTIVIRUS-"
              b"TEST-FILE!$H+H*</p></body></html>\n")
# Over the 1M stream limit of the test clamd, under the proxy's buffer.
OVER_STREAM_LIMIT = bytes(range(256)) * (6 * 4096)
FILES = {"clean.txt": CLEAN, "eicar.txt": EICAR, "eicar.html": EICAR_HTML,
         "big.bin": OVER_STREAM_LIMIT}
VIRUS = "Kestrune.Test.EICAR.UNOFFICIAL"
HTML_VIRUS = "Kestrune.Test.EICAR.HTML.UNOFFICIAL"
FAILED = "antivirus: error: ClamAV: failed to check file for viruses"


def settings(timeout=60, download="8M"):
    """A general entry for every client: bodies up to `download` are
    buffered (without one nothing is), and `timeout` bounds each wait."""
    values = {"enabled": "true", "comment": "", "profiles": "", "connect-timeout": timeout,
              "first-request-timeout": timeout, "keep-alive-timeout": 60,
              "download-buffer": download, "upload-buffer": "1M", "buffer-wait": 0,
              "connect-ports": 443, "compress-types": "^text/", "compress-out": "false",
              "compress-in": "false", "x-forwarded-for": "false", "via": "true"}
    return "<settings>" + "".join(f"<{k}>{v}</{k}>" for k, v in values.items()) + "</settings>"


def scan_entry(profiles="", template="", enabled="true"):
    return (f"<scan><enabled>{enabled}</enabled><comment></comment>"
            f"<profiles>{profiles}</profiles><block-template>{template}</block-template></scan>")


def config(address, port=3310, entries=(scan_entry(),), timeout=60, rules="", cache=False,
           section_template=""):
    clamav = (f"<clamav><enabled>true</enabled><address>{address}</address><port>{port}</port>"
              f"<block-template>{section_template}</block-template>{''.join(entries)}</clamav>")
    text = re.sub(r"<clamav>.*?</clamav>", lambda _: clamav, BASE_CONFIG, flags=re.S)
    text = with_general_entry(text, settings(timeout))
    text = text.replace("<profiles>\n  </profiles>", f"<profiles>{rules}\n  </profiles>")
    if not cache:
        text = text.replace("<cache>\n    <enabled>true</enabled>",
                            "<cache>\n    <enabled>false</enabled>")
    return text


@pytest.fixture
def origin(nginx):
    return nginx(files=FILES)


def start(kestrune, text):
    return kestrune(text, args=("-d", LOGLEVEL))


def url(origin, name, commands=""):
    return f"http://{commands}127.0.0.1:{origin.port}/{name}"


def body_of(answer):
    return answer.partition(b"\r\n\r\n")[2]


def assert_passed(answer, content):
    assert status_of(answer) == 200, answer[:300]
    assert body_of(answer) == content


def assert_blocked(answer, virus):
    assert status_of(answer) == 200, answer[:300]
    body = body_of(answer)
    assert b"ClamAV detected:" in body, body[:500]
    assert virus.encode() in body
    assert EICAR not in body


def extended_records(k, count):
    path = k.dir / "extended.log"

    def lines():
        return path.read_text().splitlines()[2:] if path.exists() else []
    wait_until(lambda: len(lines()) >= count, timeout=10, what="extended log records")
    return lines()


def cache_codes(k, count):
    path = k.dir / "access.log"

    def lines():
        return path.read_text().splitlines()[2:] if path.exists() else []
    wait_until(lambda: len(lines()) >= count, timeout=10, what="access log records")
    return [line.split()[3].split("/")[0] for line in lines()]


# ---------------------------------------------------------------------------
# A real daemon, over TCP and over its socket

@pytest.mark.parametrize("unix", [False, True])
def test_the_daemon_knows_the_test_signatures(clamd, unix):
    assert scan(CLEAN, unix=unix) == "stream: OK"
    assert scan(EICAR, unix=unix) == f"stream: {VIRUS} FOUND"
    assert scan(EICAR_HTML, unix=unix) == f"stream: {HTML_VIRUS} FOUND"


@pytest.mark.parametrize("transport", ["tcp", "unix"])
def test_scans_block_and_pass(kestrune, origin, clamd, transport):
    address, port = ((clamd.socket, 0) if transport == "unix" else ("127.0.0.1", clamd.port))
    k = start(kestrune, config(address, port))
    before = len(clamd.wait_scans(0))
    cases = [  # (file, URL commands, blocked by, scans expected in clamd's log)
        ("clean.txt", "", None, ["OK"]),
        ("eicar.txt", "", VIRUS, [VIRUS + " FOUND"]),
        ("eicar.html", "", HTML_VIRUS, [HTML_VIRUS + " FOUND"]),
        # The bypass letter "a" skips the scan altogether.
        ("eicar.txt", "xx--bypass[a].", None, []),
    ]
    expected_scans = []
    for name, commands, virus, scans in cases:
        answer = get(k.port, url(origin, name, commands))
        if virus is None:
            assert_passed(answer, FILES[name])
        else:
            assert_blocked(answer, virus)
        expected_scans += scans
        assert clamd.wait_scans(before + len(expected_scans))[before:] == expected_scans, name
    # What the logs say of the blocks: filter name and reason, and the
    # denied cache code.
    records = extended_records(k, len(cases))
    assert f'"ClamAV {VIRUS}"' in records[1] and f'"ClamAV {HTML_VIRUS}"' in records[2]
    assert '"- -"' in records[0] and '"- -"' in records[3]
    assert cache_codes(k, len(cases)) == ["TCP_MISS", "TCP_DENIED", "TCP_DENIED", "TCP_MISS"]
    log = k.activity_log
    assert f"antivirus: ClamAV: detected {VIRUS} virus" in log
    assert "ClamAV: no viruses found" in log
    assert "failed to check" not in log


def test_entries_choose_by_profile_and_template(kestrune, origin, clamd):
    # Only clients with a profile are scanned; the page is the entry's,
    # else the section's.
    rules = rule("scan", request_header="X-Scan: yes") + rule("other", request_header="X-Other: 1")
    k = start(kestrune, config("127.0.0.1", clamd.port, section_template="blocked",
                               entries=[scan_entry(enabled="false"),
                                        scan_entry(profiles="scan", template="badauth"),
                                        scan_entry(profiles="other")],
                               rules=rules))
    before = len(clamd.wait_scans(0))
    assert_passed(get(k.port, url(origin, "eicar.txt")), EICAR)
    for header, page in (("X-Scan: yes", b"Authorization failed"), ("X-Other: 1", b"is blocked")):
        answer = get(k.port, url(origin, "eicar.txt"), [header])
        assert status_of(answer) == 200 and page in answer, header
        assert EICAR not in answer
    assert clamd.wait_scans(before + 2)[before:] == [VIRUS + " FOUND"] * 2


def test_body_over_the_daemons_stream_limit_passes(kestrune, origin, clamd):
    k = start(kestrune, config("127.0.0.1", clamd.port))
    assert_passed(get(k.port, url(origin, "big.bin"), timeout=60), OVER_STREAM_LIMIT)
    wait_until(lambda: FAILED in k.activity_log, timeout=10, what="failure logged")
    assert k.logged("ClamAV: unexpected answer: INSTREAM size limit exceeded. ERROR")
    # Neither side is the worse for it.
    assert_blocked(get(k.port, url(origin, "eicar.txt")), VIRUS)


@pytest.mark.parametrize("transport", ["tcp", "unix"])
def test_fails_open_while_the_daemon_is_stopped(kestrune, origin, tmp_path, transport):
    own = Clamd(tmp_path / "clamd").start()
    try:
        address, port = ((own.socket, 0) if transport == "unix" else ("127.0.0.1", own.port))
        k = start(kestrune, config(address, port))
        with clamd_stopped(own):
            assert_passed(get(k.port, url(origin, "eicar.txt")), EICAR)
            where = address if transport == "unix" else f"{address}:{port}"
            wait_until(lambda: FAILED in k.activity_log, timeout=10, what="failure logged")
            assert f"ClamAV: Please Verify that ClamAV is listening on {where}\n" in \
                k.activity_log
        # Back again: scanning resumes without a restart of the proxy.
        assert_blocked(get(k.port, url(origin, "eicar.txt")), VIRUS)
    finally:
        own.stop()


# ---------------------------------------------------------------------------
# A scripted daemon

class FakeClamd:
    """Speaks the daemon's side of zINSTREAM as `mode` says, and records
    the stream it received on each connection."""

    def __init__(self):
        self.mode = "clean"
        self.streams = []
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        # A small window, so that a daemon that stops reading stops the
        # sender soon.
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.held = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._handle, args=(conn, self.mode), daemon=True).start()

    @staticmethod
    def _exact(conn, n):
        data = b""
        while len(data) < n:
            got = conn.recv(n - len(data))
            if not got:
                raise EOFError
            data += got
        return data

    def _stream(self, conn):
        """The command and the body, up to the empty chunk."""
        command = self._exact(conn, len(b"zINSTREAM\0"))
        body = b""
        while True:
            size = int.from_bytes(self._exact(conn, 4), "big")
            if size == 0:
                return command, body
            body += self._exact(conn, size)

    ANSWERS = {
        "clean": b"stream: OK\0",
        "garbage": b"what is this\0",
        "one-word": b"OK\0",
        "spaced-name": b"stream: Evil Name With Spaces FOUND\0",
        "markup-name": b"stream: <img src=x onerror=alert(1)> FOUND\0",
        "half-line": b"stream: Kestrune.Te",
    }

    def _handle(self, conn, mode):
        conn.settimeout(30)
        try:
            if mode == "stop-reading":
                self.held.append(conn)  # never read, never closed until the end
                return
            if mode == "close-mid-stream":
                self._exact(conn, 12)
                conn.close()
                return
            self.streams.append(self._stream(conn))
            if mode == "silent":
                self.held.append(conn)
                return
            conn.sendall(self.ANSWERS[mode])
            if mode == "half-line-then-silent":
                self.held.append(conn)
                return
            conn.close()
        except (OSError, EOFError):
            conn.close()

    def stop(self):
        self.sock.close()
        for conn in self.held:
            conn.close()


FakeClamd.ANSWERS["half-line-then-silent"] = b"stream: OK"

# (mode, file, blocked by, advice line the proxy logs, body received whole).
# The daemons that go away or stop reading in mid-stream get a body larger
# than any socket buffer, so that the proxy is still sending when they do.
FAKE_CASES = [
    ("clean", "clean.txt", None, None, True),
    ("garbage", "clean.txt", None, "ClamAV: unexpected answer: what is this", True),
    ("one-word", "clean.txt", None, "ClamAV: unexpected answer: OK", True),
    ("half-line", "clean.txt", None, "ClamAV: answer cut short: stream: Kestrune.Te", True),
    ("half-line-then-silent", "clean.txt", None, "ClamAV: answer cut short: stream: OK", True),
    ("silent", "clean.txt", None, "ClamAV: Please Verify the Socket Read Permissions", True),
    ("close-mid-stream", "big.bin", None, "ClamAV: Please Verify the Socket Write Permissions",
     False),
    ("stop-reading", "big.bin", None, "ClamAV: Please Verify the Socket Write Permissions",
     False),
    ("spaced-name", "clean.txt", "Evil Name With Spaces", None, True),
    ("markup-name", "clean.txt", "<img src=x onerror=alert(1)>", None, True),
    ("clean", "clean.txt", None, None, True),
]


def get_timed(port, target, timeout=30):
    """The proxy's whole answer to a GET of target, and the seconds until
    its first byte came."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        started = time.monotonic()
        s.sendall(f"GET {target} HTTP/1.0\r\n\r\n".encode())
        chunks = [s.recv(65536)]
        waited = time.monotonic() - started
        while chunks[-1]:
            chunks.append(s.recv(65536))
    return b"".join(chunks), waited


def test_a_broken_daemon_never_blocks_a_clean_answer(kestrune, origin):
    fake = FakeClamd()
    try:
        k = start(kestrune, config("127.0.0.1", fake.port, timeout=3))
        for mode, name, virus, advice, whole in FAKE_CASES:
            fake.mode = mode
            streams = len(fake.streams)
            log_before = len(k.activity_log)
            # The answer starts once the scan has given up; the bound is on
            # that, not on the transfer of a large body to this client,
            # which a busy machine may stretch at will. The proxy fetches
            # the body before the scan, so the bound leaves room for that
            # too, and is still below the 60 s a wait without the
            # configured timeout would take.
            answer, waited = get_timed(k.port, url(origin, name), timeout=90)
            assert waited < 45, mode
            log = k.activity_log[log_before:]
            if virus is None:
                assert_passed(answer, FILES[name])
            else:
                assert status_of(answer) == 200 and b"ClamAV detected:" in answer
                escaped = virus.replace("<", "&lt;").replace(">", "&gt;").encode()
                assert escaped in body_of(answer)
                assert b"<img src=x" not in body_of(answer)
                assert f"ClamAV: detected {virus} virus" in log
            if advice is not None:
                wait_until(lambda: FAILED in k.activity_log[log_before:], timeout=10,
                           what=f"{mode}: failure logged")
                assert advice in k.activity_log[log_before:], mode
            if whole:
                # The daemon got the command and every byte of the body.
                assert fake.streams[streams:] == [(b"zINSTREAM\0", FILES[name])], mode
    finally:
        fake.stop()


# ---------------------------------------------------------------------------
# Scans and the cache

CACHED_CLEAN = b"cached and clean\n" * 50
CACHE_FILES = {"kept/clean.txt": CACHED_CLEAN, "kept/eicar.txt": EICAR,
               "kept/unscanned.txt": CACHED_CLEAN}


def launch_daemon(folder, text, started):
    """A daemon for a whole module (the `kestrune` fixture lives for one
    test), with every log category; recorded in `started` for the caller
    to stop."""
    (folder / "kestrune.xml").write_text(text)
    port = free_port()
    cmd = [KESTRUNE, "-f", "-c", str(folder / "kestrune.xml"), "-s", str(SECTION_XML),
           "-d", LOGLEVEL, "-l", str(folder / "activity.log"), "-a", str(folder / "access.log"),
           "-e", str(folder / "extended.log"), "-r", str(folder / "performance.log"),
           "-m", str(folder / "modules"), "-L", f"127.0.0.1:{port}"]
    return launch(Kestrune, cmd, port, folder, "kestrune", started,
                  stdout=open(folder / "stdout", "wb"), stderr=subprocess.STDOUT, cwd=folder)


def stop_daemons(started):
    """Stops what launch_daemon started; a sanitizer's report fails."""
    for d in started:
        d.stop()
    for d in started:
        report = (d.dir / "stdout").read_text(errors="replace")
        faults = [line for line in report.splitlines() if SANITIZER_FAULT.search(line)]
        assert not faults, "sanitizer: " + "\n".join(faults[:5])


@pytest.fixture(scope="module")
def cache_daemon(tmp_path_factory, clamd):
    """A daemon that caches, started with the module: nothing is kept
    during its first 180 seconds, which the module's other cases use."""
    rules = rule("scan", request_header="X-Scan: yes")
    text = config("127.0.0.1", clamd.port, entries=[scan_entry(profiles="scan")], rules=rules,
                  cache=True)
    started = []
    daemon = launch_daemon(tmp_path_factory.mktemp("clamav-cache"), text, started)
    daemon.ready_at = time.time() + 181
    yield daemon
    stop_daemons(started)


@pytest.fixture(scope="module", autouse=True)
def cache_daemon_starts_first(cache_daemon):
    return cache_daemon


def x_cache(answer):
    m = re.search(rb"\r\nX-Cache: (\w+)", answer.partition(b"\r\n\r\n")[0])
    return m.group(1).decode() if m else None


def test_cached_objects_are_scanned_once(cache_daemon, clamd, nginx):
    origin = nginx(files=CACHE_FILES, extra='add_header Cache-Control "max-age=3600";')
    time.sleep(max(0.0, cache_daemon.ready_at - time.time()))
    k = cache_daemon
    scan = ["X-Scan: yes"]
    before = len(clamd.wait_scans(0))

    def scans():
        return clamd.wait_scans(before, timeout=1)[before:]

    # A scanned object is marked clean: its hit is not scanned again.
    first = get(k.port, url(origin, "kept/clean.txt"), scan)
    assert_passed(first, CACHED_CLEAN)
    assert x_cache(first) == "MISS" and scans() == ["OK"]
    again = get(k.port, url(origin, "kept/clean.txt"), scan)
    assert_passed(again, CACHED_CLEAN)
    assert x_cache(again) == "HIT", again[:300]
    assert k.logged("ClamAV: cached file already checked for viruses")
    assert clamd.wait_scans(before + 2, timeout=2)[before:] == ["OK"]

    # An object cached for a client that is not scanned is scanned for one
    # that is, on every hit until it passes.
    unscanned = get(k.port, url(origin, "kept/eicar.txt"))
    assert_passed(unscanned, EICAR)
    for _ in range(2):
        blocked = get(k.port, url(origin, "kept/eicar.txt"), scan)
        assert_blocked(blocked, VIRUS)
    assert clamd.wait_scans(before + 3)[before:] == ["OK", VIRUS + " FOUND", VIRUS + " FOUND"]

    # A scan that failed open says nothing about the object: its next hit
    # is scanned.
    with clamd_stopped(clamd):
        assert_passed(get(k.port, url(origin, "kept/unscanned.txt"), scan), CACHED_CLEAN)
    hit = get(k.port, url(origin, "kept/unscanned.txt"), scan)
    assert_passed(hit, CACHED_CLEAN)
    assert x_cache(hit) == "HIT"
    assert clamd.wait_scans(before + 4)[before:] == ["OK", VIRUS + " FOUND", VIRUS + " FOUND",
                                                     "OK"]
    # Every hit came from the cache: the origin saw one request per path.
    log = (origin.dir / "access.log").read_text()
    assert all(log.count(f"GET /{path}") == 1 for path in CACHE_FILES), log
