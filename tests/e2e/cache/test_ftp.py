"""FTP downloads in the cache: an anonymous file is kept and served again
without the server; when the client asks for it, the stored copy is
revalidated by the file's size and time and replaced once the file changed;
a named user's download and a body cut short are never kept. Each case
checks the client's answer, the daemon's cache codes and what the FTP
server was asked."""
import os

import pytest

from cache.daemons import cache_config, daemon_fixture, declare, store
from cache.peers import fetch, payload
from peers_ftp import start_pyftpdlib

declare("ftp", lambda s: cache_config(stores=[store(s.root / "ftp" / "store")]))
ftp_daemon = daemon_fixture("ftp")

KEPT = payload("ftp-kept", 150 * 1024)
# The listing of /short/ announces more than the file holds, and the server
# has no SIZE: the download ends short of its length.
SHORT_LISTING = "-rw-r--r--    1 0        0             100 Mar 05  2019 cut.txt\r\n"


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    base = tmp_path_factory.mktemp("ftp-cache")
    root = base / "root"
    (root / "short").mkdir(parents=True)
    (root / "kept.bin").write_bytes(KEPT)
    (root / "reval.txt").write_bytes(b"first version\n")
    # Files long unchanged stay fresh in the cache by their age alone.
    for name in ("kept.bin", "reval.txt"):
        os.utime(root / name, (1400000000, 1400000000))
    (root / "named.txt").write_bytes(b"for alice\n")
    (root / "short" / "cut.txt").write_bytes(b"only 14 bytes\n")
    started = []
    ftp = start_pyftpdlib(base / "server", root, started,
                          users=[("alice", "secret", str(root))],
                          listings={"/short": SHORT_LISTING}, refuse_size=True)
    yield ftp
    for p in started:
        p.stop()


def retrievals(server, path):
    return [c for c in server.commands() if c == f"RETR {path}"]


def test_anonymous_file_is_kept(ftp_daemon, server):
    url = server.url("/kept.bin")
    first = fetch(ftp_daemon.port, url)
    assert (first.status, first.x_cache) == (200, "MISS"), first
    assert first.body == KEPT
    second = fetch(ftp_daemon.port, url)
    assert (second.status, second.x_cache) == (200, "HIT"), second
    assert second.body == KEPT
    assert "age" in second.headers
    assert ftp_daemon.access_codes(url, 2) == ["TCP_MISS", "TCP_HIT"]
    assert len(retrievals(server, "/kept.bin")) == 1


def test_revalidated_by_size_and_time(ftp_daemon, server):
    url = server.url("/reval.txt")
    again = ["Cache-Control: no-cache"]
    assert fetch(ftp_daemon.port, url).body == b"first version\n"
    unchanged = fetch(ftp_daemon.port, url, again)
    assert (unchanged.status, unchanged.x_cache) == (200, "HIT"), unchanged
    assert unchanged.body == b"first version\n"
    assert len(retrievals(server, "/reval.txt")) == 1
    # A new version with another time is fetched and kept in place of the old.
    path = server.root / "reval.txt"
    path.write_bytes(b"second version, longer\n")
    os.utime(path, (1500000000, 1500000000))
    changed = fetch(ftp_daemon.port, url, again)
    assert (changed.status, changed.x_cache) == (200, "MISS"), changed
    assert changed.body == b"second version, longer\n"
    kept = fetch(ftp_daemon.port, url)
    assert (kept.x_cache, kept.body) == ("HIT", b"second version, longer\n"), kept
    assert ftp_daemon.access_codes(url, 4) == ["TCP_MISS", "TCP_REFRESH_HIT",
                                               "TCP_REFRESH_MISS", "TCP_HIT"]
    assert ftp_daemon.log_has("ftp: validated: ") and ftp_daemon.log_has("ftp: validation failed: ")


def test_named_users_download_is_not_kept(ftp_daemon, server):
    url = server.url("/named.txt", "alice:secret")
    for _ in range(2):
        reply = fetch(ftp_daemon.port, url)
        assert (reply.status, reply.x_cache, reply.body) == (200, "MISS", b"for alice\n"), reply
    assert len(retrievals(server, "/named.txt")) == 2


def test_body_cut_short_is_not_kept(ftp_daemon, server):
    url = server.url("/short/cut.txt")
    for _ in range(2):
        reply = fetch(ftp_daemon.port, url)
        assert reply.status == 200 and reply.headers["content-length"] == "100", reply
        assert reply.body == b"only 14 bytes\n"
    assert ftp_daemon.access_codes(url, 2) == ["TCP_MISS", "TCP_MISS"]
    assert len(retrievals(server, "/short/cut.txt")) == 2
