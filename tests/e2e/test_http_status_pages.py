"""A page configured under a status code replaces every server answer with
that status: the client gets the page with the status of its entry, and
the log records tell of the page, not of the answer it replaced."""
from peers_rawhttp import rawhttp  # noqa: F401 (fixture)
from test_templates import proxy_request, template_entry, templates_config, wait_for_records

PAGE = "<p>the origin is resting</p>"
ORIGIN_BODY = b"origin says 503, a body much longer than the page that replaces it"


def test_status_page_replaces_the_answer_and_is_logged_as_sent(kestrune, rawhttp, tmp_path):
    (tmp_path / "resting.html").write_text(PAGE)
    origin = rawhttp([b"HTTP/1.1 503 Busy\r\nContent-Type: text/plain\r\n"
                      b"Content-Length: %d\r\n\r\n%s" % (len(ORIGIN_BODY), ORIGIN_BODY)])
    k = kestrune(templates_config(template_entry("503", "resting.html", status=502),
                                  directory=str(tmp_path)))
    url = origin.url("/busy")
    status, fields, body = proxy_request(k.port, f"GET {url} HTTP/1.1",
                                         [f"Host: 127.0.0.1:{origin.port}"])
    assert status == 502
    assert fields["content-type"] == "text/html"
    assert body == PAGE.encode()
    assert len(origin.requests) == 1
    assert origin.requests[0].startswith(b"GET /busy HTTP/1.1\r\n")
    [record] = wait_for_records(k.dir / "access.log", 1)
    assert f" TCP_MISS/502 {len(body)} GET {url} " in record, record
    assert record.endswith(" DIRECT/kestrune text/html"), record
