"""The limits section seen from outside: curl as the client (several URLs on
one command line share a kept-alive connection), nginx serving files of
known sizes, and a raw origin for a body of unknown length. Every time
range is built around the moment the test runs."""
import re
import subprocess
import threading
import time

import pytest

from conftest import wait_until
from peers_rawhttp import rawhttp  # noqa: F401  (fixture)
from test_requests import config, rule as profile_rule, send, status_of

SIZES = {"small.txt": 100, "k40.bin": 40000, "k40b.bin": 40000, "k100.bin": 100000, "k200.bin": 200000,
         "rate.bin": 60000, "shared1.bin": 30000, "shared2.bin": 30000}
# The rate tests: bytes per second, and what the measurement may differ by.
RATE = 25000
RATE_SLACK = 0.2

RANGES = [("months", "0,11"), ("days", "1,31"), ("weekdays", "0,6"), ("hours", "0,23"),
          ("minutes", "0,59")]


def limit(**fields):
    """One limit rule; a range given as a keyword is switched on."""
    values = {"enabled": "true", "comment": "", "profiles": "", "type": "allowances",
              "block-template": ""}
    tail = {"download-limit": "0", "upload-limit": "0", "max-requests": "0",
            "download-rate": "0", "range-mode": "window", "options": ""}
    fields = {k.replace("_", "-"): v for k, v in fields.items()}
    ranges = ""
    for name, default in RANGES:
        value = fields.pop(name, None)
        active = "true" if value is not None else "false"
        ranges += f'<{name} active="{active}">{value or default}</{name}>'
    values.update({k: v for k, v in fields.items() if k in values})
    tail.update({k: v for k, v in fields.items() if k in tail})
    cells = "".join(f"<{k}>{v}</{k}>" for k, v in values.items()) + ranges + "".join(
        f"<{k}>{v}</{k}>" for k, v in tail.items())
    return f"\n    <limit>{cells}</limit>"


def page_template(name, text, mime="text/plain"):
    return (f"\n    <page><enabled>true</enabled><comment></comment><profiles></profiles>"
            f"<name>{name}</name><file>{text}</file><mime-type>{mime}</mime-type>"
            f"<status>404</status><type>file</type><parse>true</parse></page>")


def limits_config(rules, enabled=True, profiles="", templates="", tmp=None):
    text = config(rules=profiles)
    section = "<limits><enabled>{}</enabled>{}\n  </limits>".format(
        str(enabled).lower(), "".join(rules))
    text = re.sub(r"<limits>.*?</limits>", lambda _: section, text, flags=re.S)
    if templates:
        text = re.sub(r"<templates>.*?</templates>",
                      lambda _: f"<templates><directory></directory>{templates}</templates>",
                      text, flags=re.S)
    return text


def hours_now():
    """An hour range around the present one (the test never spans two
    hours' edges)."""
    h = time.localtime().tm_hour
    return f"{max(h - 1, 0)},{min(h + 1, 23)}"


def hours_away():
    h = (time.localtime().tm_hour + 12) % 24
    return f"{h},{h}"


def today_span():
    t = time.localtime()
    return {"months": f"{t.tm_mon - 1},{t.tm_mon - 1}", "days": f"{t.tm_mday},{t.tm_mday}",
            "range_mode": "span"}


def other_month_span():
    m = (time.localtime().tm_mon - 1 + 6) % 12
    return {"months": f"{m},{m}", "range_mode": "span"}


@pytest.fixture
def origin(nginx):
    return nginx(files={name: b"x" * size for name, size in SIZES.items()})


class Fetched:
    def __init__(self, status, body, connects, seconds):
        self.status, self.body, self.connects, self.seconds = status, body, connects, seconds


def curl(proxy, urls, tmp_path, *extra):
    """Fetches the URLs with one curl, on one kept-alive connection."""
    args = ["curl", "-s", "-g", "--noproxy", "", "-x", f"http://127.0.0.1:{proxy.port}", "-H", "Expect:",
            "--max-time", "60", "-w", "%{http_code} %{num_connects} %{time_total}\\n", *extra]
    files = []
    for url in urls:
        files.append(tmp_path / f"body{curl.count}")
        curl.count += 1
        args += ["-o", str(files[-1]), url]
    done = subprocess.run(args, capture_output=True, timeout=90)
    rows = done.stdout.decode().split("\n")
    out = []
    for row, path in zip(rows, files):
        status, connects, seconds = row.split()
        body = path.read_bytes() if path.exists() else b""
        out.append(Fetched(int(status), body, int(connects), float(seconds)))
    return out


curl.count = 0


def url(origin, name, host="127.0.0.1"):
    return f"http://{host}:{origin.port}/{name}"


# ---------------------------------------------------------------------------
# Blocks


