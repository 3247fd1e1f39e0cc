"""The MIME filter seen from outside: nginx serves files of several types,
recording origins send what nginx does not (no Content-Type, parameters,
markup in the type), curl is the client. One daemon per configuration runs
a table of requests; the block pages, the "mime" page and the log lines are
checked as a client and an administrator see them."""
import re
from xml.sax.saxutils import escape

import pytest

from conftest import wait_until
from peers_rawhttp import rawhttp  # noqa: F401  (fixture)
from test_cookies import curl, with_command
from test_requests import BASE_CONFIG, rule
from test_templates import log_lines, template_entry

PNG = b"\x89PNG\r\n\x1a\n" + b"\0" * 32
FILES = {"a.html": "<p>page</p>\n", "b.txt": "text\n", "c.png": PNG, "d.bin": b"\x01\x02",
         "trusted/c.png": PNG}
BLOCK_PAGE = "<p>@FILTER@|@MIME@|@URL@</p>"

MIME_ENTRY_DEFAULTS = {"enabled": "true", "comment": "", "profiles": "", "host": "", "path": "",
                       "content-type": "", "block-template": ""}


def mime_entry(kind, **fields):
    values = {**MIME_ENTRY_DEFAULTS, **{k.replace("_", "-"): v for k, v in fields.items()}}
    return (f"\n    <{kind}>" + "".join(f"<{k}>{escape(v)}</{k}>" for k, v in values.items())
            + f"</{kind}>")


def mime_config(policy, entries, template="", templates="", profile_rules=""):
    section = (f"<mime-filtering>\n    <enabled>true</enabled>\n    <policy>{policy}</policy>\n"
               f"    <block-template>{template}</block-template>{''.join(entries)}\n"
               "  </mime-filtering>")
    text = re.sub(r"<mime-filtering>.*?</mime-filtering>", lambda _: section, BASE_CONFIG,
                  flags=re.S)
    text = re.sub(r"<templates>.*?</templates>",
                  lambda _: f"<templates>\n    <directory></directory>{templates}\n  </templates>",
                  text, flags=re.S)
    return text.replace("<profiles>\n  </profiles>", f"<profiles>{profile_rules}\n  </profiles>")


def raw_origin(rawhttp, content_type, body=b"raw body\n"):
    """An origin answering with this Content-Type (None: without one)."""
    line = f"Content-Type: {content_type}\r\n" if content_type is not None else ""
    return rawhttp([f"HTTP/1.1 200 OK\r\n{line}Content-Length: {len(body)}\r\n\r\n".encode()
                    + body])


@pytest.fixture
def origin(nginx):
    return nginx(files=FILES)


@pytest.fixture
def block_page(tmp_path):
    page = tmp_path / "mimeblock.html"
    page.write_text(BLOCK_PAGE)
    return template_entry("mimeblock", str(page))


DENY_UNLESS_TRUSTED = [
    mime_entry("allow", host=r"^127\.0\.0\.1$", path="^/trusted/"),
    mime_entry("deny", comment="no <images>", content_type="^IMAGE/"),  # section's page
    mime_entry("deny", path=r"\.bin$", block_template="blocked"),
    mime_entry("deny", content_type="^text/html$", profiles="kids"),
    mime_entry("deny", content_type="(broken", profiles="never", block_template="blocked"),
    mime_entry("deny", path="^/none"),
    mime_entry("deny", content_type="^text/<"),
    mime_entry("deny", path="^/missing", block_template="nosuchtemplate"),
    mime_entry("deny", enabled="false", path="^/b"),
]
PROFILE_RULES = rule("kids", log="false", request_header="X-Kids: 1")


