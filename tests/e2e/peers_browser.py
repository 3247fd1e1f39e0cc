"""Headless chromium for the end-to-end tests, set up so that only the test's
own hosts reach the proxy.

Chromium sends requests of its own during a page load (a time query,
update checks, account look-ups), whatever flags ask it not to: handed the
proxy for everything, it would make the daemon resolve and contact those
hosts. A PAC script sends the test's hosts to the proxy and every other
request to a loopback port where nothing listens."""
import base64
import ipaddress
import json
import subprocess
from urllib.parse import urlsplit

from conftest import free_port

# Where the daemon's own pages point their links and images.
DAEMON_PAGES_HOST = "kestrune.invalid"
FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync"]


def bypassed_by_chromium(host):
    """Chromium sends these straight to the host, never asking the PAC
    script: a page on one would not go through the proxy at all."""
    try:
        address = ipaddress.ip_address(host)
    except ValueError:
        return host == "localhost" or host.endswith(".localhost")
    return address.is_loopback or address.is_link_local


def pac_url(hosts, proxy_port, dead_port):
    script = (f"function FindProxyForURL(url, host) {{\n"
              f"  if ({json.dumps(sorted(hosts))}.indexOf(host) >= 0)\n"
              f"    return \"PROXY 127.0.0.1:{proxy_port}\";\n"
              f"  return \"PROXY 127.0.0.1:{dead_port}\";\n}}\n")
    return ("data:application/x-ns-proxy-autoconfig;base64,"
            + base64.b64encode(script.encode()).decode())


def chromium(profile, proxy_port, url, *args, timeout=120):
    """Runs chromium on url through the proxy on proxy_port with the extra
    command-line args (such as --dump-dom) and returns the finished run.
    The URL's host, which must be a made-up name the test's name server
    answers, and the daemon's own pages' host go through the proxy."""
    host = urlsplit(url).hostname
    assert not bypassed_by_chromium(host), f"{host} bypasses the proxy: use a made-up name"
    # Taken after the test's own servers started, so none of them holds it.
    dead_port = free_port()
    return subprocess.run(
        ["chromium", *FLAGS, f"--user-data-dir={profile}",
         f"--proxy-pac-url={pac_url({host, DAEMON_PAGES_HOST}, proxy_port, dead_port)}",
         *args, url],
        capture_output=True, text=True, timeout=timeout, check=True)
