"""The web interface's entry: which requests it takes and in which forms, the
access right, the templates and the prefix-root redirect, the Referer gate,
the login by form and by cookie with its signed, expiring token, request
bodies it does not read, the menu, and a browser walking the pages."""
import hashlib
import hmac
import os
import re
import shutil
import socket
import stat
import time
from email.utils import parsedate_to_datetime

import pytest

from peers_browser import chromium
from peers_web import (ALL_RIGHTS, NO_INTERFACE, WEB_HOST, WEB_PASSWORD, WEB_USER, Browser,
                       WebClient, rule_xml, web_config)

LOGLEVEL = "268435455"  # every category: the tests read the interface's log lines
ADMIN, PLAIN, OPEN = "127.0.0.1", "127.0.0.2", "127.0.0.3"
EVIL = "http://evil.example/"

# Markers of what a page shows.
LOGIN_FORM = "Web interface login"
MENU = "Top Menu"
GLOBAL_STATS = "major pagefaults"  # a counter of the global statistics only
RULE_STATS = "HTTP requests"       # shown by both
NOACCESS = "Access denied"

MENU_LINKS = [
    ("connections", "Active connections"), ("stats", "Statistics"), ("dnscache", "DNS cache"),
    ("headers", "Show headers"),
    ("cache", "View cache entries"), ("pool", "Connection pool"),
    ("prefetch", "Prefetch queue"), ("urlbl", "URL blacklist"),
    ("config", "Config"), ("log", "View log entries"), ("save", "Save settings"),
    ("load", "Load settings"),
]


def three_clients_config():
    """127.0.0.1 has the right and a login, 127.0.0.2 no right, 127.0.0.3 the
    right without a login."""
    return web_config([
        rule_xml(clients=ADMIN),
        rule_xml(clients=PLAIN, rights=NO_INTERFACE, user="", password=""),
        rule_xml(clients=OPEN, rights=ALL_RIGHTS, user="", password=""),
    ])


@pytest.fixture
def daemon(kestrune):
    return kestrune(three_clients_config(), args=("-d", LOGLEVEL))


def fetch(k, source, form, path, **kw):
    """One interface request from `source` in one of the three forms:
    "abs" (absolute URL through the proxy), "host" (origin form named by its
    Host header), "prefix" (origin form under "/" + the interface host)."""
    web = WebClient(k.port, source=source)
    if form == "abs":
        return web.page(path, **kw)
    if form == "host":
        return web.page(path, proxy=False, headers=[f"Host: {WEB_HOST}"], **kw)
    return web.page(f"/{WEB_HOST}{path}", proxy=False, **kw)


def shows(answer):
    """What an interface answer shows, as one word."""
    text = answer.text
    if answer.status == 302:
        return "redirect"
    if answer.status == 403 and NOACCESS in text:
        return "noaccess"
    if answer.status != 200:
        return f"status {answer.status}"
    if "topmenu" in text and "<style" in text and "<html" not in text:
        return "stylesheet"
    if LOGIN_FORM in text:
        return "login"
    if MENU not in text:
        return "userstats" if RULE_STATS in text and GLOBAL_STATS not in text else "other"
    return "stats" if GLOBAL_STATS in text else "menu"


