"""The pages URL commands show in place of an answer, through the proxy: each
page's title and main rows, the texts of the request and the server escaped
on them, and which commands are answered before the origin is asked (the
origin's log tells). The proxy test is also run through a real parent."""
import re

import pytest

from conftest import with_general_entry
from peers_squid import squid  # noqa: F401  (fixture)
from test_parent import config as parent_config
from test_requests import config, get, nginx_requests, rule, status_of

FILES = {
    "page.html": "A<b x=1>B</b>",
    "evil.html": "x<a title=\"it's & co\" data-x=a&b>1 > 0 & 2</a>",
    "zero.txt": b"before\0after",
    "plain.txt": "plain\n",
}

# The request's profile rules: one for every request, one that holds only
# once the response's type is known.
RULES = rule("staff") + rule("textual", content_type="^text/plain")

# Bodies are buffered for "raw" and "htmltree" only up to the download
# buffer, which the shipped document leaves at 0.
BUFFERING = """
    <settings>
      <enabled>true</enabled><comment></comment><profiles></profiles>
      <connect-timeout>60</connect-timeout><first-request-timeout>60</first-request-timeout>
      <keep-alive-timeout>60</keep-alive-timeout><download-buffer>1M</download-buffer>
      <upload-buffer>0</upload-buffer><buffer-wait>0</buffer-wait>
      <connect-ports>443</connect-ports><compress-types></compress-types>
      <compress-out>false</compress-out><compress-in>false</compress-in>
      <x-forwarded-for>false</x-forwarded-for><via>false</via>
    </settings>"""


def tree_row(depth, cell):
    return (f'<tr><td><table border="0"><tr><td width="{depth * 36}"></td><td>{cell}</td>'
            "</tr></table></td></tr>\n")


# command, path, extra request lines, title, texts on the page, texts never
# on it, whether the origin is asked.
CASES = [
    ("htmltree", "/page.html?c=tree", [], "HTML tree for 127.0.0.1/page.html?c=tree",
     ['<table class="list">\n' + tree_row(0, '"A"') + tree_row(1, 'b x="1" ')
      + tree_row(1, '"B"')], [], True),
    ("htmltree", "/evil.html?c=tree", [], "HTML tree for 127.0.0.1/evil.html?c=tree",
     [tree_row(0, '"x"') + tree_row(1, 'a title="it&#39;s &amp; co" data-x="a&amp;b" ')
      + tree_row(1, '"1&nbsp;&gt;&nbsp;0&nbsp;&amp;&nbsp;2"')],
     ["it's", "a&b", "1 > 0"], True),
    ("variables", "/plain.txt?c=vars", ["X-Probe: <tag> & more"],
     "Variables for 127.0.0.1/plain.txt?c=vars",
     ["<tr class=\"listhead\"><td><b>Name</b></td><td><b>Value</b></td></tr>",
      "&lt;tag&gt;&nbsp;&amp;&nbsp;more", "<td>HTTP_HOST</td><td>127.0.0.1</td>"],
     ["<tag>"], True),
    ("proxytest", "/plain.txt?c=proxytest", [], "Proxy test for 127.0.0.1/plain.txt?c=proxytest",
     ['<table class="centerdialog">\n<tr><td>Not forwarding through HTTP proxy</td></tr>'],
     [], False),
    ("profiles", "/plain.txt?c=profiles", [], "Active profiles for 127.0.0.1/plain.txt?c=profiles",
     ['<table class="list">\n<tr><td>staff</td></tr>\n</table>'], ["textual"], False),
    ("mimeprofiles", "/plain.txt?c=mimeprofiles", [],
     "Active profiles for 127.0.0.1/plain.txt?c=mimeprofiles",
     ['<table class="list">\n<tr><td>staff</td></tr>\n<tr><td>textual</td></tr>\n</table>'],
     [], True),
    ("raw", "/zero.txt?c=raw", [], "Raw contents of 127.0.0.1/zero.txt?c=raw",
     ["<pre>before</pre>"], ["after"], True),
    ("headers", "/plain.txt?c=headers", ["Cookie: id=<7>", "Authorization: Basic YTpi"],
     "HTTP headers to/from 127.0.0.1/plain.txt?c=headers",
     ['<table class="bigdialog">', "Client header", "Cookie: id=&lt;7&gt;\r\n",
      "Authorization: Basic YTpi\r\n", "Server header", "Server: nginx"],
     ["<7>"], True),
    ("cache", "/plain.txt?c=cache", [], "Cache information for http://127.0.0.1:{port}/plain.txt?c=cache",
     ["<tr><td colspan=\"2\">Nothing found</td></tr>"], ["Size"], False),
    ("limits", "/plain.txt?c=limits", [], "Transfer limits for 127.0.0.1/plain.txt?c=limits",
     ["<tr><td>Download limit</td><td>4.0 GB</td></tr>\n"
      "<tr><td>Upload limit</td><td>4.0 GB</td></tr>"], [], False),
    ("profiles", '/<i>"q?c=escaped', [], "Active profiles for 127.0.0.1/&lt;i&gt;&quot;q?c=escaped",
     [], ["<i>"], False),
]


