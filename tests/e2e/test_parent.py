"""Requests sent on through a parent proxy (squid) that demands credentials:
the configured Basic or NTLM credentials answer its 407 once, a wrong
password lets its 407 reach the client, and the client's own
Proxy-Authorization never goes upstream. The parent's access log shows what
reached it."""
import re
import socket

import pytest

from conftest import DEFAULT_CONFIG
from peers_squid import squid  # noqa: F401  (fixture)

BODY = "hello through the parent\n"
BASE_CONFIG = re.sub(r"\s*<listen>.*?</listen>", "", DEFAULT_CONFIG.read_text(), flags=re.S)

PARENT = """
  <forward>
    <enabled>true</enabled>
    <carp>false</carp>
    <carp-modulus>0</carp-modulus>
    <parent>
      <enabled>true</enabled>
      <comment>Test parent</comment>
      <profiles></profiles>
      <host>127.0.0.1</host>
      <username>{user}</username>
      <password>{password}</password>
      <domain>{domain}</domain>
      <port>{port}</port>
      <icp-mode>none</icp-mode>
      <icp-port>0</icp-port>
      <type>http</type>
      <protocols>http,ftp</protocols>
    </parent>
  </forward>"""


def config(parent_port, user="", password="", domain=""):
    forward = PARENT.format(port=parent_port, user=user, password=password, domain=domain)
    return re.sub(r"\s*<forward>.*?</forward>", forward, BASE_CONFIG, flags=re.S)


def get(port, url, headers=(), source=None):
    """GET through the daemon on port, from the loopback address `source`
    when given."""
    lines = [f"GET {url} HTTP/1.0", *headers, "", ""]
    with socket.create_connection(("127.0.0.1", port), timeout=20,
                                  source_address=(source, 0) if source else None) as s:
        s.sendall("\r\n".join(lines).encode())
        chunks = []
        while chunk := s.recv(65536):
            chunks.append(chunk)
    answer = b"".join(chunks)
    m = re.match(rb"HTTP/1\.1 (\d+) ", answer)
    assert m, answer[:200]
    return int(m.group(1)), answer


@pytest.fixture
def origin(nginx):
    return nginx(files={"a.txt": BODY})


def test_basic_parent_gets_the_configured_credentials(kestrune, squid, origin):
    parent = squid(auth="basic", users={"alice": "secret", "bob": "bobpw"})
    k = kestrune(config(parent.port, user="alice", password="secret"))
    url = f"http://127.0.0.1:{origin.port}/a.txt"
    # The client's own credentials would satisfy the parent as well: they
    # must not reach it.
    status, answer = get(k.port, url, ["Proxy-Authorization: Basic Ym9iOmJvYnB3"])
    assert status == 200
    assert answer.endswith(BODY.encode())
    log = parent.lines_for(url, until=lambda lines: len(lines) >= 2)
    assert [line[0].split("/")[1] for line in log] == ["407", "200"], parent.access_log
    assert log[1][3] == "alice"
    assert "bob" not in parent.access_log


def test_wrong_parent_password_passes_the_407_on(kestrune, squid, origin):
    parent = squid(auth="basic", users={"alice": "secret"})
    k = kestrune(config(parent.port, user="alice", password="wrong"))
    url = f"http://127.0.0.1:{origin.port}/a.txt"
    status, answer = get(k.port, url)
    assert status == 407
    # Answered once only: the second 407 goes to the client.
    assert [line[0] for line in parent.lines_for(url, until=lambda lines: len(lines) >= 2)] == \
        ["TCP_DENIED/407", "TCP_DENIED/407"], parent.access_log


def test_ntlm_parent_gets_the_handshake(kestrune, squid, origin):
    parent = squid(auth="ntlm")
    k = kestrune(config(parent.port, user="alice", password="secret", domain="CORP"))
    url = f"http://127.0.0.1:{origin.port}/a.txt"
    status, answer = get(k.port, url)
    assert status == 200
    assert answer.endswith(BODY.encode())
    log = parent.lines_for(url, until=lambda lines: any(l[0].endswith("/200") for l in lines))
    assert log[-1][0].endswith("/200"), parent.access_log
    assert "alice" in log[-1][3].lower()


def test_parent_without_credentials_configured_passes_the_407_on(kestrune, squid, origin):
    parent = squid(auth="basic", users={"alice": "secret"})
    k = kestrune(config(parent.port))
    status, _ = get(k.port, f"http://127.0.0.1:{origin.port}/a.txt")
    assert status == 407