@pytest.mark.parametrize("fields,blocked", [
    ({"hours": "NOW"}, True),
    ({"hours": "AWAY"}, False),
    ({"hours": "NOW", "profiles": "night"}, False),
    ({"hours": "NOW", "enabled": "false"}, False),
    (today_span(), True),
    (other_month_span(), False),
    ({}, True),  # no range: always
])
def test_time_block(kestrune, origin, tmp_path, fields, blocked):
    fields = {k: hours_now() if v == "NOW" else hours_away() if v == "AWAY" else v
              for k, v in fields.items()}
    k = kestrune(limits_config([limit(type="block", **fields)]))
    (got,) = curl(k, [url(origin, "small.txt")], tmp_path)
    if blocked:
        assert got.status == 404 and b"is blocked" in got.body
        assert k.logged("limits: blocked: time limit restrictions")
    else:
        assert got.status == 200 and got.body == b"x" * 100


def test_block_page_with_its_variables(kestrune, origin, tmp_path):
    page = tmp_path / "limited.txt"
    page.write_text("@FILTER@|@LIMIT_TYPE@|@HTTP_FILE@\n")
    k = kestrune(limits_config(
        [limit(type="block", block_template="limited", hours=hours_now())],
        templates=page_template("limited", page)))
    (got,) = curl(k, [url(origin, "small.txt")], tmp_path)
    assert got.status == 404
    assert got.body == b"User Limits|Time Limits|/small.txt\n"
    wait_until(lambda: (k.dir / "extended.log").exists() and
               "limit-section" in (k.dir / "extended.log").read_text(),
               timeout=10, what="the block in the extended log")


def test_html_block_page_escapes_the_request(kestrune, origin, tmp_path):
    page = tmp_path / "limited.html"
    page.write_text("<p>@HTTP_FILE@</p>\n")
    k = kestrune(limits_config([limit(type="block", block_template="limited")],
                               templates=page_template("limited", page, mime="text/html")))
    answer = send(k.port, f"GET {url(origin, '<b>x')} HTTP/1.0\r\n\r\n".encode())
    assert status_of(answer) == 404
    assert answer.endswith(b"<p>/&lt;b&gt;x</p>\n")


def test_request_count_on_one_connection(kestrune, origin, tmp_path):
    k = kestrune(limits_config([limit(max_requests="3", hours=hours_now())]))
    # Requests refused before the limits look at them are not counted.
    for _ in range(2):
        bad = send(k.port, f"GET {url(origin, 'small.txt')} HTTP/1.1\r\nbad line\r\n\r\n".encode())
        assert status_of(bad) == 400
    got = curl(k, [url(origin, "small.txt")] * 5, tmp_path)
    assert [g.status for g in got] == [200, 200, 200, 404, 404]
    assert [g.connects for g in got] == [1, 0, 0, 0, 0]
    assert b"Request limit exceeded" in got[3].body
    # The count belongs to the rule: a new connection is blocked too.
    (again,) = curl(k, [url(origin, "small.txt")], tmp_path)
    assert again.status == 404


def test_profiles_choose_the_rule(kestrune, origin, tmp_path):
    profiles = profile_rule("limited", path="^/k40")
    k = kestrune(limits_config([limit(max_requests="1", profiles="limited")], profiles=profiles))
    got = curl(k, [url(origin, "k40.bin"), url(origin, "small.txt"), url(origin, "k40.bin"),
                   url(origin, "small.txt")], tmp_path)
    assert [g.status for g in got] == [200, 200, 404, 200]


def test_bypass_skips_the_limits(kestrune, origin, tmp_path):
    k = kestrune(limits_config([limit(max_requests="1")]))
    got = curl(k, [url(origin, "small.txt"),
                   url(origin, "small.txt", host="xx--bypass.127.0.0.1"),
                   url(origin, "small.txt")], tmp_path)
    # The command without options bypasses the limits, and the request is
    # not counted; no letter of the command names them.
    assert [g.status for g in got] == [200, 200, 404]
    lettered = send(k.port, f"GET {url(origin, 'small.txt', host='xx--bypass[fhmr].127.0.0.1')}"
                            " HTTP/1.0\r\n\r\n".encode())
    assert status_of(lettered) == 404 and b"Request limit exceeded" in lettered


def test_disabled_section_limits_nothing(kestrune, origin, tmp_path):
    k = kestrune(limits_config([limit(max_requests="1", type="block")], enabled=False))
    got = curl(k, [url(origin, "small.txt")] * 3, tmp_path)
    assert [g.status for g in got] == [200, 200, 200]
    assert "limits: " not in k.activity_log


# ---------------------------------------------------------------------------
# Download and upload allowances


def test_download_limit_over_requests(kestrune, origin, tmp_path):
    k = kestrune(limits_config([limit(download_limit="150000", hours=hours_now())]))
    got = curl(k, [url(origin, "k100.bin"), url(origin, "k40.bin"), url(origin, "k40b.bin")],
               tmp_path)
    assert got[0].status == 200 and len(got[0].body) == 100000
    assert got[1].status == 200 and len(got[1].body) == 40000
    # 10000 bytes are left: the next answer would exceed them.
    assert got[2].status == 200
    assert b"You have exceeded your download limit of 150000 bytes" in got[2].body
    assert k.logged("limits: transfer download limit: 150000\n")
    assert k.logged("limits: transfer download limit: 10000\n")
    assert k.logged("limits: transfer upload limit: 4294967295\n")
    assert k.logged("warning: limits: transfer would exceed transfer limit")


