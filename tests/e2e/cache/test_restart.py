"""Disk stores across a restart: the journal brings the objects back, and
whatever happened to the store in between (files cut short, a flipped byte
under MD5 sums, files or journal gone, journal lines mangled, the daemon
killed while writing), no client ever gets a wrong or cut body as a hit:
a damaged object is fetched again, and what is served equals the origin's
bytes.

Each daemon here is filled as soon as its first window has passed, then
stopped (or killed), damaged and started again on the same store
(`before_restart`, run by the session before the first test); these tests
run last, after its second window."""
import os
import re
from collections import namedtuple

import pytest

from cache.daemons import cache_config, declare, object_key, store
from cache.peers import Answer, Background, fetch, origin_file, payload
from conftest import wait_until

pytestmark = pytest.mark.after_restart


# --- damage done to a stopped daemon's store, for one object ---

def object_file(daemon, url):
    files = daemon.object_files(url)
    assert len(files) == 1, f"object file of {url}: {files}"
    return files[0]


def rewrite_file(daemon, url, change):
    """Replaces the object file's bytes by change(bytes, header length),
    keeping its times: damage on disk does not touch them."""
    path = object_file(daemon, url)
    times = os.stat(path)
    data = path.read_bytes()
    path.write_bytes(change(data, data.index(b"\r\n\r\n") + 4))
    os.utime(path, ns=(times.st_atime_ns, times.st_mtime_ns))


