"""Where the monotap executable is found."""
import os
import shutil
import sys
from pathlib import Path

# Where a platform wheel puts the executable, inside this package.
_PACKAGED = Path(__file__).resolve().parent / "_bin" / ("monotap.exe" if sys.platform == "win32" else "monotap")


def find_program(given=None, environ=None, packaged=None):
    """The program to run: the path given; else MONOTAP_PATH; else the
    executable this package was installed with (a platform wheel holds
    one); else "monotap" on PATH. Raises MonotapError where there is none.
    """
    from ._errors import MonotapError

    environ = os.environ if environ is None else environ
    packaged = _PACKAGED if packaged is None else packaged
    if given:
        return str(given)
    if environ.get("MONOTAP_PATH"):
        return environ["MONOTAP_PATH"]
    if packaged.is_file():
        return str(packaged)
    found = shutil.which("monotap", path=environ.get("PATH"))
    if found is None:
        raise MonotapError(
            "the monotap program was not found: this package holds none (a wheel for your platform does), "
            "no MONOTAP_PATH, and not on PATH; install it or pass its path")
    return found
