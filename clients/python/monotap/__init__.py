"""Starts monotap as a child process and reads what the machine plays.

    import monotap
    with monotap.Capture() as capture:
        for block in capture:   # array.array('f'): mono float32, 48 000 per second
            ...

    async with monotap.Capture() as capture:
        async for block in capture:
            ...
"""
from ._capture import RATE, Capture
from ._drops import SAMPLE_RATE
from ._errors import (CODES, DroppedAudioWarning, MonotapError, MonotapOSError, NumpyMissingError,
                      ProgramNotFoundError, ProgramPermissionError, StartTimeoutError)

__all__ = ["Capture", "SAMPLE_RATE", "RATE", "CODES", "MonotapError", "MonotapOSError", "ProgramNotFoundError",
           "ProgramPermissionError", "StartTimeoutError", "NumpyMissingError", "DroppedAudioWarning"]
