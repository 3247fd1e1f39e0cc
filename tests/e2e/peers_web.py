"""The web interface as a client sees it: a daemon configuration whose access
rule grants the interface right with an interface login, the login through
the form, and curl fetching interface pages through the proxy.

    k = kestrune(web_config())
    web = WebClient(k.port)
    cookie = web.login()
    answer = web.page("/stats", cookie=cookie)
    assert answer.status == 200 and b"Statistics" in answer.body
"""
import base64
import fcntl
import json
import os
import re
import subprocess
import threading
from urllib.parse import urlencode

from conftest import DEFAULT_CONFIG

WEB_HOST = "kestrune.invalid"
WEB_ROOT = f"http://{WEB_HOST}/"
WEB_USER = "admin"
WEB_PASSWORD = "open-sesame"
ALL_RIGHTS = "interface,proxy,transparent,host-header,connect,bypass,url-commands"
NO_INTERFACE = "proxy,transparent,host-header,connect,url-commands"


def rule_xml(kind="allow", clients="127.0.0.0-127.255.255.255", rights=ALL_RIGHTS,
             user=WEB_USER, password=WEB_PASSWORD, comment=""):
    """One access rule; user and password are the interface login ("" for
    none)."""
    fields = {
        "enabled": "true", "comment": comment, "log": "false", "tags": "", "interfaces": "",
        "clients": clients, "pam": "false", "username": "", "password": "",
        "rights": rights, "bypass": "", "web-username": user, "web-password": password,
        "add-profiles": "",
    }
    body = "".join(f"<{name}>{value}</{name}>" for name, value in fields.items())
    return f"<{kind}>{body}</{kind}>"


def web_config(rules=None, text=None):
    """The default configuration (or `text`) with the access section holding
    `rules` (rule_xml texts; default: every loopback client with every right
    and the login WEB_USER / WEB_PASSWORD)."""
    rules = [rule_xml()] if rules is None else rules
    access = "<access><policy>default-deny</policy>{}</access>".format("".join(rules))
    text = DEFAULT_CONFIG.read_text() if text is None else text
    return re.sub(r"<access>.*?</access>", lambda _: access, text, count=1, flags=re.S)


class Answer:
    """One HTTP answer as curl received it; header names in lower case, every
    line of a name kept in order (lines), the last one in headers."""

    def __init__(self, raw):
        head, _, self.body = raw.partition(b"\r\n\r\n")
        status_line, *lines = head.decode("latin-1").split("\r\n")
        self.status = int(status_line.split()[1])
        self.lines = []
        for line in lines:
            name, _, value = line.partition(":")
            self.lines.append((name.strip().lower(), value.strip()))
        self.headers = dict(self.lines)

    def all(self, name):
        return [value for key, value in self.lines if key == name.lower()]

    @property
    def text(self):
        return self.body.decode("utf-8", errors="replace")

    def login_cookie(self):
        """"login=VALUE" from the answer's Set-Cookie lines, or None."""
        for value in self.all("set-cookie"):
            for piece in value.split(";"):
                name, _, token = piece.strip().partition("=")
                if name == "login":
                    return f"login={token}"
        return None


class WebClient:
    """curl through the daemon listening on proxy_port, aimed at the
    interface host; source: the loopback address curl sends from (access
    rules may test it)."""

    def __init__(self, proxy_port, host=WEB_HOST, source=None):
        self.proxy_port = proxy_port
        self.host = host
        self.source = source

    def url(self, path):
        return f"http://{self.host}{path}"

    def page(self, path, cookie=None, referer=True, method="GET", data=None, headers=(),
             url=None, proxy=True):
        """Fetches one interface page. referer: True for the interface's own
        root, a text for that Referer, None or False for none. data: a dict
        (form-encoded) or bytes/str sent as the body as they are. cookie: a
        "name=value; ..." text for a Cookie line. url: the whole URL instead
        of the interface host and path. proxy False sends the request to the
        daemon as to a server (origin form, path as given)."""
        cmd = ["curl", "-s", "-S", "-i", "--max-time", "30", "--noproxy", "",
               "-H", "Expect:", "-X", method]
        if proxy:
            cmd += ["-x", f"http://127.0.0.1:{self.proxy_port}"]
        if self.source is not None:
            cmd += ["--interface", self.source]
        if referer is True:
            cmd += ["-H", f"Referer: http://{WEB_HOST}/"]
        elif referer:
            cmd += ["-H", f"Referer: {referer}"]
        if cookie:
            cmd += ["-H", f"Cookie: {cookie}"]
        for line in headers:
            cmd += ["-H", line]
        if data is not None:
            body = urlencode(data) if isinstance(data, dict) else data
            cmd += ["--data-binary", "@-"]
            stdin = body.encode() if isinstance(body, str) else body
        else:
            stdin = None
        target = url or (self.url(path) if proxy else
                         f"http://127.0.0.1:{self.proxy_port}{path}")
        done = subprocess.run([*cmd, target], input=stdin, capture_output=True, timeout=60,
                              check=True)
        return Answer(done.stdout)

    def login(self, user=WEB_USER, password=WEB_PASSWORD, path="/"):
        """Logs in through the form (a POST with the interface's Referer) and
        returns the "login=..." cookie text; fails when none came."""
        answer = self.page(path, method="POST", data={"username": user, "password": password})
        cookie = answer.login_cookie()
        assert answer.status == 200 and cookie, (answer.status, answer.lines)
        return cookie


