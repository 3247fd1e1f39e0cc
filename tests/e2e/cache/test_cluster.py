"""Proxies in a cluster: ICP parents and siblings, and a CARP array, all
daemons of this kind on loopback with the session's scripted origin behind
them. Each row of the table sends its requests and then counts what every
party saw: the requests that reached the origin, the access records of
each daemon and the ICP queries each daemon answered.

A loop shows as counts far above the row's and ends fast: every daemon
runs with a small thread table, so a request that circles fills it within
a second and is answered 503. Clients connect from 127.0.0.9; the daemons
reach each other (and send their ICP queries) from 127.0.0.1, the address
their rules name, so a request from 127.0.0.1 is a peer's."""
import re
import socket
import time

import pytest

from cache.daemons import cache_config, object_key, declare
from cache.peers import Answer, Reply
from conftest import free_port, wait_until
from forward_rules import forward_section, rule

CLIENT = "127.0.0.9"
PEER = "127.0.0.1"
SECOND_ADDRESS = "127.0.0.2"
# Small enough that a loop runs out of threads at once.
THREADS = ("-t", "40")
# Generous for a loaded machine: a peer that answers late would count as
# silent and change the route.
ICP_TIMEOUT = "5000"
# Seconds a CARP member that failed is left alone (FORWARD_DEAD_SECONDS).
DEAD_SECONDS = 30


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


NAMES = ["par_a", "par_b", "sib_a", "sib_b", "carp_front", "carp_m1", "carp_m2"]
PORTS = {name: free_port() for name in NAMES}
ICP_PORTS = {name: free_udp_port() for name in NAMES}
# The CARP members are told apart by host: the second listens on a second
# loopback address as well.
MEMBERS = {"carp_m1": PEER, "carp_m2": SECOND_ADDRESS}


def icp_peer(name, other, mode, via=False):
    """A daemon that names `other` as its ICP parent or sibling."""
    def config(session):
        peer = rule(PEER, PORTS[other], mode, ICP_PORTS[other], "http")
        text = cache_config(options={"icp-port": str(ICP_PORTS[name]), "icp-timeout": ICP_TIMEOUT},
                            forward=forward_section([peer]))
        return text.replace("<via>false</via>", "<via>true</via>") if via else text
    declare(name, config, port=PORTS[name], args=THREADS)


def listening_also_on(text, address, port):
    entry = f"""
    <listen>
      <enabled>true</enabled>
      <comment></comment>
      <port>{port}</port>
      <address>{address}</address>
    </listen>"""
    return re.sub(r"<network>", "<network>" + entry, text, count=1)


def carp_member(name):
    def config(session):
        text = cache_config()
        if MEMBERS[name] != PEER:
            text = listening_also_on(text, MEMBERS[name], PORTS[name])
        return text
    declare(name, config, port=PORTS[name], args=THREADS)


# One of the parents adds Via, the other only its own mark: the loop is
# caught by either.
icp_peer("par_a", "par_b", "parent", via=True)
icp_peer("par_b", "par_a", "parent")
icp_peer("sib_a", "sib_b", "sibling")
icp_peer("sib_b", "sib_a", "sibling")
declare("carp_front",
        lambda s: cache_config(forward=forward_section(
            [rule(MEMBERS[m], PORTS[m], "none", 0, "http") for m in ("carp_m1", "carp_m2")],
            carp=True)),
        port=PORTS["carp_front"], args=THREADS)
carp_member("carp_m1")
carp_member("carp_m2")


# ---------------------------------------------------------------------------
# The CARP ranking, to know which URLs fall to which member

MASK = 0xffffffff


def rotl(x, n):
    return ((x << n) | (x >> (32 - n))) & MASK


def string_hash(text):
    h = 0
    for byte in text.encode():
        h = (h + rotl(h, 19) + (byte - 256 if byte > 127 else byte)) & MASK
    return h


def carp_score(url, member):
    m = rotl((string_hash(member) * 0x62531966) & MASK, 21)
    return rotl(((string_hash(url) ^ m) * 0x62531966) & MASK, 21)


