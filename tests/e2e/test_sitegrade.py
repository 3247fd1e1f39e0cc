"""Site categories from outside: the daemon asks the run's DNS server for
the categories of a requested host (MX records under the category zone:
exchange name = category, preference = score), and the profiles its rules
add or remove decide, through a forwarding rule that tests them, whether
the request goes straight to the origin or through a parent. Scores also
come from hint files, and the cache file keeps them across a restart."""
import base64
import os
import random
import re
import struct
import subprocess

import pytest

from conftest import DEFAULT_CONFIG, wait_until
from test_requests import extended_profiles

ZONE = "categories.kestrune.invalid"
ORIGIN_BODY = "origin body\n"
PARENT_BODY = "parent body\n"
BASE_CONFIG = re.sub(r"\s*<listen>.*?</listen>", "", DEFAULT_CONFIG.read_text(), flags=re.S)
# Every request must reach the forwarding step: nothing is answered from
# the cache.
BASE_CONFIG = re.sub(r"(<cache>\s*<enabled>)true", r"\1false", BASE_CONFIG)


def category_rule(categories, score_range, add="", remove="", profiles="", log="true",
                  enabled="true"):
    return f"""
    <rule>
      <enabled>{enabled}</enabled>
      <comment></comment>
      <log>{log}</log>
      <profiles>{profiles}</profiles>
      <categories>{categories}</categories>
      <score-range>{score_range}</score-range>
      <add-profiles>{add}</add-profiles>
      <remove-profiles>{remove}</remove-profiles>
    </rule>"""


def config(rules, parent_port, hints=""):
    """The default configuration with the site categories enabled and one
    forwarding rule: connections holding the profile "blocked" go through
    the parent."""
    sitegrade = f"""
  <siteGrade>
    <enabled>true</enabled>
    <hints-directory>{hints}</hints-directory>{"".join(rules)}
  </siteGrade>"""
    forward = f"""
  <forward>
    <enabled>true</enabled>
    <carp>false</carp>
    <carp-modulus>0</carp-modulus>
    <parent>
      <enabled>true</enabled>
      <comment>Blocked sites</comment>
      <profiles>blocked</profiles>
      <host>127.0.0.1</host>
      <username></username>
      <password></password>
      <domain></domain>
      <port>{parent_port}</port>
      <icp-mode>none</icp-mode>
      <icp-port>0</icp-port>
      <type>http</type>
      <protocols>http</protocols>
    </parent>
  </forward>"""
    text = re.sub(r"\s*<siteGrade>.*?</siteGrade>", lambda _: sitegrade, BASE_CONFIG, flags=re.S)
    return re.sub(r"\s*<forward>.*?</forward>", lambda _: forward, text, flags=re.S)


@pytest.fixture
def origin(nginx):
    return nginx(files={"a.txt": ORIGIN_BODY})


@pytest.fixture
def parent(nginx):
    """An HTTP parent: nginx serves absolute-URL requests from its own files."""
    return nginx(files={"a.txt": PARENT_BODY})


def site(dns, host, categories=()):
    """Makes host resolve to 127.0.0.1 and the category zone answer its
    (category, score) pairs."""
    dns.add(host)
    for category, score in categories:
        dns.add(f"{host}.{ZONE}", f"{score} {category}.", rtype="MX")


def questions(dns, host):
    return dns.asked(f"{host}.{ZONE}", "MX")


def fetch(k, url, headers=()):
    """The body curl gets through the proxy; the status must be 200."""
    command = ["curl", "-s", "-o", "-", "-w", "\n%{http_code}", "-x", f"127.0.0.1:{k.port}",
               "--max-time", "30"]
    for header in headers:
        command += ["-H", header]
    out = subprocess.run(command + [url], capture_output=True, timeout=40, check=True).stdout
    body, _, status = out.decode().rpartition("\n")
    assert status == "200", out
    return body + "\n" if not body.endswith("\n") else body


def route(k, host, origin):
    """"parent" or "origin": where the request for host went."""
    body = fetch(k, f"http://{host}:{origin.port}/a.txt")
    return {PARENT_BODY: "parent", ORIGIN_BODY: "origin"}[body]


