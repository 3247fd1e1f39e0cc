"""The cache, prefetch and URL blacklist pages of the web interface seen from
outside, on a daemon that keeps nothing yet (its first minutes): the URL
blacklist searched over category folders the test wrote, URLs queued and
listed on the prefetch page (no prefetch workers run, so the queue keeps
them), and the cache page's summary, form and refusals. curl through the
proxy, and chromium rendering each page. The listing and deletion of stored
objects are tested in the cache session (cache/test_web_cache.py)."""
import html
import re
import shutil
import time

import pytest

from peers_browser import chromium
from peers_web import WebClient, rule_xml, web_config
from test_web_status import Tables, data_rows

QUEUED = "queued.web-data.test"

CATEGORIES = {
    "ads/domains": "ads.test\nbanner.test\n",
    "ads/urls": "tracker.test/pixel\ntracker.test/beacon.gif\n",
    "adult/domains": "bad.test\n",
    "adult/urls": "mixed.test/<script>x</script>\n",
    'odd<b>"name/domains': "odd&name.test\n",
}
CATEGORY_NAMES = ["ads", "adult", 'odd<b>"name']


def data_config(blacklist, store):
    """No interface login (chromium cannot log in), a URL blacklist read
    from `blacklist`, a disk store at `store`, no prefetch workers."""
    text = web_config([rule_xml(user="", password="")])
    text = re.sub(r"<urlblacklist>.*?</urlblacklist>",
                  lambda _: ("<urlblacklist><enabled>false</enabled>"
                             "<policy>default-allow</policy>"
                             f"<directory>{blacklist}</directory>"
                             "<block-template></block-template></urlblacklist>"),
                  text, count=1, flags=re.S)
    text = re.sub(r"(<prefetch>.*?<threads>)\d+(</threads>)", r"\g<1>0\g<2>", text, count=1,
                  flags=re.S)
    store_entry = (f"<store><enabled>true</enabled><comment></comment><profiles></profiles>"
                   f"<path>{store}</path><size>1G</size><free-extra>64M</free-extra>"
                   f"<md5>false</md5></store>")
    return re.sub(r"(<clean-interval>\d+</clean-interval>)", lambda m: m.group(1) + store_entry,
                  text, count=1)


@pytest.fixture
def daemon(kestrune, dns, tmp_path):
    folder = tmp_path / "blacklists"
    for name, text in CATEGORIES.items():
        path = folder / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    store = tmp_path / "store"
    store.mkdir()
    # Not an address the daemon listens on: the queue refuses those.
    dns.add(QUEUED, "127.0.0.2")
    k = kestrune(data_config(folder, store))
    k.store = store
    return k


def page(web, path, **form):
    answer = web.page(path, method="POST" if form else "GET", data=form or None)
    assert answer.status == 200, answer.status
    return answer.text


def bigdialog_heads(text):
    return ["".join(t["rows"][0][1][0]).strip() for t in Tables(text).tables
            if t["class"] == "bigdialog" and t["rows"] and t["rows"][0][1]]


def checkboxes(text):
    """{name: ticked} of the URL blacklist's category boxes."""
    boxes = re.findall(r'<input type="checkbox" name="([^"]*)"( checked(?:="")?)?>', text)
    return {html.unescape(name): bool(ticked) for name, ticked in boxes}


def results(text):
    """The URL blacklist's result rows, each (category, domain, path); the
    classes alternate afresh within each category."""
    tables = Tables(text).lists("Category")
    assert len(tables) == 1, tables
    rows = tables[0]
    assert rows[0] == ("listhead", ["Category", "Domain", "Path"])
    found = []
    for category in dict.fromkeys(cells[0] for _, cells in rows[1:]):
        found += [tuple(cells) for cells in
                  data_rows([r for r in rows[1:] if r[1][0] == category])]
    return found


