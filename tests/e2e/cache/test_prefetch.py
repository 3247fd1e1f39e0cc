"""What the prefetcher leaves in the cache: the resources an HTML page links
are fetched ahead and then served as hits without the origin being asked
again; links of prefetched pages (gzip-coded ones included) are followed
up to the rules' depth; a fetch over its size limit or cut short leaves no
object; links already cached are not fetched again, also when the page
itself comes from the cache. The origin is an nginx of this module whose
log names the host, path and request lines of every request."""
import atexit
import re

import pytest

from cache.daemons import cache_config, daemon_fixture, declare, object_key
from cache.peers import Answer, fetch, payload
from conftest import wait_until
from test_prefetch import DEFAULT_AGENT, RULE, entries, start_origin

RULES = [
    {},                                                        # img src
    {"tag": "script"},
    {"tag": "link", "attribute": "href", "url-pattern": r"\.css$"},
    {"tag": "a", "attribute": "href", "url-pattern": r"\.html$", "max-depth": "2"},
    {"attribute": "data-big", "size-limit": "1K"},
]
PREFETCH = ("<prefetch><enabled>true</enabled><threads>2</threads><queue-size>200</queue-size>"
            f"<host-limit>0</host-limit>{entries('rule', RULES, RULE)}</prefetch>")


def config(session):
    # A download buffer to decode gzip-coded pages in before they are read.
    text = cache_config().replace("<download-buffer>0</download-buffer>",
                                  "<download-buffer>4M</download-buffer>")
    return re.sub(r"\n  <prefetch>.*?\n  </prefetch>", lambda _: "\n  " + PREFETCH, text,
                  flags=re.S)


declare("prefetch", config)
prefetch = daemon_fixture("prefetch")

ORIGINS = []
atexit.register(lambda: [p.stop() for p in ORIGINS])


@pytest.fixture(scope="module")
def origin(cache_session):
    o = start_origin(cache_session.root / "prefetch-origin", ORIGINS)
    yield o
    o.stop()


def prefetched(daemon, url):
    """The cache codes of the prefetcher's access-log records of url."""
    path = daemon.run_dir / "access.log"
    key = object_key(url)
    return [f[3].split("/")[0]
            for f in (line.split() for line in path.read_text(errors="replace").splitlines())
            if len(f) >= 7 and f[2] == "prefetch" and f[6] in (url, key)]


def wait_prefetched(daemon, urls, timeout=30):
    wait_until(lambda: all(prefetched(daemon, u) for u in urls), timeout=timeout,
               what=f"prefetches of {[u for u in urls if not prefetched(daemon, u)]}")


def page(*links):
    return "<html><body>\n" + "\n".join(links) + "\n</body></html>\n"


def test_linked_resources_are_hits_afterwards(prefetch, origin, dns):
    for name in ("page.test", "img.other.test"):
        dns.add(name)
    files = {"hits/a.png": payload("a.png", 3000), "hits/s.js": b"var x = 1;\n",
             "hits/style.css": b"body { color: black }\n", "b.png": payload("b.png", 70000)}
    for path, data in files.items():
        origin.write(path, data)
    origin.write("hits/index.html", page(
        '<img src="a.png">', '<script src="s.js"></script>',
        '<link rel="stylesheet" href="style.css">',
        f'<img src="http://img.other.test:{origin.port}/b.png">'))
    urls = {path: origin.url(path, "img.other.test" if path == "b.png" else "page.test")
            for path in files}

    reply = fetch(prefetch.port, origin.url("hits/index.html", "page.test"),
                  headers=["Cookie: session=secret"])
    assert reply.status == 200 and reply.body == origin.content("hits/index.html")
    wait_prefetched(prefetch, urls.values())
    assert all(prefetched(prefetch, u) == ["TCP_MISS"] for u in urls.values())
    for path, url in urls.items():
        (r,) = origin.requests(path)
        assert (r["agent"], r["cookie"]) == (DEFAULT_AGENT, None), r
        reply = fetch(prefetch.port, url)
        assert reply.status == 200 and reply.body == files[path], (path, reply)
        assert reply.x_cache == "HIT", (path, reply.headers)
        assert prefetch.access_codes(url, 2)[-1] == "TCP_HIT", path
        assert len(origin.requests_after(path, 2, timeout=1)) == 1, path

    # The page again, now from the cache: its links are read from the stored
    # copy and found cached, so nothing more reaches the origin.
    already = prefetch.activity_log.count("prefetch: url already cached")
    reply = fetch(prefetch.port, origin.url("hits/index.html", "page.test"))
    assert reply.x_cache == "HIT" and reply.body == origin.content("hits/index.html")
    wait_until(lambda: prefetch.activity_log.count("prefetch: url already cached") >= already + 4,
               timeout=10, what="the links found cached")
    assert all(len(origin.requests(path)) == 1 for path in files)