# (client, form, path, extra arguments, what it shows)
FORMS_TABLE = [
    # Without the right: only the templates and the rule's statistics.
    (PLAIN, "abs", "/stats", {}, "noaccess"),
    (PLAIN, "host", "/stats", {}, "noaccess"),
    (PLAIN, "prefix", "/stats", {}, "noaccess"),
    (PLAIN, "prefix", "", {}, "noaccess"),
    (PLAIN, "abs", "/template/interface.css", {}, "stylesheet"),
    (PLAIN, "host", "/TEMPLATE/interface.css", {}, "stylesheet"),
    (PLAIN, "prefix", "/template/interface.css", {}, "stylesheet"),
    (PLAIN, "abs", "/template/no-such-template", {}, "status 404"),
    (PLAIN, "abs", "/userstats", {}, "userstats"),
    (PLAIN, "host", "/UserStats", {}, "userstats"),
    (PLAIN, "prefix", "/userstats", {}, "noaccess"),
    # With the right and no login: every page at once.
    (OPEN, "abs", "/stats", {}, "stats"),
    (OPEN, "abs", "/STATS", {}, "stats"),
    (OPEN, "host", "/stats", {}, "stats"),
    (OPEN, "prefix", "/stats", {}, "stats"),
    (OPEN, "prefix", "/", {}, "menu"),
    (OPEN, "abs", "/", {}, "menu"),
    (OPEN, "prefix", "", {}, "redirect"),
    (OPEN, "prefix", "x", {}, "redirect"),
    (OPEN, "prefix", "/userstats", {}, "menu"),
    (OPEN, "abs", "/userstats", {}, "userstats"),
    # A page name must match in full.
    (OPEN, "abs", "/stats/", {}, "menu"),
    (OPEN, "abs", "/s", {}, "menu"),
    (OPEN, "abs", "/c?x", {}, "menu"),
    # A query names the page only when its arguments were taken.
    (OPEN, "abs", "/stats?x=1", {}, "stats"),
    (OPEN, "abs", "/stats?x=1", {"referer": None}, "menu"),
    (OPEN, "abs", "/stats?x=1", {"referer": EVIL}, "menu"),
    (OPEN, "abs", "/stats?x=1", {"referer": f"http://{WEB_HOST}x/"}, "menu"),
    (OPEN, "abs", "/stats?x=1", {"referer": f"HTTP://{WEB_HOST.upper()}:80/stats"}, "stats"),
    (OPEN, "prefix", "/stats?x=1", {"referer": "http://localhost:1/kestrune.invalid/"}, "stats"),
]


def test_forms_right_templates_redirect_and_referer(daemon):
    """One daemon, a table of requests in the three forms from a client
    without the right and one with the right but no login."""
    for source, form, path, kw, expected in FORMS_TABLE:
        answer = fetch(daemon, source, form, path, **kw)
        assert shows(answer) == expected, (source, form, path, kw, answer.status, answer.text)
        assert not answer.all("set-cookie"), (form, path)
        if expected == "redirect":
            assert answer.headers["location"] == f"/{WEB_HOST}/"
            assert answer.headers["content-length"] == "0"
        if expected == "stylesheet":
            assert answer.headers["content-type"] == "text/plain"
        if expected in ("menu", "stats"):
            assert answer.headers["content-type"] == "text/html"
            assert int(answer.headers["content-length"]) == len(answer.body)
            age = time.time() - parsedate_to_datetime(answer.headers["date"]).timestamp()
            assert -5 < age < 60

    log = daemon.activity_log
    assert f"request for web interface from {PLAIN}" in log
    assert "web interface request without referer" in log
    assert f"web interface request from invalid referer ({EVIL})" in log
    assert f"web interface request from invalid referer (http://{WEB_HOST}x/)" in log


def set_cookie_line(answer):
    lines = answer.all("set-cookie")
    assert len(lines) == 1, answer.lines
    return lines[0]


def cookie_expiry(line):
    match = re.search(r"expires=([^;]+)", line)
    assert match, line
    return parsedate_to_datetime(match.group(1).replace("-", " ")).timestamp()


def signed(secret, expiry, user=WEB_USER, password=WEB_PASSWORD):
    message = f"{user}\0{password}\0{expiry}".encode()
    return f"{expiry}.{hmac.new(secret, message, hashlib.sha256).hexdigest()}"


