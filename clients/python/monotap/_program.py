"""Where the monotap executable is found, and whether it can run."""
import errno
import os
import platform
import shutil
import sys
from pathlib import Path
from typing import Mapping, Optional, Union

from ._elf import read_elf
from ._errors import os_error

# Where a platform wheel puts the executable, inside this package.
_PACKAGED = Path(__file__).resolve().parent / "_bin" / ("monotap.exe" if sys.platform == "win32" else "monotap")

# How an executable file starts: the executable format of the system
# (Mach-O, thin or universal, on macOS; ELF elsewhere), or "#!". Any other
# file the system refuses (ENOEXEC); Windows decides by the name's extension.
_ELF = b"\x7fELF"
_MACH_O = (b"\xfe\xed\xfa\xce", b"\xfe\xed\xfa\xcf", b"\xce\xfa\xed\xfe", b"\xcf\xfa\xed\xfe", b"\xca\xfe\xba\xbe")
_CANNOT_RUN = "is not a program this system can run"


# An ELF program for another CPU is refused too, unless qemu is registered
# with the kernel to run that CPU's. e_machine of each CPU, and qemu's name.
_ELF_MACHINES = {"x86_64": 62, "amd64": 62, "aarch64": 183, "arm64": 183, "i386": 3, "i686": 3, "armv7l": 40,
                 "riscv64": 243, "ppc64le": 21, "ppc64": 21, "s390x": 22, "loongarch64": 258}
_QEMU_NAMES = {62: "x86_64", 183: "aarch64", 3: "i386", 40: "arm", 243: "riscv64", 21: "ppc64", 22: "s390x",
               258: "loongarch64"}


def _emulated(machine: int) -> bool:
    name = _QEMU_NAMES.get(machine)
    return name is not None and os.path.exists(f"/proc/sys/fs/binfmt_misc/qemu-{name}")


def _refusal(path: str) -> Optional[str]:
    """Why the system would refuse to run path, as the words after its name;
    None where it would run it, or where only the system can tell. A Mach-O
    program's CPU is left to macOS, whose Rosetta runs x86-64 programs on
    Apple silicon."""
    if sys.platform == "win32":
        return None
    formats = _MACH_O if sys.platform == "darwin" else (_ELF,)
    try:
        with open(path, "rb") as file:
            head = file.read(4)
            elf = read_elf(file) if head == _ELF and head in formats else None
    except OSError:
        return None  # unreadable but executable: the system decides
    if head.startswith(b"#!"):
        return None
    if head not in formats:
        return _CANNOT_RUN
    if head != _ELF:
        return None
    if elf is None:
        return _CANNOT_RUN
    wanted = _ELF_MACHINES.get(platform.machine().lower())
    if wanted is not None and elf.machine != wanted:
        # qemu looks for another CPU's loader under a prefix of its own.
        return None if _emulated(elf.machine) else _CANNOT_RUN
    # A glibc build on musl (Alpine), which an older pip or npm installs
    # there: the system's "No such file or directory" would name the
    # program, which is there.
    if elf.loader is not None and not os.path.exists(elf.loader):
        return f"needs glibc, but its ELF loader {elf.loader} is not on this system"
    return None


def checked(path: str, origin: str) -> str:
    """path, if it names a program that can run; else the error saying why,
    in the Node client's words."""
    if path == "":
        raise os_error(f"monotap was not found: the path is empty ({origin})", errno.ENOENT, path)
    if not os.path.exists(path):
        raise os_error(f"monotap was not found at {path} ({origin})", errno.ENOENT, path)
    if not os.path.isfile(path) or not os.access(path, os.X_OK):
        raise os_error(f"{path} is not an executable file ({origin})", errno.EACCES, path)
    refusal = _refusal(path)
    if refusal is not None:
        raise os_error(f"{path} {refusal} ({origin})", errno.ENOEXEC, path)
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
