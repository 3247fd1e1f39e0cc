"""The section editor driven from outside: curl posts the forms and follows
the links of the "/config" page through the proxy after the login, the
document written by "/save" is read back from disk after the edits, the
URL filter's rules are tried with requests to nginx under made-up names,
and a headless chromium, driven over its debugging pipe, logs in, adds and
edits an entry and saves."""
import base64
import fcntl
import html
import json
import os
import re
import select
import shutil
import subprocess
import time
import xml.etree.ElementTree as ET
from urllib.parse import parse_qsl, urlencode

import pytest

from conftest import free_port, wait_until
from peers_browser import FLAGS, pac_url
from peers_web import WEB_HOST, WEB_PASSWORD, WEB_USER, WebClient, web_config

BLOCKED = "blocked.editor.test"
OPEN = "open.editor.test"
ORIGIN_TEXT = "hello from the origin"
BLOCKED_PAGE = "Page Blocked"  # the built-in "blocked"
NO_ENTRY = "Entry ID doesn't exist"
REVERTED = "The section refused the new values; nothing was changed"
FTP_SECRET = "s3cret-ftp-pass"


def rule_form(comment, host="", enabled="true", **more):
    """The fields of a URL filter rule as its entry form sends them."""
    return {"F0": enabled, "F1": comment, "F2": "", "F3": host, "F4": "", "F5": "", "F6": "",
            **more}


def entries(page, subsection):
    """The entries a section page shows for one subsection, in order: each
    {"id": ..., label: text, ...} with the texts unescaped."""
    found = []
    for chunk in page.split('<table class="entrydialog"')[1:]:
        link = re.search(r"subsection=([\w-]+)&amp;action=delete&amp;id=(-?\d+)", chunk)
        if link is None or link.group(1) != subsection:
            continue
        rows = chunk.split('class="entrydialogfoot"')[0]
        entry = {"id": link.group(2)}
        for label, text in re.findall(r'<td width="20%">(.*?)</td><td>(.*?)</td></tr>', rows,
                                      flags=re.S):
            entry[html.unescape(label)] = html.unescape(text.replace("<br>", ""))
        found.append(entry)
    return found


def comments(page, subsection="deny"):
    return [e.get("Comment", "") for e in entries(page, subsection)]


class Editor:
    """The "/config" page of one section, as the administrator's browser
    uses it: every form and link goes through the proxy with the login
    cookie and the interface's Referer."""

    def __init__(self, port, section="url-filtering"):
        self.web = WebClient(port)
        self.cookie = self.web.login()
        self.section = section

    def config(self, **args):
        answer = self.web.page("/config", cookie=self.cookie, method="POST",
                               data={"section": self.section, **args})
        assert answer.status == 200, answer.status
        return answer.text

    def link(self, query):
        """Follows a link of the page (a GET with its query)."""
        answer = self.web.page("/config?" + query, cookie=self.cookie)
        assert answer.status == 200, answer.status
        return answer.text

    def act(self, action, subsection="deny", **args):
        return self.config(action=action, subsection=subsection, **args)

    def shown(self):
        return self.config()

    def save(self, path):
        answer = self.web.page("/save", cookie=self.cookie, method="POST",
                               data={"filename": str(path)})
        assert "File saved" in answer.text, answer.text
        return ET.parse(path).getroot()

    def last_modified(self):
        answer = self.web.page("/xml", cookie=self.cookie)
        assert answer.status == 200
        return answer.headers.get("last-modified")


def fetch(port, host, origin_port):
    done = subprocess.run(["curl", "-s", "-S", "--max-time", "30", "--noproxy", "", "-x",
                           f"http://127.0.0.1:{port}", f"http://{host}:{origin_port}/index.html"],
                          capture_output=True, text=True, timeout=60, check=True)
    return done.stdout


def messages(page):
    """The dark-red message list of a page, unescaped."""
    lists = re.findall(r'<font color="darkred"><ul>(.*?)</ul>', page, flags=re.S)
    return [html.unescape(m) for block in lists for m in re.findall(r"<li>(.*?)</li>", block)]


def saved_rules(doc):
    return [(e.findtext("comment"), e.findtext("host"))
            for e in doc.find("url-filtering").findall("deny")]


@pytest.fixture
def site(kestrune, nginx, dns):
    dns.add(BLOCKED, "127.0.0.1")
    dns.add(OPEN, "127.0.0.1")
    origin = nginx(files={"index.html": ORIGIN_TEXT + "\n"})
    return kestrune(web_config()), origin


