"""The DNS blacklist driven from outside: the run's name server plays the
zone, curl the client and nginx the origin. The questions that reach the
name server show which name the daemon asked for each host."""
from collections import Counter

import pytest

from conftest import wait_until
from test_urlfilter import (ORIGIN_TEXT, connect_status, curl, document, extended_records,
                            names, origin_hits, start_origin, variables_template)

ZONE = "bl.test"
LISTED = "127.0.0.2-127.0.0.255"
BLOCKED_PAGE = b"Page Blocked"
# An answer whose name is a compression pointer to itself.
POINTER_LOOP = (b"\x00\x00\x81\x80\x00\x01\x00\x01\x00\x00\x00\x00"
                b"\xc0\x0c\x00\x01\x00\x01" b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04"
                b"\x7f\x00\x00\x02")


def dnsbl(enabled="true", zone=ZONE, listed=LISTED, template=""):
    return (f"<dnsbl><enabled>{enabled}</enabled><block-template>{template}</block-template>"
            f"<zone>{zone}</zone><listed-answers>{listed}</listed-answers></dnsbl>")


def fetch(k, origin, host, path="/index.html"):
    return curl(k.port, f"http://{host}:{origin.port}{path}")


def served(k, origin, host, path="/index.html"):
    before = origin_hits(origin, path)
    a = fetch(k, origin, host, path)
    assert a.status == 200 and ORIGIN_TEXT.encode() in a.body, host
    wait_until(lambda: origin_hits(origin, path) == before + 1, timeout=10, what=host)


# Hosts and the names asked of the zone for them: the text after the second
# dot from the end, unless that dot is the host's second character.
DOMAIN_RULE = [
    ("www.example.test", "example.test.bl.test"),
    ("ab.example.test", "example.test.bl.test"),
    ("a.example.test", "a.example.test.bl.test"),
    ("example.test", "example.test.bl.test"),
    ("www.a.example.test", "example.test.bl.test"),
    ("x.y.other.test", "other.test.bl.test"),
    ("x.test", "x.test.bl.test"),
]


def test_domain_rule_names_the_question(kestrune, nginx, dns):
    origin = start_origin(nginx)
    names(dns, *(host for host, _ in DOMAIN_RULE))
    k = kestrune(document(dnsbl=dnsbl()))
    expected = Counter()
    for host, query in DOMAIN_RULE:
        served(k, origin, host)               # not listed: NXDOMAIN, asked every time
        expected[query] += 1
        assert dns.asked(query) == expected[query], host


def test_zone_answers(kestrune, nginx, dns):
    origin = start_origin(nginx)
    hosts = ["www.listed.test", "www.open.test", "www.clean.test", "www.fail.test",
             "www.slow.test", "www.drop.test", "www.junk.test"]
    names(dns, *hosts)
    dns.add("listed.test.bl.test", "127.0.0.2")
    dns.add("open.test.bl.test", "10.0.0.1")           # answered, outside the ranges
    dns.fault("fail.test.bl.test", "servfail")
    dns.add("slow.test.bl.test", "127.0.0.3")
    dns.fault("slow.test.bl.test", ("slow", 1))         # late, within the resolver's time
    dns.fault("drop.test.bl.test", "drop")              # never answered
    dns.fault("junk.test.bl.test", POINTER_LOOP)
    k = kestrune(document(dnsbl=dnsbl()))

    for host in ("www.listed.test", "www.slow.test"):
        a = fetch(k, origin, host)
        assert a.status == 404 and BLOCKED_PAGE in a.body, host
        assert f"http://{host}:{origin.port}/index.html is blocked".encode() in a.body
        assert k.logged(f"domain {host} is blacklisted")
    assert origin_hits(origin, "/index.html") == 0
    assert '"dnsbl 127.0.0.2"' in extended_records(k, until='"dnsbl 127.0.0.2"')
    assert '"dnsbl 127.0.0.3"' in extended_records(k, until='"dnsbl 127.0.0.3"')

    # Failures of the zone let the request pass, and the daemon goes on.
    for host in ("www.open.test", "www.clean.test", "www.fail.test", "www.drop.test",
                 "www.junk.test"):
        served(k, origin, host)
    for zone_name in ("fail.test.bl.test", "drop.test.bl.test", "junk.test.bl.test",
                      "clean.test.bl.test"):
        assert dns.asked(zone_name) >= 1, zone_name

    # A listed answer stays in the DNS cache: asked once for two requests.
    assert fetch(k, origin, "www.listed.test").status == 404
    assert dns.asked("listed.test.bl.test") == 1
    # The bypass letter "d" skips the check; "f" does not.
    served(k, origin, "xx--bypass[d].www.listed.test")
    assert fetch(k, origin, "xx--bypass[f].www.listed.test").status == 404
    assert connect_status(k.port, "www.listed.test:443") == 404


def test_block_page_shows_the_answer(kestrune, dns, tmp_path):
    names(dns, "www.listed.test")
    dns.add("listed.test.bl.test", "127.0.0.9")
    k = kestrune(document(dnsbl=dnsbl(template="showvars"),
                          templates=variables_template(tmp_path, status=403)))
    a = curl(k.port, "http://www.listed.test/x")
    assert a.status == 403      # the template entry's own status
    assert b"filter=[URL BlackList] category=[] ip=[127.0.0.9]" in a.body


@pytest.mark.parametrize("section", [
    dnsbl(enabled="false"),
    dnsbl(zone=""),
    dnsbl(listed=""),
], ids=["disabled", "no-zone", "no-ranges"])
def test_switched_off_asks_nothing(kestrune, nginx, dns, section):
    origin = start_origin(nginx)
    names(dns, "www.listed.test")
    dns.add("listed.test.bl.test", "127.0.0.2")
    k = kestrune(document(dnsbl=section))
    served(k, origin, "www.listed.test")
    assert dns.asked("listed.test.bl.test") == 0
    assert dns.asked("listed.test.") == 0
