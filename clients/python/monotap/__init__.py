"""Starts monotap as a child process and reads what the machine plays.

    import monotap
    with monotap.Capture() as capture:
        for block in capture:   # array.array('f'): mono float32, 48 000 per second
            ...
"""
from ._capture import RATE, Capture
from ._errors import MonotapError

__all__ = ["Capture", "MonotapError", "RATE"]
