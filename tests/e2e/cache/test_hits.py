"""What the cache keeps and when it asks the origin again: a miss then a
hit, revalidation of a stale object, the request's own Cache-Control,
responses that a shared cache must never keep, bodies cut short, and the
object size limits. Each case checks the client's answer (X-Cache, body),
the daemon's access log (cache code) and what reached the origin."""
import time

import pytest

from cache.daemons import cache_config, daemon_fixture, declare, object_key, store
from cache.peers import Answer, fetch, origin_file, payload

declare("general", lambda s: cache_config(stores=[store(s.root / "general" / "store")]))
declare("sizes", lambda s: cache_config(options={"min-object-size": "2K",
                                                 "max-object-size": "50K",
                                                 "store-policy": "memory-only"}))
general = daemon_fixture("general")
sizes = daemon_fixture("sizes")

# Long enough for an object with max-age=1 to be stale, and for one whose
# stored time is now to be a whole second old.
STALE_AFTER = 2.5


def assert_body(reply, expected):
    assert reply.status == 200, reply
    assert reply.body == expected, f"{reply}: body differs from the origin's"


HIT_FILES = {
    "1k": origin_file("fresh/hit-1k.txt", payload("hit-1k", 1024).hex()[:1024].encode()),
    "300k": origin_file("fresh/hit-300k.bin", payload("hit-300k", 300 * 1024)),
}


@pytest.mark.parametrize("size", sorted(HIT_FILES))
def test_miss_then_hit(general, cache_session, size):
    origin = cache_session.origin
    path = HIT_FILES[size]
    url = origin.url(path)
    first = fetch(general.port, url)
    assert_body(first, origin.content(path))
    assert first.x_cache == "MISS", first.headers
    second = fetch(general.port, url)
    assert_body(second, origin.content(path))
    assert second.x_cache == "HIT", second.headers
    assert "age" in second.headers
    assert general.access_codes(url, 2) == ["TCP_MISS", "TCP_HIT"]
    # A second request would be logged by now; give it a moment all the same.
    assert origin.requests_after(path, 2, timeout=1) == [("GET", 200, None)]


REVALIDATED = {case: origin_file(f"stale/revalidate-{case}.bin",
                                 payload(f"revalidate-{case}", 20000))
               for case in ("unchanged", "changed")}


def test_stale_object_unchanged_at_the_origin_is_kept(general, cache_session):
    origin = cache_session.origin
    path = REVALIDATED["unchanged"]
    url = origin.url(path)
    assert fetch(general.port, url).x_cache == "MISS"
    time.sleep(STALE_AFTER)
    again = fetch(general.port, url)
    assert_body(again, origin.content(path))
    assert again.x_cache == "HIT", again.headers
    assert general.access_codes(url, 2) == ["TCP_MISS", "TCP_REFRESH_HIT"]
    requests = origin.requests_after(path, 2)
    assert [(m, s) for m, s, _ in requests] == [("GET", 200), ("GET", 304)], requests
    assert requests[0][2] is None and requests[1][2] is not None, \
        "the second request should be conditional"


def test_stale_object_changed_at_the_origin_is_replaced(general, cache_session):
    origin = cache_session.origin
    path = REVALIDATED["changed"]
    url = origin.url(path)
    old = origin.content(path)
    assert_body(fetch(general.port, url), old)
    time.sleep(STALE_AFTER)
    new = payload("revalidate-changed, second version", 30000)
    origin.write(path, new)  # a second or more after the object was stored
    changed = fetch(general.port, url)
    assert_body(changed, new)
    assert general.access_codes(url, 2) == ["TCP_MISS", "TCP_REFRESH_MISS"]
    requests = origin.requests_after(path, 2)
    assert [(m, s) for m, s, _ in requests] == [("GET", 200), ("GET", 200)], requests
    assert requests[1][2] is not None, "the second request should be conditional"
    # The new copy replaced the old one: served from the cache from now on,
    # at most revalidated.
    time.sleep(STALE_AFTER)
    assert_body(fetch(general.port, url), new)
    later = origin.requests_after(path, 3, timeout=3)
    assert [s for _, s, _ in later[2:]] in ([], [304]), later


# name, folder (its Cache-Control), the request's Cache-Control, whether
# the object is revalidated with the origin.
DEMANDS = [
    ("no-cache", "fresh", "no-cache", True),
    ("no-store", "fresh", "no-store", True),
    ("max-age-0", "fresh", "max-age=0", True),
    ("max-age-within", "fresh", "max-age=3600", False),
    ("min-fresh-beyond", "fresh", "min-fresh=7200", True),
    ("min-fresh-within", "fresh", "min-fresh=60", False),
    ("stale-no-demand", "stale", None, True),
    ("stale-max-stale", "stale", "max-stale=3600", False),
    ("stale-max-stale-too-short", "stale", "max-stale=0", True),
    ("directive-after-a-space", "fresh", "max-stale=10, no-cache", True),
]
DEMAND_FILES = {name: origin_file(f"{folder}/demand-{name}.bin", payload(name, 5000))
                for name, folder, _, _ in DEMANDS}


