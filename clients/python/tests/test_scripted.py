"""The client over the real program's process layer with a scripted backend,
and over it ended by signals."""
import array
import gc
import os
import signal
import threading
import types

import pytest

import monotap
from monotap import _program

MESSAGES = [
    "Connection refused",
    "Zugriff verweigert: Gerät „Lautsprecher“ belegt ✓",
    "",
    "  two  spaces, and trailing ones  ",
    "error: a message that starts like the line",
    "a message\nof two lines",
]


def blocks_until_error(capture):
    """The blocks before iteration ended, and the MonotapError that ended it."""
    blocks = []
    with pytest.raises(monotap.MonotapError) as raised:
        for block in capture:
            blocks.append(block)
    return blocks, raised.value


@pytest.mark.parametrize("message", MESSAGES)
@pytest.mark.parametrize("how", ["with", "start"])
def test_an_error_before_ready_is_raised_with_its_exact_message(scripted, watchdog, message, how):
    capture = monotap.Capture(path=scripted("query-error", message))
    with watchdog(capture, "starting"), pytest.raises(monotap.MonotapError) as raised:
        if how == "with":
            with capture:
                pytest.fail("the body ran although monotap did not get ready")
        else:
            capture.start()
    assert raised.value.message == message, f"the message is {raised.value.message!r}"
    assert str(raised.value) == message
    assert raised.value.returncode == 1, f"monotap {raised.value.returncode}"
    capture.stop()  # nothing left to stop, nothing raised again


@pytest.mark.parametrize("message", MESSAGES)
def test_an_error_of_the_running_capture_is_raised_once(scripted, watchdog, message):
    # The stream stops as soon as it starts: the line comes just before or
    # just after "ready", so start() or the iteration raises it.
    capture = monotap.Capture(path=scripted("stop", message))
    blocks = []
    with watchdog(capture, "the capture"), pytest.raises(monotap.MonotapError) as raised:
        with capture:
            for block in capture:
                blocks.append(block)
    assert raised.value.message == "stream stopped: " + message, f"the message is {raised.value.message!r}"
    assert blocks == [], f"{len(blocks)} blocks, but this scenario delivers none"
    assert capture.returncode == 1


@pytest.mark.parametrize("numpy", [False, True])
@pytest.mark.parametrize("read_size", [3, 4098, 65536])
def test_blocks_hold_whole_samples_in_order(scripted, watchdog, numpy, read_size):
    if numpy:
        np = pytest.importorskip("numpy")
    counting = 200 * 480  # the scenario ends with the samples 0, 1, 2, ... counted across its buffers
    samples = []
    capture = monotap.Capture(path=scripted("capture"), numpy=numpy, read_size=read_size)
    with watchdog(capture, "reading the scenario's samples"), capture:
        for block in capture:
            if numpy:
                assert isinstance(block, np.ndarray) and block.dtype == np.float32, f"a {type(block)} block"
                assert block.flags.writeable
            else:
                assert isinstance(block, array.array) and block.typecode == "f", f"a {type(block)} block"
            assert 0 < len(block) <= read_size // 4 + 1, f"a block of {len(block)} samples"
            samples.extend(float(s) for s in block)
            if samples and samples[-1] == counting - 1:
                break
    assert capture.returncode == 0, f"monotap {capture.returncode} after its stdin closed"
    tail = samples[-counting:]
    wrong = next((i for i, s in enumerate(tail) if s != i), None)
    assert len(tail) == counting and wrong is None, (
        f"the counting samples are not 0..{counting - 1}: at {wrong}, "
        f"{tail[wrong - 2:wrong + 3] if wrong is not None else len(tail)}")


def leave_by_break(capture):
    for _ in capture:
        break


def leave_by_raising(capture):
    for _ in capture:
        raise KeyError("the body's own")


def leave_after_many_blocks(capture):
    for count, _ in enumerate(capture):
        if count == 1000:
            break


def stop_from_another_thread(capture):
    stopper = threading.Timer(0.2, capture.stop)
    stopper.start()
    for _ in capture:
        pass  # ends, without an error, once stop() closed monotap's stdin
    stopper.join()


@pytest.mark.parametrize("body", [leave_by_break, leave_by_raising, leave_after_many_blocks,
                                  stop_from_another_thread, lambda capture: None])