def test_login_by_form_and_by_cookie(daemon):
    web = WebClient(daemon.port, source=ADMIN)

    # Without a login every page is the form, aimed back at the same path.
    answer = web.page("/stats")
    assert shows(answer) == "login" and 'action="/stats"' in answer.text
    assert 'type="password" name="password"' in answer.text and not answer.all("set-cookie")
    # Wrong credentials, or right ones the Referer gate did not let through.
    for kw in [{"data": {"username": WEB_USER, "password": "wrong"}},
               {"data": {"username": WEB_USER.upper(), "password": WEB_PASSWORD}},
               {"data": {"username": WEB_USER, "password": WEB_PASSWORD}, "referer": None},
               {"data": {"username": WEB_USER, "password": WEB_PASSWORD}, "referer": EVIL}]:
        answer = web.page("/", method="POST", **kw)
        assert shows(answer) == "login" and not answer.all("set-cookie"), kw

    # A POST's arguments are its body: a query string names no page.
    answer = web.page("/stats?x=1", method="POST",
                      data={"username": WEB_USER, "password": WEB_PASSWORD})
    assert shows(answer) == "menu"
    # The form: a signed token with its expiry, an hour ahead, HttpOnly.
    answer = web.page("/stats", method="POST",
                      data={"username": WEB_USER, "password": WEB_PASSWORD})
    assert shows(answer) == "stats"
    line = set_cookie_line(answer)
    assert line.startswith("login=") and "; path=/" in line and "; HttpOnly" in line
    assert abs(cookie_expiry(line) - (time.time() + 3600)) < 120
    cookie = answer.login_cookie()

    secret_file = daemon.dir / "kestrune.xml.secret"
    assert stat.S_IMODE(os.stat(secret_file).st_mode) == 0o600
    secret = secret_file.read_bytes()
    assert len(secret) == 32
    expiry = cookie.split("=", 1)[1].split(".")[0]
    assert cookie == "login=" + signed(secret, expiry)

    # The cookie: every page view renews it, the login pair first and every
    # other pair of the client's first Cookie line kept.
    answer = web.page("/stats", cookie=f"theme=dark; {cookie}")
    assert shows(answer) == "stats"
    line = set_cookie_line(answer)
    assert line.startswith("login=") and "theme=dark" in line and "; path=/" in line
    assert cookie_expiry(line) >= int(expiry)
    assert shows(web.page("/stats", cookie=answer.login_cookie())) == "stats"

    now = int(time.time())
    refused = [
        ("expired", f"login={signed(secret, now - 10)}"),
        ("another secret", f"login={signed(os.urandom(32), now + 600)}"),
        ("another user", f"login={signed(secret, now + 600, user='root')}"),
        ("another password", f"login={signed(secret, now + 600, password='x')}"),
        ("name case", cookie.replace("login=", "Login=")),
        ("tampered expiry", f"login={now + 99999}.{cookie.split('.', 1)[1]}"),
    ]
    for what, value in refused:
        answer = web.page("/stats", cookie=value)
        assert shows(answer) == "login" and not answer.all("set-cookie"), what
    # Made with the secret the test read: the format is what it appears to be.
    assert shows(web.page("/stats", cookie=f"login={signed(secret, now + 600)}")) == "stats"
    # Only the first Cookie line counts.
    answer = web.page("/stats", headers=["Cookie: theme=dark", f"Cookie: {cookie}"])
    assert shows(answer) == "login"

    log = daemon.activity_log
    assert f"cgi arguments: username={WEB_USER}&password=*" in log
    assert WEB_PASSWORD not in log


def read_answer(sock_file):
    """One HTTP answer with a Content-Length from a socket's file: (status,
    headers, body); None when the connection closed first."""
    status_line = sock_file.readline()
    if not status_line:
        return None
    headers = {}
    while True:
        line = sock_file.readline().decode("latin-1").rstrip("\r\n")
        if not line:
            break
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    body = sock_file.read(int(headers.get("content-length", "0")))
    return int(status_line.split()[1]), headers, body


# A request hidden in a body: read as a request, it would be answered with
# the style sheet.
SMUGGLED = (f"GET http://{WEB_HOST}/template/interface.css HTTP/1.1\r\n"
            f"Host: {WEB_HOST}\r\n\r\n").encode()


