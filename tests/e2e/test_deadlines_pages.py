"""Requests that reach a page the proxy cannot send, a program that fails, a
challenge the client asked to close and HTML built to make the parser work
hard, with the general section's timeouts at 5 seconds. Each request is
answered or its connection closed within the timeout and a margin, its
worker is back among the waiting ones, and the daemon goes on answering
others. (A program that never ends is killed after 60 seconds, longer than
a test should wait; the program runner's own tests hold that bound with a
shorter one.)"""
import socket

import pytest

from conftest import DEFAULT_CONFIG, wait_until, with_general_entry
from test_access import Answer, access_config
from test_deadlines import perf_lines
from test_prefetch import document, prefetch
from test_templates import template_entry, templates_config

TIMEOUT = 5
MARGIN = 15  # a loaded machine may be slow to schedule the worker
PAGE = "<html><title>made by the program</title></html>"
NOISE = "noise-on-standard-error"

# A program's page: a response header block, then the body.
PROGRAM_PAGE = (f"printf 'HTTP/1.0 200 OK\\r\\nContent-Type: text/html\\r\\n\\r\\n{PAGE}'\n")
PROGRAMS = {
    "failing": PROGRAM_PAGE + "exit 3\n",
    "killed": PROGRAM_PAGE + "kill -KILL $$\n",
    "noisy": f"echo {NOISE} >&2\n" + PROGRAM_PAGE,
}


def settings(download=0):
    """A general entry for every client with TIMEOUT for every wait; bodies
    up to `download` are buffered ("htmltree" shows only those)."""
    values = {"enabled": "true", "comment": "", "profiles": "", "connect-timeout": TIMEOUT,
              "first-request-timeout": TIMEOUT, "keep-alive-timeout": TIMEOUT,
              "download-buffer": download, "upload-buffer": 0, "buffer-wait": 0,
              "connect-ports": 443, "compress-types": "", "compress-out": "false",
              "compress-in": "false", "x-forwarded-for": "false", "via": "false"}
    return "<settings>" + "".join(f"<{k}>{v}</{k}>" for k, v in values.items()) + "</settings>"


def pages_config(folder, unknown_fails=False):
    """Program templates of every kind above; with unknown_fails, "unknown"
    itself is a failing program, so that no page is left to send."""
    entries = []
    for name, script in PROGRAMS.items():
        path = folder / f"{name}.sh"
        path.write_text(script)
        entries.append(template_entry(name, f"/bin/sh {path}", kind="program", parse=False))
    if unknown_fails:
        entries.append(template_entry("unknown", f"/bin/sh {folder / 'failing.sh'}",
                                      kind="program", parse=False))
    return with_general_entry(templates_config("".join(entries)), settings())


CREDENTIALS = "Proxy-Authorization: Basic Ym9iOnB3"  # bob:pw


def auth_config():
    """Every loopback client must give credentials (CREDENTIALS)."""
    rule = {"clients": "127.0.0.0-127.255.255.255", "username": "bob", "password": "pw"}
    text = access_config("default-deny", allow=[rule])
    return with_general_entry(text, settings())


def answer_read(sock):
    """One answer framed by its Content-Length, or None when the daemon
    closed the connection without one. A wait past the socket's timeout
    fails the test."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            assert not data, data
            return None
        data += chunk
    answer = Answer(data)
    length = int(answer.headers.get("content-length", "0"))
    while len(answer.body) < length:
        chunk = sock.recv(65536)
        assert chunk, "the answer ended early"
        answer.body += chunk
    return answer


def request_text(url, *headers):
    host = url.split("/")[2]
    return "\r\n".join([f"GET {url} HTTP/1.1", f"Host: {host}", *headers, "", ""]).encode()


def closed_by_daemon(sock):
    """True once the daemon has closed: the read ends instead of waiting out
    the socket's timeout."""
    return sock.recv(1) == b""


def workers_in_use(line):
    return int(line.split(",")[7])  # Client Threads in Use


def wait_workers_back(k):
    """A performance line written from now on shows no worker in use."""
    written = len(perf_lines(k))
    wait_until(lambda: len(perf_lines(k)) > written and workers_in_use(perf_lines(k)[-1]) == 0,
               timeout=TIMEOUT + MARGIN, what="every worker back", proc=k.proc)


