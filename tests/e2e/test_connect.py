"""CONNECT tunnels end to end: curl over TLS through the tunnel to openssl
s_server and to nginx with a CA the test makes, byte-exact relaying (with
bytes sent in the CONNECT's own packet), refused and closed ports, a server
that vanishes, the idle close, parents that refuse or demand credentials
(scripted, and squid with Basic and NTLM), a parent reached through CONNECT
for ordinary requests, and chromium loading an https page."""
import os
import re
import shutil
import socket
import subprocess
import threading
import time

import pytest

from conftest import DEFAULT_CONFIG, free_port, wait_until
from peers_browser import chromium
from peers_rawhttp import rawhttp  # noqa: F401 (fixture)
from peers_squid import squid  # noqa: F401 (fixture)

SECURE_HOST = "secure.kestrune.test"
ESTABLISHED = b"HTTP/1.1 200 Connection Established\r\n\r\n"
IDLE_TIMEOUT = 4
# Every byte value, so that nothing in the relay can treat any as special.
BINARY = bytes(range(256)) * 64
# Credentials of the client for this proxy; they must never travel on.
CLIENT_AUTH = "Proxy-Authorization: Basic Y2xpZW50OnNlY3JldA=="

SETTINGS = """
    <settings>
      <enabled>true</enabled>
      <comment>Every client</comment>
      <profiles></profiles>
      <connect-timeout>10</connect-timeout>
      <first-request-timeout>{timeout}</first-request-timeout>
      <keep-alive-timeout>10</keep-alive-timeout>
      <download-buffer>0</download-buffer>
      <upload-buffer>0</upload-buffer>
      <buffer-wait>0</buffer-wait>
      <connect-ports>{ports}</connect-ports>
      <compress-types></compress-types>
      <compress-out>false</compress-out>
      <compress-in>false</compress-in>
      <x-forwarded-for>false</x-forwarded-for>
      <via>false</via>
    </settings>"""

PARENT = """
  <forward>
    <enabled>true</enabled>
    <carp>false</carp>
    <carp-modulus>0</carp-modulus>
    <parent>
      <enabled>true</enabled>
      <comment></comment>
      <profiles></profiles>
      <host>127.0.0.1</host>
      <username>{user}</username>
      <password>{password}</password>
      <domain>{domain}</domain>
      <port>{port}</port>
      <icp-mode>none</icp-mode>
      <icp-port>0</icp-port>
      <type>{kind}</type>
      <protocols>{protocols}</protocols>
    </parent>
  </forward>"""


def config(ports="", timeout=IDLE_TIMEOUT, parent=None):
    """The shipped document with its general entry replaced (CONNECT to the
    given ports, empty: every port; the general timeout, which also ends an
    idle tunnel) and, when given, one forwarding rule (a dict of PARENT's
    fields)."""
    text = re.sub(r"\s*<settings>.*?</settings>", lambda _: SETTINGS.format(
        ports=ports, timeout=timeout), DEFAULT_CONFIG.read_text(), count=1, flags=re.S)
    if parent is not None:
        fields = {"user": "", "password": "", "domain": "", "kind": "http",
                  "protocols": "connect", **parent}
        text = re.sub(r"\s*<forward>.*?</forward>", lambda _: PARENT.format(**fields), text,
                      count=1, flags=re.S)
    return text


# --- peers --------------------------------------------------------------------

class TcpPeer:
    """A loopback server running handler(conn, record) for each connection;
    record(bytes) keeps what the connection received, by connection."""

    def __init__(self, handler, port=0):
        self.handler = handler
        self.received = []
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            slot = len(self.received)
            self.received.append(b"")

            def record(data, slot=slot):
                self.received[slot] += data
            threading.Thread(target=self._run, args=(conn, record), daemon=True).start()

    def _run(self, conn, record):
        conn.settimeout(30)
        with conn:
            try:
                self.handler(conn, record)
            except OSError:
                pass

    def stop(self):
        self.sock.close()


def echo(conn, record):
    while data := conn.recv(65536):
        record(data)
        conn.sendall(data)