@pytest.mark.parametrize("name,folder,cache_control,revalidated", DEMANDS,
                         ids=[d[0] for d in DEMANDS])
def test_request_cache_control(general, cache_session, name, folder, cache_control,
                               revalidated):
    origin = cache_session.origin
    path = DEMAND_FILES[name]
    url = origin.url(path)
    assert fetch(general.port, url).x_cache == "MISS"
    time.sleep(STALE_AFTER)
    headers = [f"Cache-Control: {cache_control}"] if cache_control else []
    reply = fetch(general.port, url, headers)
    assert_body(reply, origin.content(path))
    assert reply.x_cache == "HIT", reply.headers
    if revalidated:
        assert general.access_codes(url, 2) == ["TCP_MISS", "TCP_REFRESH_HIT"]
        requests = origin.requests_after(path, 2)
        assert [(s, ims is not None) for _, s, ims in requests] == [(200, False), (304, True)]
    else:
        assert general.access_codes(url, 2) == ["TCP_MISS", "TCP_HIT"]
        assert origin.requests_after(path, 2, timeout=2) == [("GET", 200, None)]


NEVER_KEPT = {folder: origin_file(f"{folder}/never-kept.bin", payload(folder, 8000))
              for folder in ("private", "no-store", "no-store-max-age")}


@pytest.mark.parametrize("folder", sorted(NEVER_KEPT))
def test_private_and_no_store_are_never_kept(general, cache_session, folder):
    origin = cache_session.origin
    path = NEVER_KEPT[folder]
    url = origin.url(path)
    for _ in range(3):
        reply = fetch(general.port, url)
        assert_body(reply, origin.content(path))
        assert reply.x_cache == "MISS", reply.headers
    assert len(origin.requests_after(path, 3)) == 3
    assert general.access_codes(url, 3) == ["TCP_MISS"] * 3
    assert general.object_files(url) == [], "kept on disk"
    assert object_key(url) not in general.journal.read_text(errors="replace")


# A body cut short, announced by its length or in chunks (relayed to an
# HTTP/1.1 client, buffered for an HTTP/1.0 one): the next request goes to
# the origin again and its whole answer is kept.
@pytest.mark.parametrize("chunked,version", [(False, "1.0"), (True, "1.1"), (True, "1.0")],
                         ids=["content-length", "chunked", "chunked-buffered"])
def test_body_cut_short_leaves_no_object(general, cache_session, chunked, version):
    scripted = cache_session.scripted
    path = f"cut-short-{'chunked' if chunked else 'length'}-{version}"
    body = payload(path, 40000)
    scripted.script(path, Answer(body, chunked=chunked, piece=4096, cut=10000),
                    Answer(body, chunked=chunked, piece=4096))
    url = scripted.url(path)
    first = fetch(general.port, url, version=version)
    assert first.body != body
    second = fetch(general.port, url, version=version)
    assert_body(second, body)
    assert second.x_cache == "MISS", second.headers
    assert scripted.count(path) == 2
    third = fetch(general.port, url, version=version)
    assert_body(third, body)
    assert third.x_cache == "HIT", third.headers
    assert scripted.count(path) == 2


# Minimum 2K and maximum 50K, header included: name, body size, chunked
# (no length known in advance), the client's HTTP version (a chunked body
# is buffered for an HTTP/1.0 client), whether it is kept.
SIZES = [
    ("below-minimum", 100, False, "1.0", False),
    ("within", 10000, False, "1.0", True),
    ("within-chunked", 10000, True, "1.1", True),
    ("within-chunked-buffered", 10000, True, "1.0", True),
    ("above-maximum", 100000, False, "1.0", False),
    ("above-maximum-chunked", 100000, True, "1.1", False),
    # Without a download buffer nothing of a body of unknown length is held,
    # so it streams on and the maximum size bounds it again.
    ("above-maximum-chunked-buffered", 100000, True, "1.0", False),
]


@pytest.mark.parametrize("name,size,chunked,version,kept", SIZES, ids=[s[0] for s in SIZES])
def test_object_size_limits(sizes, cache_session, name, size, chunked, version, kept):
    scripted = cache_session.scripted
    path = f"size-{name}"
    body = payload(path, size)
    scripted.script(path, Answer(body, chunked=chunked, piece=8192))
    url = scripted.url(path)
    for _ in range(2):
        assert_body(fetch(sizes.port, url, version=version), body)
    assert scripted.count(path) == (1 if kept else 2)
    assert sizes.access_codes(url, 2) == (["TCP_MISS", "TCP_HIT"] if kept
                                          else ["TCP_MISS", "TCP_MISS"])
