"""The configuration document named by a URL, fetched from an origin that
sends interim answers before the document: they are passed over, and the
origin is asked once."""
import re

import pytest

from conftest import DEFAULT_CONFIG
from peers_rawhttp import rawhttp  # noqa: F401 (fixture)

DOCUMENT = re.sub(r"\s*<listen>.*?</listen>", "", DEFAULT_CONFIG.read_text(), flags=re.S).encode()


@pytest.mark.parametrize("interim", [
    b"HTTP/1.1 100 Continue\r\n\r\n",
    b"HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n"
    b"HTTP/1.1 103 Early Hints\r\nLink: </b.css>; rel=preload\r\n\r\n",
])
def test_document_after_interim_answers(kestrune, rawhttp, interim):
    answer = interim + b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(DOCUMENT) + DOCUMENT
    origin = rawhttp([answer])
    k = kestrune(args=("-c", origin.url("/kestrune.xml")))
    assert k.proc.poll() is None
    assert len(origin.requests) == 1
    assert origin.requests[0].startswith(b"GET /kestrune.xml HTTP/1.1\r\n")