def log_lines(k, count, what):
    """The activity log once it holds `count` lines containing `what`."""
    wait_until(lambda: k.activity_log.count(what) >= count, timeout=20, what=what)
    return k.activity_log


# ---------------------------------------------------------------------------
# Rules, passes and score ranges

RULES = [
    # First pass (no profile list): a high adult score blocks.
    category_rule("adult", "50-100", add="blocked"),
    # Second pass, only for blocked connections: a news site scoring 0-10
    # is let through again ("-10" reads as 0 to 10).
    category_rule("news", "-10", profiles="blocked", remove="blocked", add="newsroom"),
    # Several categories and a single score.
    category_rule("shop,games", "42", add="blocked,exact", log="false"),
    # Disabled: never applies.
    category_rule("news", "0-65535", add="blocked", enabled="false"),
    # Only for connections without "blocked": runs in the second pass alone.
    category_rule("travel", "1-5", profiles="!blocked", add="blocked"),
]

# host, its categories, where it goes, the profiles logged.
SITES = [
    ("plain.test", [("news", 10)], "origin", "-"),
    ("adult.test", [("adult", 80)], "parent", "blocked"),
    ("lowadult.test", [("adult", 49)], "origin", "-"),
    ("edge.test", [("adult", 50)], "parent", "blocked"),
    ("top.test", [("adult", 100), ("news", 11)], "parent", "blocked"),
    ("press.test", [("adult", 60), ("news", 5)], "origin", "newsroom"),
    ("pressedge.test", [("adult", 60), ("news", 0)], "origin", "newsroom"),
    ("games.test", [("games", 42)], "parent", "blocked,exact"),
    ("games43.test", [("games", 43), ("shop", 41)], "origin", "-"),
    ("shop.test", [("news", 30), ("shop", 42)], "parent", "blocked,exact"),
    ("travel.test", [("travel", 3)], "parent", "blocked"),
    ("travel9.test", [("travel", 9)], "origin", "-"),
    # Answers every category a rule names: all cached by one question.
    ("full.test", [("adult", 1), ("news", 50), ("shop", 2), ("games", 3), ("travel", 7)],
     "origin", "-"),
    ("unlisted.test", [], "origin", "-"),
]


def test_categories_decide_the_route_through_profiles(kestrune, dns, origin, parent):
    k = kestrune(config(RULES, parent.port))
    for host, categories, _, _ in SITES:
        site(dns, host, categories)
    seen = []
    for host, _, where, _ in SITES:
        for _ in range(2):
            assert route(k, host, origin) == where, host
            seen.append(host)
    profiles = extended_profiles(k, len(seen))
    for host, _, _, expect in SITES:
        got = {p for h, p in zip(seen, profiles) if h == host}
        assert got == {expect}, host
    # One question answers every category of a host, cached from then on.
    # A category the answer lacks stays uncached and is asked for again.
    assert questions(dns, "full.test") == 1
    assert questions(dns, "unlisted.test") >= 4

    log = k.activity_log
    assert ("profiles: sitegrade: cache hit! site: adult.test scored: 80 in category: adult, "
            "matches required range") in log
    assert ("profiles: sitegrade: cache hit! site: lowadult.test scored: 49 in category: "
            "adult, Does Not Match required range") in log
    assert "profiles: siteGrade: Added:  Profile: blocked\n" in log
    assert "profiles: siteGrade: Removed:  Profile: blocked\n" in log
    assert "profiles: siteGrade: Added:  Profile: newsroom\n" in log
    assert "error: siteGrade: failed to lookup site: unlisted.test\n" in log
    # The quiet rule logs nothing of its own.
    assert "in category: games" not in log and "in category: shop" not in log


