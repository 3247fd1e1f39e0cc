"""The daemon's start-up, listening sockets, accept loop, client pool
timeouts, signals, PID file and performance log, seen from outside."""
import os
import re
import signal
import socket
import subprocess
import time

import pytest

from conftest import (KESTRUNE, SECTION_XML, free_port, port_listens, wait_until)

PERF_LEGEND = ",".join([
    "Time Stamp (YYYYMMDDhhmmss)", "Elapsed Time", "Client Connections Handled",
    "Client Connections Closed", "Client Transactions Handled",
    "Client Connections in Pool", "Spare Client Threads", "Client Threads in Use",
    "Client Threads in Waiting", "Threads Starting up",
    "Threads Reserved for Prefetching", "Threading Errors",
    "Outbound Connections created", "Outbound Connections Failed",
    "Outbound Connection Pool Reused", "Outbound Connections in Pool",
    "Bytes in (KBytes)", "Bytes Out (KBytes)", "Caching Objects Created in Memory",
    "Caching Objects Removed from Memory", "DNS Queries Reused", "New DNS Queries",
    "DNS Query failures", "Total System Memory (KBytes)", "Free System Memory (KBytes)",
    "Kestrune Virtual Memory (KBytes)", "Kestrune Resident Memory (KBytes)",
    "Kestrune Shared Memory (KBytes)", "Kestrune Code Memory (KBytes)",
    "Kestrune Data Memory (KBytes)", "Kestrune Library Memory (KBytes)"]) + "\n"
ALL_CATEGORIES = str(0xFFFFFFF)  # the default level plus debug


def listen_entry(port, address="127.0.0.1", enabled=True):
    return f"""
    <listen>
      <enabled>{str(enabled).lower()}</enabled>
      <comment></comment>
      <port>{port}</port>
      <address>{address}</address>
    </listen>"""


def config(hostname="proxy.test", request_timeout=60, listens=()):
    """A configuration document with a general section holding one
    catch-all entry and a network section with the given listen entries."""
    return f"""<?xml version="1.0" encoding="UTF-8"?>
<kestrune>
  <general>
    <hostname>{hostname}</hostname>
    <temp-dir>/tmp</temp-dir>
    <line-length>100</line-length>
    <pool-size>64</pool-size>
    <pool-timeout>30</pool-timeout>
    <settings>
      <enabled>true</enabled>
      <comment>Everybody</comment>
      <profiles></profiles>
      <connect-timeout>60</connect-timeout>
      <first-request-timeout>{request_timeout}</first-request-timeout>
      <keep-alive-timeout>60</keep-alive-timeout>
      <download-buffer>4M</download-buffer>
      <upload-buffer>1M</upload-buffer>
      <buffer-wait>0</buffer-wait>
      <connect-ports>443</connect-ports>
      <compress-types></compress-types>
      <compress-out>false</compress-out>
      <compress-in>false</compress-in>
      <x-forwarded-for>false</x-forwarded-for>
      <via>true</via>
    </settings>
  </general>
  <network>{"".join(listens)}
  </network>
</kestrune>
"""


def log_has(k, text):
    return text in k.activity_log


def wait_log(k, text, timeout=15):
    wait_until(lambda: log_has(k, text), timeout=timeout, what=repr(text), proc=k.proc)


def closed_by_peer(sock, timeout):
    """True when the peer closes the connection within timeout seconds
    without sending anything."""
    sock.settimeout(timeout)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


# ---------------------------------------------------------------------------
# Start-up

@pytest.mark.parametrize("args,hostname", [
    ((), "proxy.test"),                         # the general section's name
    (("-H", "cmdline.test"), "cmdline.test"),   # -H overrides it
])
def test_startup_log_lines(kestrune, args, hostname):
    k = kestrune(config(), args=("-d", ALL_CATEGORIES, *args))
    wait_log(k, "GMT offset is -0 seconds")
    log = k.activity_log
    assert f"proxy hostname: {hostname}\n" in log
    # The host name is known only once the configuration is loaded, and the
    # start ends after the sockets listen.
    assert log.index("proxy hostname") < log.index("GMT offset is -0 seconds")