class Browser:
    """Headless chromium driven over its DevTools pipe (file descriptors 3
    and 4 of the browser, JSON messages ended by a NUL byte), so that a test
    can fill in forms, click links and take screenshots like a person. Only
    the interface host and `hosts` go through the proxy (peers_browser)."""

    def __init__(self, profile, proxy_port, hosts=(), timeout=90):
        from peers_browser import FLAGS, pac_url
        from conftest import free_port
        self.timeout = timeout
        to_browser_r, self._out = os.pipe()
        self._in, from_browser_w = os.pipe()
        # Above 4, so that moving them to 3 and 4 cannot overwrite either.
        to_browser_r, from_browser_w = (self._above_four(fd) for fd in (to_browser_r,
                                                                         from_browser_w))
        pac = pac_url({WEB_HOST, *hosts}, proxy_port, free_port())
        command = ["chromium", *FLAGS, f"--user-data-dir={profile}", f"--proxy-pac-url={pac}",
                   "--window-size=1200,900", "--remote-debugging-pipe", "about:blank"]
        # The browser expects the pipe as its descriptors 3 and 4.
        shell = (f'exec "$@" 3<&{to_browser_r} 4>&{from_browser_w} '
                 f"{to_browser_r}<&- {from_browser_w}>&-")
        self.proc = subprocess.Popen(["bash", "-c", shell, "bash", *command],
                                     pass_fds=(to_browser_r, from_browser_w),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self._next_id = 0
        self._answers = {}
        self._events = []
        self._changed = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        targets = self.call("Target.getTargets")["targetInfos"]
        page = next(t for t in targets if t["type"] == "page")
        self.session = self.call("Target.attachToTarget", targetId=page["targetId"],
                                 flatten=True)["sessionId"]
        self.call("Page.enable", session=self.session)

    @staticmethod
    def _above_four(fd):
        moved = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10)
        os.close(fd)
        return moved

    def _read(self):
        pending = b""
        while True:
            chunk = os.read(self._in, 65536)
            if not chunk:
                break
            pending += chunk
            *messages, pending = pending.split(b"\0")
            with self._changed:
                for raw in messages:
                    message = json.loads(raw)
                    if "id" in message:
                        self._answers[message["id"]] = message
                    else:
                        self._events.append(message)
                self._changed.notify_all()
        with self._changed:
            self._changed.notify_all()

    def _wait(self, predicate, what):
        with self._changed:
            if not self._changed.wait_for(predicate, timeout=self.timeout):
                raise AssertionError(f"browser: timed out waiting for {what}")
            return predicate()

    def _send(self, method, session=None, **params):
        self._next_id += 1
        message = {"id": self._next_id, "method": method, "params": params}
        if session is not None:
            message["sessionId"] = session
        os.write(self._out, json.dumps(message).encode() + b"\0")
        return self._next_id

    def call(self, method, session=None, **params):
        ident = self._send(method, session, **params)
        answer = self._wait(lambda: self._answers.get(ident), method)
        assert "error" not in answer, (method, answer["error"])
        return answer["result"]

    def _loads(self):
        return sum(1 for e in self._events if e.get("method") == "Page.loadEventFired")

    def page_call(self, method, **params):
        return self.call(method, session=self.session, **params)

    def evaluate(self, expression):
        result = self.page_call("Runtime.evaluate", expression=expression, returnByValue=True)
        assert "exceptionDetails" not in result, result
        return result["result"].get("value")

    def _loaded_after(self, action):
        with self._changed:
            before = self._loads()
        action()
        self._wait(lambda: self._loads() > before, "the page to load")

    def goto(self, url):
        self._loaded_after(lambda: self.page_call("Page.navigate", url=url))

    def act(self, expression):
        """Runs a script that leaves the page (a click, a form's submit) and
        waits until the next page has loaded."""
        self._loaded_after(lambda: self.evaluate(expression))

    @property
    def url(self):
        return self.evaluate("location.href")

    @property
    def html(self):
        return self.evaluate("document.documentElement.outerHTML")

    def screenshot(self, path):
        data = self.page_call("Page.captureScreenshot", format="png")["data"]
        path.write_bytes(base64.b64decode(data))
        return path

    def close(self):
        try:
            self._send("Browser.close")
        except OSError:
            pass
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        os.close(self._out)
        self._reader.join(timeout=10)
        os.close(self._in)