def test_hosts_never_looked_up(kestrune, dns, origin, parent):
    """The web interface's host and an origin-form request (whose host is not
    known yet at the request checks) ask no question."""
    k = kestrune(config(RULES, parent.port))
    site(dns, "plain.test", [("adult", 90)])
    subprocess.run(["curl", "-s", "-o", "/dev/null", "-x", f"127.0.0.1:{k.port}",
                    "--max-time", "30", "http://kestrune.invalid/"], timeout=40, check=False)
    body = subprocess.run(["curl", "-s", "--max-time", "30", "-H",
                           f"Host: plain.test:{origin.port}",
                           f"http://127.0.0.1:{k.port}/a.txt"],
                          capture_output=True, timeout=40, check=True).stdout.decode()
    assert body == ORIGIN_BODY
    assert questions(dns, "kestrune.invalid") == 0
    assert questions(dns, "plain.test") == 0


def test_category_of_its_own_zone(kestrune, dns, origin, parent):
    """A category ending in "." is a zone of its own: the host's score there
    is the first record's preference; every record is also cached under the
    category zone's keys."""
    k = kestrune(config([category_rule("ratings.test.", "18-100", add="blocked"),
                         category_rule("adult", "50-100", profiles="blocked",
                                       remove="blocked")], parent.port))
    for host, score in [("rated.test", 30), ("young.test", 12)]:
        site(dns, host)
        dns.add(f"{host}.ratings.test", f"{score} adult.", rtype="MX")
        dns.add(f"{host}.ratings.test", "90 other.", rtype="MX")
    assert [route(k, "rated.test", origin) for _ in range(2)] == ["parent"] * 2
    assert [route(k, "young.test", origin) for _ in range(2)] == ["origin"] * 2
    assert dns.asked("rated.test.ratings.test", "MX") == 1
    assert dns.asked("young.test.ratings.test", "MX") == 1
    assert questions(dns, "rated.test") == 0


# ---------------------------------------------------------------------------
# Hint files and the cache file

def cache_line(key, score):
    return base64.b64encode(f"{key}\t{score}".encode()).decode() + "\n"


# One rule: every question asked is for the adult category alone.
ADULT_RULES = [category_rule("adult", "50-100", add="blocked")]


def test_hint_files_seed_scores_without_dns(kestrune, dns, origin, parent, tmp_path):
    hints = tmp_path / "hints"
    hints.mkdir()
    (hints / "local.sitegrade").write_text(
        f"hinted.test.adult.{ZONE}\t\t90\n"
        f"zero.test.adult.{ZONE}\t0\n"           # counted, never loaded
        f"three.test.adult.{ZONE}\t90\tx\n"      # three fields: ignored
        "no fields at all\n")
    (hints / "README").write_text(f"ignored.test.adult.{ZONE}\t90\n")
    # The hint file's score wins over the cache file's.
    (hints / "sitegrade.cache").write_text(
        cache_line(f"hinted.test.adult.{ZONE}", 1) + "****\n" +
        base64.b64encode(b"no tab here").decode() + "\n")
    k = kestrune(config(ADULT_RULES, parent.port, hints=str(hints)))
    site(dns, "hinted.test")
    site(dns, "zero.test")
    site(dns, "ignored.test")

    assert route(k, "hinted.test", origin) == "parent"
    assert questions(dns, "hinted.test") == 0
    # Keys the hints did not load are asked for (and the zone knows nothing).
    assert route(k, "zero.test", origin) == "origin"
    assert route(k, "ignored.test", origin) == "origin"
    assert questions(dns, "zero.test") == 2
    assert questions(dns, "ignored.test") == 2

    log = k.activity_log
    assert f"advice: siteGrade: read from {hints}/local.sitegrade, records: 2\n" in log
    assert "error: siteGrade: failed to decode: ****\n" in log
    assert f"advice: siteGrade: read from {hints}/sitegrade.cache, records: 1\n" in log
    assert "README" not in log