def vanish_after_first_bytes(conn, record):
    record(conn.recv(65536))


@pytest.fixture
def peers():
    """Factory: peers(handler, port=0) starts a TcpPeer."""
    started = []

    def start(handler, port=0):
        peer = TcpPeer(handler, port)
        started.append(peer)
        return peer
    yield start
    for peer in started:
        peer.stop()


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


@pytest.fixture(scope="module")
def tls(tmp_path_factory):
    """A CA made for the test and a server certificate it signed for the
    test's host names: folder.ca, folder.cert, folder.key."""
    folder = tmp_path_factory.mktemp("tls")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=Kestrune test CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)
    openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr",
            "-subj", f"/CN={SECURE_HOST}", cwd=folder)
    (folder / "ext.cnf").write_text(
        f"subjectAltName=DNS:{SECURE_HOST},DNS:localhost,IP:127.0.0.1\n"
        "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf",
            cwd=folder)

    class Files:
        ca, cert, key = folder / "ca.pem", folder / "server.pem", folder / "server.key"
    return Files


@pytest.fixture
def s_server(tls, tmp_path):
    port = free_port()
    proc = subprocess.Popen(["openssl", "s_server", "-accept", f"127.0.0.1:{port}", "-cert",
                             str(tls.cert), "-key", str(tls.key), "-www", "-naccept", "100"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, cwd=tmp_path)
    try:
        wait_until(lambda: port_open(port), what="s_server listening", proc=proc)
        yield port
    finally:
        proc.kill()
        proc.wait()


@pytest.fixture
def tls_origin(nginx, tls):
    """nginx serving hello.txt over TLS; its port."""
    port = free_port()
    nginx(files={"hello.txt": "hello over TLS\n"},
          extra=f"listen 127.0.0.1:{port} ssl; ssl_certificate {tls.cert}; "
                f"ssl_certificate_key {tls.key};")
    return port


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


# --- clients ------------------------------------------------------------------

def connect(proxy_port, target, extra=b"", headers=()):
    """Sends a CONNECT for target ("host:port") with extra bytes in the same
    packet; returns the socket and what arrived up to the end of the
    proxy's answer header."""
    sock = socket.create_connection(("127.0.0.1", proxy_port), timeout=30)
    head = "".join(f"{h}\r\n" for h in (f"CONNECT {target} HTTP/1.1", f"Host: {target}",
                                        *headers))
    sock.sendall(head.encode() + b"\r\n" + extra)
    answer = b""
    while b"\r\n\r\n" not in answer:
        chunk = sock.recv(65536)
        if not chunk:
            break
        answer += chunk
    return sock, answer


def read_exactly(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


def tunnelled(sock, answer, n):
    """The first n bytes through the tunnel, counting those that came with
    the established line."""
    rest = answer[len(ESTABLISHED):]
    return rest + read_exactly(sock, n - len(rest))


def read_to_close(sock):
    data = b""
    while chunk := sock.recv(65536):
        data += chunk
    return data


def refused(proxy_port, target, headers=()):
    """The whole answer to a CONNECT that the proxy does not open."""
    sock, answer = connect(proxy_port, target, headers=headers)
    with sock:
        return answer + read_to_close(sock)


def curl(proxy_port, url, ca):
    """curl through the proxy's tunnel (-p), trusting only the test's CA."""
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    return subprocess.run(["curl", "-sS", "-p", "-x", f"http://127.0.0.1:{proxy_port}",
                           "--cacert", str(ca), "--max-time", "30", url],
                          capture_output=True, env=env, timeout=60)


def access_records(k, count):
    """The access log's records once it holds count of them."""
    path = k.dir / "access.log"

    def records():
        if not path.exists():
            return []
        return [line for line in path.read_text().splitlines()
                if line and not line.startswith("#")]
    wait_until(lambda: len(records()) >= count, timeout=20, what="access-log records")
    return records()


def record_for(records, target):
    found = [r for r in records if f" CONNECT connect://{target}/ " in r]
    assert len(found) == 1, records
    return found[0].split()


# --- direct tunnels -----------------------------------------------------------

def test_direct_tunnels(kestrune, nginx, peers, dns, tls, s_server, tls_origin):
    dns.add(SECURE_HOST, "127.0.0.1")
    echoes, idle = peers(echo), peers(echo)
    vanishing = peers(vanish_after_first_bytes)
    dead = free_port()
    k = kestrune(config())

    # TLS through the tunnel, the certificate checked against the test's CA.
    answer = curl(k.port, f"https://{SECURE_HOST}:{s_server}/", tls.ca)
    assert answer.returncode == 0, answer.stderr
    assert b"s_server" in answer.stdout, answer.stdout[:300]
    answer = curl(k.port, f"https://{SECURE_HOST}:{tls_origin}/hello.txt", tls.ca)
    assert answer.returncode == 0, answer.stderr
    assert answer.stdout == b"hello over TLS\n"

    # Byte-exact both ways; what the client sent in the CONNECT's own packet
    # goes first. The client's credentials for this proxy are not relayed.
    target = f"127.0.0.1:{echoes.port}"
    sock, answer = connect(k.port, target, extra=b"early\x00bytes", headers=[CLIENT_AUTH])
    with sock:
        assert answer.startswith(ESTABLISHED), answer
        assert tunnelled(sock, answer, 11) == b"early\x00bytes"
        sock.sendall(BINARY)
        assert read_exactly(sock, len(BINARY)) == BINARY
    wait_until(lambda: echoes.received and len(echoes.received[0]) == 11 + len(BINARY),
               timeout=10, what="the echo server's bytes")
    assert echoes.received[0] == b"early\x00bytes" + BINARY

    # A server that goes away ends the tunnel, and the client sees the close.
    sock, answer = connect(k.port, f"127.0.0.1:{vanishing.port}")
    with sock:
        assert answer == ESTABLISHED
        sock.sendall(b"knock")
        assert read_to_close(sock) == b""

    # Nothing listens: the connect failure page.
    answer = refused(k.port, f"127.0.0.1:{dead}")
    assert answer.startswith(b"HTTP/1.1 503 "), answer[:200]
    assert b"Connection failed" in answer

    # An idle tunnel is closed after the general timeout, not held for ever.
    sock, answer = connect(k.port, f"127.0.0.1:{idle.port}")
    with sock:
        assert answer == ESTABLISHED
        started = time.monotonic()
        assert read_to_close(sock) == b""
        assert time.monotonic() - started >= IDLE_TIMEOUT - 1

    records = access_records(k, 6)
    # cache code/status, size (both directions), method and URL, peer.
    echoed = record_for(records, target)
    assert echoed[3] == "TCP_MISS/200" and echoed[4] == str(2 * (11 + len(BINARY))), echoed
    assert echoed[-2] == "DIRECT/127.0.0.1", echoed
    assert record_for(records, f"127.0.0.1:{vanishing.port}")[4] == "5"
    assert record_for(records, f"127.0.0.1:{dead}")[3] == "TCP_MISS/503"


def test_shipped_default_allows_port_443_only(kestrune, peers):
    try:
        on_443 = peers(echo, port=443)
    except OSError:
        pytest.skip("port 443 is taken")
    other = peers(echo)
    k = kestrune()
    sock, answer = connect(k.port, "127.0.0.1:443", extra=b"ping")
    with sock:
        assert answer.startswith(ESTABLISHED), answer
        assert tunnelled(sock, answer, 4) == b"ping"
    answer = refused(k.port, f"127.0.0.1:{other.port}")
    assert answer.startswith(b"HTTP/1.1 404 ") and b"Access denied" in answer, answer[:200]
    assert other.received == []
    assert on_443.received == [b"ping"]


def test_configured_ports_are_the_only_ones(kestrune, peers):
    allowed, other = peers(echo), peers(echo)
    k = kestrune(config(ports=f"1-1000,{allowed.port}"))
    sock, answer = connect(k.port, f"127.0.0.1:{allowed.port}")
    sock.close()
    assert answer == ESTABLISHED
    answer = refused(k.port, f"127.0.0.1:{other.port}")
    assert answer.startswith(b"HTTP/1.1 404 "), answer[:200]


# --- through parents ----------------------------------------------------------

# What a scripted parent answers to each CONNECT, in order: a refusal, a
# demand for credentials that it repeats when they come, and something
# that is not HTTP at all.
REFUSALS = [
    ("forbidden", [b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"]),
    ("credentials refused", [b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                             b"Proxy-Authenticate: Basic realm=\"parent\"\r\n"
                             b"Content-Length: 6\r\n\r\ndenied"] * 2),
    ("not http", [b"SSH-2.0-OpenSSH_9.2\r\n\r\n"]),
]


def test_parent_that_refuses(kestrune, rawhttp):
    """A scripted HTTP parent: each refusal gives the client "noconnect"
    with 503, and the client's own credentials never reach the parent."""
    parent = rawhttp([answer for _, answers in REFUSALS for answer in answers], close=False)
    k = kestrune(config(parent={"port": parent.port, "user": "alice", "password": "secret"}))
    for what, answers in REFUSALS:
        before = len(parent.requests)
        answer = refused(k.port, "127.0.0.1:4443", headers=[CLIENT_AUTH])
        assert answer.startswith(b"HTTP/1.1 503 ") and b"Connection failed" in answer, \
            (what, answer[:200])
        asked = parent.requests[before:]
        # A demand for credentials gets one more try with the configured
        # ones, and no more.
        assert len(asked) == len(answers), (what, asked)
        assert all(r.startswith(b"CONNECT 127.0.0.1:4443 HTTP/1.1\r\n") for r in asked), asked
        assert [b"Proxy-Authorization: Basic YWxpY2U6c2VjcmV0\r\n" in r for r in asked] == \
            [False] + [True] * (len(asked) - 1), (what, asked)
        assert all(b"Y2xpZW50OnNlY3JldA" not in r for r in asked), (what, asked)
    assert k.logged("request: failed CONNECT to 127.0.0.1:4443")
    assert k.logged("error: failed CONNECT to 127.0.0.1:4443")


def test_connect_parent_that_refuses(kestrune, rawhttp):
    """A parent reached with CONNECT for an ordinary request refuses: the
    server connection fails ("unknown", 503), and the parent saw nothing of
    the request but a bare CONNECT."""
    parent = rawhttp(REFUSALS[0][1], close=False)
    k = kestrune(config(parent={"port": parent.port, "kind": "connect", "protocols": "http"}))
    with socket.create_connection(("127.0.0.1", k.port), timeout=30) as s:
        s.sendall(f"GET http://127.0.0.1:4080/page HTTP/1.0\r\n{CLIENT_AUTH}\r\n"
                  "Cookie: a=b\r\n\r\n".encode())
        answer = read_to_close(s)
    assert answer.startswith(b"HTTP/1.1 503 "), answer[:200]
    assert parent.requests == [b"CONNECT 127.0.0.1:4080 HTTP/1.1\r\nProxy-Connection: keep-alive"
                               b"\r\nHost: 127.0.0.1:4080\r\nConnection: keep-alive\r\n\r\n"]
    assert k.logged("network: connection to proxy failed")


@pytest.mark.parametrize("auth,user,password,opens", [
    ("basic", "alice", "secret", True),
    ("basic", "alice", "wrong", False),
    ("ntlm", "alice", "secret", True),
    (None, "", "", True),
])
def test_squid_parent(kestrune, squid, peers, auth, user, password, opens):
    """CONNECT forwarded to squid, which opens the tunnel once it has the
    configured credentials; the parent's own answer never reaches the
    client."""
    parent = squid(auth=auth, users={"alice": "secret"} if auth == "basic" else None)
    echoes = peers(echo)
    k = kestrune(config(parent={"port": parent.port, "user": user, "password": password,
                                "domain": "CORP" if auth == "ntlm" else ""}))
    target = f"127.0.0.1:{echoes.port}"
    if not opens:
        answer = refused(k.port, target, headers=[CLIENT_AUTH])
        assert answer.startswith(b"HTTP/1.1 503 ") and b"Connection failed" in answer, \
            answer[:300]
        assert echoes.received == []
        return
    sock, answer = connect(k.port, target, extra=b"first", headers=[CLIENT_AUTH])
    with sock:
        assert answer.startswith(ESTABLISHED), answer
        assert tunnelled(sock, answer, 5) == b"first"
        sock.sendall(BINARY)
        assert read_exactly(sock, len(BINARY)) == BINARY
    lines = parent.lines_for(target, until=lambda lines: any(
        line[0].endswith("/200") for line in lines))
    assert [line for line in lines if line[0].endswith("/200") and line[1] == "CONNECT"], lines
    if auth is not None:
        assert any("alice" in line[3] for line in lines), lines


def test_connect_parent_for_ordinary_requests(kestrune, squid, nginx):
    """An HTTP request sent through a tunnel that a Basic parent opened:
    the origin gets it in origin form, and the parent saw only the CONNECT."""
    origin = nginx(files={"a.txt": "through a tunnel\n"})
    parent = squid(auth="basic", users={"alice": "secret"})
    k = kestrune(config(parent={"port": parent.port, "user": "alice", "password": "secret",
                                "kind": "connect", "protocols": "http"}))
    for _ in range(2):
        with socket.create_connection(("127.0.0.1", k.port), timeout=30) as s:
            s.sendall(f"GET http://127.0.0.1:{origin.port}/a.txt HTTP/1.0\r\n"
                      f"{CLIENT_AUTH}\r\n\r\n".encode())
            answer = read_to_close(s)
        assert answer.startswith(b"HTTP/1.1 200 ") and answer.endswith(b"through a tunnel\n"), \
            answer[:300]
    # Squid logs a tunnel when it closes: the pooled one closes with us.
    k.stop()
    target = f"127.0.0.1:{origin.port}"
    lines = parent.lines_for(target, until=lambda lines: any(
        line[0].endswith("/200") for line in lines))
    assert all(line[1] == "CONNECT" for line in lines), lines
    assert any(line[0].endswith("/200") and line[3] == "alice" for line in lines), lines
    log = (origin.dir / "access.log").read_text()
    assert log.count('"GET /a.txt HTTP/1.1"') == 2, log


# --- a browser ------------------------------------------------------------------

@pytest.mark.skipif(shutil.which("chromium") is None or shutil.which("certutil") is None,
                    reason="chromium or certutil is not installed")
def test_browser_loads_an_https_page(kestrune, nginx, dns, tls, tmp_path, monkeypatch):
    """Chromium trusts the test's CA through an NSS database of its own (its
    certificate checks stay on) and loads an https page through the
    tunnel."""
    dns.add(SECURE_HOST, "127.0.0.1")
    port = free_port()
    nginx(files={"page.html": "<html><head><title>tunnelled</title></head>"
                              "<body><p id=out>over https</p></body></html>"},
          extra=f"listen 127.0.0.1:{port} ssl; ssl_certificate {tls.cert}; "
                f"ssl_certificate_key {tls.key};")
    home = tmp_path / "home"
    nssdb = home / ".pki" / "nssdb"
    nssdb.mkdir(parents=True)
    subprocess.run(["certutil", "-N", "-d", f"sql:{nssdb}", "--empty-password"], check=True,
                   capture_output=True)
    subprocess.run(["certutil", "-A", "-d", f"sql:{nssdb}", "-n", "kestrune-test-ca",
                    "-t", "C,,", "-i", str(tls.ca)], check=True, capture_output=True)
    monkeypatch.setenv("HOME", str(home))
    k = kestrune(config())
    dom = chromium(tmp_path / "profile", k.port, f"https://{SECURE_HOST}:{port}/page.html",
                   "--dump-dom").stdout
    assert "over https" in dom, dom
    records = access_records(k, 1)
    assert any(f"CONNECT connect://{SECURE_HOST}:{port}/" in r for r in records), records