def carp_winner(url, members):
    """The member that a URL goes to, or "carp_front" when the front's own
    hash (its name "localhost") wins."""
    scores = {name: carp_score(url, MEMBERS[name]) for name in members}
    best = max(scores, key=scores.get)
    return "carp_front" if carp_score(url, "localhost") >= scores[best] else best


# ---------------------------------------------------------------------------
# Clients and counts

def ask(daemon, url, method="GET", headers=(), source=CLIENT):
    """One HTTP/1.0 request through the daemon, read to the end."""
    lines = [f"{method} {url} HTTP/1.0", *headers, "", ""]
    with socket.create_connection(("127.0.0.1", daemon.port), timeout=30,
                                  source_address=(source, 0)) as s:
        s.sendall("\r\n".join(lines).encode())
        chunks = []
        while chunk := s.recv(262144):
            chunks.append(chunk)
    return Reply(b"".join(chunks))


def records(daemon, url, expect):
    """Access records of url in the daemon's current run, once `expect` are
    written (each after its answer)."""
    return len(daemon.access_codes(url, expect=expect, timeout=10 if expect else 0.2))


def icp_answers(daemon, url):
    """The ICP queries for url that the daemon answered, "hit" or "miss"."""
    key = re.escape(object_key(url))
    return re.findall(rf"ICP: (hit|miss): {key}$", daemon.activity_log, flags=re.M)


class Cluster:
    """The session's daemons and origin as the rows use them."""

    def __init__(self, session):
        self.session, self.origin = session, session.scripted
        self.daemons = session.daemons

    def serve(self, path, cache_control="max-age=3600"):
        self.origin.script(path, Answer(f"{path} body\n".encode() * 50,
                                        cache_control=cache_control))
        return self.origin.url(path)

    def get(self, name, url, **kw):
        return ask(self.daemons[name], url, **kw)


@pytest.fixture
def cluster(cache_session):
    for name in NAMES:
        cache_session.daemons[name].wait_window()
    yield Cluster(cache_session)
    for name in NAMES:
        cache_session.daemons[name].check_health()


# ---------------------------------------------------------------------------
# The rows: each fills what it needs and sends its last request; the result
# is the last reply and, per party, what it saw of the row's URL.

def parents(first):
    def row(c, url):
        return c.get(first, url)
    return row


def both_siblings_hold(c, url):
    """sib_a fetches url from the origin, sib_b then from sib_a on its hit:
    both hold it."""
    assert c.get("sib_a", url).status == 200
    assert c.get("sib_b", url).status == 200


def sibling_hit(c, url):
    assert c.get("sib_a", url).status == 200
    return c.get("sib_b", url)


def sibling_request(method="GET", headers=()):
    def row(c, url):
        both_siblings_hold(c, url)
        return c.get("sib_b", url, method=method, headers=headers)
    return row


def no_cache_held_by_both(c, url):
    # Neither may tell the other it holds what it will not serve: each
    # fetches it itself, then the plain GET misses at both.
    both_siblings_hold(c, url)
    return c.get("sib_a", url)


def siblings_miss(c, url):
    return c.get("sib_a", url, source=PEER)


ROWS = [
    # id, cache-control of the URL, row, status, origin requests,
    # {daemon: access records}, {daemon: ICP answers}
    ("parents-via", "max-age=3600", parents("par_a"), 200, 1,
     {"par_a": 2, "par_b": 1}, {"par_a": ["miss"], "par_b": ["miss"]}),
    ("parents-own-header", "max-age=3600", parents("par_b"), 200, 1,
     {"par_a": 1, "par_b": 2}, {"par_a": ["miss"], "par_b": ["miss"]}),
    ("siblings-hit", "max-age=3600", sibling_hit, 200, 1,
     {"sib_a": 2, "sib_b": 1}, {"sib_a": ["hit"], "sib_b": ["miss"]}),
    ("siblings-head", "max-age=3600", sibling_request("HEAD"), 200, 2,
     {"sib_a": 2, "sib_b": 2}, {"sib_a": ["hit"], "sib_b": ["miss"]}),
    ("siblings-range", "max-age=3600", sibling_request(headers=["Range: bytes=0-9"]), 200, 2,
     {"sib_a": 2, "sib_b": 2}, {"sib_a": ["hit"], "sib_b": ["miss"]}),
    ("siblings-no-cache", "no-cache", no_cache_held_by_both, 200, 3,
     {"sib_a": 2, "sib_b": 1}, {"sib_a": ["miss"], "sib_b": ["miss", "miss"]}),
    ("siblings-miss", "max-age=3600", siblings_miss, 200, 1,
     {"sib_a": 1, "sib_b": 0}, {"sib_a": [], "sib_b": []}),
]


