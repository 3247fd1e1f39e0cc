"""The page of the URL command "cache": a stored object's record (its store,
size, dates, freshness values, flags and stored header) without the origin
being asked, and "Nothing found" for a URL the cache does not hold."""
import re
from email.utils import formatdate

from cache.daemons import cache_config, daemon_fixture, declare, store
from cache.peers import fetch, origin_file

declare("cachepage", lambda s: cache_config(stores=[store(s.root / "cachepage" / "store")]))
cachepage = daemon_fixture("cachepage")

STORED = origin_file("fresh/cachepage.txt", b"kept for the page\n")


def commanded(url):
    return url.replace("http://", "http://xx--cache.", 1)


def rows(page):
    """{label: value} of the page's two-cell rows."""
    return dict(re.findall(r"<tr><td>([^<]*)</td><td>([^<]*)</td></tr>", page))


def test_stored_object_shown_without_asking_the_origin(cachepage, cache_session):
    origin = cache_session.origin
    url = origin.url(STORED)
    assert fetch(cachepage.port, url).x_cache == "MISS"
    cachepage.wait_stored([url])
    reply = fetch(cachepage.port, commanded(url))
    assert reply.status == 200 and reply.headers["content-type"] == "text/html", reply
    page = reply.body.decode("latin-1")
    title = f"Cache information for http://127.0.0.1:{origin.port}/{STORED}"
    assert f"<title>{title}</title>" in page, page
    found = rows(page)
    assert found["Path"] == str(cachepage.store_dir), found
    assert re.fullmatch(r"\d+ bytes", found["Size"]), found
    mtime = (origin.dir / "www" / STORED).stat().st_mtime
    assert found["Last modified"] == formatdate(int(mtime), usegmt=True), found
    assert found["Maximum age"] == "604800" and found["Validate age"] == "3600", found
    assert found["Last-Modified time factor"] == "20", found
    assert "CACHE_DISK" in found["Flags"], found
    header = re.search(r"<pre>(.*?)</pre>", page, re.S).group(1)
    assert header.startswith("HTTP/1.1 200 OK\r\n") and "Cache-Control: max-age=3600" in header
    # The page is the proxy's own answer: the origin saw the first request only.
    assert len(origin.requests_after(STORED, 2, timeout=1)) == 1


def test_url_not_held_shows_nothing_found(cachepage, cache_session):
    url = cache_session.origin.url("fresh/never-fetched.txt")
    page = fetch(cachepage.port, commanded(url)).body.decode("latin-1")
    assert '<tr><td colspan="2">Nothing found</td></tr>' in page, page
    assert "<td>Size</td>" not in page
