"""A real browser set up with the proxy: headless chromium loads a page
whose script fetches a second resource, and a gzip-coded style sheet, all
through the proxy; the page it ends up with shows they all arrived."""
import shutil

import pytest

from conftest import wait_until
from loopback import record_hosts
from peers_browser import chromium

HOST = "browser.kestrune.test"

PAGE = """<!DOCTYPE html>
<html><head><title>through the proxy</title>
<link rel="stylesheet" href="/style.css">
<script>
fetch("/data.txt").then(r => r.text()).then(t => {
  document.getElementById("out").textContent = "fetched:" + t.trim();
  const colour = getComputedStyle(document.getElementById("out")).color;
  document.getElementById("style").textContent = "colour:" + colour;
  document.title = "done";
});
</script></head>
<body><p id="out">waiting</p><p id="style"></p></body></html>
"""


@pytest.mark.skipif(shutil.which("chromium") is None, reason="chromium is not installed")
def test_browser_loads_a_page_and_its_resources_through_the_proxy(kestrune, nginx, dns,
                                                                  tmp_path):
    dns.add(HOST, "127.0.0.1")
    origin = nginx(files={"page.html": PAGE, "data.txt": "second resource\n",
                          "style.css": "#out { color: rgb(1, 2, 3); }\n" + "/* pad */\n" * 200},
                   extra="gzip on; gzip_min_length 100; gzip_types text/css; "
                         "location = /style.css { types {} default_type text/css; }")
    k = kestrune()
    # The virtual time budget lets the page's script run before the DOM is
    # taken.
    dom = chromium(tmp_path / "profile", k.port, f"http://{HOST}:{origin.port}/page.html",
                   "--virtual-time-budget=10000", "--dump-dom").stdout
    assert "fetched:second resource" in dom, dom
    assert "colour:rgb(1, 2, 3)" in dom, dom
    log = k.dir / "access.log"
    wait_until(lambda: log.exists() and all(
        name in log.read_text() for name in ("/page.html", "/data.txt", "/style.css")),
        timeout=10, what="the browser's requests in the access log")
    # The browser's own requests went to the dead port, not to the proxy.
    hosts = [record_hosts(line) for line in log.read_text().splitlines()
             if line and not line.startswith("#")]
    assert None not in hosts and set().union(*hosts) == {HOST}, log.read_text()