def post(target, referer, body=SMUGGLED, host=WEB_HOST):
    return (f"POST {target} HTTP/1.1\r\nHost: {host}\r\nReferer: {referer}\r\n"
            f"Content-Type: application/x-www-form-urlencoded\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode() + body


@pytest.mark.parametrize("first,status", [
    (post(f"http://{WEB_HOST}/stats", EVIL), 200),                 # refused Referer
    (post(f"http://{WEB_HOST}/stats", f"http://{WEB_HOST}/"), 200),  # read as arguments
    (post(f"http://{WEB_HOST}/template/logo", EVIL), 200),          # a template
    (post(f"/{WEB_HOST}", EVIL, host="127.0.0.1"), 302),            # the redirect
], ids=["refused-referer", "arguments", "template", "redirect"])
def test_unread_body_is_never_the_next_request(daemon, first, status):
    """A body the interface does not take is read past: the next request
    on the connection is the client's own."""
    second = (f"GET http://{WEB_HOST}/template/uparrow HTTP/1.1\r\n"
              f"Host: {WEB_HOST}\r\n\r\n").encode()
    with socket.create_connection(("127.0.0.1", daemon.port), timeout=30,
                                  source_address=(OPEN, 0)) as sock:
        sock.sendall(first + second)
        answers = sock.makefile("rb")
        answer = read_answer(answers)
        assert answer is not None and answer[0] == status
        assert answer[1].get("connection") == "keep-alive"
        answer = read_answer(answers)
        assert answer is not None, "the connection ended after the first answer"
        assert answer[0] == 200 and answer[1]["content-type"] == "image/gif", answer[:2]


def menu_links(text):
    menu = text.split('<table class="menu">', 1)[1].split("</table>", 1)[0]
    return re.findall(r'<a href="([^"]+)">([^<]+)</a>', menu)


def test_menu_frame_and_every_link(daemon):
    web = WebClient(daemon.port, source=ADMIN)
    cookie = web.login()
    answer = web.page("/", cookie=cookie)
    text = answer.text
    assert text.startswith('<!DOCTYPE HTML PUBLIC "-//W3C//DTD HTML 4.01 Transitional//EN">\n')
    assert "<title>Kestrune KT.4.2.2 web interface for localhost</title>" in text
    assert '<div id="ToolTip"></div>' in text and "function overhere" in text
    assert text.endswith("</td></tr></table></body></html>\n")
    assert menu_links(text) == MENU_LINKS
    assert text.count('<td class="topmenu" align="center">Top Menu</td>') == 1
    # Every target answers inside the frame, at the root and under the
    # prefix alike.
    for target, _ in MENU_LINKS:
        for form in ("abs", "prefix"):
            answer = fetch(daemon, ADMIN, form, f"/{target}", cookie=cookie)
            assert answer.status == 200 and menu_links(answer.text) == MENU_LINKS, (target, form)


@pytest.mark.skipif(shutil.which("chromium") is None, reason="chromium is not installed")
def test_browser_logs_in_and_walks_the_menu(kestrune, tmp_path):
    """A person's visit: the login form filled in and sent, then every menu
    link followed by a click; the menu's screenshots are kept. Afterwards
    plain page loads of the same profile show the pages with the stored
    cookie."""
    k = kestrune(web_config())
    profile = tmp_path / "profile"
    shots = tmp_path / "screenshots"
    shots.mkdir()
    browser = Browser(profile, k.port)
    try:
        browser.goto(f"http://{WEB_HOST}/")
        assert LOGIN_FORM in browser.html
        browser.screenshot(shots / "login.png")
        browser.act(
            f"document.querySelector('input[name=username]').value = {WEB_USER!r};"
            f"document.querySelector('input[name=password]').value = {WEB_PASSWORD!r};"
            "document.querySelector('input[type=submit]').click();")
        assert menu_links(browser.html) == MENU_LINKS
        # The login cookie is out of the page scripts' reach.
        assert "login=" not in browser.evaluate("document.cookie")
        browser.screenshot(shots / "menu.png")
        for target, text in MENU_LINKS:
            browser.act(f"document.querySelector('table.menu a[href={target}]').click();")
            assert browser.url == f"http://{WEB_HOST}/{target}"
            html = browser.html
            assert menu_links(html) == MENU_LINKS and LOGIN_FORM not in html, target
            browser.screenshot(shots / f"{target}.png")
        browser.act("document.querySelector('table.menu a[href=stats]').click();")
        assert GLOBAL_STATS in browser.html
    finally:
        browser.close()
    assert all((shots / f"{name}.png").stat().st_size > 1000
               for name in ["login", "menu"] + [target for target, _ in MENU_LINKS])

    for path, marker in [("/stats", GLOBAL_STATS), ("/", MENU), ("/userstats", RULE_STATS)]:
        dom = chromium(profile, k.port, f"http://{WEB_HOST}{path}", "--dump-dom").stdout
        assert '<table class="menu">' in dom or path == "/userstats", (path, dom)
        assert marker in dom and LOGIN_FORM not in dom, (path, dom)
        if path != "/":
            assert 'class="smalldialog"' in dom, dom
