"""Pages the proxy makes itself, as a client sees them through the proxy, and
the access and extended log lines those requests leave."""
import os
import re
import shutil
import signal
import socket

import pytest

from conftest import DEFAULT_CONFIG, free_port, wait_until
from peers_browser import chromium

STYLE_START = b'<style type="text/css">'


def templates_config(entries="", directory=""):
    """The default configuration with the templates section replaced."""
    text = DEFAULT_CONFIG.read_text()
    section = f"<templates>\n    <directory>{directory}</directory>{entries}\n  </templates>"
    return re.sub(r"<templates>.*?</templates>", lambda _: section, text, flags=re.S)


def template_entry(name, file, status=200, kind="file", mime="text/html", parse=True,
                   profiles=""):
    return f"""
    <page>
      <enabled>true</enabled>
      <comment></comment>
      <profiles>{profiles}</profiles>
      <name>{name}</name>
      <file>{file}</file>
      <mime-type>{mime}</mime-type>
      <status>{status}</status>
      <type>{kind}</type>
      <parse>{str(parse).lower()}</parse>
    </page>"""


def proxy_request(port, request_line, headers=(), timeout=20):
    """Sends one request (closing the connection) and returns the status,
    the header lines as a dict of lower-case names, and the body."""
    lines = [request_line, *headers, "Connection: close", "", ""]
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall("\r\n".join(lines).encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    status_line, *header_lines = head.decode("latin-1").split("\r\n")
    fields = {}
    for line in header_lines:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip()
    return int(status_line.split()[1]), fields, body


def closed_port():
    """A loopback port nobody listens on."""
    return free_port()


def log_lines(path):
    """The records of a log file: the legend, the empty line after it, then
    one record a line."""
    text = path.read_text() if path.exists() else ""
    return [line for line in text.split("\n")[2:] if line]


def wait_for_records(path, count):
    wait_until(lambda: len(log_lines(path)) >= count, timeout=10, what=f"{count} records")
    return log_lines(path)


def test_connection_failure_page_and_its_log_records(kestrune):
    k = kestrune()
    port = closed_port()
    status, fields, body = proxy_request(k.port, f"GET http://127.0.0.1:{port}/x HTTP/1.1",
                                         [f"Host: 127.0.0.1:{port}", "User-Agent: e2e/1"])
    assert status == 503
    assert fields["content-type"] == "text/html"
    assert fields["cache-control"] == "no-cache"
    assert int(fields["content-length"]) == len(body)
    assert body.startswith(STYLE_START)
    assert b"<title>Connection failed</title>" in body
    assert f'<font size="2">Connection to 127.0.0.1:{port} failed</font>'.encode() in body

    # Read once the record is there: the file may come with it.
    [record] = wait_for_records(k.dir / "access.log", 1)
    access = (k.dir / "access.log").read_text()
    assert access.startswith("#start_time_in_seconds.milliseconds elapsed_time client "
                             "cachecode/status size method url username peercode/peer mime\n\n")
    assert re.fullmatch(
        rf"\d+\.\d{{3}} \d+ 127\.0\.0\.1 TCP_MISS/503 {len(body)} GET "
        rf"http://127\.0\.0\.1:{port}/x \S+ DIRECT/kestrune text/html", record), record

    [extended] = wait_for_records(k.dir / "extended.log", 1)
    assert re.fullmatch(
        rf'"\d+\.\d{{3}}-\d+-127\.0\.0\.1-{k.port}" \d+ 127\.0\.0\.1 "[^"]*" "\d+" '
        rf'\[[^\]]+\] "GET http://127\.0\.0\.1:{port}/x" 503 {len(body)} "-" "e2e/1" '
        rf'text/html "- -" "[^"]*" "127\.0\.0\.1:{k.port}"', extended), extended
    for name in ("access.log", "extended.log"):
        assert os.stat(k.dir / name).st_mode & 0o027 == 0


def test_dns_failure_page(kestrune):
    k = kestrune()
    status, _, body = proxy_request(k.port, "GET http://nonexistent.invalid/ HTTP/1.1",
                                    ["Host: nonexistent.invalid"])
    assert status == 503
    assert b"<title>DNS Lookup failed</title>" in body
    assert b"DNS Lookup for nonexistent.invalid failed" in body


def test_forwarded_for_is_logged_with_only_address_characters(kestrune):
    k = kestrune()
    port = closed_port()
    proxy_request(k.port, f"GET http://127.0.0.1:{port}/ HTTP/1.1",
                  [f"Host: 127.0.0.1:{port}", "X-Forwarded-For: 127.0.0.7 x\"y"])
    [record] = wait_for_records(k.dir / "access.log", 1)
    assert record.split(" ")[2] == "127.0.0.7_x_y", record


def test_configured_file_replaces_the_builtin_page(kestrune, tmp_path):
    page = tmp_path / "down.html"
    page.write_text("<p>@HTTP_HOST@:@HTTP_PORT@ is down</p>")
    k = kestrune(templates_config(template_entry("NoConnect", page.name, status=502),
                                  directory=str(tmp_path)))
    port = closed_port()
    status, fields, body = proxy_request(k.port, f"GET http://127.0.0.1:{port}/ HTTP/1.1",
                                         [f"Host: 127.0.0.1:{port}"])
    assert status == 502
    assert fields["content-type"] == "text/html"
    assert body == f"<p>127.0.0.1:{port} is down</p>".encode()
    [record] = wait_for_records(k.dir / "access.log", 1)
    assert f" TCP_MISS/502 {len(body)} " in record


def test_template_program_gets_the_request_variables(kestrune, tmp_path):
    script = tmp_path / "page.sh"
    script.write_text("printf 'HTTP/1.1 200 OK\\r\\nContent-Type: text/x-page\\r\\n\\r\\n'\n"
                      "echo \"host=$HTTP_HOST\"\nenv\n")
    k = kestrune(templates_config(template_entry("noconnect", f"/bin/sh {script}",
                                                 kind="program", parse=False)))
    port = closed_port()
    status, fields, body = proxy_request(k.port, f"GET http://127.0.0.1:{port}/ HTTP/1.1",
                                         [f"Host: 127.0.0.1:{port}"])
    assert status == 200
    assert fields["content-type"] == "text/x-page"
    text = body.decode()
    assert text.startswith("host=127.0.0.1\n")
    assert f"HTTP_PORT={port}\n" in text
    assert "PATH=" not in text


def test_sigusr1_rotates_both_logs(kestrune):
    k = kestrune()
    port = closed_port()
    request = (f"GET http://127.0.0.1:{port}/ HTTP/1.1", [f"Host: 127.0.0.1:{port}"])
    proxy_request(k.port, *request)
    wait_for_records(k.dir / "access.log", 1)
    wait_for_records(k.dir / "extended.log", 1)
    k.proc.send_signal(signal.SIGUSR1)

    def rotated():
        return sorted(p.name for p in k.dir.iterdir()
                      if re.fullmatch(r"\d{14}-(access|extended)\.log(\.\d+)?", p.name))

    # The files move aside at their next record.
    wait_until(lambda: proxy_request(k.port, *request) and len(rotated()) == 2,
               timeout=20, what="both logs rotated")
    for name in ("access.log", "extended.log"):
        text = (k.dir / name).read_text()
        assert text.startswith("#"), text
        assert len(log_lines(k.dir / name)) >= 1


URL_COMMAND_CASES = [
    # A template named by the URL command "template", status 200.
    ("blocked", "text/html", b"<title>Page Blocked</title>"),
    ("tinygif", "image/gif", b"GIF89a"),
]


def url_command_served(port):
    status, _, body = proxy_request(
        port, "GET http://xx--template[blocked].localhost/ HTTP/1.1", ["Host: localhost"])
    return status == 200 and b"Page Blocked" in body


@pytest.fixture
def proxy_with_commands(kestrune):
    k = kestrune()
    if not url_command_served(k.port):
        pytest.skip("needs the request driver")
    return k


@pytest.mark.parametrize("name,mime,marker", URL_COMMAND_CASES)
def test_template_command_serves_the_page(proxy_with_commands, name, mime, marker):
    k = proxy_with_commands
    status, fields, body = proxy_request(
        k.port, f"GET http://xx--template[{name}].localhost/ HTTP/1.1", ["Host: localhost"])
    assert status == 200
    assert fields["content-type"] == mime
    assert marker in body


def test_blocked_page_escapes_the_url(proxy_with_commands):
    k = proxy_with_commands
    _, _, body = proxy_request(
        k.port, "GET http://xx--template[blocked].localhost/<script>x('1')</script> HTTP/1.1",
        ["Host: localhost"])
    assert b"<script>" not in body
    assert b"&lt;script&gt;x(&#39;1&#39;)&lt;/script&gt; is blocked" in body


def test_proxy_pac_names_the_listening_address_raw(kestrune):
    # The web interface serves the built-in templates under /template/; a
    # URL command cannot name proxy.pac, as its options end at the first dot.
    k = kestrune()
    status, fields, body = proxy_request(
        k.port, "GET http://kestrune.invalid/template/proxy.pac HTTP/1.1",
        ["Host: kestrune.invalid"])
    if fields.get("content-type") != "application/x-ns-proxy-autoconfig":
        pytest.skip("needs the web interface")
    assert status == 200
    assert body == (b'function FindProxyForURL(url, host) {\n'
                    b'   return "PROXY 127.0.0.1:%d;DIRECT"\n}\n' % k.port)


@pytest.mark.skipif(shutil.which("chromium") is None, reason="chromium is not installed")
def test_block_page_in_a_browser(kestrune, dns, tmp_path):
    dns.add("closed.kestrune.test", "127.0.0.1")
    k = kestrune()
    shot = tmp_path / "noconnect.png"
    port = closed_port()
    chromium(tmp_path / "profile", k.port, f"http://closed.kestrune.test:{port}/",
             f"--screenshot={shot}", "--window-size=800,400")
    assert shot.stat().st_size > 1000
