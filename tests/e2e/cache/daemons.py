"""The daemons of the cache session.

A test module declares the daemons it needs when it is imported
(`declare`); the session starts them all at once (conftest.py), since each
keeps nothing during its first 180 seconds. A daemon declared with a
`before_restart` step is filled as soon as its window has passed, stopped,
damaged as the step wants and started again on the same disk store, so
that it faces its second window while the other tests run.
"""
import hashlib
import re
import signal
import subprocess
import time

import pytest

from conftest import (DEFAULT_CONFIG, KESTRUNE, SANITIZER_FAULT, SECTION_XML, Kestrune,
                      free_port, launch, wait_until)

# Nothing is cached, and nothing looked up, until 180 seconds after start;
# one more second covers the whole second the daemon started in.
WINDOW = 181
# Every category, debug included: a failing test's log tells what the cache
# decided.
LOGLEVEL = "268435455"

# Flag bits as the journal's first column writes them.
CACHE_WRITING, CACHE_INVALID, CACHE_DISK, CACHE_DISCARD = 0x1, 0x2, 0x80, 0x1000

BASE_CONFIG = re.sub(r"\s*<listen>.*?</listen>", "", DEFAULT_CONFIG.read_text(), flags=re.S)

CACHE_OPTIONS = {
    "enabled": "true", "allow-violations": "false", "memory-size": "64M",
    "memory-free-extra": "8M", "min-object-size": "0", "max-object-size": "8M",
    "prefetch-window": "60", "icp-port": "0", "icp-timeout": "1000",
    "store-policy": "fewest-bytes", "journal-lines": "0", "clean-interval": "0",
}


def store(path, size="1G", free_extra="64M", md5=False):
    return f"""
    <store>
      <enabled>true</enabled>
      <comment></comment>
      <profiles></profiles>
      <path>{path}</path>
      <size>{size}</size>
      <free-extra>{free_extra}</free-extra>
      <md5>{str(md5).lower()}</md5>
    </store>"""


def freshness(max_age=604800, validate_age=3600, lm_factor=20, min_age=0):
    return f"""
    <freshness>
      <enabled>true</enabled>
      <comment></comment>
      <profiles></profiles>
      <cache>true</cache>
      <min-age>{min_age}</min-age>
      <max-age>{max_age}</max-age>
      <validate-age>{validate_age}</validate-age>
      <lm-factor>{lm_factor}</lm-factor>
    </freshness>"""


def cache_config(options=None, stores=(), rules=None, forward=None):
    """The default document with the cache section given here (one
    freshness rule for every client unless `rules` says otherwise) and,
    when given, a forwarding section."""
    values = {**CACHE_OPTIONS, **(options or {})}
    body = "".join(f"\n    <{k}>{v}</{k}>" for k, v in values.items())
    entries = "".join(stores) + "".join(rules if rules is not None else [freshness()])
    section = f"\n  <cache>{body}{entries}\n  </cache>"
    # The section's own tags are the ones indented by two spaces; a
    # freshness entry has a <cache> element of its own.
    text = re.sub(r"\n  <cache>.*?\n  </cache>", lambda _: section, BASE_CONFIG, count=1,
                  flags=re.S)
    if forward is not None:
        text = re.sub(r"\s*<forward>.*?</forward>", lambda _: forward, text, flags=re.S)
    return text


def object_key(url):
    """The cache key of a URL: the port always written."""
    m = re.match(r"(\w+)://([^/:]+)(?::(\d+))?(/.*)", url)
    scheme, host, port, path = m.groups()
    return f"{scheme}://{host}:{port or {'http': 80, 'ftp': 21}[scheme]}{path}"


class Plan:
    """A daemon as a test module declares it: config(session) -> document
    text; wrap(daemon) -> command prefix;
    before_restart(daemon, session) fills the running daemon, and may
    damage its store after `daemon.stop()`; port: the one it listens on in
    every run (daemons that name each other need theirs before any
    starts), a free one when None; args: more options for its command."""

    def __init__(self, name, config, wrap=None, before_restart=None, port=None, args=()):
        self.name, self.config, self.wrap = name, config, wrap
        self.before_restart, self.port, self.args = before_restart, port, tuple(args)


PLANS = {}


def declare(name, config, wrap=None, before_restart=None, port=None, args=()):
    PLANS[name] = Plan(name, config, wrap, before_restart, port, args)


def daemon_fixture(name):
    """A fixture that hands a test the session's daemon `name` once its
    window has passed, and checks it afterwards: still running, no
    sanitizer report."""
    @pytest.fixture
    def fixture(cache_session):
        daemon = cache_session.daemons[name]
        daemon.wait_window()
        yield daemon
        daemon.check_health()
    return fixture


