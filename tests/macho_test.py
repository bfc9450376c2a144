"""packaging/macho.py over small Mach-O executables made here: signed, read
back by its check and by this file's own reading of the format, and each
spoilt one way, which the check must refuse, naming the fault."""
import hashlib
import importlib.util
import plistlib
import struct
import subprocess
import sys
from pathlib import Path

import pytest

sys.dont_write_bytecode = True  # no __pycache__ beside packaging/macho.py
ROOT = Path(__file__).resolve().parent.parent
MACHO = ROOT / "packaging" / "macho.py"
ENTITLEMENTS = ROOT / "packaging" / "monotap.entitlements"
spec = importlib.util.spec_from_file_location("macho", MACHO)
macho = importlib.util.module_from_spec(spec)
spec.loader.exec_module(macho)
sys.path.insert(0, str(ROOT / "tests"))
from macho_standin import LIBOBJC, LIBSYSTEM, SCK, UNDEFINED, build  # noqa: E402

ALLOWED_LIBS = ",".join([LIBSYSTEM, LIBOBJC, SCK])

JIT, AUDIO, CAMERA = ("com.apple.security.cs.allow-jit", "com.apple.security.device.audio-input",
                      "com.apple.security.device.camera")
# The three entitlements in Apple's DER form, written out by hand:
# [APPLICATION 16] { INTEGER 1, [16] { SEQUENCE { UTF8String, BOOLEAN TRUE } x3 } }.
EXPECTED_DER = (bytes.fromhex("707e020101b079")
                + b"".join(bytes([0x30, len(k) + 5, 0x0C, len(k)]) + k.encode() + b"\x01\x01\xff"
                           for k in (JIT, AUDIO, CAMERA)))


def entitlements_file(tmp_path, values):
    path = tmp_path / "given.entitlements"
    path.write_bytes(plistlib.dumps(values, fmt=plistlib.FMT_XML))
    return path


