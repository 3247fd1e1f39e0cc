"""The ICP responder (RFC 2186): other proxies ask whether this cache holds
a URL. A forwarding rule names 127.0.0.1 (for FTP only, so that HTTP goes
direct), which makes 127.0.0.1 a peer whose queries are answered; queries
from any other address are dropped. Squid asks as a real peer; a scripted
querier checks the packets themselves."""
import os
import pwd
import shutil
import socket
import struct
import subprocess
import tempfile
from pathlib import Path

import pytest

from cache.daemons import cache_config, daemon_fixture, declare
from cache.peers import fetch, origin_file, payload
from conftest import free_port, launch
from peers_squid import Squid

ICP_OP_INVALID, ICP_OP_QUERY, ICP_OP_HIT, ICP_OP_MISS = 0, 1, 2, 3

CACHED = origin_file("fresh/icp-cached.txt", payload("icp-cached", 3000).hex().encode())
ELSEWHERE = origin_file("fresh/icp-elsewhere.txt", b"only at the origin\n")


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


ICP_PORT = free_udp_port()
# The peer's own HTTP and ICP ports do not matter: the rule carries FTP only.
FORWARD = """
  <forward>
    <enabled>true</enabled>
    <carp>false</carp>
    <carp-modulus>0</carp-modulus>
    <parent>
      <enabled>true</enabled>
      <comment>ICP peer on this machine</comment>
      <profiles></profiles>
      <host>127.0.0.1</host>
      <username></username>
      <password></password>
      <domain></domain>
      <port>9</port>
      <icp-mode>sibling</icp-mode>
      <icp-port>9</icp-port>
      <type>http</type>
      <protocols>ftp</protocols>
    </parent>
  </forward>"""
declare("icp", lambda s: cache_config(options={"icp-port": str(ICP_PORT)}, forward=FORWARD))
icp = daemon_fixture("icp")


REQUESTER = struct.pack("!I", 0x7f000001)


def packet(opcode, version, reqnum, payload):
    """An ICP packet: header (its length right) and payload."""
    return struct.pack("!BBHIIII", opcode, version, 20 + len(payload), reqnum, 0, 0,
                       0x7f000001) + payload


def query(url, reqnum=7, version=2, opcode=ICP_OP_QUERY):
    return packet(opcode, version, reqnum, REQUESTER + url.encode() + b"\0")


class Querier:
    """A UDP socket on a loopback address that sends packets to the
    responder and reads its answers."""

    def __init__(self, address="127.0.0.1"):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((address, 0))
        self.sock.settimeout(10)

    def ask(self, packet):
        self.sock.sendto(packet, ("127.0.0.1", ICP_PORT))

    def answer(self):
        data, source = self.sock.recvfrom(65536)
        assert source[1] == ICP_PORT, source
        return data

    def pending(self):
        self.sock.setblocking(False)
        try:
            return self.sock.recv(65536)
        except BlockingIOError:
            return None
        finally:
            self.sock.setblocking(True)
            self.sock.settimeout(10)

    def close(self):
        self.sock.close()


@pytest.fixture
def filled(icp, cache_session):
    """The responder's daemon once it holds CACHED, fetched through it on
    the default port (its key has ":80" written out)."""
    origin = cache_session.origin
    url = origin.url(CACHED, default_port=True)
    for _ in range(2):
        reply = fetch(icp.port, url)
        assert reply.status == 200 and reply.body == origin.content(CACHED), reply
    assert reply.x_cache == "HIT", reply.headers
    return icp


@pytest.fixture
def querier():
    q = Querier()
    yield q
    q.close()


# The URL asked (from the origin's alias on port 80, or its own port), the
# version of the query, and the answer expected.
QUERIES = [
    ("default-port-unwritten", lambda o: o.url(CACHED, default_port=True), 2, ICP_OP_HIT),
    ("default-port-written",
     lambda o: o.url(CACHED, default_port=True).replace(o.alias, o.alias + ":80"), 2,
     ICP_OP_HIT),
    ("version-3", lambda o: o.url(CACHED, default_port=True), 3, ICP_OP_HIT),
    ("not-cached", lambda o: o.url(ELSEWHERE, default_port=True), 2, ICP_OP_MISS),
    ("other-port", lambda o: o.url(CACHED), 2, ICP_OP_MISS),
]


@pytest.mark.parametrize("name,url,version,opcode", QUERIES, ids=[q[0] for q in QUERIES])
def test_query_is_answered_from_the_index(filled, cache_session, querier, name, url, version,
                                          opcode):
    asked = url(cache_session.origin)
    packet = query(asked, reqnum=0x1234abcd, version=version)
    querier.ask(packet)
    answer = querier.answer()
    code, got_version, length, reqnum = struct.unpack("!BBHI", answer[:8])
    assert code == opcode
    assert (got_version, reqnum) == (version, 0x1234abcd)
    assert length == len(answer) == len(packet) - 4
    assert answer[8:20] == packet[8:20]
    assert answer[20:] == asked.encode() + b"\0"
    word = {ICP_OP_HIT: "hit", ICP_OP_MISS: "miss"}[opcode]
    assert filled.log_has(f"{word}: ")


