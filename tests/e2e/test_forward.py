"""Parent selection through real squid parents: which rule a request goes
by, the spread over equal parents, CARP, the bypass URL command and ICP.
Each parent's access log tells whether a request went through it; the
origin's whether it came at all."""
import re

import pytest

from conftest import DEFAULT_CONFIG, wait_until
from forward_rules import forward_section, rule
from peers_icp import ICP_OP_HIT, ICP_OP_MISS, icp_peer, silent_peer  # noqa: F401
from peers_squid import squid  # noqa: F401  (fixture)
from test_parent import get

BODY = "forwarded body\n"
BASE_CONFIG = re.sub(r"\s*<listen>.*?</listen>", "", DEFAULT_CONFIG.read_text(), flags=re.S)


def config(rules, carp=False, modulus=0, icp_timeout=1000):
    forward = forward_section(rules, carp, modulus)
    text = re.sub(r"\s*<forward>.*?</forward>", lambda _: forward, BASE_CONFIG, flags=re.S)
    return re.sub(r"<icp-timeout>\d+</icp-timeout>", f"<icp-timeout>{icp_timeout}</icp-timeout>",
                  text)


def through(parent, url, expect=0):
    """How many times the parent passed url on, once it has logged the
    expected number."""
    return len(parent.lines_for(url, until=lambda lines: len(lines) >= expect))


@pytest.fixture
def origin(nginx):
    return nginx(files={f"{n}.txt": BODY for n in range(32)})


def origin_hits(origin, expect):
    """Whether the origin logs `expect` requests; nginx writes its line just
    after the answer, so it is waited for."""
    log = origin.dir / "access.log"

    def hits():
        return len(log.read_text().splitlines()) if log.exists() else 0
    try:
        wait_until(lambda: hits() >= expect, timeout=20, what="origin log")
    except AssertionError:
        pass
    return hits() == expect


# Cases with one parent: the rules in front of and behind it (rendered with
# the parent's port), the URL prefix and whether the request goes through it.
@pytest.mark.parametrize("name,rules,prefix,via_parent", [
    ("default_parent", lambda p: [rule(port=p)], "", True),
    ("empty_host_first", lambda p: [rule(host=""), rule(port=p)], "", False),
    ("empty_host_not_matching", lambda p: [rule(host="", protocols="ftp"), rule(port=p)], "",
     True),
    ("own_name_skipped", lambda p: [rule(host="localhost", port=p)], "", False),
    ("bypass_forwarding", lambda p: [rule(port=p)], "xx--bypass[p].", False),
    ("bypass_other_letter", lambda p: [rule(port=p)], "xx--bypass[u].", True),
])
def test_one_parent(kestrune, squid, origin, name, rules, prefix, via_parent):
    parent = squid()
    k = kestrune(config(rules(parent.port)))
    url = f"http://127.0.0.1:{origin.port}/1.txt"
    status, answer = get(k.port, f"http://{prefix}127.0.0.1:{origin.port}/1.txt")
    assert status == 200
    assert answer.endswith(BODY.encode())
    assert through(parent, url, 1 if via_parent else 0) == (1 if via_parent else 0), \
        parent.access_log
    assert origin_hits(origin, 1)
    assert ("forwarding to 127.0.0.1:%d" % parent.port in k.activity_log) == via_parent


def test_bypass_needs_the_right(kestrune, squid, origin):
    parent = squid()
    text = config([rule(port=parent.port)]).replace(
        "connect,bypass,url-commands", "connect,url-commands")
    k = kestrune(text)
    status, _ = get(k.port, f"http://xx--bypass[p].127.0.0.1:{origin.port}/1.txt")
    assert status == 200
    assert through(parent, f"http://127.0.0.1:{origin.port}/1.txt", 1) == 1


def test_two_default_parents_share_the_requests(kestrune, squid, origin):
    parents = [squid(), squid()]
    k = kestrune(config([rule(port=p.port) for p in parents]))
    urls = [f"http://127.0.0.1:{origin.port}/{n}.txt" for n in range(32)]
    for url in urls:
        assert get(k.port, url)[0] == 200
    def tally():
        return [sum(through(p, url, 0) for url in urls) for p in parents]
    try:
        wait_until(lambda: sum(tally()) >= len(urls), timeout=20, what="parents' logs")
    except AssertionError:
        pass
    counts = tally()
    assert sum(counts) == len(urls)
    assert all(c > 0 for c in counts), counts  # one in 2^31 to fail by chance


def test_carp_modulus_one_goes_direct(kestrune, squid, origin):
    parent = squid()
    k = kestrune(config([rule(port=parent.port)], carp=True, modulus=1))
    urls = [f"http://127.0.0.1:{origin.port}/{n}.txt" for n in range(8)]
    for url in urls:
        assert get(k.port, url)[0] == 200
    assert sum(through(parent, url) for url in urls) == 0, parent.access_log
    assert origin_hits(origin, 8)


# The parent's ICP service is a scripted peer: its HTTP side is squid.
@pytest.mark.parametrize("opcode,peercode", [(ICP_OP_MISS, "FIRST_PARENT_MISS"),
                                             (ICP_OP_HIT, "PARENT_HIT")])
def test_icp_parent_that_answers_is_chosen(kestrune, squid, origin, icp_peer, opcode, peercode):
    parent, icp = squid(), icp_peer(opcode)
    k = kestrune(config([rule(port=parent.port, icp_mode="parent", icp_port=icp.port)],
                        icp_timeout=5000))
    url = f"http://127.0.0.1:{origin.port}/1.txt"
    status, answer = get(k.port, url)
    assert status == 200 and answer.endswith(BODY.encode())
    assert icp.asked == [url]
    assert through(parent, url, 1) == 1, parent.access_log
    log = k.activity_log
    name = {ICP_OP_MISS: "ICP_OP_MISS", ICP_OP_HIT: "ICP_OP_HIT"}[opcode]
    assert k.logged(f"response opcode from 127.0.0.1:{icp.port}: {name}")
    assert "no ICP response" not in log
    # The record is written once the answer has gone out.
    record = f"{peercode}/127.0.0.1"
    wait_until(lambda: record in (k.dir / "access.log").read_text(), timeout=20,
               what="the access record")


def test_icp_sibling_miss_leaves_the_request_direct(kestrune, squid, origin, icp_peer):
    parent, icp = squid(), icp_peer(ICP_OP_MISS)
    k = kestrune(config([rule(port=parent.port, icp_mode="sibling", icp_port=icp.port)],
                        icp_timeout=5000))
    url = f"http://127.0.0.1:{origin.port}/1.txt"
    # From the sibling's own address the request would not be asked about.
    assert get(k.port, url, source="127.0.0.9")[0] == 200
    assert icp.asked == [url]
    assert through(parent, url) == 0, parent.access_log
    assert origin_hits(origin, 1)


def test_silent_icp_peer_leaves_the_request_direct(kestrune, squid, origin, silent_peer):
    parent = squid()
    k = kestrune(config([rule(port=parent.port, icp_mode="parent", icp_port=silent_peer.port)],
                        icp_timeout=200))
    url = f"http://127.0.0.1:{origin.port}/1.txt"
    assert get(k.port, url)[0] == 200
    assert silent_peer.queries() == [url]
    assert k.logged("error: no ICP response received from 127.0.0.1")
    assert through(parent, url) == 0, parent.access_log
    assert origin_hits(origin, 1)
    # Resting now: the next request does not ask it.
    assert get(k.port, url)[0] == 200
    assert silent_peer.queries() == []
