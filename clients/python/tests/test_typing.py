"""The package's types as an app sees them: mypy --strict on typing/usage.py
finds the package typed (py.typed, as installed) and the app correct."""
import os
import subprocess
import sys

import pytest

from conftest import PATIENCE, ROOT


def test_an_app_type_checks_with_mypy_strict(tmp_path):
    pytest.importorskip("mypy", reason="mypy is not installed (Debian: python3-mypy)")
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", str(tmp_path),
         os.path.join(os.path.dirname(__file__), "typing", "usage.py")],
        capture_output=True, text=True, timeout=PATIENCE * 4,
        # On PYTHONPATH the package counts as installed: typed only with py.typed.
        env={**os.environ, "PYTHONPATH": os.path.join(ROOT, "clients", "python")})
    assert run.returncode == 0, f"mypy --strict:\n{run.stdout}{run.stderr}"
