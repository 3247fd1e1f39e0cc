"""The web interface's cache and prefetch pages over stored objects: the
summary counts them, the list shows them with their sizes and where they
are kept, a size bound and a pattern choose among them, a deletion removes
the matching ones (the next request goes to the origin again) but never an
object that is being transferred, and the prefetch queue refuses a URL that
is cached already."""
import html
import re

from peers_web import WebClient, rule_xml, web_config
from test_web_status import Tables, data_rows

from cache.daemons import cache_config, daemon_fixture, declare, object_key, store
from cache.peers import Answer, Background, fetch, origin_file, payload
from conftest import wait_until


def webcache_config(session):
    """A disk store, no interface login, and no prefetch workers, so that a
    queued URL stays in the queue for the page to show."""
    text = web_config([rule_xml(user="", password="")],
                      text=cache_config(stores=[store(session.root / "webcache" / "store")]))
    return re.sub(r"(<prefetch>.*?<threads>)\d+(</threads>)", r"\g<1>0\g<2>", text, count=1,
                  flags=re.S)


declare("webcache", webcache_config)
webcache = daemon_fixture("webcache")

FILES = {name: origin_file(f"fresh/webcache/{name}", payload(f"webcache-{name}", size))
         for name, size in (("small-keep.bin", 1000), ("small-drop.bin", 2000),
                            ("large.bin", 50000))}
CACHED = origin_file("fresh/webcache/cached.bin", payload("webcache-cached", 3000))
HELD = "webcache/held.bin"


def cache_page(web, **form):
    answer = web.page("/cache", method="POST" if form else "GET", data=form or None)
    assert answer.status == 200, answer.status
    return answer.text


def listed(text):
    """{url: (link target, size, mem, disk)} of the cache page's list."""
    lists = Tables(text).lists("URL")
    assert len(lists) == 1, Tables(text).tables
    assert lists[0][0] == ("listhead", ["URL", "Size", "Mem", "Disk"])
    links = {html.unescape(url): html.unescape(href)
             for href, url in re.findall(r'<a href="([^"]*)">([^<]*)</a>', text)}
    return {cells[0]: (links.get(cells[0]), int(cells[1]), cells[2], cells[3])
            for cells in data_rows(lists[0])}


def test_cache_page_over_stored_objects(webcache, cache_session):
    origin = cache_session.origin
    web = WebClient(webcache.port)
    urls = {name: origin.url(path) for name, path in FILES.items()}
    for url in urls.values():
        assert fetch(webcache.port, url).status == 200
    webcache.wait_stored(urls.values())

    text = cache_page(web)
    rows = [["".join(c).strip() for c in cells] for _, cells in
            next(t for t in Tables(text).tables if t["class"] == "bigdialog")["rows"]]
    assert rows[1][0] == "Memory cache"
    assert re.fullmatch(r"3 entries / \d+ bytes / \d+% used", rows[1][1]), rows[1]
    assert rows[2][0] == f"Disk cache {cache_session.root / 'webcache' / 'store'}"
    assert re.fullmatch(r"3 entries / \d+ bytes / 0% used", rows[2][1]), rows[2]

    shown = listed(cache_page(web, show="yes"))
    keys = {name: object_key(url) for name, url in urls.items()}
    assert set(shown) == set(keys.values())
    for name, key in keys.items():
        target, size, _, disk = shown[key]
        assert target == key.replace("http://", "http://xx--cache.", 1)
        body = len(origin.content(FILES[name]))
        assert body < size < body + 1024, (name, size)   # the stored header included
        assert disk == "yes"

    # A size bound and a pattern choose among them.
    assert set(listed(cache_page(web, show="yes", maxsize="10k"))) == \
        {keys["small-keep.bin"], keys["small-drop.bin"]}
    assert set(listed(cache_page(web, show="yes", pattern="LARGE"))) == {keys["large.bin"]}

    # Deleted: gone from the list and the cache; the next request is a miss.
    text = cache_page(web, show="yes", delete="on", pattern="small-drop")
    assert listed(text) == {}
    assert set(listed(cache_page(web, show="yes"))) == {keys["small-keep.bin"],
                                                        keys["large.bin"]}
    assert webcache.log_has(f"cache: invalidated: {keys['small-drop.bin']}")
    assert fetch(webcache.port, urls["small-drop.bin"]).x_cache == "MISS"
    assert fetch(webcache.port, urls["small-keep.bin"]).x_cache == "HIT"
    assert len(origin.requests_after(FILES["small-drop.bin"], 2)) == 2


def test_an_object_in_transfer_is_neither_listed_nor_deleted(webcache, cache_session):
    scripted = cache_session.scripted
    body = payload("webcache-held", 8000)
    answer = Answer(body, hold=1000)
    scripted.script(HELD, answer)
    url = scripted.url(HELD)
    web = WebClient(webcache.port)
    transfer = Background(webcache.port, url)
    transfer.start()
    try:
        wait_until(lambda: scripted.sent_bytes(HELD) >= 1000, timeout=30,
                   what="the first part of the held body")
        assert object_key(url) not in listed(cache_page(web, show="yes", pattern="held"))
        cache_page(web, show="yes", delete="on", pattern="held")
    finally:
        answer.release.set()
        transfer.join(60)
    assert transfer.error is None and transfer.reply.body == body
    # Complete now, and still there.
    wait_until(lambda: object_key(url) in listed(cache_page(web, show="yes", pattern="held")),
               timeout=30, what="the finished object on the cache page")
    assert fetch(webcache.port, url).x_cache == "HIT"
    assert scripted.count(HELD) == 1


def test_prefetch_queue_refuses_a_cached_url(webcache, cache_session):
    origin = cache_session.origin
    web = WebClient(webcache.port)
    cached = origin.url(CACHED)
    assert fetch(webcache.port, cached).status == 200
    fresh = origin.url("fresh/webcache/not-fetched-yet.bin")

    def queue(url):
        answer = web.page("/prefetch", method="POST", data={"queue": url})
        assert answer.status == 200
        table = next(t for t in Tables(answer.text).tables if t["class"] == "list")
        rows = [(cls, ["".join(c).strip() for c in cells]) for cls, cells in table["rows"]]
        return [cells[0] for cells in data_rows(rows)]

    assert queue(cached) == []
    assert queue(fresh) == [object_key(fresh)]
    assert queue(cached) == [object_key(fresh)]