@pytest.mark.parametrize("name,cache_control,row,status,origin,seen,icp", ROWS,
                         ids=[r[0] for r in ROWS])
def test_icp_peers(cluster, name, cache_control, row, status, origin, seen, icp):
    path = f"cluster/{name}.txt"
    url = cluster.serve(path, cache_control)
    started = time.monotonic()
    reply = row(cluster, url)
    assert time.monotonic() - started < 60, "the row took as long as a loop"
    assert reply.status == status, reply
    got_seen = {d: records(cluster.daemons[d], url, n) for d, n in seen.items()}
    got_icp = {d: icp_answers(cluster.daemons[d], url) for d in icp}
    assert (cluster.origin.count(path), got_seen, got_icp) == (origin, seen, icp), \
        cluster.origin.received(path)
    methods = [m for m, _ in cluster.origin.received(path)]
    if name == "siblings-head":
        assert methods == ["GET", "HEAD"]
    if name == "siblings-range":
        assert cluster.origin.received(path)[-1][1].get("range") == "bytes=0-9"
    if name.startswith("parents"):
        first = "par_a" if name == "parents-via" else "par_b"
        assert "came back to this proxy; fetching it directly" in \
            cluster.daemons[first].activity_log


# ---------------------------------------------------------------------------
# CARP: a member stopped and started again

def carp_paths(cluster, count):
    """`count` paths whose URLs go to the second member while both answer,
    and to the first while the second rests (never to the front, which
    would keep them and answer later requests itself)."""
    found = []
    for n in range(10000):
        path = f"cluster/carp-{n}.txt"
        url = cluster.origin.url(path)
        if carp_winner(url, ("carp_m1", "carp_m2")) == "carp_m2" and \
                carp_winner(url, ("carp_m1",)) == "carp_m1":
            found.append(path)
            if len(found) == count:
                return found
    raise AssertionError("too few URLs fall to the second member")


def carp_counts(cluster, path, expect):
    """Requests for path at the origin, and the access records of its URL
    at each daemon once `expect` of them are there."""
    url = cluster.origin.url(path)
    return (cluster.origin.count(path),
            {d: records(cluster.daemons[d], url, n) for d, n in expect.items()})


CARP_STEPS = [
    # step, origin requests, access records (the second member: this run)
    ("both-members", 1, {"carp_front": 1, "carp_m1": 0, "carp_m2": 1}),
    ("second-stopped", 2, {"carp_front": 2, "carp_m1": 1, "carp_m2": 1}),
]


def test_carp_member_stopped_and_started_again(cluster):
    front, member = cluster.daemons["carp_front"], cluster.daemons["carp_m2"]
    paths = carp_paths(cluster, 3)
    for path in paths:
        cluster.serve(path)
    for step, origin, seen in CARP_STEPS:
        if step == "second-stopped":
            member.stop()
        for path in paths:
            reply = cluster.get("carp_front", cluster.origin.url(path))
            # Served within the one request, never a 503 for the member.
            assert reply.status == 200, (step, reply)
            assert carp_counts(cluster, path, seen) == (origin, seen), step
    failures = re.findall(rf"CARP member {SECOND_ADDRESS}:{PORTS['carp_m2']} failed",
                          front.activity_log)
    # Found out once; the other URLs pass it by while it rests.
    assert len(failures) == 1, front.activity_log[-3000:]

    # Started again: its URLs come back once its rest is over. Until then
    # the first member answers from its cache.
    member.start(cluster.session)
    url = cluster.origin.url(paths[0])
    statuses = []

    def back():
        statuses.append(cluster.get("carp_front", url).status)
        return records(member, url, 0) == 1
    wait_until(back, timeout=DEAD_SECONDS * 3, what="the member taking its URLs again")
    assert set(statuses) == {200}, statuses
    assert cluster.origin.count(paths[0]) == 3