def test_links_of_prefetched_pages_up_to_the_depth(prefetch, origin, dns):
    dns.add("page.test")
    # level1 and level2 reach the prefetcher gzip-coded (it asks for that).
    origin.write("depth/index.html", page('<a href="/zipped/level1.html">1</a>'))
    origin.write("zipped/level1.html", page('<a href="level2.html">2</a>', '<img src="l1.png">'))
    origin.write("zipped/level2.html", page('<a href="level3.html">3</a>'))
    origin.write("zipped/level3.html", page("end"))
    origin.write("zipped/l1.png", b"png")
    added = prefetch.activity_log.count("prefetch: url added to queue")

    reply = fetch(prefetch.port, origin.url("depth/index.html", "page.test"))
    assert reply.status == 200
    level2 = origin.url("zipped/level2.html", "page.test")
    wait_prefetched(prefetch, [origin.url("zipped/level1.html", "page.test"), level2])
    assert origin.requests("zipped/level1.html")[0]["accept_encoding"] == "gzip, deflate"
    # level2 was read before its record was written: what it queued is
    # logged by now. Its link lies beyond the depth of the "a" rule (2), and
    # l1.png beyond that of the img rule (1).
    assert prefetch.activity_log.count("prefetch: url added to queue") == added + 2
    assert not origin.requests("zipped/level3.html")
    assert not origin.requests("zipped/l1.png")
    # The coded page is kept as the server sent it and served as a hit,
    # decoded for a client that takes no coding.
    again = fetch(prefetch.port, level2)
    assert again.x_cache == "HIT" and again.body == origin.content("zipped/level2.html")


def test_fetches_that_break_off_leave_no_object(prefetch, origin, cache_session):
    scripted = cache_session.scripted
    body = payload("prefetch-broken", 50000)
    scripted.script("prefetch-cut.bin", Answer(body, cut=20000), Answer(body))
    scripted.script("prefetch-chunked.bin", Answer(body, chunked=True, piece=4096))
    origin.write("broken/big.bin", body)
    cut_url, chunked_url = scripted.url("prefetch-cut.bin"), scripted.url("prefetch-chunked.bin")
    big_url = origin.url("broken/big.bin")
    # A rule with a size limit of 1K takes the data-big links.
    origin.write("broken/index.html", page(
        '<img data-big="big.bin">', f'<img data-big="{chunked_url}">', f'<img src="{cut_url}">'))

    assert fetch(prefetch.port, origin.url("broken/index.html")).status == 200
    # Announced over the limit: refused before an object is made. Growing
    # over it, or cut short by the server: the object is dropped.
    assert prefetch.log_has("limits: transfer would exceed transfer limit", timeout=30)
    assert len(origin.requests_after("broken/big.bin", 1)) == 1
    for url in (chunked_url, cut_url):
        assert prefetch.log_has(f"cache: invalidated: {object_key(url)}", timeout=30), url
    # So each client's request finds nothing and asks the server again.
    for url in (big_url, chunked_url, cut_url):
        reply = fetch(prefetch.port, url)
        assert reply.status == 200 and reply.body == body, url
        assert reply.x_cache == "MISS", url
    assert len(origin.requests_after("broken/big.bin", 2)) == 2
    assert scripted.count("prefetch-cut.bin") == 2
    assert scripted.count("prefetch-chunked.bin") == 2
