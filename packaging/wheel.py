#!/usr/bin/env python3
"""Builds a platform wheel of the Python client with the monotap executable
inside (monotap/_bin/), where the client looks for it before PATH.

    packaging/wheel.py EXECUTABLE TAG OUT_DIR
    e.g. packaging/wheel.py dist/monotap-linux-x64 manylinux_2_18_x86_64 dist

TAG is the platform tag: manylinux_2_18_x86_64 and manylinux_2_18_aarch64
(the executables need glibc 2.18 or newer), win_amd64, macosx_13_0_x86_64
and macosx_13_0_arm64 (macOS 13 or newer). Only the standard
library: no build backend, nothing fetched. The same inputs give the same
bytes (fixed timestamps, sorted entries).
"""
import base64
import hashlib
import re
import sys
import zipfile
from pathlib import Path

CLIENT = Path(__file__).resolve().parent.parent / "clients" / "python"
STAMP = (1980, 1, 1, 0, 0, 0)


def field(pyproject, name):
    match = re.search(rf'^{name}\s*=\s*"([^"]*)"', pyproject, re.MULTILINE)
    if not match:
        raise SystemExit(f"wheel.py: no {name} in pyproject.toml")
    return match.group(1)


def metadata(pyproject):
    readme = (CLIENT / "README.md").read_text(encoding="utf-8")
    return (
        "Metadata-Version: 2.1\n"
        f"Name: {field(pyproject, 'name')}\n"
        f"Version: {field(pyproject, 'version')}\n"
        f"Summary: {field(pyproject, 'description')}\n"
        "License: MIT\n"
        f"Requires-Python: {field(pyproject, 'requires-python')}\n"
        "Provides-Extra: numpy\n"
        'Requires-Dist: numpy; extra == "numpy"\n'
        "Description-Content-Type: text/markdown\n"
        "\n" + readme
    )


def main(executable, tag, out_dir):
    pyproject = (CLIENT / "pyproject.toml").read_text(encoding="utf-8")
    name, version = field(pyproject, "name"), field(pyproject, "version")
    info = f"{name}-{version}.dist-info"
    program = "monotap.exe" if tag.startswith("win") else "monotap"
    files = {}  # archive path: (bytes, executable)
    # The modules, and the marker that tells type checkers they are typed.
    for source in sorted([*(CLIENT / "monotap").glob("*.py"), CLIENT / "monotap" / "py.typed"]):
        files[f"monotap/{source.name}"] = (source.read_bytes(), False)
    files[f"monotap/_bin/{program}"] = (Path(executable).read_bytes(), True)
    files[f"{info}/METADATA"] = (metadata(pyproject).encode(), False)
    files[f"{info}/WHEEL"] = (
        f"Wheel-Version: 1.0\nGenerator: monotap packaging/wheel.py\nRoot-Is-Purelib: false\nTag: py3-none-{tag}\n"
        .encode(), False)
    files[f"{info}/LICENSE"] = ((CLIENT / "LICENSE").read_bytes(), False)
    record = []
    for path, (data, _) in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.append(f"{path},sha256={digest},{len(data)}")
    record.append(f"{info}/RECORD,,")
    files[f"{info}/RECORD"] = (("\n".join(record) + "\n").encode(), False)

    wheel = Path(out_dir) / f"{name}-{version}-py3-none-{tag}.whl"
    with zipfile.ZipFile(wheel, "w", zipfile.ZIP_DEFLATED) as archive:
        for path, (data, runnable) in files.items():
            entry = zipfile.ZipInfo(path, STAMP)
            entry.compress_type = zipfile.ZIP_DEFLATED
            entry.external_attr = (0o100755 if runnable else 0o100644) << 16
            archive.writestr(entry, data)
    print(wheel)


if __name__ == "__main__":
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    main(*sys.argv[1:])
