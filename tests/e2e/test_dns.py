"""Host names are resolved through the system's resolver and kept in the
DNS cache: a real DNS server on loopback answers, reached through a
resolver configuration that only the daemon's private mount namespace
sees."""
import shutil
import subprocess
import threading
import urllib.request

import pytest
from dnslib import QTYPE, RCODE, RR, A
from dnslib.server import BaseResolver, DNSServer

NAME = "origin.kestrune.test."
DNS_ADDRESS = "127.53.0.1"   # port 53 on an address of its own


class Resolver(BaseResolver):
    """Answers NAME with 127.0.0.1 and everything else with NXDOMAIN, and
    remembers every question."""

    def __init__(self):
        self.questions = []
        self.lock = threading.Lock()

    def resolve(self, request, handler):
        qname = str(request.q.qname)
        with self.lock:
            self.questions.append((qname, QTYPE[request.q.qtype]))
        reply = request.reply()
        if qname.lower() == NAME and request.q.qtype == QTYPE.A:
            reply.add_answer(RR(qname, QTYPE.A, rdata=A("127.0.0.1"), ttl=60))
        elif qname.lower() != NAME:
            reply.header.rcode = RCODE.NXDOMAIN
        return reply

    def asked(self, name):
        with self.lock:
            return sum(1 for q, t in self.questions if q.lower() == name and t == "A")


@pytest.fixture
def dns_server():
    if shutil.which("unshare") is None:
        pytest.skip("unshare not available")
    resolver = Resolver()
    server = DNSServer(resolver, address=DNS_ADDRESS, port=53)
    server.start_thread()
    yield resolver
    server.stop()


@pytest.fixture
def kestrune_with_dns(kestrune, tmp_path, dns_server):
    resolv = tmp_path / "resolv.conf"
    resolv.write_text(f"nameserver {DNS_ADDRESS}\noptions attempts:1 timeout:2\n")
    wrap = ["unshare", "-m", "sh", "-c",
            f'mount --bind "{resolv}" /etc/resolv.conf && exec "$0" "$@"']
    return kestrune(wrap=wrap)


def fetch(proxy_port, url):
    opener = urllib.request.build_opener(
        urllib.request.ProxyHandler({"http": f"http://127.0.0.1:{proxy_port}"}))
    try:
        with opener.open(url, timeout=20) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def test_name_resolved_once_then_served_from_the_cache(nginx, dns_server, kestrune_with_dns):
    origin = nginx(files={"hello.txt": "hello\n"})
    url = f"http://origin.kestrune.test:{origin.port}/hello.txt"
    for _ in range(2):
        status, body = fetch(kestrune_with_dns.port, url)
        assert (status, body) == (200, b"hello\n")
    assert dns_server.asked(NAME) == 1


def test_unknown_name_gets_the_nodns_page(dns_server, kestrune_with_dns):
    status, body = fetch(kestrune_with_dns.port, "http://missing.kestrune.test/")
    assert status == 503
    assert b"DNS Lookup for missing.kestrune.test failed" in body
    assert dns_server.asked("missing.kestrune.test.") >= 1
