"""Fixtures that start the real daemon and real peers on 127.0.0.1.

Every fixture writes its own configuration into the test's temporary
folder, takes a free port, waits until the process listens (never for a
fixed time) and stops the process when the test ends. The whole run stays
on loopback (loopback.py): a private network namespace, and a name server
of its own that answers only the names the tests add.
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

import loopback
from peers_dns import NameServer

SOURCE = Path(os.environ.get("KESTRUNE_SOURCE", Path(__file__).resolve().parents[2]))
KESTRUNE = os.environ.get("KESTRUNE_BIN", str(SOURCE / "build" / "kestrune"))
SECTION_XML = SOURCE / "data" / "section.xml"
DEFAULT_CONFIG = SOURCE / "data" / "kestrune.xml"
START_TIMEOUT = 30.0
SANITIZER_FAULT = re.compile(r"ERROR: AddressSanitizer|runtime error:|ERROR: LeakSanitizer")
SANITIZED = os.environ.get("KESTRUNE_SANITIZED") == "1"


NAME_SERVER = NameServer()


def pytest_configure(config):
    if config.option.help:
        return
    # Before any test starts a process: everything started later inherits
    # the namespaces, the daemon, its peers and the browser alike.
    try:
        loopback.enter_private_namespaces()
    except (OSError, subprocess.CalledProcessError) as e:
        pytest.exit("the e2e run needs a private mount and network namespace (run it as "
                    f"root) so that no test can reach past loopback: {e}",
                    returncode=pytest.ExitCode.USAGE_ERROR)
    NAME_SERVER.start()


def pytest_unconfigure(config):
    NAME_SERVER.stop()


@pytest.fixture
def dns():
    """The run's name server, emptied for this test: dns.add(name) makes a
    name resolve to 127.0.0.1, dns.asked(name) counts the questions."""
    NAME_SERVER.forget()
    yield NAME_SERVER
    NAME_SERVER.forget()


@pytest.fixture(scope="session", autouse=True)
def access_logs_name_only_loopback_hosts(tmp_path_factory):
    """After the last test: every request any daemon of the run logged went
    to loopback or to a name a test made up. Anything else is a request
    that would have left the machine (a browser's own, a stray name)."""
    yield
    base = tmp_path_factory.getbasetemp()
    strays = loopback.stray_hosts(base, NAME_SERVER.made_up)
    assert not strays, "access logs name hosts outside loopback:\n" + "\n".join(
        f"{path.relative_to(base)}: {host}: {record}" for path, host, record in strays[:20])


def with_general_entry(text, entry):
    """The configuration document `text` with `entry` (a <settings>
    element) as the general section's only entry: the first entry that
    applies wins, so one added beside the shipped entry would never count."""
    def replace(match):
        general = re.sub(r"\s*<settings>.*?</settings>", "", match.group(0), flags=re.S)
        return general.replace("</general>", entry.strip() + "\n  </general>")
    return re.sub(r"<general>.*?</general>", replace, text, count=1, flags=re.S)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout=START_TIMEOUT, what="condition", proc=None):
    """Polls predicate until it holds; fails early when proc has ended."""
    deadline = time.monotonic() + timeout
    delay = 0.01
    while time.monotonic() < deadline:
        if predicate():
            return
        if proc is not None and proc.poll() is not None:
            raise AssertionError(f"{what}: process ended with {proc.returncode}")
        time.sleep(delay)
        delay = min(delay * 2, 0.2)
    raise AssertionError(f"timed out waiting for {what}")