def test_url_blacklist_page(daemon):
    web = WebClient(daemon.port)
    first = page(web, "/urlbl")
    assert "Search URL blacklist" in bigdialog_heads(first)
    # The first visit: every category ticked, no result table.
    assert checkboxes(first) == {name: True for name in CATEGORY_NAMES}
    assert not Tables(first).lists("Category")
    assert '<form action="urlbl" method="POST">' in first

    every = {name: "on" for name in CATEGORY_NAMES}
    for form, expected in [
        ({"domain": r"^banner\.TEST$"}, [("ads", "banner.test", "/")]),
        ({"domain": "tracker"}, [("ads", "tracker.test", "/pixel"),
                                 ("ads", "tracker.test", "/beacon.gif")]),
        ({"file": r"\.gif$"}, [("ads", "tracker.test", "/beacon.gif")]),
        ({"domain": "mixed|odd"}, [("adult", "mixed.test", "/<script>x</script>"),
                                   ('odd<b>"name', "odd&name.test", "/")]),
        ({"domain": "nowhere"}, []),
    ]:
        text = page(web, "/urlbl", show="true", **every, **form)
        assert results(text) == expected, form
        assert "<script>" not in text and 'odd<b>"' not in text
    # Only the ticked categories are searched, and only they stay ticked.
    text = page(web, "/urlbl", show="true", adult="on", domain=r"\.test$")
    assert checkboxes(text) == {"ads": False, "adult": True, 'odd<b>"name': False}
    assert results(text) == [("adult", "bad.test", "/"),
                             ("adult", "mixed.test", "/<script>x</script>")]
    # The search texts are shown back escaped.
    text = page(web, "/urlbl", show="true", domain='"><i>')
    assert 'name="domain" size="80" value="&quot;&gt;&lt;i&gt;"' in text
    assert "<i>" not in text


def queue_rows(text):
    lists = [t for t in Tables(text).tables if t["class"] == "list"]
    assert len(lists) == 1, lists
    rows = [(cls, ["".join(c).strip() for c in cells]) for cls, cells in lists[0]["rows"]]
    return [cells[0] for cells in data_rows(rows)]


def test_prefetch_page(daemon):
    web = WebClient(daemon.port)
    text = page(web, "/prefetch")
    assert "Add URL to prefetch queue" in bigdialog_heads(text)
    assert '<input type="text" name="queue" size="80">' in text
    assert queue_rows(text) == []

    first = f"http://{QUEUED}/first"
    second = f"http://{QUEUED}:8090/second?x=<b>&y=1"
    for url in (first, second):
        text = page(web, "/prefetch", queue=url)
    assert queue_rows(text) == [f"http://{QUEUED}:80/first",
                                f"http://{QUEUED}:8090/second?x=<b>&y=1"]
    assert "x=&lt;b&gt;&amp;y=1" in text and "x=<b>" not in text
    # Refused by the queue: what is queued already, what is no URL, and
    # the proxy itself (its listening port, its interface host).
    for refused in (first, "not a url", f"http://127.0.0.1:{daemon.port}/loop",
                    "http://kestrune.invalid/stats"):
        text = page(web, "/prefetch", queue=refused)
        assert len(queue_rows(text)) == 2, refused
    # Without an accepted Referer the form is not read.
    answer = web.page("/prefetch", referer=None, method="POST",
                      data={"queue": f"http://{QUEUED}/no-referer"})
    assert answer.status == 200 and len(queue_rows(answer.text)) == 2


def summary(text):
    tables = [t for t in Tables(text).tables if t["class"] == "bigdialog"]
    rows = [["".join(c).strip() for c in cells] for _, cells in tables[0]["rows"]]
    assert rows[0] == ["Cache information"]
    return rows[1:]


def bound(text, prefix):
    """(month, day, year, hour, minute) a bound's form row shows."""
    month = re.search(rf'<select name="{prefix}month">.*?<option value="(\w+)" selected>',
                      text, re.S)
    day = re.search(rf'<select name="{prefix}day">.*?<option value="(\d+)" selected>',
                    text, re.S)
    fields = [re.search(rf'name="{prefix}{name}" size="\d" value="(\d+)"', text)
              for name in ("year", "hour", "minute")]
    return (month and month.group(1), day and day.group(1),
            *(f and f.group(1) for f in fields))


