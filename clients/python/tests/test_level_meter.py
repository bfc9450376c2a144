"""examples/level_meter.py, the client's example, on Ctrl-C at its terminal."""
import os
import signal
import subprocess
import sys

from conftest import PATIENCE, ROOT


def test_ctrl_c_stops_monotap_by_its_stdin_without_a_traceback(scripted):
    example = subprocess.Popen(
        [sys.executable, os.path.join(ROOT, "examples", "level_meter.py"),
         "--monotap", scripted("endless"), "--seconds", "100000"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
        start_new_session=True)  # a terminal of its own: Ctrl-C reaches its whole process group
    try:
        first = example.stdout.readline().decode()
        assert first.startswith("rms "), f"the first line is {first!r}"
        os.killpg(example.pid, signal.SIGINT)
        out, err = example.communicate(timeout=PATIENCE)
    finally:
        if example.poll() is None:
            example.kill()
            example.wait()
    out, err = out.decode(), err.decode()
    assert err == "", f"stderr: {err}"
    assert out.endswith("monotap exited with status 0\n"), f"stdout ends: {out[-300:]!r}"
    assert example.returncode == 130, f"the example {example.returncode}"
