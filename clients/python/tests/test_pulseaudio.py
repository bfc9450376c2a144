"""The client with the real program, against a private sound server playing a
440 Hz sine at -12 dBFS peak (scripts/demo-server)."""
import math
import os
import shutil
import signal
import subprocess
import tempfile
import threading

import pytest

import monotap
from conftest import PATIENCE, ROOT


def _has_server():
    tools = ["pactl", "pacat", "sox"]
    servers = [["pulseaudio"], ["pipewire", "wireplumber", "pipewire-pulse"]]
    return all(shutil.which(t) for t in tools) and any(all(shutil.which(p) for p in s) for s in servers)


needs_server = pytest.mark.skipif(not _has_server(), reason="no sound server (or pactl, pacat, sox) to start privately")


class DemoServer:
    """scripts/demo-server, running until stop()."""

    def __init__(self, log):
        self.log = log
        self.process = subprocess.Popen([os.path.join(ROOT, "scripts", "demo-server")], stdout=subprocess.PIPE,
                                        stderr=log, stdin=subprocess.DEVNULL, start_new_session=True)
        first = []
        reader = threading.Thread(target=lambda: first.append(self.process.stdout.readline()), daemon=True)
        reader.start()
        reader.join(PATIENCE)
        line = first[0].decode() if first else ""
        if not line.startswith("export PULSE_SERVER="):
            self.stop()
            log.seek(0)
            pytest.fail(f"the private server did not come up within {PATIENCE} s: {line!r}\n{log.read()}")
        self.address = line[len("export PULSE_SERVER="):].strip()

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(PATIENCE)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
        self.process.stdout.close()


@pytest.fixture
def server(monkeypatch, tmp_path):
    with tempfile.TemporaryFile(mode="w+") as log:
        demo = DemoServer(log)
        monkeypatch.setenv("PULSE_SERVER", demo.address)
        monkeypatch.setenv("XDG_RUNTIME_DIR", str(tmp_path))  # nothing of the machine's own servers
        try:
            yield demo
        finally:
            demo.stop()


def take(capture, count):
    """The first count samples, as floats."""
    samples = []
    for block in capture:
        samples.extend(float(s) for s in block)
        if len(samples) >= count:
            return samples[:count]
    pytest.fail(f"the capture ended after {len(samples)} samples")


@needs_server
@pytest.mark.parametrize("numpy", [False, True])
def test_a_second_of_the_sine_has_its_level(server, monotap_path, watchdog, numpy):
    if numpy:
        pytest.importorskip("numpy")
    capture = monotap.Capture(path=monotap_path, numpy=numpy)
    with watchdog(capture, "capturing a second and a half"), capture:
        samples = take(capture, monotap.RATE * 3 // 2)[monotap.RATE // 2:]  # after the start's half second
    # A player starved of CPU on a busy machine leaves silence between the
    # sine's frames; the level is the sine's own, over what was played.
    played = [s for s in samples if s != 0.0]
    assert len(played) >= len(samples) // 2, f"only {len(played)} of {len(samples)} samples are not silence"
    rms = math.sqrt(sum(s * s for s in played) / len(played))
    level = 20 * math.log10(rms)
    assert abs(level + 15.01) <= 0.1, f"RMS {level:.2f} dBFS, not the sine's -15.01"
    assert capture.returncode == 0, f"monotap {capture.returncode}, not 0 from its stdin closing"


@needs_server
def test_the_server_going_away_ends_the_iteration(server, monotap_path, watchdog):
    capture = monotap.Capture(path=monotap_path)
    with watchdog(capture, "capturing until the server went"), capture:
        before = take(capture, monotap.RATE // 2)
        server.stop()
        with pytest.raises(monotap.MonotapError) as raised:
            for _ in capture:
                pass
    assert max(abs(s) for s in before) > 0.2, "the samples before the server went were not the sine"
    assert raised.value.message.startswith("stream stopped: "), f"the message is {raised.value.message!r}"
    assert capture.returncode == 1


def test_a_server_nobody_answers_is_reported(monkeypatch, tmp_path, monotap_path, watchdog):
    monkeypatch.setenv("PULSE_SERVER", "unix:/nonexistent")
    monkeypatch.setenv("XDG_RUNTIME_DIR", str(tmp_path))
    capture = monotap.Capture(path=monotap_path)
    with watchdog(capture, "starting"), pytest.raises(monotap.MonotapError) as raised:
        with capture:
            pytest.fail("the body ran although no server answered")
    assert raised.value.message == "Connection refused", f"the message is {raised.value.message!r}"
    assert raised.value.returncode == 1