def sign(tmp_path, data, entitlements=ENTITLEMENTS, identifier="monotap", name="exe"):
    path = tmp_path / name
    path.write_bytes(data)
    run = subprocess.run([sys.executable, str(MACHO), "sign", str(path), "--entitlements",
                          str(entitlements), "--identifier", identifier],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    return path


def check(path, arch):
    allowed = path.parent / "allowed-undefined.txt"
    allowed.write_text("# one a line\n" + "".join(f"{s}\n" for s in UNDEFINED))
    return subprocess.run([sys.executable, str(MACHO), "check", str(path), "--arch", arch,
                           "--min", "13.0", "--entitlements", str(ENTITLEMENTS), "--identifier",
                           "monotap", "--allowed-libs", ALLOWED_LIBS, "--allowed-undefined", str(allowed)],
                          capture_output=True, text=True)


def read_signature(data):
    """This file's own reading: LC_CODE_SIGNATURE, __LINKEDIT and the SuperBlob's blobs."""
    ncmds = struct.unpack_from("<I", data, 16)[0]
    pos, found = 32, {}
    for _ in range(ncmds):
        cmd, size = struct.unpack_from("<II", data, pos)
        if cmd == 0x1D:
            found["dataoff"], found["datasize"] = struct.unpack_from("<II", data, pos + 8)
        if cmd == 0x19 and data[pos + 8:pos + 18] == b"__LINKEDIT":
            found["linkedit"] = struct.unpack_from("<4Q", data, pos + 24)  # vmaddr vmsize fileoff filesize
        pos += size
    sig = data[found["dataoff"]:]
    magic, length, count = struct.unpack_from(">III", sig, 0)
    assert magic == 0xFADE0CC0
    blobs = {}
    for i in range(count):
        slot, at = struct.unpack_from(">II", sig, 12 + 8 * i)
        blobs[slot] = (found["dataoff"] + at, sig[at:at + struct.unpack_from(">I", sig, at + 4)[0]])
    found["blobs"] = blobs
    return found


@pytest.mark.parametrize("arch", ["arm64", "x86_64"])
@pytest.mark.parametrize("placeholder", [False, True], ids=["padding", "linker-signed"])
def test_signs_and_checks_reproducibly(tmp_path, arch, placeholder):
    unsigned = build(arch, signature=placeholder)
    path = sign(tmp_path, unsigned)
    signed = path.read_bytes()
    run = check(path, arch)
    assert run.returncode == 0, run.stderr
    assert f"executable for {arch}" in run.stdout
    assert "minimum 13.0" in run.stdout
    assert f"libraries: {LIBSYSTEM}, {LIBOBJC}, {SCK} (weak)" in run.stdout
    assert "flags 0x10002 (adhoc, runtime)" in run.stdout
    assert f"entitlements: {JIT}, {AUDIO}, {CAMERA} (XML and DER agree)" in run.stdout

    # The layout, read here independently of the tool.
    sig = read_signature(signed)
    offset, size = sig["dataoff"], sig["datasize"]
    vmaddr, vmsize, fileoff, filesize = sig["linkedit"]
    assert offset % 16 == 0 and offset + size == len(signed) == fileoff + filesize
    assert vmsize >= filesize and vmsize % (0x4000 if arch == "arm64" else 0x1000) == 0
    assert sorted(sig["blobs"]) == [0, 2, 5, 7]
    # Everything but the load commands' sizes is the input's, byte for byte.
    commands_end = 32 + struct.unpack_from("<I", signed, 20)[0]
    assert signed[commands_end:len(unsigned) - (0x200 if placeholder else 0)] == \
        unsigned[commands_end:len(unsigned) - (0x200 if placeholder else 0)]

    cd_at, cd = sig["blobs"][0]
    (magic, length, version, flags, hash_offset, ident_offset, n_special, n_code, code_limit,
     hash_size, hash_type, _, page_shift) = struct.unpack_from(">9I4B", cd, 0)
    exec_base, exec_limit, exec_flags = struct.unpack_from(">3Q", cd, 64)
    assert (magic, version, flags, hash_size, hash_type, page_shift) == (0xFADE0C02, 0x20400, 0x10002, 32, 2, 12)
    assert (exec_base, exec_limit, exec_flags) == (0, 0x4000, 1)
    assert cd[ident_offset:ident_offset + 8] == b"monotap\0"
    assert code_limit == offset and n_code == -(-offset // 4096) and n_special == 7
    for page in range(n_code):
        assert cd[hash_offset + 32 * page:hash_offset + 32 * (page + 1)] == \
            hashlib.sha256(signed[4096 * page:min(4096 * (page + 1), offset)]).digest()
    slot = {n: cd[hash_offset - 32 * n:hash_offset - 32 * (n - 1)] for n in range(1, 8)}
    for n in (1, 3, 4, 6):
        assert slot[n] == bytes(32)
    assert sig["blobs"][2][1] == bytes.fromhex("fade0c01" "0000000c" "00000000")
    assert sig["blobs"][5][1][8:] == ENTITLEMENTS.read_bytes()
    assert sig["blobs"][7][1] == bytes.fromhex("fade7172") + struct.pack(">I", 8 + len(EXPECTED_DER)) + EXPECTED_DER
    for n in (2, 5, 7):
        assert slot[n] == hashlib.sha256(sig["blobs"][n][1]).digest()

    # Reproducible: signed again, from the input or from its own output, the same bytes.
    assert sign(tmp_path, unsigned, name="again").read_bytes() == signed
    assert sign(tmp_path, signed, name="resigned").read_bytes() == signed


def test_refuses_to_sign_without_room_for_the_signature_command(tmp_path):
    path = tmp_path / "exe"
    path.write_bytes(build(padding=False))
    run = subprocess.run([sys.executable, str(MACHO), "sign", str(path), "--entitlements",
                          str(ENTITLEMENTS), "--identifier", "monotap"], capture_output=True, text=True)
    assert run.returncode != 0
    assert "no room for LC_CODE_SIGNATURE" in run.stderr and "-headerpad_max_install_names" in run.stderr
    assert path.read_bytes() == build(padding=False)


def flip(offset):
    def spoil(path):
        data = bytearray(path.read_bytes())
        data[offset] ^= 0x01
        path.write_bytes(bytes(data))
    return spoil


def set_cd_field(offset, fmt, value):
    def spoil(path):  # no hash covers the CodeDirectory itself: the check must read its fields
        data = bytearray(path.read_bytes())
        cd_at = read_signature(bytes(data))["blobs"][0][0]
        struct.pack_into(fmt, data, cd_at + offset, value)
        path.write_bytes(bytes(data))
    return spoil


def short_code_limit(path):
    # A CodeDirectory that covers page 0 alone: its one hash still matches.
    data = bytearray(path.read_bytes())
    cd_at = read_signature(bytes(data))["blobs"][0][0]
    struct.pack_into(">II", data, cd_at + 28, 1, 4096)  # nCodeSlots, codeLimit
    path.write_bytes(bytes(data))


def respace_xml(path):
    # The same entitlements in other bytes: only the special slot's hash can tell.
    data = path.read_bytes()
    path.write_bytes(data.replace(b"\t<true/>", b" <true/>", 1))


def der_of(values):
    return lambda _: macho.der_tlv(0x70, macho.der_tlv(0x02, b"\x01") + macho.der_value(values))


def der_unsorted(_):
    pairs = [(k, True) for k in (CAMERA, JIT, AUDIO)]
    body = b"".join(macho.der_tlv(0x30, macho.der_tlv(0x0C, k.encode()) + macho.der_value(v)) for k, v in pairs)
    return macho.der_tlv(0x70, macho.der_tlv(0x02, b"\x01") + macho.der_tlv(0xB0, body))


THREE = {JIT: True, AUDIO: True, CAMERA: True}
# (name, what build() is given, how it is signed (None: not), the spoil after signing, the faults named);
# each is checked as arm64.
CASES = [
    ("page byte flipped", {}, {}, flip(0x1000 + 5),
     ["1 code page hash(es) do not match: page 1 (bytes 4096-8191)"]),
    ("header byte flipped", {}, {}, flip(0x300), ["page 0 (bytes 0-4095)"]),
    ("entitlement missing", {}, {"values": {JIT: True, AUDIO: True}}, None,
     [f"XML entitlements lack {CAMERA}", f"DER entitlements lack {CAMERA}"]),
    ("entitlement extra", {}, {"values": dict(THREE, **{"com.apple.security.get-task-allow": True})}, None,
     ["XML entitlements have com.apple.security.get-task-allow",
               "DER entitlements have com.apple.security.get-task-allow"]),
    ("entitlement false", {}, {"values": dict(THREE, **{CAMERA: False})}, None,
     [f"XML entitlement {CAMERA} is False, True expected", f"DER entitlement {CAMERA} is False"]),
    ("entitlement 1, not true", {}, {"values": dict(THREE, **{CAMERA: 1})}, None,
     [f"XML entitlement {CAMERA} is 1, True expected", f"DER entitlement {CAMERA} is 1, True expected"]),
    ("DER lacks one the XML has", {}, {"patch": {"der_encode": der_of({JIT: True, AUDIO: True})}}, None,
     [f"DER entitlements lack {CAMERA}", "the DER entitlements disagree with the XML ones"]),
    ("DER keys unsorted", {}, {"patch": {"der_encode": der_unsorted}}, None, ["not in canonical form"]),
    # plistlib keeps the last of two: the XML reads as the three, the DER says them too.
    ("XML key given twice", {}, {"raw": ENTITLEMENTS.read_bytes().replace(
        b"<dict>", f"<dict><key>{CAMERA}</key><false/>".encode()),
        "patch": {"duplicate_keys": lambda raw: []}}, None, [f"XML entitlements give {CAMERA} twice"]),
    ("code limit short of the signature", {}, {}, short_code_limit,
     ["CodeDirectory code limit 4096, the signature's offset"]),
    ("XML respaced after signing", {}, {}, respace_xml,
     ["special slot -5 (entitlements) does not match its blob"]),
    ("framework linked strongly", {"libs": ((LIBSYSTEM, False), (LIBOBJC, False), (SCK, False))}, {}, None,
     [f"loads {SCK} strong (LC_LOAD_DYLIB)"]),
    ("library not allowed", {"libs": ((LIBSYSTEM, False), (LIBOBJC, False),
                                      ("/System/Library/Frameworks/AppKit.framework/Versions/C/AppKit", True))},
     {}, None, ["loads /System/Library/Frameworks/AppKit.framework/Versions/C/AppKit (weak), "
                         "which is not in --allowed-libs"]),
    ("no libSystem", {"libs": ((LIBOBJC, False), (SCK, True))}, {}, None,
     [f"does not load {LIBSYSTEM} strongly"]),
    ("another loader", {"dylinker": "/tmp/dyld"}, {}, None, ["the loader is ['/tmp/dyld'], one /usr/lib/dyld"]),
    ("not position-independent", {"flags": 0x85}, {}, None, ["not position-independent (MH_PIE)"]),
    ("minos 12.0", {"minos": (12, 0)}, {}, None, ["minimum macOS is 12.0 (LC_BUILD_VERSION minos), 13.0"]),
    ("LC_VERSION_MIN_MACOSX disagrees", {"version_min": (12, 0)}, {}, None,
     ["LC_VERSION_MIN_MACOSX says 12.0, LC_BUILD_VERSION 13.0"]),
    ("platform iOS", {"platform": 2}, {}, None, ["LC_BUILD_VERSION platform is 2, macOS (1) expected"]),
    ("wrong CPU", {"arch": "x86_64"}, {}, None, ["CPU type is x86_64, arm64 expected"]),
    ("arm64e", {"subtype": 2}, {}, None, ["CPU subtype is 2, arm64's ALL (0) expected"]),
    ("undefined symbol not allowed", {"undefined": UNDEFINED + ["_system"]}, {}, None,
     ["undefined symbol _system from /usr/lib/libSystem.B.dylib (symbol table) is not in"]),
    ("symbol bound but not in the symbol table", {"binds": [("_write", 1), ("_execve", 1)]}, {}, None,
     ["undefined symbol _execve from /usr/lib/libSystem.B.dylib (bind info) is not in"]),
    ("symbol imported by chained fixups", {"chained": [("_write", 1), ("_fork", 1)]}, {}, None,
     ["undefined symbol _fork from /usr/lib/libSystem.B.dylib (chained fixups) is not in"]),
    ("unsigned", {}, None, None, ["not signed: no LC_CODE_SIGNATURE"]),
    ("linker's placeholder unsigned", {"signature": True}, None, None,
     ["the signature has no CodeDirectory"]),
    ("flags without runtime", {}, {}, set_cd_field(12, ">I", 0x2),
     ["CodeDirectory flags 0x2 lack runtime (0x10000)"]),
    ("flags linker-signed", {}, {}, set_cd_field(12, ">I", 0x30002), ["flags say linker-signed"]),
    ("executable segment allows unsigned pages", {}, {}, set_cd_field(80, ">Q", 0x11),
     ["CodeDirectory executable segment 0+16384 flags 0x11"]),
    ("other identifier", {}, {"identifier": "other"}, None, ["signature identifier is 'other'"]),
    ("bytes after the signature", {}, {}, lambda p: p.write_bytes(p.read_bytes() + bytes(16)),
     ["is not 16-byte aligned at the file's end"]),
]


@pytest.mark.parametrize("name,built,signed,spoil,faults", CASES, ids=[c[0] for c in CASES])
def test_check_refuses_each_spoilt_executable(tmp_path, monkeypatch, name, built, signed, spoil, faults):
    path = tmp_path / "exe"
    path.write_bytes(build(**built))
    if signed is not None:
        entitlements = ENTITLEMENTS
        if "values" in signed:
            entitlements = entitlements_file(tmp_path, signed["values"])
        if "raw" in signed:
            entitlements = tmp_path / "given.entitlements"
            entitlements.write_bytes(signed["raw"])
        for attribute, replacement in signed.get("patch", {}).items():  # a signer gone wrong
            monkeypatch.setattr(macho, attribute, replacement)
        assert macho.main(["sign", str(path), "--entitlements", str(entitlements),
                           "--identifier", signed.get("identifier", "monotap")]) == 0
    if spoil:
        spoil(path)
    run = check(path, "arm64")
    assert run.returncode == 1 and run.stdout == ""
    lines = run.stderr.splitlines()
    for fault in faults:
        assert any(fault in line for line in lines), run.stderr
    # Only the fault made here is blamed: a check that fails for another reason proves nothing.
    assert all(any(fault in line for fault in faults) for line in lines), run.stderr
