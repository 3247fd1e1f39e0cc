"""The command line, the existence checks and the start of the process, in
the foreground and as a daemon."""
import grp
import os
import pwd
import re
import shutil
import signal
import subprocess
import tempfile
from pathlib import Path

import pytest

from conftest import KESTRUNE, SECTION_XML, run_kestrune, wait_until

TITLE = "\nKestrune caching and filtering proxy\nCorvane Edition - VERSION - KT.4.2.2 - BUILD - "
VERSION = re.compile(r"Corvane Edition - VERSION - KT\.4\.2\.2 - BUILD - (\d{8})\n")
O_CLOEXEC = 0o2000000


def proc_status(pid):
    """The fields of /proc/PID/status, or {} once the process is gone."""
    try:
        text = Path(f"/proc/{pid}/status").read_text()
    except FileNotFoundError:
        return {}
    return dict(line.split(":\t", 1) for line in text.splitlines() if ":\t" in line)


def alive(pid):
    state = proc_status(pid).get("State", "Z")
    return not state.startswith(("Z", "X"))


def stop_pid(pid):
    """Ends a daemon that is not our child; it has no TERM handler yet."""
    if not alive(pid):
        return
    os.kill(pid, signal.SIGTERM)
    try:
        wait_until(lambda: not alive(pid), timeout=10, what=f"process {pid} to end")
    except AssertionError:
        os.kill(pid, signal.SIGKILL)
        wait_until(lambda: not alive(pid), timeout=10, what=f"process {pid} to die")


def serving(pid):
    """The process has reached its main loop: the last step before it sets
    the file mask 027 and waits."""
    status = proc_status(pid)
    return status.get("Umask") == "0027" and status.get("State", "").startswith("S")


@pytest.fixture
def documents(tmp_path):
    """Two existing documents: the shipped definitions and a configuration
    that leaves every section at its defaults (and so listens nowhere).
    They sit in a folder that every user may read, since the proxy reads
    them after it has taken the user of -u; the test's folder links to
    them for the checks of relative paths."""
    folder = Path(tempfile.mkdtemp(prefix="kestrune-docs-"))
    folder.chmod(0o755)
    config = folder / "kestrune.xml"
    config.write_text("<kestrune/>\n")
    section = folder / "section.xml"
    section.write_bytes(SECTION_XML.read_bytes())
    for path in (config, section):
        path.chmod(0o644)
        (tmp_path / path.name).symlink_to(path)
    yield config, section
    shutil.rmtree(folder)


@pytest.fixture
def daemons():
    """Process ids of started daemons, ended when the test ends."""
    pids = []
    yield pids
    for pid in pids:
        stop_pid(pid)


@pytest.fixture
def foreground(tmp_path, documents):
    """Factory: starts the proxy in the foreground and waits until it serves."""
    started = []

    def start(*args):
        config, section = documents
        proc = subprocess.Popen([KESTRUNE, "-f", "-c", str(config), "-s", str(section), *args],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                cwd=tmp_path, umask=0o077)
        started.append(proc)
        wait_until(lambda: serving(proc.pid), what="kestrune serving", proc=proc)
        return proc

    yield start
    for proc in started:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        proc.stderr.close()


# ---------------------------------------------------------------------------
# Help, version and option errors

def test_no_arguments_shows_the_help():
    r = run_kestrune()
    assert r.returncode == 0
    assert r.stdout == b""
    err = r.stderr.decode()
    assert err.startswith(TITLE)
    assert f"\nUsage: {KESTRUNE} [options]\n\n -c <file>            : " in err
    assert err.endswith("\n 134217728 = debug\n")


def test_help_shows_the_values_read_before_it():
    r = run_kestrune("-T", "7", "-h", "-T", "9")
    assert r.returncode == 0
    assert (" -T <thread_timeout>  : specify the time in seconds for a thread to wait for "
            "another connection (default: 7)\n") in r.stderr.decode()


def test_version_line():
    r = run_kestrune("-v")
    assert r.returncode == 0
    assert r.stderr == b""
    assert VERSION.fullmatch(r.stdout.decode())


@pytest.mark.parametrize("args", [
    ("-L", "127.0.0.1"),
    ("-L", "1921.168.100.200:3128"),    # 16 characters before the colon
    ("-M", "master.invalid"),
    ("-M", "m" * 256 + ":8080"),
    ("-P", "100"),
])
def test_malformed_values_show_the_help_and_fail(args):
    r = run_kestrune(*args)
    assert r.returncode == 1
    assert r.stderr.decode().startswith(TITLE)


def test_unknown_option_is_reported_and_ignored():
    r = run_kestrune("-q", "-v")
    assert r.returncode == 0
    assert "invalid option -- 'q'" in r.stderr.decode()
    assert VERSION.fullmatch(r.stdout.decode())


# ---------------------------------------------------------------------------
# Existence checks