def truncate_body(daemon, url):
    rewrite_file(daemon, url, lambda data, head: data[:head + (len(data) - head) // 2])


def truncate_header(daemon, url):
    rewrite_file(daemon, url, lambda data, head: data[:10])


def flip_byte(daemon, url):
    def flip(data, head):
        middle = head + (len(data) - head) // 2
        return data[:middle] + bytes([data[middle] ^ 0xFF]) + data[middle + 1:]
    rewrite_file(daemon, url, flip)


def remove_file(daemon, url):
    object_file(daemon, url).unlink()


def edit_journal(daemon, url, edit):
    """Replaces each journal line of url by the lines edit(line, columns)."""
    key = object_key(url).encode()
    out, edited = [], 0
    for line in daemon.journal.read_bytes().split(b"\n"):
        columns = re.split(rb"\t+", line)
        if len(columns) >= 2 and columns[1] == key:
            out.extend(edit(line, columns))
            edited += 1
        else:
            out.append(line)
    assert edited, f"no journal line of {url}"
    daemon.journal.write_bytes(b"\n".join(out))


def cut_line(daemon, url):
    edit_journal(daemon, url, lambda line, columns: [b"\t".join(columns[:3])])


def wrong_size(difference):
    def edit(line, columns):
        columns[2] = str(int(columns[2]) + difference).encode()
        return [b"\t".join(columns)]
    return lambda daemon, url: edit_journal(daemon, url, edit)


def extra_fields(daemon, url):
    edit_journal(daemon, url, lambda line, columns: [line + b"\textra\t12345"])


def garbage_lines(daemon, url):
    edit_journal(daemon, url, lambda line, columns: [
        b"\x00\xff\xfe not a journal line \x01",
        b"0\thttp://garbage.invalid:80/\tnot-a-number\tx\ty",
        line])


def remove_journal(daemon, url):
    for name in ("journal", "journal.new"):
        (daemon.store_dir / name).unlink(missing_ok=True)


# --- the cases ---

# case: name, daemon, damage(daemon, url) or None, whether the object is
# served from the cache after the restart (None: either, as long as the
# bytes are right), a text the restarted daemon logs.
Case = namedtuple("Case", "name daemon damage kept log")
META = "cache: file meta information didn't match journaled data"
CASES = [
    Case("intact", "journal-md5", None, True, None),
    Case("body-cut", "journal-md5", truncate_body, False, META),
    Case("header-cut", "journal-md5", truncate_header, False, None),
    Case("byte-flipped", "journal-md5", flip_byte, False, "cache: md5 mismatch, expected: "),
    Case("file-removed", "journal-md5", remove_file, False, "cache: failed to open cache file: "),
    Case("journal-line-cut", "journal-md5", cut_line, False, None),
    Case("journal-size-larger", "journal-md5", wrong_size(+1000), None, META),
    Case("journal-size-smaller", "journal-md5", wrong_size(-1000), True, META),
    Case("journal-extra-fields", "journal-md5", extra_fields, True, None),
    Case("journal-garbage-lines", "journal-md5", garbage_lines, True, None),
    Case("intact", "journal-plain", None, True, None),
    Case("body-cut", "journal-plain", truncate_body, False, None),
    Case("journal-extra-fields", "journal-plain", extra_fields, True, None),
    Case("first", "journal-lost", remove_journal, False,
         "cache: journal is missing for store: "),
    Case("second", "journal-lost", remove_journal, False, None),
    Case("complete-first", "killed", None, True, None),
    Case("complete-second", "killed", None, True, None),
    Case("writing-first", "killed", "killed", False, None),
    Case("writing-second", "killed", "killed", False, None),
    Case("writing-third", "killed", "killed", False, None),
]


def case_id(case):
    return f"{case.daemon}-{case.name}"


def from_origin(case):
    """Objects of cases without a kill come from nginx."""
    return case.damage != "killed"


FILES = {case_id(c): origin_file(f"fresh/restart-{case_id(c)}.bin", payload(case_id(c), 50000))
         for c in CASES if from_origin(c)}
# Objects in flight when the daemon is killed: the scripted origin holds
# them back after this many bytes.
HELD_AT = 40000
WRITTEN = {case_id(c): payload(case_id(c), 200000) for c in CASES if not from_origin(c)}


class Source:
    """Where a case's object comes from: its URL, bytes and the number of
    requests the origin has had for it."""

    def __init__(self, session, case):
        self.session, self.id = session, case_id(case)
        if from_origin(case):
            self.url = session.origin.url(FILES[self.id])
        else:
            self.url = session.scripted.url(f"restart/{self.id}")

    def body(self):
        if self.id in FILES:
            return self.session.origin.content(FILES[self.id])
        return WRITTEN[self.id]

    def requests(self, expect=0):
        if self.id in FILES:
            return len(self.session.origin.requests_after(FILES[self.id], expect, timeout=3))
        return self.session.scripted.count(f"restart/{self.id}")


def fill_and_damage(daemon, session):
    cases = [c for c in CASES if c.daemon == daemon.plan.name]
    sources = [Source(session, c) for c in cases]
    for source in sources:
        reply = fetch(daemon.port, source.url)
        assert reply.status == 200 and reply.body == source.body(), reply
        assert reply.x_cache == "MISS", reply.headers
    daemon.wait_stored([s.url for s in sources])
    daemon.stop()
    for case, source in zip(cases, sources):
        if case.damage is not None:
            case.damage(daemon, source.url)


def fill_and_kill(daemon, session):
    """Stores some objects whole, then kills the daemon with SIGKILL while
    others are half written."""
    cases = [c for c in CASES if c.daemon == daemon.plan.name]
    complete = [Source(session, c) for c in cases if from_origin(c)]
    for source in complete:
        assert fetch(daemon.port, source.url).body == source.body()
    daemon.wait_stored([s.url for s in complete])
    writing, answers, clients = [], [], []
    for case in cases:
        if from_origin(case):
            continue
        source = Source(session, case)
        held = Answer(source.body(), piece=8192, hold=HELD_AT)
        session.scripted.script(f"restart/{source.id}", held, Answer(source.body()))
        writing.append(source)
        answers.append(held)
        clients.append(Background(daemon.port, source.url))
        clients[-1].start()
    try:
        wait_until(lambda: all(session.scripted.sent_bytes(f"restart/{s.id}") >= HELD_AT and
                               daemon.journal_state(s.url) is not None for s in writing),
                   what="objects half written")
        daemon.kill()
    finally:
        for answer in answers:
            answer.release.set()
        for client in clients:
            client.join(30)


for name, md5 in (("journal-md5", True), ("journal-plain", False), ("journal-lost", False),
                  ("killed", False)):
    declare(name,
            lambda s, name=name, md5=md5: cache_config(stores=[store(s.root / name / "store",
                                                                     md5=md5)]),
            before_restart=fill_and_kill if name == "killed" else fill_and_damage)


@pytest.mark.parametrize("case", CASES, ids=[case_id(c) for c in CASES])
def test_after_restart(cache_session, case):
    daemon = cache_session.daemons[case.daemon]
    daemon.wait_window()
    source = Source(cache_session, case)
    before = source.requests(1)
    reply = fetch(daemon.port, source.url)
    assert reply.status == 200, reply
    assert reply.body == source.body(), f"{reply}: body differs from the origin's"
    if case.kept:
        assert reply.x_cache == "HIT", reply.headers
        assert source.requests(before + 1) == before, "fetched from the origin again"
    elif case.kept is None:
        assert source.requests(before + 1) == before + (reply.x_cache == "MISS")
    else:
        assert reply.x_cache == "MISS", reply.headers
        assert source.requests(before + 1) == before + 1
    if case.log:
        assert daemon.log_has(case.log), daemon.activity_log[-3000:]
    # Whatever was fetched again is kept again.
    again = fetch(daemon.port, source.url)
    assert again.body == source.body(), f"{again}: body differs from the origin's"
    assert again.x_cache == "HIT", again.headers
    daemon.check_health()
