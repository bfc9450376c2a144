"""start()'s bounds: a time-out, a stop() from another thread, the
environment given; none leaves a process behind or raises a false error.
And on Windows it opens no console window."""
import errno
import os
import subprocess
import sys
import threading
import time

import pytest

import monotap
from conftest import gone, shell


@pytest.fixture
def never_ready(scripted, tmp_path):
    """Programs that never say "ready": monotap held while connecting (a
    frozen server), cat (not monotap, ends by its stdin), one that ignores its
    stdin (it must be killed)."""
    held = scripted("hold-query")
    return [
        ("monotap held while connecting", held),
        ("cat", shell(tmp_path, "exec cat")),
        ("a program that ignores its stdin", shell(tmp_path, "exec sleep 600 </dev/null")),
    ]


@pytest.mark.parametrize("where", ["Capture", "start"])
def test_a_time_out_ends_a_start_that_never_gets_ready(never_ready, watchdog, where):
    for name, program in never_ready:
        capture = monotap.Capture(path=program, timeout=0.5 if where == "Capture" else None)
        with watchdog(capture, f"{name}: start(timeout)"), pytest.raises(TimeoutError) as raised:
            capture.start(**({"timeout": 0.5} if where == "start" else {}))
        assert isinstance(raised.value, monotap.MonotapError)
        assert (raised.value.code, str(raised.value)) == ("TIMEOUT", 'monotap did not say "ready" within 0.5 s'), name
        assert gone(capture._process.pid), f"{name}: still runs after the time-out"
        capture.stop()  # nothing more to raise


def test_stop_from_another_thread_during_start_ends_it_without_an_error(never_ready, watchdog):
    for name, program in never_ready:
        capture = monotap.Capture(path=program)
        stopper = threading.Thread(target=lambda: (time.sleep(0.5), capture.stop()))
        with watchdog(capture, f"{name}: start() stopped from another thread"):
            stopper.start()
            capture.start()  # returns: stopped, not failed
            blocks = list(capture)
            stopper.join()
        assert blocks == [], f"{name}: a stopped capture yielded {len(blocks)} blocks"
        assert gone(capture._process.pid), f"{name}: still runs after stop()"
        capture.stop()


def test_stop_before_the_process_is_there_ends_the_start(scripted, watchdog, monkeypatch):
    # stop() lands while start() is still looking for the program.
    capture = monotap.Capture(path=scripted("endless"))
    real = monotap._capture.find_program

    def slow_find(*args):
        capture.stop()
        return real(*args)

    monkeypatch.setattr(monotap._capture, "find_program", slow_find)
    with watchdog(capture, "start() stopped before it spawned"):
        capture.start()
        assert list(capture) == []
    assert capture.returncode is not None and gone(capture._process.pid)


def test_the_environment_given_is_monotaps(tmp_path, watchdog):
    seen = tmp_path / "seen"
    program = shell(tmp_path, f'echo "$MONOTAP_TEST_VALUE" > {seen}; echo ready >&2; exec cat >/dev/null')
    capture = monotap.Capture(path=program, env={"MONOTAP_TEST_VALUE": "given", "PATH": os.environ["PATH"]})
    with watchdog(capture, "a start with env"), capture:
        pass
    assert seen.read_text() == "given\n"


def test_env_is_where_monotap_is_looked_for(tmp_path, scripted, watchdog):
    capture = monotap.Capture(env={"MONOTAP_PATH": scripted("endless"), "PATH": os.environ["PATH"]})
    with watchdog(capture, "a start found through env"), capture:
        assert len(next(iter(capture))) > 0
    assert capture.returncode == 0


def test_on_windows_monotap_starts_without_a_console_window(monkeypatch):
    # A windowed app (pythonw, a frozen app) would otherwise show a console
    # for as long as the capture runs. Windows itself is not here: what
    # reaches Popen is what is checked.
    CREATE_NO_WINDOW = 0x08000000
    given = []

    def popen(*args, **options):
        given.append(options)
        raise OSError(errno.EACCES, "not started here")

    program = sys.executable  # any file that is there
    monkeypatch.setattr(sys, "platform", "win32")
    monkeypatch.setattr(subprocess, "Popen", popen)
    with pytest.raises(monotap.MonotapOSError, match="not started here"):
        monotap.Capture(path=program).start()
    monkeypatch.undo()
    assert given and given[0].get("creationflags", 0) & CREATE_NO_WINDOW, f"Popen was given {given}"