def test_download_of_unknown_length_is_cut_at_its_cap(kestrune, rawhttp, tmp_path):
    body = b"y" * 300000
    origin = rawhttp([b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                      b"Cache-Control: no-store\r\n\r\n" + body], close=False)
    k = kestrune(limits_config([limit(download_limit="100000")]))
    (got,) = curl(k, [origin.url("/stream")], tmp_path)
    assert got.status == 200
    assert len(got.body) <= 100000
    wait_until(lambda: "transfer prematurely terminated due to transfer limit restrictions"
               in k.activity_log, timeout=10, what="the cut in the activity log")
    # The allowance is spent.
    (after,) = curl(k, [origin.url("/stream")], tmp_path)
    assert after.body == b""


def test_upload_limit(kestrune, rawhttp, tmp_path):
    origin = rawhttp([b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nok\n"], close=False)
    k = kestrune(limits_config([limit(upload_limit="1000")]))
    post = origin.url("/upload")
    data = tmp_path / "600"
    data.write_bytes(b"u" * 600)
    big = tmp_path / "2000"
    big.write_bytes(b"u" * 2000)
    # The very first request of a connection is held to its allowance.
    (first,) = curl(k, [post], tmp_path, "--data-binary", f"@{big}")
    assert first.status == 200 and b"You have exceeded your upload limit of 1000 bytes" in first.body
    assert origin.requests == []
    got = curl(k, [post, post], tmp_path, "--data-binary", f"@{data}")
    assert got[0].body == b"ok\n"
    assert b"You have exceeded your upload limit of 1000 bytes" in got[1].body
    assert len(origin.requests) == 1


def test_chunked_upload_counts_too(kestrune, rawhttp, tmp_path):
    origin = rawhttp([b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nok\n"], close=False)
    k = kestrune(limits_config([limit(upload_limit="1000")]))
    data = tmp_path / "600"
    data.write_bytes(b"u" * 600)
    (chunked,) = curl(k, [origin.url("/a")], tmp_path, "--data-binary", f"@{data}",
                      "-H", "Transfer-Encoding: chunked")
    assert chunked.body == b"ok\n"
    (plain,) = curl(k, [origin.url("/b")], tmp_path, "--data-binary", f"@{data}")
    assert b"You have exceeded your upload limit" in plain.body
    assert len(origin.requests) == 1


# ---------------------------------------------------------------------------
# Rates


def measured_rate(fetched):
    size = sum(len(f.body) for f in fetched)
    return size / max(f.seconds for f in fetched)


def assert_rate_held(rate, detail=None):
    """The throttle never lets more through than the rate (and slack); a
    busy machine can only make a transfer slower, so below the rate only a
    gross fault (a rate counted twice) is caught."""
    assert RATE / 2 <= rate <= (1 + RATE_SLACK) * RATE, (rate, detail)


def test_rate_is_held(kestrune, origin, tmp_path):
    k = kestrune(limits_config([limit(download_rate=str(RATE))]))
    (got,) = curl(k, [url(origin, "rate.bin")], tmp_path)
    assert len(got.body) == 60000
    assert got.seconds > 1.5
    rate = measured_rate([got])
    assert_rate_held(rate, got.seconds)
    assert k.logged(f"limits: transfer download rate: {RATE}\n")


def test_slower_rule_wins_and_rule_without_rate_does_not_replace_it(kestrune, origin, tmp_path):
    k = kestrune(limits_config([limit(download_rate=str(RATE * 4)),
                                limit(download_rate=str(RATE)),
                                limit(download_limit="10m")]))
    got = curl(k, [url(origin, "rate.bin")], tmp_path)
    rate = measured_rate(got)
    assert_rate_held(rate)


def test_rate_follows_the_request_on_a_kept_connection(kestrune, origin, tmp_path):
    profiles = profile_rule("slow", path="^/rate")
    k = kestrune(limits_config([limit(download_rate=str(RATE), profiles="slow")],
                               profiles=profiles))
    got = curl(k, [url(origin, "rate.bin"), url(origin, "k100.bin")], tmp_path)
    assert got[1].connects == 0
    assert got[0].seconds > 1.5
    # The second request falls under no rule: it is not throttled (at the
    # rate it would take four seconds).
    assert got[1].seconds < 2.0, got[1].seconds


def test_shared_rate_group(kestrune, origin, tmp_path):
    k = kestrune(limits_config([limit(download_rate=str(RATE), options="shared-rate")]))
    results = {}

    def fetch(name):
        results[name] = curl(k, [url(origin, name)], tmp_path)[0]

    threads = [threading.Thread(target=fetch, args=(n,)) for n in ("shared1.bin", "shared2.bin")]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    wall = time.monotonic() - start
    got = list(results.values())
    assert all(len(g.body) == 30000 for g in got)
    # Together, not each, at the rule's rate.
    rate = 60000 / wall
    assert_rate_held(rate, [g.seconds for g in got])
