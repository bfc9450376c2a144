"""The program finder refuses an ELF program the kernel would not run, and
says why: above all a glibc build on musl (Alpine), whose loader is not
there, which the system reports as the program itself not found."""
import errno
import os
import re
import struct
import subprocess
import sys

import pytest

import monotap
from monotap import _program

# A loader's path in the file (the .interp section comes first).
_LOADER = re.compile(rb"/[\x21-\x7e]*/ld-[\x21-\x7e]+\0")
_CANNOT_RUN = "{} is not a program this system can run (the path given)"


def _real_dynamic_program():
    for candidate in ("/bin/true", "/usr/bin/true", os.path.realpath(sys.executable)):
        path = os.path.realpath(candidate)
        with open(path, "rb") as file:
            data = file.read()
        found = _LOADER.search(data)
        if found is not None:
            return path, data, found
    pytest.skip("no dynamically linked program with a loader path found")


def _copy(directory, name, data):
    path = directory / name
    path.write_bytes(data)
    path.chmod(0o755)
    return str(path)


def _kernel_refuses(path):
    try:
        subprocess.run([path], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=30)
    except OSError:
        return True
    return False


def test_an_elf_program_is_refused_where_the_kernel_would_refuse_it(tmp_path):
    real, data, loader_at = _real_dynamic_program()
    old_loader = loader_at.group()[:-1]
    # The same length, so that nothing else in the file moves.
    missing_loader = (b"/missing-loader" + old_loader)[:len(old_loader)]
    patched = _copy(tmp_path, "patched", data[:loader_at.start()] + missing_loader + data[loader_at.end() - 1:])
    glibc_message = f"{patched} needs glibc, but its ELF loader {missing_loader.decode()} is not on this system"
    cut_in_header_table = _copy(tmp_path, "cut-in-header-table", data[:100])
    cut_in_loader = _copy(tmp_path, "cut-in-loader", data[:loader_at.start() + 4])
    refused = [
        (patched, glibc_message + " (the path given)"),
        (cut_in_header_table, _CANNOT_RUN.format(cut_in_header_table)),
        (cut_in_loader, _CANNOT_RUN.format(cut_in_loader)),
    ]
    for path, message in refused:
        assert _kernel_refuses(path), f"the kernel ran {path}: the case does not test what it says"
        for where, attempt in [("Capture.start()", lambda: monotap.Capture(path=path).start()),
                               ("find_program()", lambda: _program.find_program(path))]:
            with pytest.raises(OSError) as raised:
                attempt()
            error = raised.value
            # Not a FileNotFoundError: the file is there, and an app that
            # tells the user to install monotap would send them in circles.
            assert type(error) is monotap.MonotapOSError, f"{where}: {type(error).__mro__}: {error}"
            assert (error.errno, error.code, str(error)) == (errno.ENOEXEC, "ENOEXEC", message), where
            assert error.returncode is None and error.filename == path, where
    with pytest.raises(monotap.MonotapOSError, match=re.escape(glibc_message + " (MONOTAP_PATH)")):
        _program.find_program(environ={"MONOTAP_PATH": patched})

    # What it must not refuse: the program it was copied from, and a static
    # one (Debian's ldconfig is static; elsewhere its loader is there).
    accepted = [(real, [real])] + [(path, [path, "-p"]) for path in ["/sbin/ldconfig"] if os.access(path, os.X_OK)]
    for path, run in accepted:
        assert _program.find_program(path) == path
        assert subprocess.run(run, stdout=subprocess.DEVNULL, timeout=30).returncode == 0, f"{path} does not run"


