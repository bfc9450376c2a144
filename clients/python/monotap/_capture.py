"""The capture: monotap as a child process, its samples as blocks."""
import array
import signal
import subprocess
import sys
import weakref

from ._errors import MonotapError
from ._program import find_program
from ._status import StatusLines

RATE = 48000  # samples per second, one channel
_SAMPLE = 4  # bytes: IEEE-754 binary32, little-endian


def _ended_how(returncode):
    if returncode < 0:
        try:
            name = signal.Signals(-returncode).name
        except ValueError:
            name = f"signal {-returncode}"
        return f"was ended by {name}"
    return f"exited with status {returncode}"


def _close_quietly(stream):
    try:
        stream.close()
    except OSError:
        pass


class Capture:
    """monotap, started as a child: a context manager and an iterable of blocks.

    path: the program (default: MONOTAP_PATH, else the executable of this
    platform's wheel, else "monotap" found on PATH). numpy: yield NumPy
    float32 arrays instead of array.array('f'). read_size: the most bytes one
    read takes from the pipe, so a block holds at most read_size // 4 samples
    (plus up to 3 bytes carried from the read before).

    It runs in a session of its own, so a Ctrl-C at the terminal reaches only
    this process, which then stops it by closing its stdin (its lifetime
    line); should this process die, that line closes and monotap exits too.
    """

    def __init__(self, path=None, numpy=False, *, read_size=65536):
        if numpy:
            try:
                import numpy as np
            except ImportError:
                raise MonotapError("numpy=True, but NumPy is not installed") from None
            self._numpy = np
        else:
            self._numpy = None
        if read_size < 1:
            raise ValueError("read_size must be at least 1")
        self._path = path
        self._read_size = read_size
        self._process = None
        self._status = None
        self._stopping = False
        self._reported = False  # the error that ended it was raised already

    @property
    def returncode(self):
        """monotap's exit status once it has exited (negative: by that signal), else None."""
        return None if self._process is None else self._process.returncode

    def start(self):
        """Starts monotap and waits for "ready"; raises MonotapError if it fails."""
        if self._process is not None:
            raise RuntimeError("this capture was started already")
        path = find_program(self._path)
        try:
            self._process = subprocess.Popen(
                [path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                bufsize=0, start_new_session=True)
        except OSError as e:
            raise MonotapError(f"could not start {path}: {e.strerror or e}") from None
        # A capture let go without stop() closes monotap's stdin: it exits.
        weakref.finalize(self, _close_quietly, self._process.stdin)
        try:
            self._status = StatusLines(self._process.stderr)
            line = self._status.first()
            if line != "ready":
                if line is not None and not line.startswith("error: "):
                    self._process.stdin.close()  # a program that does not speak the protocol: end it
                failure = self._failure(line)  # after an "error: " line it exits with status 1 itself
                self._reported = True
                raise failure
        except BaseException:
            self._stop()
            raise
        return self

    def stop(self):
        """Stops monotap by closing its stdin and waits for it to exit.

        Safe to call again. Raises MonotapError if it had ended on its own
        (an "error: " line, or an exit without one) and that was not raised
        already.
        """
        if self._process is None:
            return
        if self._stopping:
            self._process.wait()  # another stop() is under way: return once it exited
            return
        self._stop()
        if (self._process.returncode != 0 or (self._status is not None and self._status.error() is not None)) \
                and not self._reported:
            self._reported = True
            raise self._failure(None)

    def _stop(self):
        if self._stopping:
            return
        self._stopping = True
        process = self._process
        try:
            process.stdin.close()  # the lifetime line: monotap exits with status 0
        except OSError:
            pass  # it had exited already
        process.wait()
        if self._status is not None:
            self._status.error()  # stderr has ended with the process: the reader is done
        process.stdout.close()
        process.stderr.close()

    def _failure(self, first_line):
        """The MonotapError for how it ended; it has exited, or is about to."""
        code = self._process.wait()
        message = self._status.error() if self._status else None
        if message is None:
            if first_line is not None and first_line != "ready":
                message = f"monotap wrote an unexpected status line {first_line!r} and {_ended_how(code)}"
            elif code == 0:
                message = "monotap exited with status 0 before it was stopped"
            else:
                message = f"monotap {_ended_how(code)} without a status line"
        return MonotapError(message, code)

    def __enter__(self):
        return self.start()

    def __exit__(self, kind, value, traceback):
        if kind is None:
            self.stop()
        else:
            try:
                self.stop()
            except MonotapError:
                pass  # the body's exception is the one to see
        return False

    def __iter__(self):
        """Blocks of whole samples, as they arrive, until stop() or monotap ends.

        Raises MonotapError once the samples before the end were yielded,
        if monotap ended on its own.
        """
        if self._process is None:
            raise RuntimeError("start the capture first (or use it in a with statement)")
        pipe = self._process.stdout
        carry = b""
        while not self._stopping:
            try:
                data = pipe.read(self._read_size)
            except (OSError, ValueError):
                data = b""  # closed by stop() on another thread
            if not data:
                break
            if carry:
                data = carry + data
            whole = len(data) - len(data) % _SAMPLE
            carry = data[whole:]
            if whole:
                yield self._block(data[:whole] if carry else data)
        if not self._stopping and not self._reported:
            self._process.wait()
            if self._stopping:
                return
            self._reported = True
            raise self._failure(None)

    def _block(self, data):
        if self._numpy is not None:
            return self._numpy.frombuffer(data, dtype="<f4").astype(self._numpy.float32)
        block = array.array("f", data)
        if sys.byteorder == "big":
            block.byteswap()
        return block