def test_every_action_changes_the_running_rules_and_the_saved_document(site, tmp_path):
    k, origin = site
    editor = Editor(k.port)
    stamp = editor.last_modified()

    page = editor.shown()
    assert "url-filtering section" in page
    assert 'name="action" value="global"' in page
    assert entries(page, "deny") == []

    # The global form switches the filter on; an added rule then blocks.
    page = editor.config(action="global", F0="true", F1="default-allow", F2="")
    assert messages(page) == []
    assert ORIGIN_TEXT in fetch(k.port, BLOCKED, origin.port)
    page = editor.act("add", **rule_form("first", r"^blocked\.editor\.test$"))
    assert comments(page) == ["first"]
    assert BLOCKED_PAGE in fetch(k.port, BLOCKED, origin.port)
    assert ORIGIN_TEXT in fetch(k.port, OPEN, origin.port)

    editor.act("add", **rule_form("second", "^nothing-a$"))
    page = editor.act("add", **rule_form("third", "^nothing-b$"))
    first, second, third = (e["id"] for e in entries(page, "deny"))

    # Each link as the page carries it, with the order and ids after it.
    def follow(what, entry_id):
        for href in re.findall(r'href="config\?([^"]*)"', editor.shown()):
            query = html.unescape(href)
            args = dict(parse_qsl(query))
            if args.get("id") == entry_id and what in (args.get("action"),
                                                       args.get("direction")):
                return editor.link(query)
        raise AssertionError(f"no {what} link for {entry_id}")

    page = follow("clone", second)
    assert comments(page) == ["first", "second", "second", "third"]
    ids = [e["id"] for e in entries(page, "deny")]
    assert ids[0] == first and ids[2] == second and ids[3] == third and ids[1] not in (
        first, second, third)
    clone = ids[1]
    page = follow("top", third)
    assert comments(page) == ["third", "first", "second", "second"]
    moved = entries(page, "deny")[0]["id"]
    assert moved != third
    # The old id of the moved entry is gone.
    assert messages(editor.act("shift", id=third, direction="top")) == [NO_ENTRY]
    page = follow("down", first)
    assert comments(page) == ["third", "second", "first", "second"]
    page = follow("delete", clone)
    assert comments(page) == ["third", "first", "second"]
    first = entries(page, "deny")[1]["id"]
    page = follow("bottom", moved)
    assert comments(page) == ["first", "second", "third"]

    # Edit: the entry keeps its id; text from the form is escaped on the page.
    page = editor.act("edit", id=first, **rule_form("<script>alert(1)</script>",
                                                    r"^blocked\.editor\.test$"))
    assert "<script>alert(1)</script>" not in page
    assert "&lt;script&gt;alert(1)&lt;/script&gt;" in page
    assert entries(page, "deny")[0]["id"] == first

    # A long value and a repeated field (the last one counts) pass whole.
    long_comment = "x" * 100000
    body = urlencode({"section": "url-filtering", "action": "edit", "subsection": "deny",
                      "id": first, **rule_form("ignored", r"^blocked\.editor\.test$")})
    answer = editor.web.page("/config", cookie=editor.cookie, method="POST",
                             data=body + "&F1=" + long_comment)
    assert messages(answer.text) == [] and entries(answer.text, "deny")[0]["Comment"] == \
        long_comment

    doc = editor.save(tmp_path / "saved.xml")
    assert saved_rules(doc) == [(long_comment, r"^blocked\.editor\.test$"),
                                ("second", "^nothing-a$"), ("third", "^nothing-b$")]
    assert doc.find("url-filtering").findtext("enabled") == "true"
    assert os.stat(tmp_path / "saved.xml").st_mode & 0o077 == 0

    # Every edit stamps the configuration's time, which the export carries.
    def stamped():
        editor.act("shift", id=first, direction="up")
        return editor.last_modified() != stamp
    wait_until(stamped, timeout=15, what="a new Last-Modified after an edit")