def still_answering(k):
    with socket.create_connection(("127.0.0.1", k.port), timeout=TIMEOUT + MARGIN) as s:
        s.sendall(request_text("http://xx--template[tinygif].localhost/", "Connection: close",
                               CREDENTIALS))
        answer = answer_read(s)
    assert answer is not None and answer.status == 200
    assert answer.body.startswith(b"GIF89a")


# Each row: the daemon's configuration, the request, the status answered
# (None: closed without an answer), a text the body holds, and whether the
# daemon keeps the connection for the next request.
ROWS = [
    ("unknown template", "pages", "http://xx--template[zzz].localhost/", (), 404,
     b"<title>Error</title>", True),
    ("prefetch with an unknown template", "pages",
     "http://xx--prefetch.xx--template[zzz].127.0.0.1:9/", (), 404, b"<title>Error</title>",
     True),
    ("program exiting with a status", "pages", "http://xx--template[failing].localhost/", (),
     404, b"<title>Error</title>", True),
    ("program killed by a signal", "pages", "http://xx--template[killed].localhost/", (), 404,
     b"<title>Error</title>", True),
    ("program writing to standard error", "pages", "http://xx--template[noisy].localhost/",
     (), 200, PAGE.encode(), True),
    ("no page left to send", "no-unknown", "http://xx--template[zzz].localhost/", (), None,
     b"", False),
    ("challenge, client keeps the connection", "auth", "http://127.0.0.1:9/", (), 407, b"",
     True),
    ("challenge, client asks to close", "auth", "http://127.0.0.1:9/", ("Connection: close",),
     407, b"", False),
    ("challenge, client asks to close the proxy connection", "auth", "http://127.0.0.1:9/",
     ("Proxy-Connection: close",), 407, b"", False),
]


@pytest.mark.parametrize("what,config,url,headers,status,marker,kept", ROWS,
                         ids=[row[0] for row in ROWS])
def test_answered_or_closed_at_once(kestrune, tmp_path, what, config, url, headers, status,
                                    marker, kept):
    texts = {"pages": lambda: pages_config(tmp_path),
             "no-unknown": lambda: pages_config(tmp_path, unknown_fails=True),
             "auth": auth_config}
    k = kestrune(texts[config]())
    with socket.create_connection(("127.0.0.1", k.port), timeout=TIMEOUT + MARGIN) as s:
        s.sendall(request_text(url, *headers))
        answer = answer_read(s)
        if status is None:
            assert answer is None
        else:
            assert answer is not None and answer.status == status, what
            assert marker in answer.body
            assert answer.headers["connection"] == ("keep-alive" if kept else "close")
            if kept:
                # The connection serves the next request.
                s.sendall(request_text(url, *headers))
                again = answer_read(s)
                assert again is not None and again.status == status
            else:
                assert closed_by_daemon(s)
    wait_workers_back(k)
    still_answering(k)
    # A program's standard error never reaches the daemon's own.
    assert NOISE not in (k.dir / "stdout").read_text(errors="replace")


def hostile_page(count):
    """`count` start tags that no closing tag matches, then as many closing
    tags that match none of them (140,000 of each: about 1 MB)."""
    return ("<html><body>" + "<a>" * count + "</b>" * count + "</body></html>").encode()


# The tree page has a row for every node: through "htmltree", 40,000 of each
# (280 KB) keep it to a few megabytes; the prefetcher parses the page of
# about 1 MB as it passes.
@pytest.mark.parametrize("command,count", [("htmltree", 40000), ("prefetch", 140000)])
def test_hostile_html_is_parsed_within_the_timeout(kestrune, nginx, command, count):
    page = hostile_page(count)
    origin = nginx(files={"hostile.html": page})
    text = DEFAULT_CONFIG.read_text()
    if command == "prefetch":
        text = document(prefetch=prefetch(threads=1))
    k = kestrune(with_general_entry(text, settings(download="2M")))
    prefix = "xx--htmltree." if command == "htmltree" else ""
    with socket.create_connection(("127.0.0.1", k.port), timeout=TIMEOUT + MARGIN) as s:
        s.sendall(request_text(f"http://{prefix}127.0.0.1:{origin.port}/hostile.html",
                               "Connection: close"))
        answer = answer_read(s)
    assert answer is not None and answer.status == 200
    if command == "htmltree":
        # One row a node: every start tag is there, none adopted another.
        assert answer.body.count(b'"></td><td>a </td>') == count
    else:
        assert answer.body == page
    wait_workers_back(k)
    still_answering(k)