def test_cache_file_keeps_scores_across_a_restart(kestrune, dns, origin, parent, tmp_path):
    hints = tmp_path / "hints" / "made"   # missing: the daemon makes it
    cache = hints / "sitegrade.cache"
    k = kestrune(config(ADULT_RULES, parent.port, hints=str(hints)))
    site(dns, "learnt.test", [("adult", 70), ("news", 30), ("cars", 5)])
    assert route(k, "learnt.test", origin) == "parent"
    assert questions(dns, "learnt.test") == 1
    # Every answered category is written, the ones no rule names too.
    expected = {cache_line(f"learnt.test.{c}.{ZONE}", s)
                for c, s in [("adult", 70), ("news", 30), ("cars", 5)]}
    wait_until(lambda: cache.exists() and len(cache.read_text().splitlines()) == 3,
               what="cache file lines")
    assert set(cache.read_text().splitlines(keepends=True)) == expected
    assert os.stat(cache).st_mode & 0o777 == 0o640
    log = k.activity_log
    assert (f"error: siteGrade: hints directory: {hints}, does not exist\n" in log)
    assert ("profiles: siteGrade: cache updated for: site: learnt.test scored: 5 in category: "
            "cars\n") in log
    k.stop()

    # A line broken while the daemon was down is logged and skipped.
    with open(cache, "a") as f:
        f.write("@@@\n")
    dns.forget()
    site(dns, "learnt.test")   # the name still resolves, no categories now
    k2 = kestrune(config(ADULT_RULES, parent.port, hints=str(hints)))
    assert route(k2, "learnt.test", origin) == "parent"
    assert questions(dns, "learnt.test") == 0
    log = k2.activity_log
    assert "error: siteGrade: failed to decode: @@@\n" in log
    assert f"advice: siteGrade: read from {cache}, records: 3\n" in log
    # Nothing new was learnt, so nothing was appended.
    assert len(cache.read_text().splitlines()) == 4


# ---------------------------------------------------------------------------
# A DNS server that fails

def dns_name(name):
    return b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\0"


def answer_packet(query, records, answers=1):
    """A response to the MX question for query with the given raw records;
    the server puts the question's id in front."""
    header = struct.pack(">HHHHHH", 0, 0x8180, 1, answers, 0, 0)
    return header + dns_name(query) + struct.pack(">HH", 15, 1) + records


def mx_record(score, exchange):
    data = struct.pack(">H", score) + dns_name(exchange)
    return struct.pack(">HHHIH", 0xC00C, 15, 1, 60, len(data)) + data


def loop_record(offset):
    """An MX record whose owner name is a pointer to itself."""
    return struct.pack(">HHHIH", 0xC000 | offset, 15, 1, 60, 4) + b"\0\x05\xc0\x0c"


def faults(query):
    head = len(answer_packet(query, b""))
    good = mx_record(90, "adult")
    garbage = bytes(random.Random(4109).randrange(256) for _ in range(200))
    return {
        "servfail": "servfail",
        "drop": "drop",
        "garbage": garbage,
        "truncated": answer_packet(query, good)[:-3],
        "pointer-loop": answer_packet(query, loop_record(head)),
        "loop-after-record": answer_packet(query, good + loop_record(head + len(good)), 2),
    }


# Only the second pass runs this rule, so each request asks once.
FAULT_RULES = [category_rule("adult", "50-100", profiles="!blocked", add="blocked")]


@pytest.mark.parametrize("fault,where", [
    ("servfail", "origin"), ("drop", "origin"), ("garbage", "origin"),
    ("truncated", "origin"), ("pointer-loop", "origin"),
    # The walk keeps the record before the loop.
    ("loop-after-record", "parent"),
])
def test_faulty_dns_answers_leave_the_daemon_serving(kestrune, dns, origin, parent, fault,
                                                      where):
    k = kestrune(config(FAULT_RULES, parent.port))
    host = f"{fault}.test"
    site(dns, host)
    dns.fault(f"{host}.{ZONE}", faults(f"{host}.{ZONE}")[fault], qtype="MX")
    assert route(k, host, origin) == where
    assert questions(dns, host) >= 1
    failed = f"error: siteGrade: failed to lookup site: {host}\n"
    if where == "origin":
        assert failed in log_lines(k, 1, failed)
    else:
        assert failed not in k.activity_log
    # The daemon goes on serving, and a sound answer still counts.
    site(dns, "after.test", [("adult", 70)])
    assert route(k, "after.test", origin) == "parent"