def refusal(text):
    tables = [t for t in Tables(text).tables if t["class"] == "smalldialog"]
    if not tables:
        return None
    return ["".join(c).strip() for _, cells in tables[0]["rows"] for c in cells]


def test_cache_page_summary_form_and_refusals(daemon):
    web = WebClient(daemon.port)
    text = page(web, "/cache")
    assert summary(text) == [["Memory cache", "0 entries / 0 bytes / 0% used"],
                             [f"Disk cache {daemon.store}", "0 entries / 0 bytes / 0% used"]]
    assert "Regular expression match" in bigdialog_heads(text)
    assert '<form action="cache" method="POST">' in text
    assert bound(text, "ma") == ("January", "1", "1970", "00", "00")
    assert bound(text, "aa") == ("January", "1", "1970", "00", "00")
    year = time.localtime().tm_year
    assert bound(text, "mb")[2] in (str(year), str(year + 1))
    assert re.search(r'name="minsize" size="10" value="0"', text)
    assert re.search(r'name="maxsize" size="10" value="18446744073709551615"', text)
    assert not Tables(text).lists("URL")

    # Nothing stored yet: the list is empty. The bounds come back as given.
    text = page(web, "/cache", show="yes", mamonth="march", maday="9", mayear="2003",
                mahour="7", maminute="5", pattern="<x>")
    lists = Tables(text).lists("URL")
    assert len(lists) == 1 and lists[0] == [("listhead", ["URL", "Size", "Mem", "Disk"])]
    assert bound(text, "ma") == ("March", "9", "2003", "07", "05")
    assert 'name="pattern" size="80" value="&lt;x&gt;"' in text
    assert refusal(text) is None

    # A filter that cannot be read refuses the list (and any deletion).
    for form, says in [
        ({"minsize": "lots"}, 'Minimum size "lots" is not a size'),
        ({"maxsize": "<9>"}, 'Maximum size "<9>" is not a size'),
        ({"mbmonth": "February", "mbday": "30"}, "Modified before: no such date or time"),
        ({"aahour": "25"}, "Accessed after: no such date or time"),
        ({"pattern": "(unclosed", "delete": "on"}, "The regular expression does not compile"),
    ]:
        text = page(web, "/cache", show="yes", **form)
        assert refusal(text) == ["Nothing listed or deleted", says], form
        assert not Tables(text).lists("URL") and "<9>" not in text


@pytest.mark.skipif(shutil.which("chromium") is None, reason="chromium is not installed")
def test_pages_in_a_browser(daemon, tmp_path):
    web = WebClient(daemon.port)
    page(web, "/prefetch", queue=f"http://{QUEUED}/in-the-browser")

    def dom(path):
        return chromium(tmp_path / "profile", daemon.port, f"http://kestrune.invalid{path}",
                        "--dump-dom").stdout

    text = dom("/cache")
    assert summary(text)[0] == ["Memory cache", "0 entries / 0 bytes / 0% used"]
    assert 'name="pattern"' in text and 'name="delete"' in text

    text = dom("/prefetch")
    assert queue_rows(text) == [f"http://{QUEUED}:80/in-the-browser"]

    text = dom("/urlbl")
    assert checkboxes(text) == {name: True for name in CATEGORY_NAMES}
    # The odd category's name is text in the rendered page, not markup.
    assert "<b>" not in text

    # Kept as artifacts beside the test's other files.
    for name in ("cache", "prefetch", "urlbl"):
        shot = tmp_path / f"{name}.png"
        chromium(tmp_path / "profile", daemon.port, f"http://kestrune.invalid/{name}",
                 f"--screenshot={shot}", "--window-size=1200,1400")
        assert shot.stat().st_size > 1000