def test_default_configuration_starts(kestrune):
    k = kestrune()
    wait_log(k, "proxy hostname: localhost")
    assert k.proc.poll() is None


@pytest.mark.parametrize("document,names_file", [
    ("<kestrune><general>", True),          # not XML
    ("<other/>", True),                     # wrong root
    ("<kestrune><general><line-length>wide</line-length></general></kestrune>",
     False),                                # a value that does not convert
])
def test_flawed_configuration_stops_the_start(tmp_path, document, names_file):
    conf = tmp_path / "bad.xml"
    conf.write_text(document)
    port = free_port()
    r = subprocess.run([KESTRUNE, "-f", "-c", str(conf), "-s", str(SECTION_XML),
                        "-L", f"127.0.0.1:{port}"],
                       capture_output=True, timeout=30, cwd=tmp_path)
    assert r.returncode == 1
    assert (str(conf).encode() in r.stdout) == names_file
    assert b"proxy hostname" not in r.stdout


def test_flawed_section_definition_stops_the_start(tmp_path):
    conf = tmp_path / "kestrune.xml"
    conf.write_text("<kestrune/>\n")
    section = tmp_path / "section.xml"
    section.write_text("<sections><general>")
    r = subprocess.run([KESTRUNE, "-f", "-c", str(conf), "-s", str(section)],
                       capture_output=True, timeout=30, cwd=tmp_path)
    assert r.returncode == 1
    out = r.stdout.decode()
    assert re.search(r"Error when parsing section\.xml: \S", out)
    assert re.search(r"Please correct errors in section\.xml: \S", out)


# ---------------------------------------------------------------------------
# Listening sockets

def test_bind_failure_leaves_the_other_listeners(kestrune):
    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen(1)
    taken = busy.getsockname()[1]
    second = free_port()
    try:
        k = kestrune(config(listens=[listen_entry(taken), listen_entry(second),
                                     listen_entry(free_port(), enabled=False)]))
        wait_log(k, f"error: failed to bind to 127.0.0.1:{taken}")
        assert port_listens(second)
        assert port_listens(k.port)
    finally:
        busy.close()


def test_unparsable_address_is_refused(kestrune):
    bad_port, good = free_port(), free_port()
    k = kestrune(config(listens=[listen_entry(bad_port, "300.1.2.3"), listen_entry(good)]))
    wait_log(k, f"error: failed to bind to 300.1.2.3:{bad_port}")
    assert port_listens(good)
    # Never widened to every address.
    assert not port_listens(bad_port)


# ---------------------------------------------------------------------------
# The accept loop and the client pool

def test_silent_client_closed_after_the_request_timeout(kestrune):
    k = kestrune(config(request_timeout=1))
    with socket.create_connection(("127.0.0.1", k.port)) as s:
        started = time.monotonic()
        assert closed_by_peer(s, 15)
        assert time.monotonic() - started >= 0.9


def test_full_thread_table_closes_the_client(kestrune):
    # Slots: the main thread, the signal thread, the four prefetch workers
    # (the prefetch section's default, started whether links are followed or
    # not), the server-pool cleaner, the cache's unlink thread, the client
    # pool, the timer thread and the performance-log writer; none is left for
    # a worker.
    k = kestrune(config(), args=("-t", "11"))
    with socket.create_connection(("127.0.0.1", k.port)) as s:
        s.sendall(b"GET http://127.0.0.1/ HTTP/1.0\r\n\r\n")
        assert closed_by_peer(s, 15)
    wait_until(lambda: perf_figure(k, 11) >= 1, timeout=15, what="a threading error")
    assert k.proc.poll() is None


# ---------------------------------------------------------------------------
# Signals

