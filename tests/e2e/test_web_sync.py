"""Configuration sync between two daemons on loopback: a master serving its
"/xml" export and slaves started with -M, -I, -S and -E; nginx stands in for
masters that answer wrongly. Every wait is for a log line or a file."""
import email.utils
import re
import stat
import time
import xml.etree.ElementTree as ET

from conftest import DEFAULT_CONFIG, free_port, wait_until
from peers_web import WebClient

DEBUG_LEVEL = str(0xFFFFFFF)  # every category, debug included
SYNC_TIMEOUT = 60


def config_text(marker):
    """The default configuration listening only where the fixture says, its
    general entry's comment marking whose it is."""
    text = DEFAULT_CONFIG.read_text()
    text = re.sub(r"<network>.*?</network>", "<network></network>", text, count=1, flags=re.S)
    return re.sub(r"<general>.*?</general>", lambda general: general.group(0).replace(
        "<comment>Every client</comment>", f"<comment>{marker}</comment>"),
        text, count=1, flags=re.S)


def slave_args(master_port, *extra):
    return ("-M", f"127.0.0.1:{master_port}", "-I", "1", "-d", DEBUG_LEVEL, *extra)


def export(k):
    answer = WebClient(k.port).page("/xml", referer=None)
    assert answer.status == 200, answer.lines
    return answer


def general_comments(xml_bytes):
    root = ET.fromstring(xml_bytes)
    return [e.findtext("comment") for e in root.find("general").findall("settings")]


def freshness_count(xml_bytes):
    return len(ET.fromstring(xml_bytes).find("cache").findall("freshness"))


def synced_sections(log):
    return set(re.findall(r"syncronized section: (\S+)", log))


def logged(k, text, times=1):
    return k.activity_log.count(text) >= times


def test_slave_follows_its_master(kestrune):
    master = kestrune(config_text("master"), args=("-I", "1", "-d", DEBUG_LEVEL))
    slave = kestrune(config_text("slave"), args=slave_args(master.port))
    slave_file = slave.dir / "kestrune.xml"

    # The first sync runs during start-up, before the slave listens.
    log = slave.activity_log
    assert f"syncronizing with 127.0.0.1:{master.port}" in log
    assert {"access", "cache", "general", "templates"} <= synced_sections(log)
    assert f"synchronized local configuration file {slave_file}" in log
    assert "sync: failed" not in log
    assert stat.S_IMODE(slave_file.stat().st_mode) == 0o600
    assert general_comments(slave_file.read_bytes()) == ["master"]
    first = export(master)
    assert export(slave).headers["last-modified"] == first.headers["last-modified"]
    assert ET.canonicalize(export(slave).body.decode()) == ET.canonicalize(first.body.decode())

    # Nothing changed: the next run only notes it.
    master_time = int(email.utils.parsedate_to_datetime(
        first.headers["last-modified"]).timestamp())
    wait_until(lambda: logged(slave, f"sync: already syncronized with 127.0.0.1:{master.port} "
                                     f"at {master_time}"),
               timeout=SYNC_TIMEOUT, what="an idle sync run", proc=slave.proc)

    # The configuration's time has whole seconds: an edit in the second of
    # the master's own load would look like no change.
    wait_until(lambda: time.time() >= master_time + 1, what="the next second")
    page = WebClient(master.port).page("/config", method="POST", data={"section": "cache"}).text
    entry = re.search(r"subsection=freshness&amp;action=clone&amp;id=(\d+)", page).group(1)
    WebClient(master.port).page("/config", method="POST", data={
        "section": "cache", "subsection": "freshness", "action": "clone", "id": entry})
    edited = export(master)
    assert freshness_count(edited.body) == 2
    wait_until(lambda: freshness_count(slave_file.read_bytes()) == 2,
               timeout=SYNC_TIMEOUT, what="the slave's file following the edit", proc=slave.proc)
    assert export(slave).headers["last-modified"] == edited.headers["last-modified"]
    assert freshness_count(export(slave).body) == 2
    # A proxy that is not a slave runs its sync timer silently.
    assert not re.search(r"sync: |syncroniz", master.activity_log)


def test_section_lists_choose_what_is_taken(kestrune):
    master = kestrune(config_text("master"))
    every = synced_sections(kestrune(config_text("slave"), args=slave_args(master.port))
                            .activity_log)
    cases = [
        (("-S", "access,CACHE"), {"access", "cache"}),
        (("-S", "access", "-E", "access"), set()),  # the exclusion wins
        (("-E", "general,templates"), every - {"general", "templates"}),
    ]
    for args, taken in cases:
        slave = kestrune(config_text("slave"), args=slave_args(master.port, *args))
        log = slave.activity_log
        assert synced_sections(log) == taken, args
        # The file is written also when no section was taken; a section not
        # taken keeps the slave's own values in it.
        slave_file = slave.dir / "kestrune.xml"
        assert f"synchronized local configuration file {slave_file}" in log, args
        expected = ["master"] if "general" in taken else ["slave"]
        assert general_comments(slave_file.read_bytes()) == expected, args


def test_masters_that_cannot_be_followed(kestrune, nginx):
    partial = re.sub(r"<templates>.*?</templates>", "",
                     config_text("partial master"), count=1, flags=re.S)
    not_found = nginx()
    no_date = nginx(extra='location = /kestrune.invalid/xml { return 200 "<kestrune/>"; }')
    garbage = nginx(files={"kestrune.invalid/xml": "<html><body>not a configuration"})
    lacking = nginx(files={"kestrune.invalid/xml": partial})
    down = free_port()
    # The general section comes before templates: loaded by the run that
    # fails, it keeps the master's values, though the file is not written.
    cases = [
        (down, f"sync: No Response from 127.0.0.1:{down}", "slave"),
        (not_found.port, f"sync: 127.0.0.1:{not_found.port} responded with 404", "slave"),
        (no_date.port, "sync: Cannot estimate last configuration update of 127.0.0.1", "slave"),
        (garbage.port, f"sync: invalid data recieved from 127.0.0.1:{garbage.port}", "slave"),
        (lacking.port, "sync: failed to syncronize section: templates ", "partial master"),
    ]
    slaves = [(kestrune(config_text("slave"), args=slave_args(port)), line, running)
              for port, line, running in cases]
    for slave, line, running in slaves:
        # Every run fails the same way, and the next one tries again.
        wait_until(lambda: logged(slave, line, times=2) and
                   logged(slave, "sync: failed to syncronize with master", times=2),
                   timeout=SYNC_TIMEOUT, what=line, proc=slave.proc)
        log = slave.activity_log
        assert "synchronized local configuration file" not in log.replace(
            "failed to synchronize local configuration file", ""), line
        # Nothing was written, and the slave serves on.
        assert (slave.dir / "kestrune.xml").read_text() == config_text("slave"), line
        assert general_comments(export(slave).body) == [running], line
    lacking_log = slaves[-1][0].activity_log
    assert "sync: failed to synchronize local configuration file" in lacking_log
