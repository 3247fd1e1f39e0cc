"""The proxy's own fetch client, seen from outside: a configuration document
named by a URL is fetched from the origin (nginx) at start-up, with Basic
credentials when the URL carries them, and a start fails when the document
cannot be had. The origin's access log shows what was asked."""
import re
import subprocess

import pytest

from conftest import DEFAULT_CONFIG, KESTRUNE, SECTION_XML, wait_until

AGENT = "Mozilla/4.0 (compatible; MSIE 5.5; Windows 98; Win 9x 4.90)"
BASE_CONFIG = re.sub(r"\s*<listen>.*?</listen>", "", DEFAULT_CONFIG.read_text(), flags=re.S)

# nginx's combined format: remote user, request, status, user agent.
COMBINED = re.compile(r'^\S+ - (\S+) \[[^]]*\] "([^"]*)" (\d+) \S+ "[^"]*" "([^"]*)"')


def apr1(password):
    out = subprocess.run(["openssl", "passwd", "-apr1", password], capture_output=True,
                         check=True, text=True)
    return out.stdout.strip()


def origin_with(nginx, tmp_path, auth=False):
    extra = ""
    if auth:
        (tmp_path / "htpasswd").write_text(f"alice:{apr1('p@ss')}\n")
        extra = f'auth_basic "config"; auth_basic_user_file {tmp_path}/htpasswd;'
    return nginx(files={"kestrune.xml": BASE_CONFIG}, extra=extra)


def url_start(kestrune, url):
    return kestrune(args=("-c", url))


def fetch_log(origin):
    """(user, request, status, user agent) of every request the origin got,
    once it logged one: nginx writes its line just after its answer, so the
    daemon may be listening before the line is there."""
    path = origin.dir / "access.log"

    def lines():
        return path.read_text().splitlines() if path.exists() else []
    wait_until(lambda: lines(), timeout=20, what="origin log")
    return [COMBINED.match(line).groups() for line in lines()]


def test_document_from_a_url_is_fetched_once(kestrune, nginx, tmp_path):
    origin = origin_with(nginx, tmp_path)
    url = f"http://127.0.0.1:{origin.port}/kestrune.xml"
    k = url_start(kestrune, url)
    assert k.proc.poll() is None
    assert fetch_log(origin) == [("-", "GET /kestrune.xml HTTP/1.1", "200", AGENT)]


def test_url_credentials_reach_the_origin(kestrune, nginx, tmp_path):
    origin = origin_with(nginx, tmp_path, auth=True)
    url = f"http://alice:p%40ss@127.0.0.1:{origin.port}/kestrune.xml"
    url_start(kestrune, url)
    assert fetch_log(origin) == [("alice", "GET /kestrune.xml HTTP/1.1", "200", AGENT)]


@pytest.mark.parametrize("path,auth", [
    ("/missing.xml", False),   # 404
    ("/kestrune.xml", True),   # 401: no credentials in the URL
])
def test_start_fails_without_the_document(tmp_path, nginx, path, auth):
    origin = origin_with(nginx, tmp_path, auth=auth)
    url = f"http://127.0.0.1:{origin.port}{path}"
    run = subprocess.run([KESTRUNE, "-f", "-c", url, "-s", str(SECTION_XML),
                          "-l", str(tmp_path / "activity.log"), "-L", "127.0.0.1:0"],
                         capture_output=True, timeout=60, cwd=tmp_path)
    assert run.returncode == 1
    assert f"cannot load configuration file {url}" in (tmp_path / "activity.log").read_text()
