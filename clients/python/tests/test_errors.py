"""The exceptions a program catches by kind: MonotapError with a code for
all, FileNotFoundError, PermissionError, TimeoutError, ImportError where
Python has a kind for the fault; in the Node client's words."""
import errno
import sys

import pytest

import monotap
from monotap import _program


@pytest.fixture
def nothing_installed(tmp_path, monkeypatch):
    monkeypatch.setenv("PATH", str(tmp_path / "empty"))
    monkeypatch.delenv("MONOTAP_PATH", raising=False)
    monkeypatch.setattr(_program, "_PACKAGED", tmp_path / "no-wheel" / "monotap")


def start_failure(**options):
    with pytest.raises(monotap.MonotapError) as raised:
        monotap.Capture(**options).start()
    return raised.value


def test_a_program_that_cannot_run_is_an_oserror_of_its_kind(tmp_path, nothing_installed):
    text = tmp_path / "text"
    text.write_text("just some words\n")
    text.chmod(0o755)
    plain = tmp_path / "plain"
    plain.write_text("#!/bin/sh\n")
    plain.chmod(0o644)
    # An ELF header for a CPU nothing here runs (e_machine 0xbeef).
    other_cpu = tmp_path / "other-cpu"
    other_cpu.write_bytes(b"\x7fELF\x02\x01\x01" + bytes(9) + (2).to_bytes(2, "little") +
                          (0xBEEF).to_bytes(2, "little") + bytes(44))
    other_cpu.chmod(0o755)
    cases = [
        ({"path": str(tmp_path / "none")}, FileNotFoundError, errno.ENOENT,
         f"monotap was not found at {tmp_path / 'none'} (the path given)"),
        ({"path": ""}, FileNotFoundError, errno.ENOENT, "monotap was not found: the path is empty (the path given)"),
        ({"env": {"MONOTAP_PATH": str(tmp_path / "none")}}, FileNotFoundError, errno.ENOENT,
         f"monotap was not found at {tmp_path / 'none'} (MONOTAP_PATH)"),
        ({}, FileNotFoundError, errno.ENOENT, None),  # nowhere at all
        ({"path": str(plain)}, PermissionError, errno.EACCES, f"{plain} is not an executable file (the path given)"),
        ({"path": str(text)}, OSError, errno.ENOEXEC, f"{text} is not a program this system can run (the path given)"),
        ({"path": str(other_cpu)}, OSError, errno.ENOEXEC,
         f"{other_cpu} is not a program this system can run (the path given)"),
    ]
    for options, kind, number, message in cases:
        error = start_failure(**options)
        assert isinstance(error, kind), f"{options}: {type(error).__mro__}"
        assert error.errno == number and error.code == errno.errorcode[number], f"{options}: {error.errno}, {error.code}"
        if message is None:
            assert str(error).startswith("monotap was not found: no platform wheel, no MONOTAP_PATH, and not on PATH")
        else:
            assert str(error) == message, options
        assert error.returncode is None


@pytest.mark.parametrize("scenario, description, code, message", [
    ("no-display", "", "NO_DISPLAY", "no display"),
    ("query-error", "Connection refused", "START_FAILED", "Connection refused"),
    ("stop", "gone", "STREAM_STOPPED", "stream stopped: gone"),
])
def test_an_error_line_has_the_code_of_its_kind(scripted, watchdog, scenario, description, code, message):
    capture = monotap.Capture(path=scripted(scenario, description))
    with watchdog(capture, "the capture"), pytest.raises(monotap.MonotapError) as raised:
        with capture:
            for _ in capture:
                pass
    assert (raised.value.code, raised.value.message, raised.value.returncode) == (code, message, 1)


@pytest.mark.parametrize("program, message", [
    ("/bin/true", "monotap exited with status 0 before it was ready"),
    ("/bin/false", "monotap exited with status 1 without an error line"),
])
def test_an_exit_without_an_error_line_says_so_as_the_node_client_does(program, message):
    error = start_failure(path=program)
    assert (error.code, error.message) == ("EXITED", message)


def test_numpy_asked_for_but_missing_is_an_import_error(monkeypatch):
    monkeypatch.setitem(sys.modules, "numpy", None)  # import numpy then fails
    with pytest.raises(ImportError, match="NumPy is not installed") as raised:
        monotap.Capture(numpy=True)
    assert isinstance(raised.value, monotap.MonotapError), "code that caught MonotapError before must still catch it"


def test_the_rate_has_the_node_clients_name_and_its_old_one():
    assert monotap.SAMPLE_RATE == monotap.RATE == 48000