def test_leaving_stops_monotap_by_its_stdin(scripted, watchdog, body):
    capture = monotap.Capture(path=scripted("endless"))
    with watchdog(capture, "stopping"):
        try:
            with capture:
                body(capture)
        except KeyError:
            pass
    assert capture.returncode == 0, f"monotap {capture.returncode}, not 0 from its stdin closing"


def test_start_and_stop_without_with(scripted, watchdog):
    capture = monotap.Capture(path=scripted("endless"))
    with watchdog(capture, "starting and stopping"):
        capture.start()
        assert len(next(iter(capture))) > 0
        capture.stop()
        capture.stop()
    assert capture.returncode == 0


@pytest.mark.parametrize("signal_number, name", [(signal.SIGTERM, "SIGTERM"), (signal.SIGKILL, "SIGKILL")])
def test_a_program_ended_by_a_signal_after_ready_is_an_error(scripted, watchdog, signal_number, name):
    capture = monotap.Capture(path=scripted("endless"))
    with watchdog(capture, "the capture"):
        with capture:
            assert len(next(iter(capture))) > 0
            os.kill(capture._process.pid, signal_number)  # as a service manager or the OOM killer would
            blocks, error = blocks_until_error(capture)
    assert error.message == f"monotap was ended by signal {name}"  # the Node client's words
    assert error.code == "KILLED" and error.returncode == -signal_number


def test_an_error_not_yet_seen_is_raised_by_stop(scripted, watchdog):
    capture = monotap.Capture(path=scripted("stop", "unseen"))
    with watchdog(capture, "the capture"), pytest.raises(monotap.MonotapError) as raised:
        with capture:
            capture._process.wait()  # ended by its error, which no iteration read
    assert raised.value.message == "stream stopped: unseen"


def test_a_capture_dropped_without_stop_stops_monotap(scripted, watchdog):
    # A program that breaks out of the loop without a with statement or
    # stop(), and lets the capture go: its stdin must close with it.
    capture = monotap.Capture(path=scripted("endless"))
    capture.start()
    for _ in capture:
        break
    process = capture._process
    del capture
    gc.collect()
    with watchdog(types.SimpleNamespace(_process=process), "monotap's end once its capture was dropped"):
        process.wait()
    assert process.returncode == 0, f"monotap {process.returncode}"


def test_stop_called_while_another_stop_waits_returns_once_monotap_exited(scripted, watchdog):
    capture = monotap.Capture(path=scripted("endless"))
    with watchdog(capture, "two stops at once"):
        capture.start()
        pid = capture._process.pid
        os.kill(pid, signal.SIGSTOP)  # held: its stdin's end is seen only once it runs again
        resume = threading.Timer(1, os.kill, (pid, signal.SIGCONT))
        first = threading.Thread(target=capture.stop)
        try:
            first.start()
            while not capture._process.stdin.closed:
                first.join(0.01)  # until the first stop() closed monotap's stdin
            resume.start()
            capture.stop()
            seen = capture.returncode
        finally:
            resume.cancel()
            if capture.returncode is None:
                os.kill(pid, signal.SIGCONT)
            first.join()
    assert seen == 0, f"the second stop() returned while monotap had not exited (returncode {seen})"


def test_where_the_program_is_found_first_match_wins(tmp_path):
    def program(*parts):
        file = tmp_path.joinpath(*parts)
        file.parent.mkdir(parents=True, exist_ok=True)
        file.write_text("#!/bin/sh\n")
        file.chmod(0o755)
        return file

    given, from_env = program("given", "monotap"), program("env", "monotap")
    packaged, on_path = program("site-packages", "monotap", "_bin", "monotap"), program("bin", "monotap")
    nowhere = tmp_path / "no-wheel" / "monotap"
    environ = {"MONOTAP_PATH": str(from_env), "PATH": str(on_path.parent)}
    without_variable = {"PATH": str(on_path.parent)}
    cases = [
        ("the path given first", (str(given), environ, packaged), given),
        ("then MONOTAP_PATH", (None, environ, packaged), from_env),
        ("then the wheel's own", (None, without_variable, packaged), packaged),
        ("then PATH", (None, without_variable, nowhere), on_path),
    ]
    for name, args, found in cases:
        assert _program.find_program(*args) == str(found), name
