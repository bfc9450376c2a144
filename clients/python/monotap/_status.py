"""Reads monotap's status lines from its stderr on a thread of their own, so
that reading the samples never waits on them, nor they on the samples."""
import threading


class StatusLines:
    def __init__(self, stream):
        self._stream = stream
        self._lines = []
        self._ended = False
        self._changed = threading.Condition()
        self._thread = threading.Thread(target=self._read, name="monotap stderr", daemon=True)
        self._thread.start()

    def _read(self):
        try:
            for raw in self._stream:
                line = raw.decode("utf-8", "replace")
                if not line.endswith("\n"):
                    break  # a line cut short: the program was ended while writing it
                with self._changed:
                    self._lines.append(line[:-1])
                    self._changed.notify_all()
        except (OSError, ValueError):
            pass  # closed under us by stop()
        finally:
            with self._changed:
                self._ended = True
                self._changed.notify_all()

    def first(self):
        """The first line, waiting for it; None if stderr ended without one."""
        with self._changed:
            while not self._lines and not self._ended:
                self._changed.wait()
            return self._lines[0] if self._lines else None

    def error(self):
        """The message of the "error: " line once stderr has ended, or None."""
        self._thread.join()
        # The error line is the last: a message holding line feeds of its own
        # runs from the first "error: " line to the end.
        for at, line in enumerate(self._lines):
            if line.startswith("error: "):
                return "\n".join(self._lines[at:])[len("error: "):]
        return None