def _elf(bits, byte_order, machine, loader):
    """A minimal ELF executable's headers: a loadable segment, and a
    PT_INTERP naming loader where it is not None."""
    order = "<" if byte_order == "little" else ">"
    header_size, entry_size = (52, 32) if bits == 32 else (64, 56)
    word = "I" if bits == 32 else "Q"
    count = 1 if loader is None else 2
    ident = b"\x7fELF" + bytes([bits // 32, 1 if byte_order == "little" else 2, 1]) + bytes(9)
    header = ident + struct.pack(order + f"HHI{word}{word}{word}IHHHHHH", 2, machine, 1, 0, header_size, 0, 0,
                                 header_size, entry_size, count, 0, 0, 0)
    interp_at = header_size + count * entry_size
    text = b"" if loader is None else loader + b"\0"

    def entry(kind, offset, size):
        if bits == 32:  # p_type, p_offset, p_vaddr, p_paddr, p_filesz, p_memsz, p_flags, p_align
            return struct.pack(order + "8I", kind, offset, 0, 0, size, size, 4, 1)
        # p_type, p_flags, p_offset, p_vaddr, p_paddr, p_filesz, p_memsz, p_align
        return struct.pack(order + "IIQQQQQQ", kind, 4, offset, 0, 0, size, size, 1)

    entries = entry(1, 0, interp_at + len(text)) + (b"" if loader is None else entry(3, interp_at, len(text)))
    return header + entries + text


@pytest.mark.parametrize("bits", [32, 64])
@pytest.mark.parametrize("byte_order", ["little", "big"])
def test_the_loader_is_read_from_either_class_and_byte_order(tmp_path, bits, byte_order):
    with open(os.path.realpath(sys.executable), "rb") as file:
        head = file.read(20)
    machine = int.from_bytes(head[18:20], "big" if head[5] == 2 else "little")  # this system's CPU
    there = str(tmp_path / "loader-that-is-there")
    _copy(tmp_path, "loader-that-is-there", b"")
    cases = [
        (b"/lib/ld-musl-missing.so.1", "needs glibc, but its ELF loader /lib/ld-musl-missing.so.1 is not on this system"),
        (there.encode(), None),
        (None, None),  # static
    ]
    for loader, refusal in cases:
        path = _copy(tmp_path, "program", _elf(bits, byte_order, machine, loader))
        if refusal is None:
            assert _program.find_program(path) == path, f"{bits}-bit {byte_order}-endian, loader {loader!r}"
        else:
            with pytest.raises(monotap.MonotapOSError) as raised:
                _program.find_program(path)
            assert str(raised.value) == f"{path} {refusal} (the path given)", f"{bits}-bit {byte_order}-endian"


def _mach_o(cpu):
    """A Mach-O executable's header as a linker writes it: magic, CPU, MH_EXECUTE."""
    return struct.pack("<IIII", 0xFEEDFACF, {"x86_64": 0x01000007, "arm64": 0x0100000C}[cpu], 0, 2) + bytes(16)


# What a macOS wheel (packaging/wheel.py) holds, unpacked as pip unpacks it
# (modes kept), and what its client finds there with nothing else given,
# imported on a stand-in macOS (sys.platform "darwin", platform.machine()
# the wheel's CPU, as macOS names it): the wheel's own
# Mach-O program, whatever its CPU (Rosetta runs x86-64 ones on Apple
# silicon); a Linux program in it refused as one that cannot run, not said to
# need glibc.
@pytest.mark.parametrize("tag, program, refusal", [
    ("macosx_13_0_arm64", _mach_o("arm64"), None),
    ("macosx_13_0_x86_64", _mach_o("x86_64"), None),
    ("macosx_13_0_arm64", _mach_o("x86_64"), None),
    ("macosx_13_0_arm64", _elf(64, "little", 183, b"/lib/ld-linux-aarch64.so.1"),
     "is not a program this system can run (this package's own)"),
], ids=["arm64", "x86_64", "x86_64 on arm64", "Linux's arm64 program"])
def test_a_macos_wheel_finds_its_own_program(tmp_path, tag, program, refusal):
    import zipfile
    root = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
    standin = _copy(tmp_path, "standin", program)
    made = subprocess.run([sys.executable, os.path.join(root, "packaging", "wheel.py"), standin, tag, str(tmp_path)],
                          capture_output=True, text=True, check=True).stdout.strip()
    site = tmp_path / "site-packages"
    with zipfile.ZipFile(made) as wheel:
        for entry in wheel.infolist():
            wheel.extract(entry, site)
            os.chmod(site / entry.filename, entry.external_attr >> 16 & 0o777)
    found = subprocess.run([sys.executable, "-c", """if True:
        import platform, sys
        sys.platform = "darwin"
        platform.machine = lambda: sys.argv[2]
        sys.path.insert(0, sys.argv[1])
        import monotap
        from monotap import _program
        try:
            print(_program.find_program(environ={"PATH": ""}))
        except OSError as error:
            print(error)
        print(monotap.__file__)
        """, str(site), tag[len("macosx_13_0_"):]], capture_output=True, text=True, check=True, cwd=tmp_path).stdout.splitlines()
    packaged = str(site / "monotap" / "_bin" / "monotap")
    assert found[1] == str(site / "monotap" / "__init__.py"), "the client imported is not the wheel's"
    assert found[0] == (packaged if refusal is None else f"{packaged} {refusal}")


# The other way round: on Linux a Mach-O program is refused, not handed to
# the system (which says ENOEXEC, or a shell that runs it as a script).
def test_a_mach_o_program_is_refused_on_linux(tmp_path):
    if not sys.platform.startswith("linux"):
        pytest.skip("a Linux test")
    for cpu in ("x86_64", "arm64"):
        path = _copy(tmp_path, cpu, _mach_o(cpu))
        assert _kernel_refuses(path)
        with pytest.raises(monotap.MonotapOSError) as raised:
            _program.find_program(path)
        assert (raised.value.errno, str(raised.value)) == (errno.ENOEXEC, _CANNOT_RUN.format(path)), cpu