def page_of(answer):
    head, _, body = answer.partition(b"\r\n\r\n")
    return head.decode("latin-1"), body.decode("latin-1")


def title_of(body):
    m = re.search(r"<title>(.*?)</title>", body, re.S)
    return m.group(1) if m else None


def test_result_pages(kestrune, nginx):
    origin = nginx(files=FILES)
    k = kestrune(with_general_entry(config(rules=RULES), BUFFERING))
    for command, path, lines, title, present, absent, _ in CASES:
        answer = get(k.port, f"http://xx--{command}.127.0.0.1:{origin.port}{path}", lines)
        head, body = page_of(answer)
        case = f"{command} {path}"
        assert status_of(answer) == 200, (case, head)
        assert "Content-Type: text/html\r\n" in head, (case, head)
        assert "Cache-Control: no-cache\r\n" in head, (case, head)
        assert f"Content-Length: {len(answer) - len(head) - 4}\r\n" in head, (case, head)
        assert body.startswith('<!DOCTYPE HTML PUBLIC "-//W3C//DTD HTML 4.01 Transitional//EN">'
                               "\n<html><head><title>"), (case, body[:200])
        assert body.endswith("</html>\n"), (case, body[-200:])
        assert title_of(body) == title.format(port=origin.port), (case, body[:300])
        for text in present:
            assert text in body, (case, text, body)
        for text in absent:
            assert text not in body, (case, text, body)
    # Only the commands answered with the response reached the origin.
    get(k.port, f"http://127.0.0.1:{origin.port}/plain.txt?c=last")
    log = nginx_requests(origin, expect="/plain.txt?c=last")
    asked = {m.group(1) for m in re.finditer(r'"GET (\S+) HTTP', log)}
    expected = {path for _, path, _, _, _, _, reaches in CASES if reaches} | {"/plain.txt?c=last"}
    assert asked == expected, log


def test_commands_without_the_right_are_dropped(kestrune, nginx):
    origin = nginx(files=FILES)
    k = kestrune(config(rights="proxy"))
    for command in ("limits", "profiles", "headers", "raw"):
        answer = get(k.port, f"http://xx--{command}.127.0.0.1:{origin.port}/plain.txt")
        assert status_of(answer) == 200, answer[:300]
        assert answer.endswith(b"\r\n\r\nplain\n"), (command, answer)


def test_proxy_test_through_a_parent(kestrune, squid, nginx):
    origin = nginx(files=FILES)
    parent = squid()
    k = kestrune(parent_config(parent.port))
    answer = get(k.port, f"http://xx--proxytest.127.0.0.1:{origin.port}/plain.txt",
                 ["X-Probe: <p>"])
    assert status_of(answer) == 200, answer[:300]
    _, body = page_of(answer)
    assert title_of(body) == "Proxy test for 127.0.0.1/plain.txt", body
    assert (f'<table class="centerdialog">\n<tr class="listhead"><td align="center">'
            f"Headers received from 127.0.0.1:{parent.port}</td></tr>") in body, body
    # What the parent sent on to the proxy's own address: the request it
    # was given, with the parent's own lines added.
    block = re.search(r"<pre>(.*?)</pre>", body, re.S).group(1)
    assert block.startswith("GET / HTTP/1.1\r\n"), block
    assert "X-Probe: &lt;p&gt;\r\n" in block, block
    assert re.search(r"\r\nVia: [^\r]*squid", block), block
    # The parent was asked for the proxy itself, never for the origin.
    assert "/plain.txt" not in nginx_requests(origin)
