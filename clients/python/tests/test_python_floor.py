"""The oldest Python the package claims (requires-python: Ubuntu 20.04's
3.8) imports it and captures with it, blocking and under asyncio; the tests
themselves run on a newer one, where a 3.9+ call would pass unnoticed."""
import glob
import os
import re
import shutil
import subprocess

import pytest

from conftest import PATIENCE, ROOT

_APP = """
import asyncio, sys
import monotap

with monotap.Capture(path=sys.argv[1]) as capture:
    print("blocking", len(next(iter(capture))) > 0)

async def main():
    async with monotap.Capture(path=sys.argv[1], timeout=60) as capture:
        async for block in capture:
            print("asyncio", len(block) > 0)
            break
    try:
        await asyncio.wait_for(monotap.Capture(path=sys.argv[2]).astart(), 0.5)
    except asyncio.TimeoutError:
        print("cancelled start")

asyncio.run(main())
"""


def _floor():
    with open(os.path.join(ROOT, "clients", "python", "pyproject.toml"), encoding="utf-8") as file:
        found = re.search(r'^requires-python = ">=(\d+\.\d+)"$', file.read(), re.MULTILINE)
    assert found, "pyproject.toml has no requires-python of the form >=X.Y"
    return found.group(1)


def _interpreter(version):
    """A Python of that version (on PATH, Debian's, or pyenv's), else skip."""
    name = f"python{version}"
    candidates = [shutil.which(name), f"/usr/bin/{name}",
                  *sorted(glob.glob(os.path.expanduser(f"~/.pyenv/versions/{version}.*/bin/{name}")))]
    for candidate in candidates:
        if candidate and os.access(candidate, os.X_OK):
            run = subprocess.run([candidate, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                                 capture_output=True, text=True, timeout=PATIENCE)
            if run.returncode == 0 and run.stdout.strip() == version:
                return candidate
    pytest.skip(f"no Python {version} here (pyenv install {version}, or python{version} on PATH)")


def test_the_oldest_python_claimed_captures(scripted):
    python = _interpreter(_floor())
    run = subprocess.run(
        [python, "-c", _APP, scripted("endless"), scripted("hold-query")], capture_output=True, text=True,
        timeout=PATIENCE * 2, env={**os.environ, "PYTHONPATH": os.path.join(ROOT, "clients", "python"),
                                   "PYTHONDONTWRITEBYTECODE": "1"})
    assert (run.returncode, run.stdout) == (0, "blocking True\nasyncio True\ncancelled start\n"), \
        f"under {python}: status {run.returncode}\n{run.stdout}{run.stderr}"
