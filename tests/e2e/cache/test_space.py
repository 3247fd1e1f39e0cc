"""A cache short of room: a memory cache smaller than its objects is
cleaned, and a disk store on a nearly full file system (a small tmpfs in
the daemon's own mount namespace) says so and drops what does not fit.
Either way every client still gets the origin's bytes."""
import shutil

import pytest

from cache.daemons import cache_config, daemon_fixture, declare, store
from cache.peers import fetch, origin_file, payload

# Six objects of 100 KB in a 200 KB memory cache.
CLEANED = [origin_file(f"fresh/clean-{n}.bin", payload(f"clean-{n}", 100 * 1024))
           for n in range(6)]
declare("small-memory", lambda s: cache_config(options={"memory-size": "200K",
                                                        "memory-free-extra": "50K",
                                                        "store-policy": "memory-only"}))
small_memory = daemon_fixture("small-memory")

# A 256 KB file system under a store that believes it has 1 GB: one object
# larger than all of it, then objects of 100 KB until it is full.
TMPFS_SIZE = "256k"
FILLING = [origin_file("fresh/tmpfs-big.bin", payload("tmpfs-big", 400 * 1024))] + \
    [origin_file(f"fresh/tmpfs-{n}.bin", payload(f"tmpfs-{n}", 100 * 1024)) for n in range(4)]


def on_tmpfs(daemon):
    """The daemon's command prefix: a private mount namespace with a small
    tmpfs over its store folder."""
    return ["unshare", "-m", "--propagation", "private", "sh", "-c",
            f'mount -t tmpfs -o size={TMPFS_SIZE},mode=0700 kestrune-store "$0" && exec "$@"',
            str(daemon.store_dir)]


declare("tmpfs", lambda s: cache_config(stores=[store(s.root / "tmpfs" / "store",
                                                      free_extra="1M")]),
        wrap=on_tmpfs)


@pytest.fixture
def tmpfs(request):
    if shutil.which("unshare") is None:
        pytest.skip("unshare not available")
    return request.getfixturevalue("tmpfs_daemon")


tmpfs_daemon = daemon_fixture("tmpfs")


def fetch_all(daemon, origin, paths):
    for path in paths:
        reply = fetch(daemon.port, origin.url(path))
        assert reply.status == 200, (path, reply)
        assert reply.body == origin.content(path), f"{path}: {reply} differs from the origin's"


def test_small_memory_cache_is_cleaned(small_memory, cache_session):
    origin = cache_session.origin
    fetch_all(small_memory, origin, CLEANED)
    assert small_memory.log_has("cleaning triggered"), small_memory.activity_log[-3000:]
    assert small_memory.log_has("after cleaning: memory: ")
    fetch_all(small_memory, origin, CLEANED)
    fetch_all(small_memory, origin, reversed(CLEANED))


def test_full_disk_store_drops_the_object(tmpfs, cache_session):
    origin = cache_session.origin
    fetch_all(tmpfs, origin, FILLING)
    assert tmpfs.log_has("disk is full"), tmpfs.activity_log[-3000:]
    # Nothing of what did not fit is served, and what did fit is whole.
    fetch_all(tmpfs, origin, FILLING)
    assert len(origin.requests_after(FILLING[0], 2)) == 2, "an object that did not fit was kept"
