"""Templates named after a status code: a server's answer with that status is
replaced by the configured page, and what the origin, the client and the
logs saw."""
import re

import pytest

from peers_rawhttp import rawhttp  # noqa: F401 (fixture)
from test_templates import (proxy_request, template_entry, templates_config,
                            wait_for_records)

ORIGIN_404 = (b"HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n"
              b"Content-Length: 9\r\n\r\nnot here\n")


def entry(enabled=True, **kw):
    text = template_entry("404", **kw)
    return text if enabled else text.replace("<enabled>true", "<enabled>false")


@pytest.mark.parametrize("enabled,file,status,expect_status,expect_body", [
    # The entry's status goes out in place of the server's.
    (True, "gone.html", 410, 410, b"<p>gone: http://127.0.0.1:{port}/missing</p>"),
    # No built-in page is called "404": an entry without a file has no
    # page, and the server's answer passes.
    (True, "", 410, 404, b"not here\n"),
    # A disabled entry is skipped.
    (False, "gone.html", 410, 404, b"not here\n"),
])
def test_status_template_replaces_the_server_answer(kestrune, rawhttp, tmp_path, enabled,
                                                    file, status, expect_status, expect_body):
    (tmp_path / "gone.html").write_text("<p>gone: @URL@</p>")
    origin = rawhttp([ORIGIN_404])
    k = kestrune(templates_config(entry(enabled, file=file, status=status),
                                  directory=str(tmp_path)))
    url = origin.url("/missing")
    got_status, fields, body = proxy_request(k.port, f"GET {url} HTTP/1.1",
                                             [f"Host: 127.0.0.1:{origin.port}"])
    assert len(origin.requests) == 1
    assert origin.requests[0].startswith(b"GET /missing HTTP/1.1\r\n")
    assert got_status == expect_status
    assert body == expect_body.replace(b"{port}", str(origin.port).encode())

    [record] = wait_for_records(k.dir / "access.log", 1)
    replaced = expect_status != 404
    peer = "kestrune" if replaced else r"127\.0\.0\.1"
    assert re.fullmatch(rf"\d+\.\d{{3}} \d+ 127\.0\.0\.1 TCP_MISS/{expect_status} \d+ GET "
                        rf"{re.escape(url)} \S+ DIRECT/{peer} \S+", record), record
    if replaced:
        assert k.logged("template: sent 404")
        assert fields["content-type"] == "text/html"
        assert fields["cache-control"] == "no-cache"
        assert int(fields["content-length"]) == len(body)
    else:
        assert "template: sent 404" not in k.activity_log


def test_status_template_answers_head_without_a_body(kestrune, rawhttp, tmp_path):
    (tmp_path / "gone.html").write_text("<p>gone</p>")
    origin = rawhttp([b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"])
    k = kestrune(templates_config(entry(file="gone.html", status=410),
                                  directory=str(tmp_path)))
    status, fields, body = proxy_request(k.port, f"HEAD {origin.url('/x')} HTTP/1.1",
                                         [f"Host: 127.0.0.1:{origin.port}"])
    assert status == 410
    assert int(fields["content-length"]) == len("<p>gone</p>")
    assert body == b""