def test_deny_list_with_allow_entries(kestrune, origin, rawhttp, block_page):
    k = kestrune(mime_config("default-allow", DENY_UNLESS_TRUSTED, template="mimeblock",
                             templates=block_page, profile_rules=PROFILE_RULES))
    assert k.logged("failed to compile regular expression: (broken")
    base = f"http://127.0.0.1:{origin.port}"
    charset = raw_origin(rawhttp, "text/html; charset=utf-8")
    untyped = raw_origin(rawhttp, None)
    markup = raw_origin(rawhttp, "text/<b>")

    def page(url, mime):
        return f"<p>MiMe Filter|{mime}|{url}</p>".encode()

    # (label, url, request headers, command, what the client gets)
    cases = [
        ("text passes", f"{base}/b.txt", [], None, ("pass", b"text\n")),
        ("image blocked with the section's page", f"{base}/c.png", [], None,
         ("page", page(f"{base}/c.png", "image/png"))),
        ("allowed and denied passes", f"{base}/trusted/c.png", [], None, ("pass", PNG)),
        ("path entry with its own page", f"{base}/d.bin", [], None, ("blocked", None)),
        ("profile absent", f"{base}/a.html", [], None, ("pass", b"<p>page</p>\n")),
        ("profile present", f"{base}/a.html", ["X-Kids: 1"], None,
         ("page", page(f"{base}/a.html", "text/html"))),
        ("anchored type does not see past parameters", charset.url("/p"), ["X-Kids: 1"], None,
         ("pass", b"raw body\n")),
        ("no type never matches a type pattern", untyped.url("/x.png"), [], None,
         ("pass", b"raw body\n")),
        ("no type blocked by path", untyped.url("/none"), [], None,
         ("page", page(untyped.url("/none"), "(UNKNOWN)"))),
        ("server's type escaped in the page", markup.url("/m"), [], None,
         ("page", page(markup.url("/m"), "text/&lt;b&gt;"))),
        ("bypass m", f"{base}/c.png", [], "bypass[m]", ("pass", PNG)),
        ("bypass k is not m", f"{base}/c.png", [], "bypass[k]",
         ("page", page(f"{base}/c.png", "image/png"))),
        ("a page that is not configured falls back", untyped.url("/missing"), [], None,
         ("blocked", None)),
    ]
    for label, url, headers, command, (kind, body) in cases:
        answer = curl(k, url, headers=headers,
                      target=with_command(url, command) if command else None)
        assert answer.status == 200, label
        if kind == "pass":
            assert answer.body == body, label
        elif kind == "page":
            assert answer.body == body, label
            assert answer.header("Content-Type") == ["text/html"], label
        else:
            assert b"<title>Page Blocked</title>" in answer.body, label
            assert f"{url} is blocked".encode() in answer.body, label

    # A HEAD request is not judged: it carries no body.
    head = curl(k, f"{base}/c.png", head=True)
    assert head.status == 200 and head.header("Content-Type") == ["image/png"]

    log = k.activity_log
    assert k.logged("mime filter: blocked: mime-type image/png from 127.0.0.1/c.png\n")
    assert k.logged("mime filter: blocked: mime-type (none) from 127.0.0.1/none\n")
    blocked = sum(1 for *_, (kind, _) in cases if kind != "pass")
    extended = wait_for(k.dir / "extended.log", len(cases) + 1)
    assert sum('"mime-filter ' in r for r in extended) == blocked
    assert any('"mime-filter image/png"' in r for r in extended)
    assert any('"mime-filter (none)"' in r for r in extended)
    access = wait_for(k.dir / "access.log", len(cases) + 1)
    assert sum(" TCP_DENIED/200 " in r for r in access) == blocked


def wait_for(path, count):
    wait_until(lambda: len(log_lines(path)) >= count, timeout=10, what=f"{count} records")
    return log_lines(path)


def test_allow_list_and_the_mime_page(kestrune, origin):
    """Block unless allowed: the default entry blocks with the built-in page,
    a deny entry still blocks what an allow entry lets through, and the
    "mime" page shows the entry that decided, escaped, or "None"."""
    k = kestrune(mime_config("default-deny", [
        mime_entry("allow", content_type="^text/"),
        mime_entry("deny", comment="no <b>html</b>", path=r"\.html",
                   block_template="blocked"),
    ]))
    base = f"http://127.0.0.1:{origin.port}"
    for path, outcome in [("/b.txt", b"text\n"), ("/c.png", None), ("/a.html", None)]:
        answer = curl(k, base + path)
        assert answer.status == 200, path
        if outcome is None:
            assert b"<title>Page Blocked</title>" in answer.body, path
            assert f"{base}{path} is blocked".encode() in answer.body, path
        else:
            assert answer.body == outcome, path

    # (path, command, what the page shows)
    cases = [
        ("/a.html?<q>", "mime", "entry"),
        ("/b.txt", "mime", "None"),                    # passes
        ("/c.png", "mime", "None"),                    # the default entry has no item
        ("/a.html", "bypass[m].xx--mime", "None"),     # bypassed
    ]
    for path, command, shows in cases:
        answer = curl(k, base + "/b.txt", target=with_command(base + path, command))
        assert answer.status == 200, path
        assert answer.header("Content-Type") == ["text/html"], path
        assert answer.header("Cache-Control") == ["no-cache"], path
        page = answer.body.decode()
        title = "MIME filter match for 127.0.0.1" + path.replace("<", "&lt;").replace(">", "&gt;")
        assert f"<title>{title}</title>" in page, path
        assert f'<td colspan="2" align="center">{title}</td>' in page, path
        assert "<q>" not in page
        if shows == "None":
            assert '<td colspan="2" align="center">None</td>' in page, path
        else:
            for label, value in [("Comment", "no &lt;b&gt;html&lt;/b&gt;"), ("Path", r"\.html"),
                                 ("Block page", "blocked")]:
                assert f'<td width="20%">{label}</td><td>{value}</td>' in page, page
            assert ">Content type<" not in page  # an empty field is not shown
        assert page.startswith("<!DOCTYPE HTML PUBLIC")
        assert page.endswith("</body></html>\n")
