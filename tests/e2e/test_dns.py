"""Host names are resolved through the system's resolver and kept in the
DNS cache: the run's own name server on loopback answers, reached through
the resolver configuration of the run's private mount namespace."""
import urllib.request

NAME = "origin.kestrune.test"


def fetch(proxy_port, url):
    opener = urllib.request.build_opener(
        urllib.request.ProxyHandler({"http": f"http://127.0.0.1:{proxy_port}"}))
    try:
        with opener.open(url, timeout=20) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def test_name_resolved_once_then_served_from_the_cache(nginx, dns, kestrune):
    dns.add(NAME, "127.0.0.1")
    origin = nginx(files={"hello.txt": "hello\n"})
    k = kestrune()
    url = f"http://{NAME}:{origin.port}/hello.txt"
    for _ in range(2):
        status, body = fetch(k.port, url)
        assert (status, body) == (200, b"hello\n")
    assert dns.asked(NAME) == 1


def test_unknown_name_gets_the_nodns_page(dns, kestrune):
    k = kestrune()
    status, body = fetch(k.port, "http://missing.kestrune.test/")
    assert status == 503
    assert b"DNS Lookup for missing.kestrune.test failed" in body
    assert dns.asked("missing.kestrune.test") >= 1