BAD_FORMS = [
    # A value a field refuses names the field; the entry stays whole.
    ({"action": "edit", **rule_form("changed", enabled="maybe")},
     ["Enabled must be true or false"]),
    ({"action": "edit", **rule_form("two\nlines")}, ["Comment must be a string"]),
    # The filter itself refuses the address range: the edit is taken back.
    ({"action": "edit", **rule_form("changed", F5="10.0.0.1-nowhere")}, [REVERTED]),
    ({"action": "edit", "F1": "missing fields"}, ["Enabled must be true or false"]),
    ({"action": "add", "F1": "no enabled"}, ["Enabled must be true or false"]),
    # Ids that name no entry of the subsection.
    ({"action": "delete", "id": "999999"}, [NO_ENTRY]),
    ({"action": "delete", "id": "abc"}, [NO_ENTRY]),
    ({"action": "delete", "id": "1" * 40}, [NO_ENTRY]),
    ({"action": "delete", "subsection": "allow"}, [NO_ENTRY]),
    ({"action": "edit", "id": "", **rule_form("changed")}, [NO_ENTRY]),
    # Only the global form changes global options.
    ({"action": "delete", "id": "", "subsection": "", "F0": "false"}, [NO_ENTRY]),
    ({"action": "global", "F0": "maybe", "F1": "default-allow"},
     ["Enabled must be true or false"]),
    ({"action": "global", "F0": "true", "F1": "default-nothing"},
     ["Policy must be a string among these values : default-allow,default-deny"]),
    # No action or an unknown one changes nothing and says nothing.
    ({"action": "rename"}, []),
    ({"action": ""}, []),
]


def test_bad_forms_change_nothing(site):
    k, origin = site
    editor = Editor(k.port)
    editor.config(action="global", F0="true", F1="default-allow", F2="")
    page = editor.act("add", **rule_form("kept", r"^blocked\.editor\.test$"))
    before = entries(page, "deny")
    for args, expect in BAD_FORMS:
        args = {"subsection": "deny", "id": before[0]["id"], **args}
        page = editor.config(**args)
        assert messages(page) == expect, args
        if expect and args["subsection"]:
            # The errors of an entry form stand alone, without the form.
            assert 'name="action" value="edit"' not in page, args
        assert entries(editor.shown(), "deny") == before, args
        assert BLOCKED_PAGE in fetch(k.port, BLOCKED, origin.port), args


def test_passwords_never_reach_a_page(site, tmp_path):
    k, _ = site
    ftp = Editor(k.port, "ftp")
    form = {"F0": "true", "F1": "60", "F2": "anonymous", "F4": "ascending", "F5": "none"}
    page = ftp.config(action="global", F3=FTP_SECRET, **form)
    assert messages(page) == []
    assert FTP_SECRET not in page
    assert '<input type="password" name="F3" size="80" value=""' in page
    assert ftp.save(tmp_path / "one.xml").find("ftp").findtext("password") == FTP_SECRET
    # An empty password keeps the stored one.
    ftp.config(action="global", F3="", **form)
    assert ftp.save(tmp_path / "two.xml").find("ftp").findtext("password") == FTP_SECRET

    access = Editor(k.port, "access")
    page = access.shown()
    assert WEB_PASSWORD not in page
    assert entries(page, "allow")[0]["Web interface password"] == "****"
    assert comments(access.config(matchvalue=WEB_PASSWORD), "allow") == []
    assert len(entries(access.config(matchvalue=WEB_USER), "allow")) == 1
    # A search shows no global form.
    assert 'value="global"' not in access.config(matchname="web-user")


