"""PAM for the daemon under test, through pam_wrapper and pam_matrix.

The daemon is started with libpam_wrapper preloaded, which reads PAM
service files from a folder of the test's own; the service "kestrune" there
checks users against a passdb file the test writes. Nothing under
/etc/pam.d is read or touched.
"""
from pathlib import Path

import pytest

from conftest import SANITIZED

PAM_MATRIX = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so"
SERVICE = "kestrune"


class PamService:
    def __init__(self, folder: Path, service=SERVICE):
        if SANITIZED:
            pytest.skip("the PAM library is loaded with RTLD_DEEPBIND, which the "
                        "sanitizer runtime refuses")
        self.dir = folder
        self.passdb = folder / "passdb"
        self.service = service
        folder.mkdir()
        line = f"{PAM_MATRIX} passdb={self.passdb}\n"
        (folder / service).write_text(f"auth required {line}account required {line}")
        self.users({})

    def users(self, accounts):
        """Replaces the user list: {name: password}."""
        self.passdb.write_text(
            "".join(f"{name}:{password}:{self.service}\n"
                    for name, password in accounts.items()))

    @property
    def env(self):
        return {
            "LD_PRELOAD": "libpam_wrapper.so",
            "PAM_WRAPPER": "1",
            "PAM_WRAPPER_SERVICE_DIR": str(self.dir),
        }


@pytest.fixture
def pam(tmp_path):
    """A PAM service "kestrune" whose only user is alice, password secret."""
    service = PamService(tmp_path / "pam")
    service.users({"alice": "secret"})
    return service
