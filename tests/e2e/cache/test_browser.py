"""A browser pointed at the proxy gets hits for a page it loads again: the
page and its style sheet come from the cache the second time, with the
origin's bytes."""
import subprocess

from peers_browser import chromium

from cache.daemons import cache_config, daemon_fixture, declare
from cache.peers import origin_file

# The shipped configuration's cache: in memory, one freshness rule.
declare("browser", lambda s: cache_config())
browser = daemon_fixture("browser")

PAGE = origin_file("fresh/browser/page.html",
                   b"<html><head><link rel=stylesheet href=style.css></head>"
                   b"<body><p>a page from the cache</p></body></html>")
STYLE = origin_file("fresh/browser/style.css", b"p { color: green }")


def page_dump(profile, port, url):
    """The page as chromium rendered it. A loaded two-core machine has seen
    chromium print the page and then not exit; what it printed is all this
    test needs from it (the proxy's log tells the rest)."""
    try:
        return chromium(profile, port, url, "--dump-dom", timeout=60).stdout
    except subprocess.TimeoutExpired as hung:
        out = hung.output or b""
        return out.decode(errors="replace") if isinstance(out, bytes) else out


def test_a_page_loaded_again_comes_from_the_cache(browser, cache_session, dns, tmp_path):
    # A made-up name: chromium sends loopback addresses around the proxy.
    host = "browser.cache.test"
    dns.add(host)
    origin = cache_session.origin
    url = f"http://{host}:{origin.port}/{PAGE}"
    style = f"http://{host}:{origin.port}/{STYLE}"
    # A new profile each time, so that the browser's own cache is empty and
    # the second load asks the proxy again.
    for n in range(2):
        assert "a page from the cache" in page_dump(tmp_path / f"profile{n}", browser.port, url)
    assert browser.access_codes(url, 2) == ["TCP_MISS", "TCP_HIT"]
    assert browser.access_codes(style, 2) == ["TCP_MISS", "TCP_HIT"]
    assert len(origin.requests(PAGE)) == 1
    assert len(origin.requests(STYLE)) == 1
