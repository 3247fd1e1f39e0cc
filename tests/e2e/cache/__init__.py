"""End-to-end tests of the cache.

A daemon keeps nothing during the first 180 seconds of its run, so these
tests form a session of their own: every daemon they need starts when the
session starts, and each test waits for its daemon's window to pass. Run
them apart from the rest of the end-to-end suite:

    /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/e2e/cache
"""
