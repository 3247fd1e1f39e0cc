"""The configuration pages of the web interface ("/config", "/load",
"/save") and the "/xml" export, driven from outside: curl through the proxy
after the login, nginx serving configuration documents for a load by URL,
xmllint judging the export and the saved files, a raw client for the
export's unread body, and chromium rendering the pages."""
import email.utils
import re
import shutil
import socket
import stat
import subprocess
import threading
import time
import xml.etree.ElementTree as ET

import pytest

from conftest import free_port, wait_until
from peers_browser import chromium
from peers_web import WEB_PASSWORD, WebClient, rule_xml, web_config

NO_LISTEN = "<network></network>"
SECTIONS = ["access", "cache", "clamav", "cookies-filtering", "dnsbl", "external", "forward",
            "ftp", "general", "header-filtering", "keywords-filtering", "limits",
            "mime-filtering", "network", "prefetch", "profiles", "redirect", "siteGrade",
            "templates", "url-filtering", "urlblacklist"]


def config_text(rules=None, comment=""):
    """The interface configuration, listening only where the fixture says;
    `comment` marks the general section's entry, so that a load shows."""
    text = web_config(rules)
    text = re.sub(r"<network>.*?</network>", NO_LISTEN, text, count=1, flags=re.S)
    return re.sub(r"<general>.*?</general>", lambda general: general.group(0).replace(
        "<comment>Every client</comment>", f"<comment>Every client{comment}</comment>"),
        text, count=1, flags=re.S)


class Admin:
    """A logged-in administrator of one daemon."""

    def __init__(self, k):
        self.k = k
        self.web = WebClient(k.port)
        self.cookie = self.web.login()

    def page(self, path, **form):
        return self.web.page(path, cookie=self.cookie, method="POST", data=form)

    def export(self):
        answer = self.web.page("/xml", cookie=self.cookie)
        assert answer.status == 200, answer.lines
        return answer

    def below_forms(self, **form):
        """What /config shows below its two forms."""
        text = self.page("/config", **form).text
        return text.split('<tr><td colspan="2" align="center">', 1)[1]


def xmllint(data):
    done = subprocess.run(["xmllint", "--noout", "-"], input=data, capture_output=True)
    return done.returncode == 0


def sections_of(xml_bytes):
    """The sections of a document; it keeps the order of the document that
    was loaded, so only the set counts."""
    return {child.tag for child in ET.fromstring(xml_bytes)}


def comments(xml_bytes, section, entry):
    root = ET.fromstring(xml_bytes)
    return [e.findtext("comment") for e in root.find(section).findall(entry)]


def selected(text):
    return re.findall(r'<option value="([^"]*)" selected>', text)


def options(text):
    return re.findall(r'<option value="([^"]*)"', text)


def section_heads(text):
    return re.findall(r'<tr class="listhead1"><td>(.*?) section</td>', text)


@pytest.fixture
def admin(kestrune):
    return Admin(kestrune(config_text()))


def test_config_page_selector_search_and_editor(admin):
    bare = admin.page("/config").text
    assert options(bare) == ["", *SECTIONS]
    assert "Select a section</option>" in bare and not selected(bare)
    assert 'name="matchname" size="20" value=""' in bare
    assert 'name="matchvalue" size="20" value=""' in bare
    assert not section_heads(bare) and 'class="sectiondesc"' not in bare

    cache = admin.page("/config", section="cache").text
    assert selected(cache) == ["cache"] and section_heads(cache) == ["cache"]
    # A name that no section has: only the forms, and no section appears.
    for name in ("nosuch", "CACHE"):
        text = admin.page("/config", section=name).text
        assert not selected(text) and 'class="sectiondesc"' not in text, name
        assert options(text) == options(bare)
    assert 'class="sectiondesc"' not in admin.below_forms(section="", dialog="show")

    # A search without a section shows every section's page in name order;
    # with one, only that section's.
    assert section_heads(admin.page("/config", matchname="enabled").text) == SECTIONS
    assert section_heads(admin.page("/config", section="general",
                                    matchname="enabled").text) == ["general"]

    # Arguments written back into the page are escaped.
    sneaky = '"><script>x</script>'
    text = admin.page("/config", section=sneaky, matchname=sneaky, matchvalue=sneaky).text
    assert "<script>x" not in text
    assert text.count('value="&quot;&gt;&lt;script&gt;x&lt;/script&gt;"') == 3

    # A refused entry, with the subsection given: the messages under the
    # form's head and no form.
    below = admin.below_forms(section="cache", subsection="freshness", action="add",
                              F0="true", F3="true", F4="abc")
    assert "Minimum age must be a positive integer" in below
    assert "<form" not in below
    # The entry form of one subsection.
    assert 'name="action" value="add"' in admin.below_forms(
        section="cache", subsection="freshness", dialog="show")

    # An edit through the page reaches the running configuration.
    before = admin.export()
    page = admin.page("/config", section="cache").text
    entry = re.search(r"subsection=freshness&amp;action=clone&amp;id=(\d+)", page).group(1)
    assert section_heads(admin.page("/config", section="cache", subsection="freshness",
                                    action="clone", id=entry).text) == ["cache"]
    after = admin.export()
    assert comments(after.body, "cache", "freshness") == \
        2 * comments(before.body, "cache", "freshness")