class Browser:
    """Headless chromium driven over its debugging pipe (JSON messages ended
    by a NUL byte on descriptors 3 and 4), with the proxy for the
    interface's host only."""

    def __init__(self, profile, proxy_port):
        to_browser, self._to_browser = os.pipe()
        self._from_browser, from_browser = os.pipe()
        # Above 4, so that the shell's redirections cannot close each other.
        ends = [fcntl.fcntl(fd, fcntl.F_DUPFD, 10) for fd in (to_browser, from_browser)]
        for fd in (to_browser, from_browser):
            os.close(fd)
        pac = pac_url({WEB_HOST}, proxy_port, free_port())
        self.proc = subprocess.Popen(
            ["bash", "-c", f'exec "$@" 3<&{ends[0]} 4>&{ends[1]} {ends[0]}<&- {ends[1]}>&-', "bash",
             "chromium", *FLAGS, f"--user-data-dir={profile}", f"--proxy-pac-url={pac}",
             "--remote-debugging-pipe", "about:blank"],
            pass_fds=ends, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for fd in ends:
            os.close(fd)
        self._buffer, self._events, self._next = b"", [], 0
        pages = []

        def page_open():
            pages[:] = [t for t in self.call("Target.getTargets")["targetInfos"]
                        if t["type"] == "page"]
            return pages
        wait_until(page_open, timeout=60, what="chromium's first page")
        self.session = self.call("Target.attachToTarget", targetId=pages[0]["targetId"],
                                 flatten=True)["sessionId"]
        self.call("Page.enable", session=True)

    def close(self):
        self.proc.kill()
        self.proc.wait()
        os.close(self._to_browser)
        os.close(self._from_browser)

    def _receive(self, deadline):
        while b"\0" not in self._buffer:
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self._from_browser], [], [], max(left, 0))
            if not ready:
                raise AssertionError("chromium did not answer in time")
            chunk = os.read(self._from_browser, 65536)
            if not chunk:
                raise AssertionError("chromium closed its pipe")
            self._buffer += chunk
        message, _, self._buffer = self._buffer.partition(b"\0")
        return json.loads(message)

    def call(self, method, session=False, timeout=60, **params):
        self._next += 1
        message = {"id": self._next, "method": method, "params": params}
        if session:
            message["sessionId"] = self.session
        os.write(self._to_browser, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            answer = self._receive(deadline)
            if answer.get("id") == self._next:
                assert "error" not in answer, answer
                return answer["result"]
            self._events.append(answer)

    def loaded(self, action, timeout=60):
        """Runs action (which starts a navigation) and waits for the new
        page's load event."""
        self._events.clear()
        action()
        deadline = time.monotonic() + timeout
        while not any(e.get("method") == "Page.loadEventFired" for e in self._events):
            self._events.append(self._receive(deadline))

    def go(self, url):
        self.loaded(lambda: self.call("Page.navigate", session=True, url=url))

    def run(self, script):
        result = self.call("Runtime.evaluate", session=True, expression=script,
                           returnByValue=True)
        assert "exceptionDetails" not in result, result
        return result["result"].get("value")

    def submit(self, script):
        """Runs a script that fills and submits a form or follows a link."""
        self.loaded(lambda: self.run(script))

    def dom(self):
        return self.run("document.documentElement.outerHTML")

    def screenshot(self, path):
        data = self.call("Page.captureScreenshot", session=True, captureBeyondViewport=True)["data"]
        path.write_bytes(base64.b64decode(data))


@pytest.mark.skipif(shutil.which("chromium") is None, reason="chromium is not installed")
def test_a_browser_adds_edits_and_saves_an_entry(kestrune, tmp_path):
    k = kestrune(web_config())
    browser = Browser(tmp_path / "profile", k.port)
    try:
        browser.go(f"http://{WEB_HOST}/")
        browser.submit(f"""
            document.querySelector('input[name=username]').value = {json.dumps(WEB_USER)};
            document.querySelector('input[name=password]').value = {json.dumps(WEB_PASSWORD)};
            document.querySelector('input[name=username]').form.submit();""")
        browser.submit("document.querySelector('a[href=\"config\"]').click();")
        browser.submit("""
            const pick = document.querySelector('select[name=section]');
            pick.value = 'url-filtering';
            pick.form.submit();""")
        assert "url-filtering section" in browser.dom()
        browser.submit("""
            [...document.querySelectorAll('a')].find(a => a.textContent == 'Add' &&
                a.href.includes('subsection=deny')).click();""")
        browser.submit("""
            document.querySelector('input[name=F1]').value = 'added by <b>browser</b>';
            document.querySelector('input[name=F3]').value = 'nothing\\\\.test';
            document.querySelector('input[name=F1]').form.submit();""")
        dom = browser.dom()
        assert comments(dom) == ["added by <b>browser</b>"], dom
        browser.submit("""
            [...document.querySelectorAll('a')].find(a => a.textContent == 'Edit').click();""")
        assert browser.run("document.querySelector('input[name=F1]').value") == \
            "added by <b>browser</b>"
        browser.submit("""
            document.querySelector('input[name=F1]').value = 'edited in the browser';
            document.querySelector('input[name=F0][value=false]').checked = true;
            document.querySelector('input[name=F1]').form.submit();""")
        dom = browser.dom()
        assert [(e["Comment"], e["Enabled"]) for e in entries(dom, "deny")] == [
            ("edited in the browser", "false")], dom
        browser.screenshot(tmp_path / "config.png")

        saved = tmp_path / "browser.xml"
        browser.submit("document.querySelector('a[href=\"save\"]').click();")
        browser.submit(f"""
            document.querySelector('input[name=filename]').value = {json.dumps(str(saved))};
            document.querySelector('input[name=filename]').form.submit();""")
        assert "File saved" in browser.dom()
        rules = ET.parse(saved).getroot().find("url-filtering").findall("deny")
        assert [(r.findtext("comment"), r.findtext("enabled"), r.findtext("host"))
                for r in rules] == [("edited in the browser", "false", "nothing\\.test")]
    finally:
        browser.close()
