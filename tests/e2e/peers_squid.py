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
pinger_enable off
{auth}
http_access deny all
"""

# Squid gives its shared-memory segments the same names in every instance
# and creates them exclusively, so of two squids starting at once on one
# machine (two test files run side by side, or anyone else's) one may fail.
# Each runs in a mount namespace with a /dev/shm of its own, which also
# takes the segments of a killed squid away with it.
PRIVATE_SHM = ["unshare", "-m", "sh", "-c",
               'mount -t tmpfs -o mode=1777 none /dev/shm && exec "$0" "$@"']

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
    def stop(self):
        # Squid spends two seconds on any orderly shutdown, whatever its
        # shutdown_lifetime, and a test has read its log before it ends:
        # killed, it leaves nothing behind (its pinger is off, its helpers
        # end with their input).
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()

    @property
    def access_log(self):
        path = self.dir / "access.log"
        return path.read_text(errors="replace") if path.exists() else ""

    def lines_for(self, url, until=lambda lines: True, timeout=20):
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
        wrap = []
        if os.geteuid() == 0:
            user = pwd.getpwnam("proxy")
            for path in [folder, *folder.iterdir()]:
                os.chown(path, user.pw_uid, user.pw_gid)
            wrap = PRIVATE_SHM
        return launch(Squid, [*wrap, "squid", "-N", "-f", str(folder / "squid.conf")], port,
                      folder, "squid", started, stdout=open(folder / "stdout", "wb"),
                      stderr=subprocess.STDOUT)

    yield start
    for s in started:
        s.stop()
        shutil.rmtree(s.dir, ignore_errors=True)