def test_load_replaces_or_adds(admin, nginx, tmp_path):
    loaded = tmp_path / "loaded.xml"
    loaded.write_text(config_text(comment=" (loaded)"))
    form = admin.page("/load").text
    assert 'name="filename" size="80" value="%s"' % (admin.k.dir / "kestrune.xml") in form
    assert re.search(r'value="yes" checked>.*value="no">', form)

    start = int(time.time())
    # The configuration's time is whole seconds: a load in the start's own
    # second would not show as a change.
    wait_until(lambda: int(time.time()) > start, what="the next second")
    assert "File loaded" in admin.page("/load", filename=str(loaded), overwrite="no").text
    added = admin.export()
    assert comments(added.body, "general", "settings") == ["Every client",
                                                            "Every client (loaded)"]
    modified = email.utils.parsedate_to_datetime(added.headers["last-modified"]).timestamp()
    assert start < modified <= time.time()

    assert "File loaded" in admin.page("/load", filename=str(loaded), overwrite="yes").text
    assert comments(admin.export().body, "general", "settings") == ["Every client (loaded)"]

    origin = nginx(files={"conf.xml": config_text(comment=" (by url)"), "bad.xml": "<html>"})
    url = f"http://127.0.0.1:{origin.port}/conf.xml"
    assert "File loaded" in admin.page("/load", filename=url, overwrite="yes").text
    assert comments(admin.export().body, "general", "settings") == ["Every client (by url)"]


def test_load_failures_leave_the_configuration(admin, nginx, tmp_path):
    origin = nginx(files={"bad.xml": "<html><body>not a configuration"})
    (tmp_path / "garbage.xml").write_text("<kestrune><general>")
    (tmp_path / "other.xml").write_text("<other><general/></other>")
    names = [
        str(tmp_path / "missing.xml"),
        str(tmp_path / "garbage.xml"),
        str(tmp_path / "other.xml"),
        f"http://127.0.0.1:{free_port()}/conf.xml",   # nothing answers
        f"http://127.0.0.1:{origin.port}/none.xml",   # 404
        f"http://127.0.0.1:{origin.port}/bad.xml",    # not XML
    ]
    before = admin.export()
    for name in names:
        for overwrite in ("yes", "no"):
            text = admin.page("/load", filename=name, overwrite=overwrite).text
            assert "Load failed" in text and "File loaded" not in text, name
    after = admin.export()
    assert after.body == before.body
    assert after.headers["last-modified"] == before.headers["last-modified"]


def test_save_writes_a_private_document(admin, tmp_path):
    work = tmp_path / "files"
    work.mkdir()
    form = admin.page("/save").text
    assert 'name="filename" size="80" value="%s"' % (admin.k.dir / "kestrune.xml") in form
    assert "Save settings" in form and 'action="save"' in form

    target = work / "saved.xml"
    target.write_text("old")
    target.chmod(0o644)
    assert "File saved" in admin.page("/save", filename=str(target)).text
    assert stat.S_IMODE(target.stat().st_mode) == 0o600
    saved = target.read_bytes()
    assert xmllint(saved)
    assert ET.canonicalize(saved.decode()) == ET.canonicalize(admin.export().body.decode())
    # What was saved loads again.
    assert "File loaded" in admin.page("/load", filename=str(target), overwrite="yes").text

    (work / "plain").write_text("a file, not a folder")
    for name in (work / "plain" / "saved.xml", work / "missing" / "saved.xml"):
        text = admin.page("/save", filename=str(name)).text
        assert "Saved failed" in text and "File saved" not in text
    # Nothing half-written is left behind.
    assert sorted(p.name for p in work.iterdir()) == ["plain", "saved.xml"]


def test_export_headers_and_body(admin):
    first = admin.export()
    assert first.headers["content-type"] == "text/xml"
    assert first.headers["cache-control"] == "no-cache"
    assert first.headers["connection"] == "close"
    assert "content-length" not in first.headers
    assert re.fullmatch(r"\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT",
                        first.headers["last-modified"])
    assert xmllint(first.body)
    assert set(SECTIONS) <= sections_of(first.body)
    # The whole document, passwords included: slaves need them.
    assert f"<web-password>{WEB_PASSWORD}</web-password>".encode() in first.body
    second = admin.export()
    assert second.headers["last-modified"] == first.headers["last-modified"]
    assert second.body == first.body


