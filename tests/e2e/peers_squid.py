"""A real parent proxy for the end-to-end tests: squid on a free loopback
port, demanding Basic credentials (checked against a password file the
fixture writes) or NTLM (the fake helper, which accepts any user), or none.

Squid drops root for its own user, so its folder lives outside the test's
private temporary folder and belongs to that user."""
import os
import pwd
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

from conftest import Process, free_port, launch, wait_until

SQUID_CONF = """
http_port 127.0.0.1:{port}
pid_filename {dir}/squid.pid
access_log stdio:{dir}/access.log
cache_log {dir}/cache.log
cache_store_log none
cache deny all
coredump_dir {dir}
shutdown_lifetime 0 seconds
{auth}
http_access deny all
"""

AUTH = {
    None: "http_access allow all",
    "basic": "auth_param basic program /usr/lib/squid/basic_ncsa_auth {dir}/passwd\n"
             "acl a proxy_auth REQUIRED\nhttp_access allow a",
    "ntlm": "auth_param ntlm program /usr/lib/squid/ntlm_fake_auth\n"
            "acl a proxy_auth REQUIRED\nhttp_access allow a",
}


def apr1(password):
    out = subprocess.run(["openssl", "passwd", "-apr1", password], capture_output=True,
                         check=True, text=True)
    return out.stdout.strip()


class Squid(Process):
    @property
    def access_log(self):
        path = self.dir / "access.log"
        return path.read_text(errors="replace") if path.exists() else ""

    def lines_for(self, url, until=lambda lines: True, timeout=5):
        """The log lines of url once until(lines) holds, or whatever is
        there after the timeout: squid writes a line only after its answer
        has gone out, so it may lag behind the client's view."""
        def found():
            return [line for line in self.log_lines() if line[2] == url]
        try:
            wait_until(lambda: until(found()), timeout=timeout, what="squid access log")
        except AssertionError:
            pass
        return found()

    def log_lines(self):
        """(status text, method, URL, user) of every logged request."""
        lines = []
        for line in self.access_log.splitlines():
            f = line.split()
            if len(f) >= 8:
                lines.append((f[3], f[5], f[6], f[7]))
        return lines


@pytest.fixture
def squid():
    """Factory: squid(auth=None|"basic"|"ntlm", users={"alice": "secret"})
    starts a parent proxy and waits until it listens."""
    started = []

    def start(auth=None, users=None):
        port = free_port()
        folder = Path(tempfile.mkdtemp(prefix="kestrune-squid-"))
        if users:
            (folder / "passwd").write_text(
                "".join(f"{u}:{apr1(p)}\n" for u, p in users.items()))
        (folder / "squid.conf").write_text(
            SQUID_CONF.format(port=port, dir=folder, auth=AUTH[auth].format(dir=folder)))
        if os.geteuid() == 0:
            user = pwd.getpwnam("proxy")
            for path in [folder, *folder.iterdir()]:
                os.chown(path, user.pw_uid, user.pw_gid)
        return launch(Squid, ["squid", "-N", "-f", str(folder / "squid.conf")], port, folder,
                      "squid", started, stdout=open(folder / "stdout", "wb"),
                      stderr=subprocess.STDOUT)

    yield start
    for s in started:
        s.stop()
        shutil.rmtree(s.dir, ignore_errors=True)
