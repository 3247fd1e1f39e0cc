"""The keyword filter seen from outside: nginx and recording origins serve
bodies holding weighted words (plain, gzip-coded, chunked, with NUL bytes),
curl is the client. One daemon per configuration runs a table of requests;
the block page, the "score" page and the log lines are checked."""
import re
from xml.sax.saxutils import escape

import pytest

from conftest import wait_until, with_general_entry
from peers_rawhttp import rawhttp  # noqa: F401  (fixture)
from test_cookies import curl, with_command
from test_http import SETTINGS
from test_requests import BASE_CONFIG, rule
from test_templates import log_lines, template_entry

BLOCK_PAGE = "<p>@FILTER@|@SCORE@|@THRESHOLD@|@REASON@</p>"
FILES = {
    "casino.txt": "a casino here\n",                 # 10: passes
    "two.txt": "Casino and DICE\n",                  # 20: the threshold itself
    "three.txt": "casino, poker and the news\n",     # 10 + 15 - 20 = 5
    "nul.txt": b"\0\0\0binary\0\xff casino poker\n",  # behind NUL bytes: 25
    "words.png": "casino poker\n",                   # not text: never scored
    "candy.txt": "candy\n",                          # only for the kids profile
    "gz.txt": "casino poker " * 200 + "\n",          # gzip-coded by nginx
    "big.txt": "casino dice\n" + "x" * (96 << 10),   # beyond the download buffer
}

KEYWORD_DEFAULTS = {"enabled": "true", "comment": "", "profiles": "", "content-type": "^text/",
                    "pattern": "", "score": "10"}


def keyword(**fields):
    values = {**KEYWORD_DEFAULTS, **{k.replace("_", "-"): v for k, v in fields.items()}}
    return ("\n    <keyword>" + "".join(f"<{k}>{escape(v)}</{k}>" for k, v in values.items())
            + "</keyword>")


def keyword_config(entries, threshold=20, template="", templates="", profile_rules=""):
    section = (f"<keywords-filtering>\n    <enabled>true</enabled>\n"
               f"    <threshold>{threshold}</threshold>\n"
               f"    <block-template>{template}</block-template>{''.join(entries)}\n"
               "  </keywords-filtering>")
    text = re.sub(r"<keywords-filtering>.*?</keywords-filtering>", lambda _: section,
                  BASE_CONFIG, flags=re.S)
    # Bodies are buffered only up to the download buffer of a client entry.
    text = with_general_entry(text, SETTINGS.format(download="64K", compress_in="false"))
    text = re.sub(r"<templates>.*?</templates>",
                  lambda _: f"<templates>\n    <directory></directory>{templates}\n  </templates>",
                  text, flags=re.S)
    return text.replace("<profiles>\n  </profiles>", f"<profiles>{profile_rules}\n  </profiles>")


ENTRIES = [
    keyword(pattern="casino"),
    keyword(pattern="dice"),
    keyword(pattern="poker", score="15"),
    keyword(pattern=r"\bnews\b", score="-20"),
    keyword(pattern="(casino", content_type="^text/csv", score="30"),  # does not compile
    keyword(pattern="candy", profiles="kids", score="50"),
    keyword(pattern="", content_type="^application/x-flat", score="25"),
    keyword(enabled="false", pattern="here", score="100"),
]


@pytest.fixture
def origin(nginx):
    return nginx(files=FILES, extra="gzip on; gzip_types text/plain; gzip_min_length 1;")


@pytest.fixture
def block_page(tmp_path):
    page = tmp_path / "kwblock.html"
    page.write_text(BLOCK_PAGE)
    return template_entry("kwblock", str(page))


def answer_bytes(content_type, body, chunked=False):
    if not chunked:
        return (f"HTTP/1.1 200 OK\r\nContent-Type: {content_type}\r\n"
                f"Content-Length: {len(body)}\r\n\r\n").encode() + body
    chunks = b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + 5]), body[i:i + 5])
                      for i in range(0, len(body), 5))
    return (f"HTTP/1.1 200 OK\r\nContent-Type: {content_type}\r\n"
            "Transfer-Encoding: chunked\r\n\r\n").encode() + chunks + b"0\r\n\r\n"


def blocked_page(score, threshold=20):
    return (f"<p>KeyWord Filter|{score}|{threshold}|score: {score} exceeded threshold: "
            f"{threshold}</p>").encode()


def wait_for(path, count):
    wait_until(lambda: len(log_lines(path)) >= count, timeout=10, what=f"{count} records")
    return log_lines(path)


