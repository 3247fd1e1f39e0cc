"""The cache session: its origins and every declared daemon start with the
session; daemons that face a restart are filled and restarted as soon as
their first window has passed, before the first test runs. Tests that
check a restarted daemon run last, so that the other tests use the time
of its second window."""
import shutil
import tempfile
from pathlib import Path

import pytest

from cache.daemons import Session
from cache.peers import ORIGIN_FILES, ScriptedOrigin, start_origin


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "after_restart: checks a daemon after its restart; runs last")


def pytest_collection_modifyitems(items):
    items.sort(key=lambda item: item.get_closest_marker("after_restart") is not None)


@pytest.fixture(scope="session", autouse=True)
def cache_session(request):
    # The folder is the session's own: daemons, stores and origins live in
    # it until every test has run.
    root = Path(tempfile.mkdtemp(prefix="kestrune-cache-"))
    root.chmod(0o700)
    origins = []
    scripted = ScriptedOrigin()
    session = None
    try:
        origin = start_origin(root / "nginx", ORIGIN_FILES, origins)
        session = Session(root, origin, scripted)
        session.start_all()
        session.restart_all()
        yield session
    finally:
        if session is not None:
            session.stop_all()
        for process in origins:
            process.stop()
        scripted.stop()
    faults = {name: d.faults() for name, d in session.daemons.items()}
    faults = {name: f for name, f in faults.items() if f}
    assert not faults, f"sanitizer reports: {faults}"
    # A failed session keeps its folder for the logs.
    if request.session.testsfailed == 0:
        shutil.rmtree(root, ignore_errors=True)