@pytest.mark.parametrize("args,message", [
    (("-c", "missing.xml", "-s", "section.xml"), "couldn't stat missing.xml\n"),
    (("-s", "section.xml"), "config file option missing\n"),
    (("-c", "kestrune.xml"), "section file option missing\n"),
    (("-c", "kestrune.xml", "-s", "missing.xml"), "couldn't stat missing.xml\n"),
    (("-f", "-c", "kestrune.xml", "-s", "section.xml", "-g", "kestrune-no-such-group"),
     "getgrnam: unknown group\n"),
    (("-f", "-c", "kestrune.xml", "-s", "section.xml", "-u", "kestrune-no-such-user"),
     "getpwnam: unknown user\n"),
])
def test_start_refused(tmp_path, documents, args, message):
    # Relative paths are checked against the directory the proxy starts in.
    r = run_kestrune(*args, cwd=tmp_path)
    assert r.returncode == 1
    assert r.stderr.decode() == message


def test_slave_needs_no_config_file(tmp_path, documents):
    r = run_kestrune("-M", "127.0.0.1:1", cwd=tmp_path)
    assert r.returncode == 1
    assert r.stderr.decode() == "section file option missing\n"


# ---------------------------------------------------------------------------
# Foreground

def test_foreground_runs_until_signalled(tmp_path, documents, foreground):
    proc = foreground()
    status = proc_status(proc.pid)
    assert os.readlink(f"/proc/{proc.pid}/cwd") == str(tmp_path)
    assert status["PPid"] == str(os.getpid())
    # The paths given no longer show in the process list.
    cmdline = Path(f"/proc/{proc.pid}/cmdline").read_bytes()
    assert str(documents[0]).encode() not in cmdline
    assert cmdline.startswith(KESTRUNE.encode() + b"\0")
    assert proc.poll() is None

    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=10)
    assert proc.returncode in (0, -signal.SIGTERM)
    assert proc.stderr.read() == b""


@pytest.mark.skipif(os.geteuid() != 0, reason="changing the user needs root")
@pytest.mark.parametrize("group", [None, "daemon"])
def test_user_and_group(foreground, group):
    user = pwd.getpwnam("nobody")
    args = ["-u", "nobody"] + (["-g", group] if group else [])
    proc = foreground(*args)
    status = proc_status(proc.pid)
    uid = str(user.pw_uid)
    assert status["Uid"].split() == [uid] * 4
    if group is None:
        # The user's own groups, never the launcher's.
        gid = user.pw_gid
        expected_groups = set(os.getgrouplist("nobody", gid))
    else:
        gid = grp.getgrnam(group).gr_gid
        expected_groups = {gid}
    assert status["Gid"].split() == [str(gid)] * 4
    assert {int(g) for g in status["Groups"].split()} == expected_groups
    assert 0 not in expected_groups


# ---------------------------------------------------------------------------
# Daemon

def start_daemon(documents, pidfile, *args):
    config, section = documents
    return run_kestrune("-c", str(config), "-s", str(section), "-p", str(pidfile), *args)


def test_daemon_detaches_and_writes_its_pid(tmp_path, documents, daemons):
    pidfile = tmp_path / "kestrune.pid"
    r = start_daemon(documents, pidfile)
    # The launcher has waited for the start: the PID file is there and the
    # daemon has reached its main loop.
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"" and r.stderr == b""
    text = pidfile.read_text()
    assert re.fullmatch(r"\d+\n", text)
    pid = int(text)
    daemons.append(pid)
    assert alive(pid)
    assert proc_status(pid)["Umask"] == "0027"

    assert os.readlink(f"/proc/{pid}/cwd") == "/"
    # A session of its own, of which it is not the leader, and no terminal.
    sid = os.getsid(pid)
    assert sid != os.getsid(0)
    assert sid != pid
    stat = Path(f"/proc/{pid}/stat").read_text()
    fields = stat[stat.rindex(")") + 2:].split()
    assert fields[4] == "0"  # tty_nr
    assert int(fields[1]) != os.getpid()  # ppid: the launcher is gone

    for fd in os.listdir(f"/proc/{pid}/fd"):
        if int(fd) <= 2:
            assert os.readlink(f"/proc/{pid}/fd/{fd}") == "/dev/null"
        else:
            flags = Path(f"/proc/{pid}/fdinfo/{fd}").read_text().split("flags:\t")[1]
            assert int(flags.split()[0], 8) & O_CLOEXEC, f"descriptor {fd}"


def test_second_start_with_the_same_pid_file_fails(tmp_path, documents, daemons):
    pidfile = tmp_path / "kestrune.pid"
    assert start_daemon(documents, pidfile).returncode == 0
    first = int(pidfile.read_text())
    daemons.append(first)
    before = pidfile.stat()

    r = start_daemon(documents, pidfile)
    assert r.returncode == 1
    after = pidfile.stat()
    assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)
    assert int(pidfile.read_text()) == first
    assert alive(first)


def test_stale_pid_file_is_replaced(tmp_path, documents, daemons):
    gone = subprocess.Popen(["true"])
    gone.wait()
    pidfile = tmp_path / "kestrune.pid"
    pidfile.write_text(f"{gone.pid}\n")
    assert start_daemon(documents, pidfile).returncode == 0
    pid = int(pidfile.read_text())
    daemons.append(pid)
    assert pid != gone.pid and alive(pid)


def test_daemon_that_dies_before_it_is_ready_fails_the_start(tmp_path, documents):
    pidfile = tmp_path / "kestrune.pid"
    r = start_daemon(documents, pidfile, "-u", "kestrune-no-such-user")
    assert r.returncode == 1
    # Its standard error was already closed: the message is lost, the status is not.
    assert r.stderr == b""
    assert not pidfile.exists()