def port_listens(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def run_kestrune(*args, timeout=30, **kw):
    """Runs the daemon binary to completion (option errors, help, version)."""
    return subprocess.run([KESTRUNE, *args], capture_output=True, timeout=timeout, **kw)


class Process:
    """A started server process with its folder, port and logs."""

    def __init__(self, proc, port, folder, name):
        self.proc, self.port, self.dir, self.name = proc, port, folder, name

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def launch(cls, cmd, port, folder, name, started, **popen):
    """Starts a server process, records it in `started` so that the fixture
    stops it, and waits until it listens on port."""
    proc = subprocess.Popen(cmd, **popen)
    server = cls(proc, port, folder, name)
    started.append(server)
    wait_until(lambda: port_listens(port), what=f"{name} listening", proc=proc)
    return server


class Kestrune(Process):
    @property
    def activity_log(self):
        path = self.dir / "activity.log"
        return path.read_text(errors="replace") if path.exists() else ""

    def logged(self, text, timeout=15):
        """Waits until the activity log holds text. Lines are written when
        the worker reaches them, often after the client has its answer, so a
        test that reads the log at once can race the worker."""
        wait_until(lambda: text in self.activity_log, timeout=timeout, what=repr(text),
                   proc=self.proc)
        return True


@pytest.fixture
def kestrune(tmp_path):
    """Factory: kestrune(config_text=None, args=()) starts the daemon in the
    foreground on a free port with the given configuration document and
    waits until it listens."""
    started = []

    def start(config_text=None, args=(), port=None, env=None, wrap=()):
        """wrap: a command line that the daemon's command is appended to
        (such as unshare and a shell that prepares a mount namespace)."""
        port = port or free_port()
        folder = tmp_path / f"kestrune{len(started)}"
        folder.mkdir()
        config = folder / "kestrune.xml"
        if config_text is None:
            shutil.copy(DEFAULT_CONFIG, config)
        else:
            config.write_text(config_text)
        cmd = [*wrap, KESTRUNE, "-f", "-c", str(config), "-s", str(SECTION_XML),
               "-l", str(folder / "activity.log"),
               "-a", str(folder / "access.log"), "-e", str(folder / "extended.log"),
               "-r", str(folder / "performance.log"),
               "-m", str(folder / "modules"),
               "-L", f"127.0.0.1:{port}", *args]
        return launch(Kestrune, cmd, port, folder, "kestrune", started,
                      stdout=open(folder / "stdout", "wb"), stderr=subprocess.STDOUT,
                      cwd=folder, env={**os.environ, **(env or {})})

    yield start
    for k in started:
        k.stop()
    # A sanitized daemon reports a fault on its standard error and may well
    # have answered every request before it: the report alone fails the test.
    for k in started:
        report = (k.dir / "stdout").read_text(errors="replace")
        faults = [l for l in report.splitlines() if SANITIZER_FAULT.search(l)]
        assert not faults, "sanitizer: " + "\n".join(faults[:5])


NGINX_CONF = """
daemon off;
{user}
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log;
events {{ worker_connections 256; }}
http {{
    access_log {dir}/access.log;
    client_body_temp_path {dir}/body;
    proxy_temp_path {dir}/proxy;
    fastcgi_temp_path {dir}/fastcgi;
    uwsgi_temp_path {dir}/uwsgi;
    scgi_temp_path {dir}/scgi;
    default_type application/octet-stream;
    types {{ text/html html; text/plain txt; image/png png; }}
    server {{
        listen 127.0.0.1:{port};
        root {dir}/www;
        {extra}
    }}
}}
"""


@pytest.fixture
def nginx(tmp_path):
    """Factory: nginx(files={"a.html": b"..."}, extra="gzip on;") starts an
    origin server serving the given files."""
    started = []

    def start(files=None, extra=""):
        port = free_port()
        folder = tmp_path / f"nginx{len(started)}"
        (folder / "www").mkdir(parents=True)
        for name, content in (files or {}).items():
            path = folder / "www" / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(content if isinstance(content, bytes) else content.encode())
        conf = folder / "nginx.conf"
        # The test's folder is private to its owner: as root, the workers
        # must stay root to read it.
        user = "user root;" if os.geteuid() == 0 else ""
        conf.write_text(NGINX_CONF.format(dir=folder, port=port, extra=extra, user=user))
        return launch(Process, ["nginx", "-c", str(conf)], port, folder, "nginx", started,
                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    yield start
    for p in started:
        p.stop()