def test_export_needs_the_rules_login(kestrune):
    # 127.0.0.1 is a slave's rule without a login; other addresses log in.
    # The upload buffer holds the login form.
    text = config_text([rule_xml(clients="127.0.0.1", user="", password=""),
                        rule_xml(clients="127.0.0.2-127.255.255.255")])
    k = kestrune(text.replace("<upload-buffer>0</upload-buffer>",
                              "<upload-buffer>65536</upload-buffer>"))
    slave = WebClient(k.port)
    assert slave.page("/xml", referer=None).body.startswith(b"<?xml")

    def export(*args, referer=True, data=None):
        cmd = ["curl", "-s", "-i", "--interface", "127.0.0.2", "-x", f"127.0.0.1:{k.port}"]
        if referer:
            cmd += ["-H", "Referer: http://kestrune.invalid/"]
        if data:
            cmd += ["--data-urlencode", f"username={data[0]}",
                    "--data-urlencode", f"password={data[1]}"]
        done = subprocess.run([*cmd, *args, "http://kestrune.invalid/xml"],
                              capture_output=True, check=True)
        return done.stdout

    cases = [
        ((), True, None, False),
        ((), True, ("admin", "wrong"), False),
        ((), False, ("admin", WEB_PASSWORD), False),  # no Referer: no form read
        ((), True, ("admin", WEB_PASSWORD), True),
    ]
    for args, referer, data, served in cases:
        answer = export(*args, referer=referer, data=data)
        assert (b"\r\n\r\n<?xml" in answer) == served, (referer, data)
        assert (b"Web interface login" in answer) != served, (referer, data)
    cookie = re.search(rb"Set-Cookie: (login=[^;]+)",
                       export(referer=True, data=("admin", WEB_PASSWORD))).group(1)
    assert b"\r\n\r\n<?xml" in export("-H", b"Cookie: " + cookie)


def test_export_body_never_read_as_a_request(admin):
    """A POST body that the export does not read must not be taken as the
    next request on the connection."""
    smuggled = b"GET http://kestrune.invalid/smuggled HTTP/1.1\r\nHost: kestrune.invalid\r\n\r\n"
    request = (b"POST http://kestrune.invalid/xml HTTP/1.1\r\nHost: kestrune.invalid\r\n"
               b"Cookie: " + admin.cookie.encode() + b"\r\n"
               b"Content-Length: %d\r\n\r\n" % len(smuggled)) + smuggled
    with socket.create_connection(("127.0.0.1", admin.k.port), timeout=30) as s:
        s.sendall(request)
        received = b""
        while chunk := s.recv(65536):
            received += chunk
    assert received.count(b"HTTP/1.1 ") == 1
    assert b"<kestrune>" in received
    wait_until(lambda: "/xml" in (admin.k.dir / "access.log").read_text(), what="access log")
    assert "smuggled" not in (admin.k.dir / "access.log").read_text()


def test_export_while_loads_and_edits_run(admin, tmp_path):
    loaded = tmp_path / "loaded.xml"
    loaded.write_text(config_text(comment=" (loaded)"))
    failures = []

    def edit():
        for _ in range(15):
            if "File loaded" not in admin.page("/load", filename=str(loaded),
                                               overwrite="yes").text:
                failures.append("load")
            page = admin.page("/config", section="cache").text
            entry = re.search(r"subsection=freshness&amp;action=clone&amp;id=(\d+)", page)
            # The other editor's load may have replaced the entry meanwhile.
            edited = admin.page("/config", section="cache", subsection="freshness",
                                action="clone", id=entry.group(1)).text
            if "Entry ID doesn" not in edited and "cache section" not in edited:
                failures.append(edited)

    editors = [threading.Thread(target=edit) for _ in range(2)]
    for t in editors:
        t.start()
    exports = [admin.export().body for _ in range(30)]
    for t in editors:
        t.join()
    assert not failures
    assert all(xmllint(body) and set(SECTIONS) <= sections_of(body) for body in exports)


@pytest.mark.skipif(shutil.which("chromium") is None, reason="chromium is not installed")
def test_pages_in_a_browser(kestrune, tmp_path):
    k = kestrune(config_text([rule_xml(user="", password="")]))

    def show(path, *args):
        return chromium(tmp_path / "profile", k.port, f"http://kestrune.invalid{path}",
                        *args).stdout

    dom = show("/config", "--dump-dom")
    assert options(dom) == ["", *SECTIONS]
    assert 'name="matchvalue"' in dom
    assert "Load settings" in show("/load", "--dump-dom")
    shot = tmp_path / "config.png"
    show("/config", f"--screenshot={shot}", "--window-size=1000,900")
    assert shot.stat().st_size > 1000
