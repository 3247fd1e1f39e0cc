"""The end-of-run check of the access logs reads the hosts out of every kind
of record the daemon writes: were it to read none, it would pass any run."""
import pytest

from loopback import host_allowed, record_hosts

RECORD = "1797514571.759 1 127.0.0.1 TCP_MISS/{status} 3564 {method} {url} {user} {peer} {mime}"


@pytest.mark.parametrize("method,url,peer,hosts", [
    ("GET", "http://www.example.com:80/", "DIRECT/kestrune", ["www.example.com"]),
    ("CONNECT", "connect://update.example.net:443/", "DIRECT/kestrune", ["update.example.net"]),
    ("POST", "http://u:p@Outside.Example.org./x?a=b:c", "DIRECT/kestrune", ["Outside.Example.org."]),
    ("GET", "http://127.0.0.1:8080/a b", "DEFAULT_PARENT/parent.example.com",
     ["127.0.0.1", "parent.example.com"]),                  # a space in the URL
    ("GET", "ftp://anonymous@[2001:db8::1]:21/", "DIRECT/2001:db8::1", ["2001:db8::1"] * 2),
    ("GET", "http://origin.kestrune.test:1/", "DIRECT/origin.kestrune.test",
     ["origin.kestrune.test"] * 2),
    ("", "-", "NONE/-", []),                                # never parsed
    ("GET", "-", "DIRECT/kestrune", []),
])
def test_record_hosts(method, url, peer, hosts):
    line = RECORD.format(status=200, method=method, url=url, user="-", peer=peer,
                         mime="text/html; charset=utf-8")
    assert record_hosts(line) == hosts


@pytest.mark.parametrize("host,allowed", [
    ("127.0.0.1", True), ("127.53.0.1", True), ("localhost", True),
    ("kestrune.invalid", True), ("origin.kestrune.test", True), ("x.localhost", True),
    ("made.up.name", True),                                 # added to the name server
    ("128.0.0.1", False), ("10.255.255.53", False), ("::1", False),
    ("www.example.com", False), ("time.example.net", False), ("localhost.com", False),
])
def test_host_allowed(host, allowed):
    assert host_allowed(host, made_up={"made.up.name"}) == allowed