class CacheDaemon:
    """One daemon of the session; each start is a run with its own folder
    and logs, the disk store (`store_dir`) outlives the runs."""

    def __init__(self, plan, folder):
        self.plan, self.dir = plan, folder
        self.store_dir = folder / "store"
        self.store_dir.mkdir(parents=True)
        self.runs, self.started = [], []
        self.setup_error = None
        self.ended = False

    # --- running ---
    def start(self, session):
        run = self.dir / f"run{len(self.runs) + 1}"
        run.mkdir()
        config = self.dir / "kestrune.xml"
        if not config.exists():
            config.write_text(self.plan.config(session))
        port = self.plan.port or free_port()
        wrap = self.plan.wrap(self) if self.plan.wrap else []
        cmd = [*wrap, KESTRUNE, "-f", "-c", str(config), "-s", str(SECTION_XML),
               "-d", LOGLEVEL, "-l", str(run / "activity.log"), "-a", str(run / "access.log"),
               "-e", str(run / "extended.log"), "-r", str(run / "performance.log"),
               "-m", str(run / "modules"), "-L", f"127.0.0.1:{port}", *self.plan.args]
        self.process = launch(Kestrune, cmd, port, run, f"kestrune {self.plan.name}",
                              self.started, stdout=open(run / "stdout", "wb"),
                              stderr=subprocess.STDOUT, cwd=run)
        self.runs.append(run)
        self.ended = False
        # Listening comes after the daemon took its start time.
        self.ready_at = time.time() + WINDOW

    def wait_window(self):
        """Sleeps until the current run keeps and looks up objects: waiting
        for that moment is the point here."""
        if self.setup_error is not None:
            raise AssertionError(f"{self.plan.name}: setting up failed: {self.setup_error}")
        time.sleep(max(0.0, self.ready_at - time.time()))
        assert self.process.proc.poll() is None, \
            f"{self.plan.name} ended with {self.process.proc.returncode}"

    def stop(self):
        self.process.stop()
        self.ended = True

    def kill(self):
        self.process.proc.send_signal(signal.SIGKILL)
        self.process.proc.wait()
        self.ended = True

    @property
    def port(self):
        return self.process.port

    @property
    def run_dir(self):
        return self.runs[-1]

    # --- what it wrote ---
    @property
    def activity_log(self):
        return self.process.activity_log

    def access_codes(self, url, expect=0, timeout=10):
        """Cache codes of the access-log records of url in this run, once
        `expect` of them are there (a record is written after the answer)."""
        key = object_key(url)

        def codes():
            path = self.run_dir / "access.log"
            found = []
            for line in path.read_text(errors="replace").splitlines() if path.exists() else ():
                f = line.split()
                if len(f) >= 7 and "/" in f[3] and f[6] in (url, key):
                    found.append(f[3].split("/")[0])
            return found
        try:
            wait_until(lambda: len(codes()) >= expect, timeout=timeout, what="access log")
        except AssertionError:
            pass
        return codes()

    def log_has(self, text, timeout=10):
        try:
            wait_until(lambda: text in self.activity_log, timeout=timeout, what=repr(text))
            return True
        except AssertionError:
            return False

    def object_files(self, url):
        """The store's files of url's object (at most one)."""
        name = hashlib.md5(object_key(url).encode()).hexdigest()
        return sorted(self.store_dir.glob(f"*/{name}"))

    @property
    def journal(self):
        return self.store_dir / "journal"

    def journal_lines(self):
        """Each journal line split into its columns."""
        if not self.journal.exists():
            return []
        return [re.split(r"\t+", line)
                for line in self.journal.read_bytes().decode("latin-1").splitlines()]

    def journal_state(self, url):
        """The flags of url's last journal line, None when it has none."""
        key = object_key(url)
        flags = [int(c[0]) for c in self.journal_lines() if len(c) >= 5 and c[1] == key]
        return flags[-1] if flags else None

    def wait_stored(self, urls, timeout=30):
        """Waits until the journal shows every url complete on disk."""
        def complete(url):
            state = self.journal_state(url)
            return state is not None and \
                state & (CACHE_WRITING | CACHE_INVALID | CACHE_DISK | CACHE_DISCARD) == CACHE_DISK
        wait_until(lambda: all(complete(u) for u in urls), timeout=timeout,
                   what=f"{self.plan.name}: journal lines of complete objects")

    # --- checks ---
    def faults(self):
        found = []
        for run in self.runs:
            report = (run / "stdout").read_text(errors="replace")
            found += [l for l in report.splitlines() if SANITIZER_FAULT.search(l)]
        return found

    def check_health(self):
        faults = self.faults()
        assert not faults, f"{self.plan.name}: sanitizer: " + "\n".join(faults[:5])
        assert self.ended or self.process.proc.poll() is None, \
            f"{self.plan.name} ended with {self.process.proc.returncode}: " + \
            self.activity_log[-2000:]


class Session:
    def __init__(self, root, origin, scripted):
        self.root, self.origin, self.scripted = root, origin, scripted
        self.daemons = {}

    def start_all(self):
        # Daemons that face a restart go first: their second window is the
        # one that ends the session.
        order = sorted(PLANS.values(), key=lambda p: p.before_restart is None)
        for plan in order:
            daemon = CacheDaemon(plan, self.root / plan.name)
            self.daemons[plan.name] = daemon
            try:
                daemon.start(self)
            except Exception as e:  # reported by the daemon's tests
                daemon.setup_error = e

    def restart_all(self):
        """Fills, damages and restarts every daemon declared with a
        before_restart step, each as soon as its first window has passed."""
        for daemon in self.daemons.values():
            if daemon.plan.before_restart is None or daemon.setup_error is not None:
                continue
            try:
                daemon.wait_window()
                daemon.plan.before_restart(daemon, self)
                if daemon.process.proc.poll() is None:
                    daemon.stop()
                daemon.start(self)
            except Exception as e:  # reported by the daemon's tests
                daemon.setup_error = f"{type(e).__name__}: {e}"

    def stop_all(self):
        for daemon in self.daemons.values():
            for process in daemon.started:
                process.stop()
