"""Reads monotap's status lines from its stderr on a thread of their own, so
that reading the samples never waits on them, nor they on the samples."""
import threading
import time
from typing import IO, List, Optional

# What first() returns where its time-out passed before any line came.
NOT_YET = "\0not yet"


class StatusLines:
    def __init__(self, stream: IO[bytes]) -> None:
        self._stream = stream
        self._lines: List[str] = []
        self._ended = False
        self.first_at: Optional[float] = None  # time.monotonic() when the first line came
        self._changed = threading.Condition()
        self._thread = threading.Thread(target=self._read, name="monotap stderr", daemon=True)
        self._thread.start()

    def _read(self) -> None:
        try:
            for raw in self._stream:
                line = raw.decode("utf-8", "replace")
                if not line.endswith("\n"):
                    break  # a line cut short: the program was ended while writing it
                with self._changed:
                    if not self._lines:
                        self.first_at = time.monotonic()
                    self._lines.append(line[:-1])
                    self._changed.notify_all()
        except (OSError, ValueError):
            pass  # closed under us by stop()
        finally:
            with self._changed:
                self._ended = True
                self._changed.notify_all()

    def first(self, timeout: Optional[float] = None) -> Optional[str]:
        """The first line, waiting for it; None if stderr ended without one;
        NOT_YET where timeout (seconds) passed first."""
        with self._changed:
            if not self._changed.wait_for(lambda: self._lines or self._ended, timeout):
                return NOT_YET
            return self._lines[0] if self._lines else None

    def error(self) -> Optional[str]:
        """The message of the "error: " line once stderr has ended, or None."""
        self._thread.join()
        # The error line is the last: a message holding line feeds of its own
        # runs from the first "error: " line to the end.
        for at, line in enumerate(self._lines):
            if line.startswith("error: "):
                return "\n".join(self._lines[at:])[len("error: "):]
        return None
