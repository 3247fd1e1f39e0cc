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
import random
import re
import socket
import time

import pytest

from cache.daemons import cache_config, object_key, declare
from cache.peers import Answer, Reply
from conftest import wait_until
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


def reserved_port(kind, taken=set()):
    """A free port below the kernel's range for ports bound to 0: these
    daemons name each other's ports before any of them starts, so no other
    process of the session may be handed one in the meantime."""
    rng = random.Random()
    while True:
        port = rng.randrange(20000, 32000)
        if port in taken:
            continue
        with socket.socket(socket.AF_INET, kind) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        taken.add(port)
        return port


NAMES = ["par_a", "par_b", "sib_a", "sib_b", "carp_front", "carp_m1", "carp_m2"]
PORTS = {name: reserved_port(socket.SOCK_STREAM) for name in NAMES}
ICP_PORTS = {name: reserved_port(socket.SOCK_DGRAM) for name in NAMES}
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
    daemons = [cache_session.daemons[name] for name in NAMES]
    # A member stopped by an earlier row stays stopped until a row starts it.
    for daemon in daemons:
        if not daemon.ended:
            daemon.wait_window()
    yield Cluster(cache_session)
    for daemon in daemons:
        daemon.check_health()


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


def carp_failures(c):
    return re.findall(rf"CARP member {SECOND_ADDRESS}:{PORTS['carp_m2']} failed",
                      c.daemons["carp_front"].activity_log)


def carp_member_stopped(c, url):
    """The URL goes to the second member, which is stopped; asked again,
    the front finds it gone and serves the URL through the next in rank
    within the one request."""
    assert c.get("carp_front", url).status == 200
    assert records(c.daemons["carp_m2"], url, 1) == 1
    c.daemons["carp_m2"].stop()
    reply = c.get("carp_front", url)
    # Found out once: another of its URLs passes it by while it rests.
    assert c.get("carp_front", c.serve(carp_path(c, "carp-other"))).status == 200
    assert len(carp_failures(c)) == 1, c.daemons["carp_front"].activity_log[-3000:]
    return reply


def carp_member_back(c, url):
    """The second member, stopped, is started again: once its rest is over
    it takes its URLs back. Until then the first member answers them, from
    its cache after the first time."""
    member = c.daemons["carp_m2"]
    if not member.ended:
        member.stop()
    assert c.get("carp_front", url).status == 200
    member.start(c.session)
    replies = []

    # A record is written after its answer: each request waits for the
    # member's record before the next one goes, or under load a second
    # request could reach the member before its first record showed.
    def back():
        replies.append(c.get("carp_front", url))
        return records(member, url, 1) >= 1
    try:
        wait_until(back, timeout=DEAD_SECONDS * 6, what="the member taking its URLs again",
                   proc=member.process.proc)
    except AssertionError as failure:
        raise AssertionError(f"{failure}\nfront: {c.daemons['carp_front'].activity_log[-3000:]}"
                             f"\nmember: {member.activity_log[-3000:]}") from None
    assert {r.status for r in replies} == {200}, replies
    return replies[-1]


def carp_path(c, name):
    """A path whose URL goes to the second member while both members
    answer, and to the first (never to the front, which would keep it and
    answer later requests itself) while the second rests."""
    for n in range(10000):
        path = f"cluster/{name}-{n}.txt"
        url = c.origin.url(path)
        if carp_winner(url, ("carp_m1", "carp_m2")) == "carp_m2" and \
                carp_winner(url, ("carp_m1",)) == "carp_m1":
            return path
    raise AssertionError("no URL falls to the second member")


# Counts of None are not fixed: the member's return is polled for.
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
    # The second member's records are those of its current run.
    ("carp-member-stopped", "max-age=3600", carp_member_stopped, 200, 2,
     {"carp_front": 2, "carp_m1": 1, "carp_m2": 1}, {}),
    ("carp-member-back", "max-age=3600", carp_member_back, 200, 2,
     {"carp_front": None, "carp_m1": None, "carp_m2": 1}, {}),
]


@pytest.mark.parametrize("name,cache_control,row,status,origin,seen,icp", ROWS,
                         ids=[r[0] for r in ROWS])
def test_cluster(cluster, name, cache_control, row, status, origin, seen, icp):
    path = carp_path(cluster, name) if name.startswith("carp") else f"cluster/{name}.txt"
    url = cluster.serve(path, cache_control)
    started = time.monotonic()
    reply = row(cluster, url)
    # A loop ends in 503 within seconds, one without the small thread
    # tables would run until the client gives up.
    assert time.monotonic() - started < DEAD_SECONDS * 3 + 30, "the row took as long as a loop"
    assert reply.status == status, reply
    counted = {d: n for d, n in seen.items() if n is not None}
    got_seen = {d: records(cluster.daemons[d], url, n) for d, n in counted.items()}
    got_icp = {d: icp_answers(cluster.daemons[d], url) for d in icp}
    assert (cluster.origin.count(path), got_seen, got_icp) == (origin, counted, icp), \
        cluster.origin.received(path)
    methods = [r.method for r in cluster.origin.received(path)]
    if name == "siblings-head":
        assert methods == ["GET", "HEAD"]
    if name == "siblings-range":
        assert cluster.origin.received(path)[-1].value("range") == "bytes=0-9"
    if name.startswith("parents"):
        first = "par_a" if name == "parents-via" else "par_b"
        assert "came back to this proxy; fetching it directly" in \
            cluster.daemons[first].activity_log
