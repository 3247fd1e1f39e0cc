"""Requests through SOCKS servers end to end: danted (SOCKS 4 and 5, without
authentication and with user name and password) and microsocks (SOCKS 5,
with and without credentials) carry both an HTTP request and a CONNECT
tunnel; a scripted SOCKS server shows the exact handshake bytes and
answers short, with garbage, with refusals or not at all, and each of those
gives the client the "unknown" page without anything hanging."""
import re
import socket
import subprocess
import time

import pytest

from conftest import Process, free_port, launch, wait_until
from test_connect import (BINARY, ESTABLISHED, config, connect, echo, peers,  # noqa: F401
                          read_exactly, read_to_close, refused, tunnelled)

BODY = "through socks\n"
SOCKS_USER, SOCKS_PASSWORD = "sockuser", "sockpass"

DANTED_CONF = """
logoutput: {dir}/danted.log
internal: 127.0.0.1 port = {port}
external: lo
clientmethod: none
socksmethod: {method}
user.privileged: root
user.unprivileged: nobody
client pass {{
  from: 127.0.0.0/8 to: 0.0.0.0/0
}}
socks pass {{
  from: 127.0.0.0/8 to: 0.0.0.0/0
  command: connect
  log: connect
}}
"""

# danted checks user names and passwords against the system's files: it
# runs in a mount namespace of its own where they hold the test's user.
PRIVATE_USER = ["unshare", "-m", "sh", "-c",
                'mount --bind "$PASSWD" /etc/passwd && mount --bind "$SHADOW" /etc/shadow '
                '&& exec "$0" "$@"']


def shadow_hash(password):
    out = subprocess.run(["openssl", "passwd", "-6", password], capture_output=True, text=True,
                         check=True)
    return out.stdout.strip()


class Danted(Process):
    @property
    def log(self):
        path = self.dir / "danted.log"
        return path.read_text(errors="replace") if path.exists() else ""


@pytest.fixture
def danted(tmp_path):
    """Factory: danted(method="none"|"username") starts a SOCKS 4 and 5
    server; with "username" it knows SOCKS_USER with SOCKS_PASSWORD."""
    started = []

    def start(method):
        port = free_port()
        folder = tmp_path / f"danted{len(started)}"
        folder.mkdir()
        (folder / "danted.conf").write_text(DANTED_CONF.format(dir=folder, port=port,
                                                               method=method))
        passwd, shadow = folder / "passwd", folder / "shadow"
        passwd.write_text(open("/etc/passwd").read()
                          + f"{SOCKS_USER}:x:4711:4711::/nonexistent:/usr/sbin/nologin\n")
        shadow.write_text(open("/etc/shadow").read()
                          + f"{SOCKS_USER}:{shadow_hash(SOCKS_PASSWORD)}:19000:0:99999:7:::\n")
        shadow.chmod(0o600)
        cmd = [*PRIVATE_USER, "danted", "-f", str(folder / "danted.conf"),
               "-p", str(folder / "danted.pid")]
        return launch(Danted, cmd, port, folder, "danted", started,
                      stdout=subprocess.DEVNULL, stderr=open(folder / "stderr", "wb"),
                      env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "PASSWD": str(passwd),
                           "SHADOW": str(shadow)})

    yield start
    for d in started:
        d.stop()


