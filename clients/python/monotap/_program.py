"""Where the monotap executable is found, and whether it can run."""
import errno
import os
import shutil
import sys
from pathlib import Path
from typing import Mapping, Optional, Union

from ._errors import os_error

# Where a platform wheel puts the executable, inside this package.
_PACKAGED = Path(__file__).resolve().parent / "_bin" / ("monotap.exe" if sys.platform == "win32" else "monotap")

# How an executable file starts: an executable format, or "#!". Any other
# file the system refuses (ENOEXEC); Windows decides by the name's extension.
_PROGRAM_STARTS = (b"\x7fELF", b"#!", b"\xfe\xed\xfa\xce", b"\xfe\xed\xfa\xcf", b"\xce\xfa\xed\xfe",
                   b"\xcf\xfa\xed\xfe", b"\xca\xfe\xba\xbe")


def _runnable(path: str) -> bool:
    if sys.platform == "win32":
        return True
    try:
        with open(path, "rb") as file:
            head = file.read(4)
    except OSError:
        return True  # unreadable but executable: the system decides
    return head.startswith(_PROGRAM_STARTS)


def checked(path: str, origin: str) -> str:
    """path, if it names a program that can run; else the error saying why,
    in the Node client's words."""
    if path == "":
        raise os_error(f"monotap was not found: the path is empty ({origin})", errno.ENOENT, path)
    if not os.path.exists(path):
        raise os_error(f"monotap was not found at {path} ({origin})", errno.ENOENT, path)
    if not os.path.isfile(path) or not os.access(path, os.X_OK):
        raise os_error(f"{path} is not an executable file ({origin})", errno.EACCES, path)
    if not _runnable(path):
        raise os_error(f"{path} is not a program this system can run ({origin})", errno.ENOEXEC, path)
    return path


def find_program(given: Union[str, "os.PathLike[str]", None] = None, environ: Optional[Mapping[str, str]] = None,
                 packaged: Optional[Path] = None) -> str:
    """The program to run: the path given; else MONOTAP_PATH; else the
    executable this package was installed with (a platform wheel holds
    one); else "monotap" on PATH. Raises ProgramNotFoundError (a
    FileNotFoundError) where there is none, and a MonotapOSError where the
    file named cannot run. An empty path given is an error, not "look
    elsewhere": it is most often a setting never filled in.
    """
    environ = os.environ if environ is None else environ
    packaged = _PACKAGED if packaged is None else packaged
    if given is not None:
        return checked(os.fspath(given), "the path given")
    if environ.get("MONOTAP_PATH"):
        return checked(environ["MONOTAP_PATH"], "MONOTAP_PATH")
    if packaged.is_file():
        return checked(str(packaged), "this package's own")
    search = environ.get("PATH") or ""
    found = shutil.which("monotap", path=search) if search else None
    if found is None:
        raise os_error(
            f"monotap was not found: no platform wheel, no MONOTAP_PATH, and not on PATH ({search or 'empty'}); "
            "install it, or pass its location as Capture(path=...)", errno.ENOENT, "monotap")
    return found
