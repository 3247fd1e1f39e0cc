"""A real ClamAV daemon for the tests, with a signature database of its
own (nothing is downloaded).

The database knows two signatures: EICAR's test string as plain bytes
anywhere in a file, and the same string inside normalised HTML (lower
case, as the daemon normalises it). The daemon listens on a free TCP port
of 127.0.0.1 and on a Unix-domain socket, and logs every scan, clean ones
included, so a test can count what reached it.

    from peers_clamd import clamd, scan, EICAR   # clamd: the session's daemon
    scan(b"...")                  # "stream: OK", asked over TCP
    scan(path, unix=True)         # a file's bytes, over the socket
    clamd.port, clamd.socket      # where it listens
    clamd.scans()                 # the scans it logged so far
    with clamd_stopped(clamd): ...     # for fail-open cases
    Clamd(folder).start()         # a daemon of a test's own
"""
import re
import shutil
import socket
import struct
import subprocess
import tempfile
from contextlib import contextmanager
from pathlib import Path

import pytest

from conftest import Process, free_port, port_listens, wait_until

# The standard anti-virus test file, 68 bytes.
EICAR = rb"X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
SIGNATURE = "Kestrune.Test.EICAR"
HTML_SIGNATURE = "Kestrune.Test.EICAR.HTML"
# Loading even a small database takes the daemon a few seconds.
START_TIMEOUT = 120.0

CONF = """\
Foreground yes
User root
DatabaseDirectory {dir}/db
TemporaryDirectory {dir}/tmp
LogFile {dir}/clamd.log
LogClean yes
LogTime no
LogVerbose no
TCPSocket {port}
TCPAddr 127.0.0.1
LocalSocket {dir}/clamd.sock
LocalSocketMode 600
MaxThreads 4
StreamMaxLength {stream_max}
ReadTimeout 30
CommandReadTimeout 30
SelfCheck 0
"""


def _database(folder: Path):
    marker = b"EICAR-STANDARD-ANTIVIRUS-TEST-FILE"
    # Target 0: any file; target 3: normalised HTML, which is lower case.
    lines = [f"{SIGNATURE}:0:*:{marker.hex()}",
             f"{HTML_SIGNATURE}:3:*:{marker.lower().hex()}"]
    (folder / "kestrune-test.ndb").write_text("\n".join(lines) + "\n")


class Clamd(Process):
    """One clamd with its folder: clamd.conf, db/, clamd.log, clamd.sock."""

    def __init__(self, folder: Path, stream_max="1M"):
        self.dir = Path(folder)
        self.stream_max = stream_max
        self.port = free_port()
        self.socket = str(self.dir / "clamd.sock")
        self.log = self.dir / "clamd.log"
        self.proc = None
        self.name = "clamd"
        (self.dir / "db").mkdir(parents=True, exist_ok=True)
        (self.dir / "tmp").mkdir(exist_ok=True)
        _database(self.dir / "db")
        (self.dir / "clamd.conf").write_text(
            CONF.format(dir=self.dir, port=self.port, stream_max=self.stream_max))

    def start(self):
        self.proc = subprocess.Popen(["clamd", "-c", str(self.dir / "clamd.conf")],
                                     stdout=open(self.dir / "stdout", "ab"),
                                     stderr=subprocess.STDOUT)
        wait_until(lambda: port_listens(self.port) and Path(self.socket).exists(),
                   timeout=START_TIMEOUT, what="clamd listening", proc=self.proc)
        return self

    def stop(self):
        if self.proc is not None:
            super().stop()

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def scan(self, path_or_bytes, unix=False, timeout=30):
        """Asks the daemon about some bytes (or a file's) with zINSTREAM;
        returns its answer without the terminating NUL."""
        data = path_or_bytes
        if isinstance(data, (str, Path)):
            data = Path(data).read_bytes()
        family, address = ((socket.AF_UNIX, self.socket) if unix
                           else (socket.AF_INET, ("127.0.0.1", self.port)))
        with socket.socket(family, socket.SOCK_STREAM) as s:
            s.settimeout(timeout)
            s.connect(address)
            s.sendall(b"zINSTREAM\0")
            for at in range(0, len(data), 65536):
                piece = data[at:at + 65536]
                s.sendall(struct.pack(">I", len(piece)) + piece)
            s.sendall(struct.pack(">I", 0))
            answer = b""
            while not answer.endswith(b"\0"):
                got = s.recv(4096)
                if not got:
                    break
                answer += got
        return answer.rstrip(b"\0").decode()

    def log_lines(self):
        return self.log.read_text(errors="replace").splitlines() if self.log.exists() else []

    def scans(self):
        """The scans the daemon logged: (verdict text, e.g. "OK" or
        "Kestrune.Test.EICAR FOUND")."""
        return [m.group(1) for m in map(re.compile(r"stream\(.*?\): (.*)$").search,
                                        self.log_lines()) if m]

    def wait_scans(self, count, timeout=10):
        """The logged scans once there are at least `count` (a scan is
        logged after its answer is sent)."""
        try:
            wait_until(lambda: len(self.scans()) >= count, timeout=timeout, what="clamd log")
        except AssertionError:
            pass
        return self.scans()


# The daemon the session fixture started, for `scan`.
_session = None


@pytest.fixture(scope="session")
def clamd():
    """The run's clamd, started once. A test that stops it starts it again
    before it ends (`clamd_stopped`)."""
    global _session
    folder = Path(tempfile.mkdtemp(prefix="kestrune-clamd-"))
    daemon = Clamd(folder)
    try:
        _session = daemon.start()
        yield daemon
    finally:
        _session = None
        daemon.stop()
        shutil.rmtree(folder, ignore_errors=True)


@contextmanager
def clamd_stopped(daemon):
    """Runs its block with the daemon stopped and starts it again after."""
    daemon.stop()
    try:
        yield daemon
    finally:
        daemon.start()


def scan(path_or_bytes, unix=False):
    """Asks the session's clamd (the `clamd` fixture must be in use) about
    some bytes or a file; its answer, e.g. "stream: OK"."""
    assert _session is not None, "the clamd fixture is not in use"
    return _session.scan(path_or_bytes, unix=unix)