@pytest.fixture
def microsocks(tmp_path):
    """Factory: microsocks(user=None, password=None) starts a SOCKS 5
    server, demanding credentials when they are given."""
    started = []

    def start(user=None, password=None):
        port = free_port()
        cmd = ["microsocks", "-i", "127.0.0.1", "-p", str(port)]
        if user is not None:
            cmd += ["-u", user, "-P", password]
        return launch(Process, cmd, port, tmp_path, "microsocks", started,
                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    yield start
    for m in started:
        m.stop()


def socks_config(port, kind, user="", password="", timeout=10):
    return config(timeout=timeout, parent={"port": port, "kind": kind, "user": user,
                                           "password": password, "protocols": "http,connect"})


def get(proxy_port, url):
    with socket.create_connection(("127.0.0.1", proxy_port), timeout=30) as s:
        s.sendall(f"GET {url} HTTP/1.0\r\n\r\n".encode())
        return read_to_close(s)


def assert_carried(k, origin, echoes):
    """An HTTP request and a CONNECT tunnel both reach their servers."""
    answer = get(k.port, f"http://127.0.0.1:{origin.port}/a.txt")
    assert answer.startswith(b"HTTP/1.1 200 ") and answer.endswith(BODY.encode()), answer[:300]
    sock, answer = connect(k.port, f"127.0.0.1:{echoes.port}", extra=b"hello")
    with sock:
        assert answer.startswith(ESTABLISHED), answer[:300]
        assert tunnelled(sock, answer, 5) == b"hello"
        sock.sendall(BINARY)
        assert read_exactly(sock, len(BINARY)) == BINARY


def assert_refused(k, origin, echoes):
    """Neither an HTTP request nor a tunnel gets through: the "unknown"
    page with 503, and the servers behind saw nothing."""
    for answer in (get(k.port, f"http://127.0.0.1:{origin.port}/a.txt"),
                   refused(k.port, f"127.0.0.1:{echoes.port}")):
        assert answer.startswith(b"HTTP/1.1 503 ") and b"Error" in answer, answer[:300]
    assert echoes.received == []


@pytest.fixture
def servers(nginx, peers):
    return nginx(files={"a.txt": BODY}), peers(echo)


# server, SOCKS version of the rule, credentials in the rule, carried.
@pytest.mark.parametrize("method,kind,user,password,carried", [
    ("none", "socks5", "", "", True),
    ("none", "socks4", "", "", True),
    ("username", "socks5", SOCKS_USER, SOCKS_PASSWORD, True),
    ("username", "socks5", SOCKS_USER, "wrong", False),
    ("username", "socks5", "", "", False),
    ("username", "socks4", SOCKS_USER, SOCKS_PASSWORD, False),
])
def test_danted(kestrune, danted, servers, method, kind, user, password, carried):
    origin, echoes = servers
    socks = danted(method)
    k = kestrune(socks_config(socks.port, kind, user, password))
    if not carried:
        assert_refused(k, origin, echoes)
        assert k.logged(f"network: connection to {kind} server failed")
        return
    assert_carried(k, origin, echoes)
    assert k.logged(f"forwarding to 127.0.0.1:{socks.port}")
    # The SOCKS server logged both connections it made for us.
    wait_until(lambda: len(re.findall(rf"127\.0\.0\.1\.({origin.port}|{echoes.port})\b",
                                      socks.log)) >= 2, timeout=10, what="danted's log")


@pytest.mark.parametrize("server_credentials,user,password,carried", [
    (False, "", "", True),
    (True, SOCKS_USER, SOCKS_PASSWORD, True),
    (True, SOCKS_USER, "wrong", False),
    (True, "", "", False),
])
def test_microsocks(kestrune, microsocks, servers, server_credentials, user, password, carried):
    origin, echoes = servers
    socks = microsocks(SOCKS_USER, SOCKS_PASSWORD) if server_credentials else microsocks()
    k = kestrune(socks_config(socks.port, "socks5", user, password))
    if carried:
        assert_carried(k, origin, echoes)
    else:
        assert_refused(k, origin, echoes)


# --- a scripted SOCKS server ----------------------------------------------------

class ScriptedSocks:
    """Plays one script per connection, in order: reads the handshake
    messages the script expects (recording their bytes), sends its answers,
    and, when the script grants the connection, echoes from then on."""

    def __init__(self, peers, scripts):
        self.scripts = list(scripts)
        self.peer = peers(self._handle)

    @property
    def port(self):
        return self.peer.port

    @property
    def received(self):
        return self.peer.received

    def _handle(self, conn, record):
        steps, granted = self.scripts.pop(0)
        for expect, answer in steps:
            if expect:
                data = read_exactly(conn, expect)
                record(data)
                if len(data) < expect:
                    return
            if answer is None:
                # Silent: wait for the proxy to give up.
                while chunk := conn.recv(65536):
                    record(chunk)
                return
            conn.sendall(answer)
        if granted:
            echo(conn, record)


GREETING = bytes([5, 2, 0, 2])
CHOSE_NONE = bytes([5, 0])
BOUND = bytes([5, 0, 0, 1, 127, 0, 0, 1, 0, 80])


def socks5_connect(port):
    host = b"127.0.0.1"
    return bytes([5, 1, 0, 3, len(host)]) + host + port.to_bytes(2, "big")


def socks4_connect(port, user):
    return bytes([4, 1]) + port.to_bytes(2, "big") + bytes([127, 0, 0, 1]) + user + b"\0"


def test_scripted_socks5(kestrune, peers):
    """What crosses the wire in each answer case: the greeting, the
    connect request naming the host, and no credentials when none are
    configured; every failure is "unknown" with 503, also a server that
    falls silent (after the connect timeout)."""
    target = free_port()
    request = socks5_connect(target)
    socks = ScriptedSocks(peers, [
        ([(4, CHOSE_NONE), (len(request), BOUND)], True),                  # granted
        ([(4, b"\x05")], False),                                           # short
        ([(4, b"HTTP/1.1 400 Bad Request\r\n\r\n")], False),               # garbage
        ([(4, bytes([5, 0xff]))], False),                                  # no method
        ([(4, bytes([5, 2]))], False),                                     # asks for a password
        ([(4, CHOSE_NONE), (len(request), bytes([5, 5, 0, 1, 0, 0, 0, 0, 0, 0]))], False),
        ([(4, CHOSE_NONE), (len(request), None)], False),                  # silent
    ])
    k = kestrune(socks_config(socks.port, "socks5", timeout=3).replace(
        "<connect-timeout>10</connect-timeout>", "<connect-timeout>2</connect-timeout>"))
    sock, answer = connect(k.port, f"127.0.0.1:{target}", extra=b"hi")
    with sock:
        assert answer.startswith(ESTABLISHED), answer
        assert tunnelled(sock, answer, 2) == b"hi"
    for case in ("short", "garbage", "no method", "password", "refused", "silent"):
        started = time.monotonic()
        answer = refused(k.port, f"127.0.0.1:{target}")
        assert answer.startswith(b"HTTP/1.1 503 ") and b"Error" in answer, (case, answer[:300])
        assert time.monotonic() - started < 20, case
    wait_until(lambda: len(socks.received) == 7, timeout=10, what="every handshake")
    assert socks.received[0] == GREETING + request + b"hi"
    assert socks.received[1:5] == [GREETING] * 4
    assert socks.received[5:] == [GREETING + request] * 2


def test_scripted_socks4(kestrune, peers, dns):
    """The SOCKS 4 request carries the resolved address and the user the
    proxy runs as; each refusal code is "unknown" with 503; for a host that
    does not resolve the SOCKS server is told nothing."""
    target = free_port()
    user = subprocess.run(["id", "-un"], capture_output=True, text=True,
                          check=True).stdout.strip().encode()
    request = socks4_connect(target, user)
    granted = bytes([0, 90, 0, 0, 0, 0, 0, 0])
    socks = ScriptedSocks(peers, [
        ([(len(request), granted)], True),
        *[([(len(request), bytes([0, code, 0, 0, 0, 0, 0, 0]))], False) for code in (91, 92, 93, 7)],
        ([(len(request), bytes([0, 90, 0]))], False),                      # short
        ([(1, b"")], False),                     # connected to, then told nothing
    ])
    k = kestrune(socks_config(socks.port, "socks4"))
    sock, answer = connect(k.port, f"127.0.0.1:{target}", extra=b"hi")
    with sock:
        assert answer.startswith(ESTABLISHED), answer
        assert tunnelled(sock, answer, 2) == b"hi"
    for case in ("rejected", "no identd", "user id mismatch", "unknown code", "short"):
        answer = refused(k.port, f"127.0.0.1:{target}")
        assert answer.startswith(b"HTTP/1.1 503 ") and b"Error" in answer, (case, answer[:300])
    answer = refused(k.port, "nowhere.kestrune.test:443")
    assert answer.startswith(b"HTTP/1.1 503 "), answer[:300]
    wait_until(lambda: len(socks.received) == 7, timeout=10, what="every handshake")
    assert socks.received == [request + b"hi"] + [request] * 5 + [b""]
    assert k.logged("network: connection to socks4 server failed")