def test_sighup_closes_pooled_clients(kestrune):
    k = kestrune(config(request_timeout=60))
    # The fixture's probe was accepted as well: count from what is logged.
    wait_until(lambda: len(perf_lines(k)) > 1, timeout=15, what="a performance line")
    base = accepted(k)
    clients = [socket.create_connection(("127.0.0.1", k.port)) for _ in range(3)]
    try:
        wait_until(lambda: accepted(k) >= base + 3, timeout=15, what="three accepted")
        k.proc.send_signal(signal.SIGHUP)
        wait_log(k, "Recieved HUP Signal for cleaning cache and closing all FDs")
        for c in clients:
            assert closed_by_peer(c, 15)
        assert k.proc.poll() is None
        assert port_listens(k.port)
    finally:
        for c in clients:
            c.close()


@pytest.mark.parametrize("sig,line", [
    (signal.SIGUSR2, "Recieved Test Signal for USR2"),
    (signal.SIGPIPE, "Recieved Signal for Broken pipe"),
])
def test_signals_that_only_log(kestrune, sig, line):
    k = kestrune(config())
    k.proc.send_signal(sig)
    wait_log(k, line)
    assert k.proc.poll() is None
    assert port_listens(k.port)


def test_sigusr1_rotates_the_activity_log(kestrune):
    k = kestrune(config())
    wait_log(k, "proxy hostname: proxy.test")
    k.proc.send_signal(signal.SIGUSR1)
    wait_log(k, "Recieved Signal for Log Rotation")
    rotated = [p for p in k.dir.iterdir()
               if re.fullmatch(r"\d{14}-activity\.log(\.\d+)?", p.name)]
    assert len(rotated) == 1
    assert "proxy hostname: proxy.test" in rotated[0].read_text()
    assert "proxy hostname" not in k.activity_log


def test_sigterm_foreground_exit_status(kestrune):
    k = kestrune(config())
    k.proc.send_signal(signal.SIGTERM)
    assert k.proc.wait(timeout=10) == 0
    assert k.logged("Recieved TERM Signal to EXIT")


def pid_alive(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            state = next(l for l in f if l.startswith("State:"))
        return not state.split()[1] in ("Z", "X")
    except FileNotFoundError:
        return False


def test_daemon_pid_file_and_sigterm(tmp_path):
    port = free_port()
    conf = tmp_path / "kestrune.xml"
    conf.write_text(config())
    pidfile, log = tmp_path / "kestrune.pid", tmp_path / "activity.log"
    launcher = subprocess.run(
        [KESTRUNE, "-c", str(conf), "-s", str(SECTION_XML), "-l", str(log),
         "-r", str(tmp_path / "performance.log"), "-p", str(pidfile),
         "-L", f"127.0.0.1:{port}"],
        capture_output=True, timeout=30)
    # The launcher returns once the daemon listens.
    assert launcher.returncode == 0
    assert port_listens(port)
    pid = int(pidfile.read_text())
    try:
        assert pid_alive(pid)
        os.kill(pid, signal.SIGTERM)
        wait_until(lambda: not pid_alive(pid), timeout=10, what="daemon to end")
        assert not pidfile.exists()
        assert "Recieved TERM Signal to EXIT" in log.read_text()
    finally:
        if pid_alive(pid):
            os.kill(pid, signal.SIGKILL)


# ---------------------------------------------------------------------------
# Performance log

def perf_lines(k):
    path = k.dir / "performance.log"
    return path.read_text().splitlines(keepends=True) if path.exists() else []


def perf_figure(k, column):
    """A figure of the newest performance line (0 before the first)."""
    # A line still being written is left for the next look.
    lines = [line for line in perf_lines(k) if line.endswith("\n")]
    return int(lines[-1].split(",")[column]) if len(lines) > 1 else 0


def accepted(k):
    return perf_figure(k, 2)  # Client Connections Handled


def test_performance_log_header_and_lines(kestrune):
    k = kestrune(config())
    with socket.create_connection(("127.0.0.1", k.port)):
        wait_until(lambda: accepted(k) >= 1, timeout=15, what="a connection counted")
    lines = perf_lines(k)
    assert lines[0] == PERF_LEGEND
    fields = lines[-1].rstrip("\n").split(",")
    assert len(fields) == 31
    assert re.fullmatch(r"\d{14}", fields[0])
    assert all(f.isdigit() for f in fields[1:])