# Packets that are not answerable queries, built for the cached URL: the
# answer's opcode, or None for none.
ODD_PACKETS = [
    ("too-short", lambda url: query(url)[:12], None),
    ("hit-opcode", lambda url: query(url, opcode=ICP_OP_HIT), ICP_OP_INVALID),
    ("no-nul", lambda url: packet(ICP_OP_QUERY, 2, 5, REQUESTER + url.encode()), ICP_OP_INVALID),
    ("no-url", lambda url: packet(ICP_OP_QUERY, 2, 5, REQUESTER), ICP_OP_INVALID),
    ("invalid-opcode", lambda url: query(url, opcode=ICP_OP_INVALID), None),
]


@pytest.mark.parametrize("name,build,opcode", ODD_PACKETS, ids=[p[0] for p in ODD_PACKETS])
def test_packet_that_is_no_query(icp, cache_session, querier, name, build, opcode):
    origin = cache_session.origin
    querier.ask(build(origin.url(CACHED, default_port=True)))
    # The responder takes packets in order: once a later query is answered,
    # an answer to the first would be there.
    querier.ask(query(origin.url(ELSEWHERE), reqnum=99))
    answers = [querier.answer()]
    if opcode is not None:
        answers.append(querier.answer())
        assert answers[0][0] == opcode and len(answers[0]) == 20, answers[0]
    assert answers[-1][0] == ICP_OP_MISS and struct.unpack("!I", answers[-1][4:8])[0] == 99
    assert querier.pending() is None


def test_sender_not_named_by_a_rule_gets_no_answer(filled, cache_session, querier):
    stranger = Querier("127.0.0.2")
    try:
        url = cache_session.origin.url(CACHED, default_port=True)
        stranger.ask(query(url, reqnum=1))
        querier.ask(query(url, reqnum=2))
        answer = querier.answer()
        assert (answer[0], struct.unpack("!I", answer[4:8])[0]) == (ICP_OP_HIT, 2)
        assert stranger.pending() is None
    finally:
        stranger.close()


SQUID_CONF = """
http_port 127.0.0.1:{port}
icp_port {icp}
icp_access deny all
pid_filename {dir}/squid.pid
access_log stdio:{dir}/access.log
cache_log {dir}/cache.log
cache_store_log none
cache deny all
coredump_dir {dir}
shutdown_lifetime 0 seconds
cache_peer 127.0.0.1 parent {parent} {parent_icp} no-digest no-netdb-exchange
never_direct allow all
icp_query_timeout 5000
http_access allow all
"""


@pytest.fixture
def squid_querier(filled):
    """squid with this daemon as its one ICP parent."""
    started = []
    folder = Path(tempfile.mkdtemp(prefix="kestrune-squid-"))
    port = free_port()
    (folder / "squid.conf").write_text(SQUID_CONF.format(
        port=port, icp=free_udp_port(), dir=folder, parent=filled.port, parent_icp=ICP_PORT))
    if os.geteuid() == 0:
        user = pwd.getpwnam("proxy")
        for path in [folder, *folder.iterdir()]:
            os.chown(path, user.pw_uid, user.pw_gid)
    try:
        yield launch(Squid, ["squid", "-N", "-f", str(folder / "squid.conf")], port, folder,
                     "squid", started, stdout=open(folder / "stdout", "wb"),
                     stderr=subprocess.STDOUT)
    finally:
        for s in started:
            s.stop()
        shutil.rmtree(folder, ignore_errors=True)


def hierarchy(squid, url):
    """squid's hierarchy code and peer of each logged request for url."""
    found = []
    for line in squid.access_log.splitlines():
        f = line.split()
        if len(f) >= 9 and f[6] == url:
            found.append(f[8])
    return found


@pytest.mark.parametrize("path,code", [(CACHED, "PARENT_HIT"), (ELSEWHERE, "PARENT_MISS")],
                         ids=["hit", "miss"])
def test_squid_asks_this_cache(filled, cache_session, squid_querier, path, code):
    origin = cache_session.origin
    url = origin.url(path, default_port=True)
    reply = fetch(squid_querier.port, url)
    assert reply.status == 200 and reply.body == origin.content(path), reply
    assert squid_querier.proc.poll() is None, "squid ended"
    squid_querier.lines_for(url)
    codes = hierarchy(squid_querier, url)
    assert len(codes) == 1 and codes[0].endswith(f"{code}/127.0.0.1"), squid_querier.access_log