def test_scores_against_the_threshold(kestrune, origin, rawhttp, block_page):
    k = kestrune(keyword_config(ENTRIES, template="kwblock", templates=block_page,
                                profile_rules=rule("kids", log="false",
                                                   request_header="X-Kids: 1")))
    assert k.logged("failed to compile regular expression: (casino")
    base = f"http://127.0.0.1:{origin.port}"
    chunked = rawhttp([answer_bytes("text/html", b"one casino, one dice", chunked=True)])
    csv = rawhttp([answer_bytes("text/csv", b"harmless\n")])
    flat = rawhttp([answer_bytes("application/x-flat", b"flat\n")])

    def body(name):
        data = FILES[name]
        return data if isinstance(data, bytes) else data.encode()

    # (label, url, request headers, command, curl decodes, outcome)
    cases = [
        ("below", f"{base}/casino.txt", [], None, body("casino.txt")),
        ("equal blocks", f"{base}/two.txt", [], None, blocked_page(20)),
        ("a negative score lowers the sum", f"{base}/three.txt", [], None, body("three.txt")),
        ("keyword behind NUL bytes", f"{base}/nul.txt", [], None, blocked_page(25)),
        ("not text", f"{base}/words.png", [], None, body("words.png")),
        ("profile absent", f"{base}/candy.txt", [], None, body("candy.txt")),
        ("profile present", f"{base}/candy.txt", ["X-Kids: 1"], None, blocked_page(50)),
        ("gzip-coded body decoded first", f"{base}/gz.txt", ["Accept-Encoding: gzip"], None,
         blocked_page(25)),
        ("chunked body", chunked.url("/c"), [], None, blocked_page(20)),
        ("a pattern that does not compile scores every body", csv.url("/c.csv"), [], None,
         blocked_page(30)),
        ("an entry without a body pattern asks for no buffering", flat.url("/f"), [], None,
         b"flat\n"),
        ("longer than the download buffer: streamed unscanned", f"{base}/big.txt", [], None,
         body("big.txt")),
        ("unless the command process asks for it", f"{base}/big.txt", [], "process",
         blocked_page(20)),
        ("bypass k", f"{base}/two.txt", [], "bypass[k]", body("two.txt")),
        ("bypass m is not k", f"{base}/two.txt", [], "bypass[m]", blocked_page(20)),
    ]
    for label, url, headers, command, outcome in cases:
        answer = curl(k, url, headers=headers,
                      target=with_command(url, command) if command else None)
        assert answer.status == 200, label
        if outcome.startswith(b"<p>KeyWord"):
            assert answer.header("Content-Type") == ["text/html"], label
        assert answer.body == outcome, (label, answer.body[:200])

    blocked = sum(1 for *_, outcome in cases if outcome.startswith(b"<p>KeyWord"))
    log = k.activity_log
    assert k.logged("keyword filter: blocked: score:20 threshold:20\n")
    assert k.logged("keyword filter: blocked: score:25 threshold:20\n")
    extended = wait_for(k.dir / "extended.log", len(cases))
    assert sum('"keyword-filter ' in r for r in extended) == blocked
    assert any('"keyword-filter 50"' in r for r in extended)
    access = wait_for(k.dir / "access.log", len(cases))
    assert sum(" TCP_DENIED/200 " in r for r in access) == blocked


def test_score_page_and_the_builtin_block_page(kestrune, origin):
    k = kestrune(keyword_config(ENTRIES, threshold=15))
    base = f"http://127.0.0.1:{origin.port}"
    answer = curl(k, f"{base}/two.txt")
    assert answer.status == 200
    assert b"<title>Page Blocked</title>" in answer.body
    assert f"{base}/two.txt is blocked".encode() in answer.body

    # Shown whatever the threshold; the response is neither blocked nor sent.
    for path, score in [("/casino.txt?<x>", 10), ("/two.txt", 20), ("/three.txt", 5),
                        ("/nul.txt", 25)]:
        answer = curl(k, f"{base}/casino.txt", target=with_command(base + path, "score"))
        assert answer.status == 200, path
        assert answer.header("Content-Type") == ["text/html"], path
        page = answer.body.decode("latin-1")
        title = "Keyword score for 127.0.0.1" + path.replace("<", "&lt;").replace(">", "&gt;")
        assert f"<title>{title}</title>" in page, path
        assert f'<tr class="listhead"><td align="center">{title}</td></tr>' in page, path
        assert f'<tr><td align="center">{score}</td></tr>' in page, path
        assert "<x>" not in page and "Page Blocked" not in page and " here" not in page
