#!/usr/bin/env python3
"""Signs and checks the macOS executables, where no Apple tool runs.

    packaging/macho.py sign EXE --entitlements FILE --identifier ID [-o OUT]
    packaging/macho.py check EXE --arch arm64|x86_64 --min 13.0
        --entitlements FILE --identifier ID
        --allowed-libs NAME,NAME,... --allowed-undefined FILE

sign writes an ad-hoc signature with the hardened runtime into a thin 64-bit
Mach-O executable (in place, or into OUT): a SuperBlob with a CodeDirectory
(SHA-256 of each 4096-byte page up to the signature), an empty requirement
set and the entitlements as XML (the file's bytes) and as DER. It replaces
the linker's signature, or adds LC_CODE_SIGNATURE in the header's padding
(link with -headerpad_max_install_names). The same input gives the same
bytes.

check reads the executable back and fails, naming each fault, unless: the
CPU is --arch; LC_BUILD_VERSION says macOS with minos --min (and any
LC_VERSION_MIN_MACOSX agrees); every library loaded is in --allowed-libs,
and only libSystem and libobjc are loaded strongly (frameworks weakly); every
undefined symbol is listed in --allowed-undefined (a symbol a line, '#'
comments); the signature's hashes match every page and blob, its flags
include adhoc and runtime, and its entitlements, XML and DER, are exactly
the file's. On success it prints one line per check.

Formats: Apple's Mach-O (mach-o/loader.h) and embedded code signature
(xnu osfmk/kern/cs_blobs.h), as publicly documented. Standard library only,
Python 3.9 or newer.
"""
import argparse
import hashlib
import os
import plistlib
import struct
import sys
import tempfile
from xml.etree import ElementTree

MH_MAGIC_64 = 0xFEEDFACF
MH_EXECUTE = 2
MH_PIE = 0x200000
CPU_TYPES = {"arm64": (0x0100000C, 0), "x86_64": (0x01000007, 3)}  # type, subtype ALL
CPU_NAMES = {t: name for name, (t, _) in CPU_TYPES.items()}
CPU_SUBTYPE_MASK = 0xFF000000  # capability bits (x86_64's LIB64) above the subtype
SEGMENT_ALIGN = {0x0100000C: 0x4000, 0x01000007: 0x1000}

LC_SYMTAB = 0x2
LC_DYSYMTAB = 0xB
LC_LOAD_DYLIB = 0xC
LC_SEGMENT_64 = 0x19
LC_SEGMENT_SPLIT_INFO = 0x1E
LC_CODE_SIGNATURE = 0x1D
LC_LAZY_LOAD_DYLIB = 0x20
LC_DYLD_INFO = 0x22
LC_VERSION_MIN_MACOSX = 0x24
LC_VERSION_MIN_IPHONEOS = 0x25
LC_FUNCTION_STARTS = 0x26
LC_DATA_IN_CODE = 0x29
LC_DYLIB_CODE_SIGN_DRS = 0x2B
LC_LINKER_OPTIMIZATION_HINT = 0x2E
LC_VERSION_MIN_TVOS = 0x2F
LC_VERSION_MIN_WATCHOS = 0x30
LC_BUILD_VERSION = 0x32
LC_ATOM_INFO = 0x36
LC_LOAD_WEAK_DYLIB = 0x80000018
LC_REEXPORT_DYLIB = 0x8000001F
LC_DYLD_INFO_ONLY = 0x80000022
LC_LOAD_UPWARD_DYLIB = 0x80000023
LC_DYLD_EXPORTS_TRIE = 0x80000033
LC_DYLD_CHAINED_FIXUPS = 0x80000034
LC_LOAD_DYLINKER = 0xE
LC_DYLD_ENVIRONMENT = 0x27
DYLIB_COMMANDS = {LC_LOAD_DYLIB: ("strong", "LC_LOAD_DYLIB"), LC_LOAD_WEAK_DYLIB: ("weak", "LC_LOAD_WEAK_DYLIB"),
                  LC_REEXPORT_DYLIB: ("re-exported", "LC_REEXPORT_DYLIB"),
                  LC_LAZY_LOAD_DYLIB: ("lazy", "LC_LAZY_LOAD_DYLIB"),
                  LC_LOAD_UPWARD_DYLIB: ("upward", "LC_LOAD_UPWARD_DYLIB")}
LINKEDIT_DATA_COMMANDS = (LC_SEGMENT_SPLIT_INFO, LC_FUNCTION_STARTS, LC_DATA_IN_CODE,
                          LC_DYLIB_CODE_SIGN_DRS, LC_LINKER_OPTIMIZATION_HINT, LC_ATOM_INFO,
                          LC_DYLD_EXPORTS_TRIE, LC_DYLD_CHAINED_FIXUPS)
PLATFORM_MACOS = 1
ZEROFILL_TYPES = (0x1, 0xC, 0x12)  # S_ZEROFILL, S_GB_ZEROFILL, S_THREAD_LOCAL_ZEROFILL
N_STAB, N_TYPE, N_EXT, N_UNDF = 0xE0, 0x0E, 0x01, 0x0

# The only libraries that may be loaded strongly: every other one (a
# framework) is loaded weakly, so a system without it still starts the
# program, which then says what it lacks.
STRONG_ALLOWED = ("/usr/lib/libSystem.B.dylib", "/usr/lib/libobjc.A.dylib")

CSMAGIC_REQUIREMENTS = 0xFADE0C01
CSMAGIC_CODEDIRECTORY = 0xFADE0C02
CSMAGIC_EMBEDDED_SIGNATURE = 0xFADE0CC0
CSMAGIC_EMBEDDED_ENTITLEMENTS = 0xFADE7171
CSMAGIC_EMBEDDED_DER_ENTITLEMENTS = 0xFADE7172
CSSLOT_CODEDIRECTORY, CSSLOT_REQUIREMENTS, CSSLOT_ENTITLEMENTS, CSSLOT_DER_ENTITLEMENTS = 0, 2, 5, 7
SLOT_MAGIC = {CSSLOT_CODEDIRECTORY: CSMAGIC_CODEDIRECTORY, CSSLOT_REQUIREMENTS: CSMAGIC_REQUIREMENTS,
              CSSLOT_ENTITLEMENTS: CSMAGIC_EMBEDDED_ENTITLEMENTS,
              CSSLOT_DER_ENTITLEMENTS: CSMAGIC_EMBEDDED_DER_ENTITLEMENTS}
SPECIAL_SLOT_NAMES = {1: "Info.plist", 2: "requirements", 3: "resources", 4: "application",
                      5: "entitlements", 6: "representation", 7: "DER entitlements"}
N_SPECIAL_SLOTS = 7
CD_VERSION = 0x20400  # the first with the executable segment's fields
CD_HEADER = struct.Struct(">9I4BI" "2I" "IQ" "3Q")  # to 0x20100, 0x20300, 0x20400
CS_ADHOC, CS_RUNTIME, CS_LINKER_SIGNED = 0x2, 0x10000, 0x20000
CS_FLAG_NAMES = {0x1: "valid", 0x2: "adhoc", 0x4: "get-task-allow", 0x100: "hard", 0x200: "kill",
                 0x800: "restrict", 0x1000: "enforcement", 0x2000: "library-validation",
                 0x10000: "runtime", 0x20000: "linker-signed"}
CS_HASHTYPE_SHA256, HASH_SIZE = 2, 32
PAGE_SHIFT = 12
PAGE_SIZE = 1 << PAGE_SHIFT
CS_EXECSEG_MAIN_BINARY = 0x1


class Fault(Exception):
    """What is wrong with the file, in words naming it."""


def u32(data, offset):
    return struct.unpack_from("<I", data, offset)[0]


def align(value, to):
    return (value + to - 1) // to * to


def cstring(raw, what):
    end = raw.find(b"\0")
    if end < 0:
        raise Fault(f"{what} is not NUL-terminated")
    return raw[:end].decode("utf-8", "replace")


def version_text(v):
    text = f"{v >> 16}.{(v >> 8) & 0xFF}"
    return text + f".{v & 0xFF}" if v & 0xFF else text


def parse_version(text):
    parts = text.split(".")
    if not 2 <= len(parts) <= 3 or not all(p.isdigit() for p in parts):
        raise SystemExit(f"macho.py: version {text!r} is not X.Y or X.Y.Z")
    x, y, z = (int(p) for p in parts + ["0"] * (3 - len(parts)))
    if x > 0xFFFF or y > 0xFF or z > 0xFF:
        raise SystemExit(f"macho.py: version {text!r} out of range")
    return x << 16 | y << 8 | z


class MachO:
    """The header and load commands of a thin little-endian 64-bit Mach-O."""

    def __init__(self, data):
        self.data = data
        if len(data) < 32:
            raise Fault(f"{len(data)} bytes: too short for a Mach-O header")
        magic = u32(data, 0)
        if magic in (0xCAFEBABE, 0xBEBAFECA, 0xCAFEBABF, 0xBFBAFECA):
            raise Fault("a fat (universal) file: thin executables only")
        if magic != MH_MAGIC_64:
            raise Fault(f"magic 0x{magic:08x}: not a little-endian 64-bit Mach-O (0xfeedfacf)")
        (self.cputype, self.cpusubtype, self.filetype, self.ncmds, self.sizeofcmds,
         self.flags) = struct.unpack_from("<iIIIII", data, 4)
        self.cputype &= 0xFFFFFFFF
        self.commands_end = 32 + self.sizeofcmds
        if self.commands_end > len(data):
            raise Fault("the load commands run past the end of the file")
        self.commands = []  # (offset, cmd, cmdsize)
        offset = 32
        for index in range(self.ncmds):
            if offset + 8 > self.commands_end:
                raise Fault(f"load command {index} starts past sizeofcmds")
            cmd, size = struct.unpack_from("<II", data, offset)
            if size < 8 or size % 8 or offset + size > self.commands_end:
                raise Fault(f"load command {index} (0x{cmd:x}) has a bad size {size}")
            self.commands.append((offset, cmd, size))
            offset += size
        if offset != self.commands_end:
            raise Fault(f"the load commands take {offset - 32} bytes, sizeofcmds says {self.sizeofcmds}")
        self.segments = []  # dicts, in load-command order
        for offset, cmd, size in self.commands:
            if cmd == LC_SEGMENT_64:
                self.segments.append(self._segment(offset, size))

    def _command(self, fmt, offset, size, what):
        if struct.calcsize(fmt) > size:
            raise Fault(f"{what} command is too short")
        return struct.unpack_from(fmt, self.data, offset)

    def _segment(self, offset, size):
        (_, _, name, vmaddr, vmsize, fileoff, filesize, _, _, nsects,
         _) = self._command("<II16sQQQQiiII", offset, size, "a segment")
        if 72 + 80 * nsects > size:
            raise Fault("a segment command is too short for its sections")
        sections = []
        for i in range(nsects):
            s = struct.unpack_from("<16s16sQQIIIIIIII", self.data, offset + 72 + 80 * i)
            sections.append({"name": s[0].rstrip(b"\0").decode("latin-1"), "size": s[3],
                             "offset": s[4], "flags": s[8]})
        return {"name": name.rstrip(b"\0").decode("latin-1"), "command": offset, "vmaddr": vmaddr,
                "vmsize": vmsize, "fileoff": fileoff, "filesize": filesize, "sections": sections}

    def segment(self, name):
        found = [s for s in self.segments if s["name"] == name]
        if len(found) != 1:
            raise Fault(f"{len(found)} {name} segments, one expected")
        return found[0]

    def find(self, cmd):
        return [(offset, size) for offset, c, size in self.commands if c == cmd]

    def code_signature(self):
        """(command offset, dataoff, datasize), or None where unsigned."""
        found = self.find(LC_CODE_SIGNATURE)
        if len(found) > 1:
            raise Fault(f"{len(found)} LC_CODE_SIGNATURE commands")
        if not found:
            return None
        offset, size = found[0]
        _, _, dataoff, datasize = self._command("<IIII", offset, size, "LC_CODE_SIGNATURE")
        return offset, dataoff, datasize

    def linkedit_data_end(self):
        """Where the last of __LINKEDIT's contents other than the signature ends."""
        ends = [0]
        for offset, cmd, size in self.commands:
            if cmd == LC_SYMTAB:
                _, _, symoff, nsyms, stroff, strsize = self._command("<6I", offset, size, "LC_SYMTAB")
                ends += [symoff + 16 * nsyms, stroff + strsize]
            elif cmd == LC_DYSYMTAB:
                f = self._command("<20I", offset, size, "LC_DYSYMTAB")
                ends += [f[8] + 8 * f[9], f[10] + 56 * f[11], f[12] + 4 * f[13],
                         f[14] + 4 * f[15], f[16] + 8 * f[17], f[18] + 8 * f[19]]
            elif cmd in (LC_DYLD_INFO, LC_DYLD_INFO_ONLY):
                f = self._command("<12I", offset, size, "LC_DYLD_INFO")
                ends += [f[i] + f[i + 1] for i in range(2, 12, 2)]
            elif cmd in LINKEDIT_DATA_COMMANDS:
                _, _, dataoff, datasize = self._command("<IIII", offset, size, f"load command 0x{cmd:x}")
                ends.append(dataoff + datasize)
        return max(ends)

    def padding_end(self):
        """Where the first section's bytes begin: the load commands may grow to there."""
        starts = [s["offset"] for seg in self.segments for s in seg["sections"]
                  if s["offset"] and s["size"] and (s["flags"] & 0xFF) not in ZEROFILL_TYPES]
        starts += [seg["fileoff"] for seg in self.segments if seg["fileoff"] and seg["filesize"]]
        return min(starts) if starts else len(self.data)

    def name_in(self, offset, size, smallest, what):
        name_offset = self._command("<III", offset, size, what)[2]
        if not smallest <= name_offset < size:
            raise Fault(f"{what}'s name lies outside its command")
        return cstring(self.data[offset + name_offset:offset + size], f"{what}'s name")

    def dylibs(self):
        """(install name, kind, command name) of each library loaded, in ordinal order."""
        return [(self.name_in(offset, size, 24, "a dylib command"),) + DYLIB_COMMANDS[cmd]
                for offset, cmd, size in self.commands if cmd in DYLIB_COMMANDS]

    def dylinkers(self):
        return [self.name_in(offset, size, 12, "LC_LOAD_DYLINKER") for offset, size in self.find(LC_LOAD_DYLINKER)]

    def undefined_symbols(self):
        """(name, library ordinal) of each undefined external symbol."""
        found = self.find(LC_SYMTAB)
        if len(found) != 1:
            raise Fault(f"{len(found)} LC_SYMTAB commands, one expected")
        _, _, symoff, nsyms, stroff, strsize = self._command("<6I", found[0][0], found[0][1], "LC_SYMTAB")
        if symoff + 16 * nsyms > len(self.data) or stroff + strsize > len(self.data):
            raise Fault("the symbol table runs past the end of the file")
        strings = self.data[stroff:stroff + strsize]
        symbols = []
        for i in range(nsyms):
            strx, ntype, _, desc, _ = struct.unpack_from("<IBBHQ", self.data, symoff + 16 * i)
            if ntype & N_STAB or (ntype & N_TYPE) != N_UNDF or not ntype & N_EXT:
                continue
            if strx >= strsize:
                raise Fault(f"symbol {i}'s name lies outside the string table")
            symbols.append((cstring(strings[strx:], f"symbol {i}'s name"), desc >> 8))
        return symbols

    def imported_symbols(self):
        """(name, library ordinal, where) of each symbol dyld binds, from its
        bind streams and chained-fixup imports, which need no symbol-table entry."""
        found = []
        for offset, cmd, size in self.commands:
            if cmd in (LC_DYLD_INFO, LC_DYLD_INFO_ONLY):
                f = self._command("<12I", offset, size, "LC_DYLD_INFO")
                for start, length, what in ((f[4], f[5], "bind info"), (f[8], f[9], "lazy bind info")):
                    found += [(n, o, what) for n, o in self._bind_names(start, length, what)]
            elif cmd == LC_DYLD_CHAINED_FIXUPS:
                _, _, dataoff, datasize = self._command("<IIII", offset, size, "LC_DYLD_CHAINED_FIXUPS")
                found += [(n, o, "chained fixups") for n, o in self._chained_imports(dataoff, datasize)]
        return found

    def _bind_names(self, start, length, what):
        data, pos, end, ordinal, names = self.data, start, start + length, 0, []
        if end > len(data):
            raise Fault(f"{what} runs past the end of the file")

        def skip_leb128():
            nonlocal pos
            while pos < end and data[pos] & 0x80:
                pos += 1
            if pos >= end:
                raise Fault(f"{what}: a number runs past its end")
            pos += 1

        while pos < end:
            byte = data[pos]
            pos += 1
            op, imm = byte & 0xF0, byte & 0x0F
            if op == 0x10:  # SET_DYLIB_ORDINAL_IMM
                ordinal = imm
            elif op == 0x20:  # SET_DYLIB_ORDINAL_ULEB
                ordinal, shift = 0, 0
                while pos < end and data[pos] & 0x80:
                    ordinal |= (data[pos] & 0x7F) << shift
                    shift, pos = shift + 7, pos + 1
                skip_leb128()
                ordinal |= data[pos - 1] << shift
            elif op == 0x30:  # SET_DYLIB_SPECIAL_IMM: 0 self, -1 main, -2 flat, -3 weak lookup
                ordinal = imm - 16 if imm else 0
            elif op == 0x40:  # SET_SYMBOL_TRAILING_FLAGS_IMM, then the name
                stop = data.find(b"\0", pos, end)
                if stop < 0:
                    raise Fault(f"{what}: a symbol name runs past its end")
                names.append((data[pos:stop].decode("utf-8", "replace"), ordinal))
                pos = stop + 1
            elif op in (0x60, 0x70, 0x80, 0xA0):  # addend, segment offset, add address
                skip_leb128()
            elif op == 0xC0:  # DO_BIND_ULEB_TIMES_SKIPPING_ULEB
                skip_leb128()
                skip_leb128()
            elif op == 0xD0:  # THREADED: its ordinal table size has an operand
                if imm == 0:
                    skip_leb128()
            elif op not in (0x00, 0x50, 0x90, 0xB0):  # DONE, SET_TYPE, DO_BIND, DO_BIND_IMM_SCALED
                raise Fault(f"{what}: unknown opcode 0x{byte:02x}")
        return names

    def _chained_imports(self, dataoff, datasize):
        if dataoff + datasize > len(self.data) or datasize < 28:
            raise Fault("LC_DYLD_CHAINED_FIXUPS lies outside the file")
        blob = self.data[dataoff:dataoff + datasize]
        _, _, imports_offset, symbols_offset, count, imports_format, symbols_format = \
            struct.unpack_from("<7I", blob, 0)
        width = {1: 4, 2: 8, 3: 16}.get(imports_format)
        if width is None or symbols_format != 0:
            raise Fault(f"chained fixups: import format {imports_format}, symbol format "
                        f"{symbols_format}: not read here")
        names = []
        for i in range(count):
            at = imports_offset + width * i
            if at + width > len(blob):
                raise Fault("chained fixups: the imports run past their end")
            if imports_format == 3:  # DYLD_CHAINED_IMPORT_ADDEND64
                raw = struct.unpack_from("<Q", blob, at)[0]
                ordinal, name_offset = raw & 0xFFFF, raw >> 32
                ordinal -= 0x10000 if ordinal > 0xFFF0 else 0
            else:  # DYLD_CHAINED_IMPORT(_ADDEND): ordinal 8 bits, weak 1, name 23
                raw = struct.unpack_from("<I", blob, at)[0]
                ordinal, name_offset = raw & 0xFF, raw >> 9
                ordinal -= 0x100 if ordinal > 0xF0 else 0
            if symbols_offset + name_offset >= len(blob):
                raise Fault(f"chained fixups: import {i}'s name lies outside them")
            names.append((cstring(blob[symbols_offset + name_offset:], f"chained-fixup import {i}'s name"),
                          ordinal))
        return names


# --- Entitlements -------------------------------------------------------

def duplicate_keys(raw):
    """Keys given twice in a dictionary of an XML plist: plistlib keeps the
    last, another reader may keep the first."""
    found = []
    for d in ElementTree.fromstring(raw).iter("dict"):
        keys = [k.text or "" for k in d if k.tag == "key"]
        found += sorted({k for k in keys if keys.count(k) > 1})
    return found


def read_entitlements(path):
    raw = open(path, "rb").read()
    try:
        value = plistlib.loads(raw, fmt=plistlib.FMT_XML)
    except Exception as error:  # plistlib raises several kinds for malformed XML
        raise SystemExit(f"macho.py: {path}: not an XML property list: {error}")
    if not isinstance(value, dict):
        raise SystemExit(f"macho.py: {path}: the property list is not a dictionary")
    if duplicate_keys(raw):
        raise SystemExit(f"macho.py: {path}: keys given twice: {', '.join(duplicate_keys(raw))}")
    der_encode(value)  # refuses what DER cannot carry, before anything is written
    return raw, value


def der_tlv(tag, content):
    n = len(content)
    if n < 0x80:
        length = bytes([n])
    else:
        octets = n.to_bytes((n.bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(octets)]) + octets
    return bytes([tag]) + length + content


def der_value(value):
    # bool before int: True is an int in Python.
    if isinstance(value, bool):
        return der_tlv(0x01, b"\xff" if value else b"\x00")
    if isinstance(value, int):
        octets = ((value if value >= 0 else ~value).bit_length() + 8) // 8  # room for the sign bit
        return der_tlv(0x02, value.to_bytes(octets, "big", signed=True))
    if isinstance(value, str):
        return der_tlv(0x0C, value.encode("utf-8"))
    if isinstance(value, list):
        return der_tlv(0x30, b"".join(der_value(v) for v in value))
    if isinstance(value, dict):
        # Keys in sorted order: the system looks them up by bisection.
        pairs = sorted((k.encode("utf-8"), v) for k, v in value.items())
        return der_tlv(0xB0, b"".join(der_tlv(0x30, der_tlv(0x0C, k) + der_value(v)) for k, v in pairs))
    raise SystemExit(f"macho.py: an entitlement value of type {type(value).__name__} has no DER form here")


def der_encode(entitlements):
    """Apple's DER entitlements: [APPLICATION 16] { INTEGER 1, [16] dictionary }."""
    return der_tlv(0x70, der_tlv(0x02, b"\x01") + der_value(entitlements))


def der_read(data, pos, end):
    if pos + 2 > end:
        raise Fault("DER entitlements: truncated element")
    tag, first = data[pos], data[pos + 1]
    pos += 2
    if first < 0x80:
        length = first
    else:
        count = first & 0x7F
        if not 1 <= count <= 4 or pos + count > end:
            raise Fault("DER entitlements: bad length")
        length = int.from_bytes(data[pos:pos + count], "big")
        if length < 0x80 or data[pos] == 0:
            raise Fault("DER entitlements: length not in its shortest form")
        pos += count
    if pos + length > end:
        raise Fault("DER entitlements: element runs past its container")
    return tag, pos, pos + length


def der_decode_value(data, pos, end):
    tag, start, stop = der_read(data, pos, end)
    content = data[start:stop]
    if tag == 0x01:
        if content not in (b"\x00", b"\xff"):
            raise Fault("DER entitlements: a BOOLEAN that is not 00 or FF")
        return content == b"\xff", stop
    if tag == 0x02:
        return int.from_bytes(content, "big", signed=True), stop
    if tag == 0x0C:
        return content.decode("utf-8"), stop
    if tag == 0x30:
        items, p = [], start
        while p < stop:
            item, p = der_decode_value(data, p, stop)
            items.append(item)
        return items, stop
    if tag == 0xB0:
        result, p = {}, start
        while p < stop:
            ptag, pstart, pstop = der_read(data, p, stop)
            if ptag != 0x30:
                raise Fault("DER entitlements: a dictionary entry that is not a SEQUENCE")
            key, q = der_decode_value(data, pstart, pstop)
            if not isinstance(key, str):
                raise Fault("DER entitlements: a key that is not a UTF8String")
            value, q = der_decode_value(data, q, pstop)
            if q != pstop:
                raise Fault(f"DER entitlements: entry {key!r} has more than a key and a value")
            if key in result:
                raise Fault(f"DER entitlements: key {key!r} twice")
            result[key] = value
            p = pstop
        return result, stop
    raise Fault(f"DER entitlements: unexpected tag 0x{tag:02x}")


def der_decode(data):
    tag, start, stop = der_read(data, 0, len(data))
    if tag != 0x70 or stop != len(data):
        raise Fault("DER entitlements: not one [APPLICATION 16] element")
    version, p = der_decode_value(data, start, stop)
    if type(version) is not int or version != 1:
        raise Fault(f"DER entitlements: version {version!r}, 1 expected")
    value, p = der_decode_value(data, p, stop)
    if p != stop or not isinstance(value, dict):
        raise Fault("DER entitlements: not a version and one dictionary")
    return value


def same(a, b):
    """Equal and of the same types all through (plistlib's 1 equals True)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


def entitlement_faults(found, expected, form):
    faults = []
    for key in sorted(expected.keys() - found.keys()):
        faults.append(f"{form} entitlements lack {key}")
    for key in sorted(found.keys() - expected.keys()):
        faults.append(f"{form} entitlements have {key} ({found[key]!r}), which is not in the entitlements file")
    for key in sorted(found.keys() & expected.keys()):
        if not same(found[key], expected[key]):
            faults.append(f"{form} entitlement {key} is {found[key]!r}, {expected[key]!r} expected")
    return faults


# --- Signing ------------------------------------------------------------

def blob(magic, payload):
    return struct.pack(">II", magic, 8 + len(payload)) + payload


def code_directory(body, code_limit, identifier, special, text):
    """The CodeDirectory over body[:code_limit]; special maps slot number to its blob."""
    ident = identifier.encode("utf-8") + b"\0"
    n_code = (code_limit + PAGE_SIZE - 1) // PAGE_SIZE
    hash_offset = CD_HEADER.size + len(ident) + N_SPECIAL_SLOTS * HASH_SIZE
    length = hash_offset + n_code * HASH_SIZE
    header = CD_HEADER.pack(
        CSMAGIC_CODEDIRECTORY, length, CD_VERSION, CS_ADHOC | CS_RUNTIME, hash_offset,
        CD_HEADER.size, N_SPECIAL_SLOTS, n_code, code_limit, HASH_SIZE, CS_HASHTYPE_SHA256,
        0, PAGE_SHIFT, 0,  # platform, log2 page size, spare2
        0, 0,  # scatterOffset, teamOffset (ad hoc: no team)
        0, 0,  # spare3, codeLimit64 (the limit fits 32 bits)
        text["fileoff"], text["filesize"], CS_EXECSEG_MAIN_BINARY)
    # Special slot -n sits n hashes before slot 0: -7 first, -1 last.
    slots = b"".join(hashlib.sha256(special[n]).digest() if n in special else bytes(HASH_SIZE)
                     for n in range(N_SPECIAL_SLOTS, 0, -1))
    pages = b"".join(hashlib.sha256(body[p:min(p + PAGE_SIZE, code_limit)]).digest()
                     for p in range(0, code_limit, PAGE_SIZE))
    return header + ident + slots + pages


def signature_size(code_limit, identifier, blobs):
    n_code = (code_limit + PAGE_SIZE - 1) // PAGE_SIZE
    cd = CD_HEADER.size + len(identifier.encode("utf-8")) + 1 + (N_SPECIAL_SLOTS + n_code) * HASH_SIZE
    return align(12 + 8 * (1 + len(blobs)) + cd + sum(len(b) for b in blobs), 16)


def sign(data, entitlements_xml, entitlements, identifier):
    m = MachO(data)
    if m.filetype != MH_EXECUTE:
        raise Fault(f"file type {m.filetype}: not an executable (MH_EXECUTE)")
    if m.cputype not in SEGMENT_ALIGN:
        raise Fault(f"CPU type 0x{m.cputype:x}: neither arm64 nor x86_64")
    text, linkedit = m.segment("__TEXT"), m.segment("__LINKEDIT")
    linkedit_end = linkedit["fileoff"] + linkedit["filesize"]
    if linkedit_end != len(data):
        raise Fault(f"{len(data) - linkedit_end} bytes after __LINKEDIT's end ({linkedit_end}): "
                    "the signature must be the file's last bytes")
    if m.linkedit_data_end() > linkedit_end:
        raise Fault("__LINKEDIT's contents run past its end")
    body = bytearray(data)
    existing = m.code_signature()
    if existing:
        command, offset, size = existing
        if offset + size != linkedit_end or offset < m.linkedit_data_end() or offset % 16:
            raise Fault(f"the signature at {offset} (+{size}) is not at __LINKEDIT's end, "
                        "after its other contents")
        del body[offset:]
    else:
        command = m.commands_end
        room = m.padding_end() - command
        if room < 16:
            raise Fault(f"no room for LC_CODE_SIGNATURE: {max(room, 0)} bytes of header padding, "
                        "16 needed (link with -headerpad_max_install_names)")
        if any(body[command:command + 16]):
            raise Fault("the header padding after the load commands is not zero")
        struct.pack_into("<IIII", body, command, LC_CODE_SIGNATURE, 16, 0, 0)
        struct.pack_into("<II", body, 16, m.ncmds + 1, m.sizeofcmds + 16)
        offset = align(linkedit_end, 16)
        body += bytes(offset - linkedit_end)
    requirements = blob(CSMAGIC_REQUIREMENTS, struct.pack(">I", 0))
    xml = blob(CSMAGIC_EMBEDDED_ENTITLEMENTS, entitlements_xml)
    der = blob(CSMAGIC_EMBEDDED_DER_ENTITLEMENTS, der_encode(entitlements))
    size = signature_size(offset, identifier, [requirements, xml, der])
    # The header, hashed as page 0, already carries the signature's final place and size.
    struct.pack_into("<II", body, command + 8, offset, size)
    filesize = offset + size - linkedit["fileoff"]
    vmsize = align(filesize, SEGMENT_ALIGN[m.cputype])
    later = [s["vmaddr"] for s in m.segments if s["vmaddr"] > linkedit["vmaddr"]]
    if later and linkedit["vmaddr"] + vmsize > min(later):
        raise Fault("__LINKEDIT cannot grow: another segment follows it in memory")
    struct.pack_into("<Q", body, linkedit["command"] + 32, vmsize)
    struct.pack_into("<Q", body, linkedit["command"] + 48, filesize)
    special = {CSSLOT_REQUIREMENTS: requirements, CSSLOT_ENTITLEMENTS: xml, CSSLOT_DER_ENTITLEMENTS: der}
    cd = code_directory(body, offset, identifier, special, text)
    blobs = [(CSSLOT_CODEDIRECTORY, cd), (CSSLOT_REQUIREMENTS, requirements),
             (CSSLOT_ENTITLEMENTS, xml), (CSSLOT_DER_ENTITLEMENTS, der)]
    index, at = b"", 12 + 8 * len(blobs)
    for slot, b in blobs:
        index += struct.pack(">II", slot, at)
        at += len(b)
    superblob = struct.pack(">III", CSMAGIC_EMBEDDED_SIGNATURE, at, len(blobs)) + index
    superblob += b"".join(b for _, b in blobs)
    assert len(superblob) <= size
    return bytes(body) + superblob + bytes(size - len(superblob))


# --- Checking -----------------------------------------------------------

def flag_names(flags):
    names = [name for bit, name in sorted(CS_FLAG_NAMES.items()) if flags & bit]
    rest = flags & ~sum(CS_FLAG_NAMES)
    return ", ".join(names + ([f"0x{rest:x}"] if rest else []))


class Checker:
    def __init__(self, data, args):
        self.data, self.args = data, args
        self.faults, self.lines = [], []

    def run(self):
        try:
            self.m = MachO(self.data)
            self.check_header()
            self.check_platform()
            self.check_libraries()
            self.check_symbols()
            self.check_signature()
        except Fault as fault:
            self.faults.append(str(fault))
        return self.faults

    def fault(self, text):
        self.faults.append(text)

    def check_header(self):
        m = self.m
        want_type, want_subtype = CPU_TYPES[self.args.arch]
        subtype = m.cpusubtype & ~CPU_SUBTYPE_MASK
        if m.cputype != want_type:
            self.fault(f"CPU type is {CPU_NAMES.get(m.cputype, hex(m.cputype))}, {self.args.arch} expected")
        elif subtype != want_subtype:
            self.fault(f"CPU subtype is {subtype}, {self.args.arch}'s ALL ({want_subtype}) expected")
        if m.filetype != MH_EXECUTE:
            self.fault(f"file type {m.filetype}: not an executable (MH_EXECUTE)")
        if not m.flags & MH_PIE:
            self.fault("not position-independent (MH_PIE)")
        self.lines.append(f"file: {len(self.data)} bytes, Mach-O 64-bit executable for "
                          f"{CPU_NAMES.get(m.cputype, hex(m.cputype))}")

    def check_platform(self):
        m, want = self.m, parse_version(self.args.min)
        builds = m.find(LC_BUILD_VERSION)
        if len(builds) != 1:
            raise Fault(f"{len(builds)} LC_BUILD_VERSION commands, one expected")
        _, _, platform, minos, sdk, _ = m._command("<6I", *builds[0], "LC_BUILD_VERSION")
        if platform != PLATFORM_MACOS:
            self.fault(f"LC_BUILD_VERSION platform is {platform}, macOS ({PLATFORM_MACOS}) expected")
        if minos != want:
            self.fault(f"minimum macOS is {version_text(minos)} (LC_BUILD_VERSION minos), "
                       f"{version_text(want)} expected")
        for offset, size in m.find(LC_VERSION_MIN_MACOSX):
            version = m._command("<4I", offset, size, "LC_VERSION_MIN_MACOSX")[2]
            if version != minos:
                self.fault(f"LC_VERSION_MIN_MACOSX says {version_text(version)}, "
                           f"LC_BUILD_VERSION {version_text(minos)}")
        for cmd in (LC_VERSION_MIN_IPHONEOS, LC_VERSION_MIN_TVOS, LC_VERSION_MIN_WATCHOS):
            if m.find(cmd):
                self.fault(f"a minimum version for another platform (load command 0x{cmd:x})")
        self.lines.append(f"platform: macOS, minimum {version_text(minos)}, SDK {version_text(sdk)}")

    def check_libraries(self):
        allowed = [name for name in self.args.allowed_libs.split(",") if name]
        # The loader itself: another could load anything.
        if self.m.dylinkers() != ["/usr/lib/dyld"]:
            self.fault(f"the loader is {self.m.dylinkers()}, one /usr/lib/dyld expected")
        self.libs = self.m.dylibs()
        shown = []
        for name, kind, command in self.libs:
            if name not in allowed:
                self.fault(f"loads {name} ({kind}), which is not in --allowed-libs")
            if kind != "weak" and name not in STRONG_ALLOWED:
                self.fault(f"loads {name} {kind} ({command}): only libSystem and libobjc may be "
                           "loaded so, frameworks must be weak (LC_LOAD_WEAK_DYLIB)")
            shown.append(name if kind == "strong" else f"{name} ({kind})")
        if len({lib[0] for lib in self.libs}) != len(self.libs):
            self.fault("a library is loaded twice")
        if (STRONG_ALLOWED[0], "strong", "LC_LOAD_DYLIB") not in self.libs:
            self.fault(f"does not load {STRONG_ALLOWED[0]} strongly: dyld starts no executable without it")
        if self.m.find(LC_DYLD_ENVIRONMENT):
            self.fault("LC_DYLD_ENVIRONMENT: dyld's library paths set in the executable")
        self.lines.append("libraries: " + (", ".join(shown) or "none"))

    def check_symbols(self):
        path = self.args.allowed_undefined
        allowed = set()
        for line in open(path, encoding="utf-8"):
            line = line.split("#", 1)[0].strip()
            if line:
                allowed.add(line)
        # dyld binds by the names in its bind info (or chained fixups), not the
        # symbol table's: both are judged.
        table = [(name, ordinal, "symbol table") for name, ordinal in self.m.undefined_symbols()]
        judged = set()
        for name, ordinal, where in table + self.m.imported_symbols():
            if name in allowed or name in judged:
                continue
            judged.add(name)
            source = (f" from {self.libs[ordinal - 1][0]}" if 1 <= ordinal <= len(self.libs)
                      else " (flat lookup)" if ordinal in (0xFE, -2) else "")
            self.fault(f"undefined symbol {name}{source} ({where}) is not in {path}")
        names = {name for name, _, _ in table + self.m.imported_symbols()}
        self.lines.append(f"undefined symbols: {len(names)} (symbol table and bind info), each in "
                          f"{os.path.basename(path)}")

    def check_signature(self):
        m, data = self.m, self.data
        found = m.code_signature()
        if not found:
            raise Fault("not signed: no LC_CODE_SIGNATURE")
        _, offset, size = found
        linkedit = m.segment("__LINKEDIT")
        text = m.segment("__TEXT")
        if offset % 16 or offset + size != len(data):
            raise Fault(f"the signature at {offset} (+{size}) is not 16-byte aligned at the file's "
                        f"end ({len(data)})")
        if offset + size != linkedit["fileoff"] + linkedit["filesize"] or offset < linkedit["fileoff"]:
            raise Fault("the signature is not at __LINKEDIT's end")
        if linkedit["vmsize"] < linkedit["filesize"]:
            self.fault(f"__LINKEDIT's vmsize {linkedit['vmsize']} is less than its filesize")
        if m.linkedit_data_end() > offset:
            raise Fault("__LINKEDIT's other contents overlap the signature")
        sig = data[offset:offset + size]
        if len(sig) < 12:
            raise Fault("the signature is too short for a SuperBlob")
        magic, length, count = struct.unpack_from(">III", sig, 0)
        if magic != CSMAGIC_EMBEDDED_SIGNATURE:
            raise Fault(f"the signature's magic is 0x{magic:08x}, not an embedded signature (0xfade0cc0)")
        if length > size or 12 + 8 * count > length:
            raise Fault("the SuperBlob's length or count does not fit LC_CODE_SIGNATURE's size")
        if any(sig[length:]):
            self.fault("bytes other than zero after the SuperBlob")
        blobs = {}
        for i in range(count):
            slot, at = struct.unpack_from(">II", sig, 12 + 8 * i)
            if slot in blobs:
                raise Fault(f"the SuperBlob has slot {slot} twice")
            if slot not in SLOT_MAGIC:
                raise Fault(f"the SuperBlob has a blob in slot 0x{slot:x}, which is not signed here")
            if at < 12 + 8 * count or at + 8 > length:
                raise Fault(f"blob {slot} lies outside the SuperBlob")
            bmagic, blength = struct.unpack_from(">II", sig, at)
            if bmagic != SLOT_MAGIC[slot] or blength < 8 or at + blength > length:
                raise Fault(f"blob {slot} has magic 0x{bmagic:08x} and length {blength}: not a "
                            f"blob of its slot (0x{SLOT_MAGIC[slot]:08x}) within the SuperBlob")
            blobs[slot] = sig[at:at + blength]
        if CSSLOT_CODEDIRECTORY not in blobs:
            raise Fault("the signature has no CodeDirectory")
        pages = self.check_code_directory(blobs, offset, text)
        for slot, what in ((CSSLOT_REQUIREMENTS, "requirements"), (CSSLOT_ENTITLEMENTS, "entitlements"),
                           (CSSLOT_DER_ENTITLEMENTS, "DER entitlements")):
            if slot not in blobs:
                raise Fault(f"the signature has no {what} blob")
        requirements = blobs[CSSLOT_REQUIREMENTS]
        if requirements != struct.pack(">III", CSMAGIC_REQUIREMENTS, 12, 0):
            self.fault("the requirements blob is not the empty set")
        flags = struct.unpack_from(">I", blobs[CSSLOT_CODEDIRECTORY], 12)[0]
        self.lines.append(f"signature: ad hoc, identifier {self.args.identifier}, flags 0x{flags:x} "
                          f"({flag_names(flags)}), CodeDirectory 0x{CD_VERSION:x} SHA-256, "
                          f"{pages} pages of {PAGE_SIZE} bytes and the special slots match")
        self.check_entitlements(blobs)

    def check_code_directory(self, blobs, code_limit_expected, text):
        cd = blobs[CSSLOT_CODEDIRECTORY]
        if len(cd) < CD_HEADER.size:
            raise Fault("the CodeDirectory is too short")
        (_, length, version, flags, hash_offset, ident_offset, n_special, n_code, code_limit, hash_size,
         hash_type, platform, page_shift, spare2, scatter, team, spare3, code_limit64, exec_base,
         exec_limit, exec_flags) = CD_HEADER.unpack_from(cd, 0)
        if not flags & CS_ADHOC:
            self.fault(f"CodeDirectory flags 0x{flags:x} lack adhoc (0x{CS_ADHOC:x})")
        if not flags & CS_RUNTIME:
            self.fault(f"CodeDirectory flags 0x{flags:x} lack runtime (0x{CS_RUNTIME:x}): "
                       "no hardened runtime")
        if flags & CS_LINKER_SIGNED:
            self.fault("CodeDirectory flags say linker-signed: the linker's placeholder, not this signature")
        if version != CD_VERSION:
            raise Fault(f"CodeDirectory version 0x{version:x}, 0x{CD_VERSION:x} expected")
        if hash_type != CS_HASHTYPE_SHA256 or hash_size != HASH_SIZE:
            raise Fault(f"CodeDirectory hash type {hash_type} of {hash_size} bytes, SHA-256 expected")
        if page_shift != PAGE_SHIFT:
            raise Fault(f"CodeDirectory pages of 2^{page_shift} bytes, 2^{PAGE_SHIFT} expected")
        if platform or spare2 or scatter or team or spare3 or code_limit64:
            self.fault("CodeDirectory has a platform, scatter, team or 64-bit limit, none expected")
        if (exec_base, exec_limit, exec_flags) != (text["fileoff"], text["filesize"], CS_EXECSEG_MAIN_BINARY):
            self.fault(f"CodeDirectory executable segment {exec_base}+{exec_limit} flags 0x{exec_flags:x}, "
                       f"__TEXT {text['fileoff']}+{text['filesize']} flags 0x{CS_EXECSEG_MAIN_BINARY:x} expected")
        if code_limit != code_limit_expected:
            raise Fault(f"CodeDirectory code limit {code_limit}, the signature's offset "
                        f"{code_limit_expected} expected")
        if n_code != (code_limit + PAGE_SIZE - 1) // PAGE_SIZE:
            raise Fault(f"CodeDirectory has {n_code} code slots for {code_limit} bytes")
        if n_special != N_SPECIAL_SLOTS:
            raise Fault(f"CodeDirectory has {n_special} special slots, {N_SPECIAL_SLOTS} expected")
        if (length != len(cd) or not CD_HEADER.size <= ident_offset < length
                or hash_offset - n_special * HASH_SIZE < CD_HEADER.size
                or hash_offset + n_code * HASH_SIZE > length):
            raise Fault("CodeDirectory offsets lie outside it")
        identifier = cstring(cd[ident_offset:], "the CodeDirectory identifier")
        if identifier != self.args.identifier:
            self.fault(f"signature identifier is {identifier!r}, {self.args.identifier!r} expected")
        bad = []
        for page in range(n_code):
            start = page * PAGE_SIZE
            stored = cd[hash_offset + page * HASH_SIZE:hash_offset + (page + 1) * HASH_SIZE]
            if hashlib.sha256(self.data[start:min(start + PAGE_SIZE, code_limit)]).digest() != stored:
                bad.append(page)
        if bad:
            shown = ", ".join(f"{p} (bytes {p * PAGE_SIZE}-{min((p + 1) * PAGE_SIZE, code_limit) - 1})"
                              for p in bad[:5])
            self.fault(f"{len(bad)} code page hash(es) do not match: page {shown}"
                       + (", ..." if len(bad) > 5 else ""))
        for n in range(1, N_SPECIAL_SLOTS + 1):
            stored = cd[hash_offset - n * HASH_SIZE:hash_offset - (n - 1) * HASH_SIZE]
            expected = hashlib.sha256(blobs[n]).digest() if n in blobs else bytes(HASH_SIZE)
            if stored != expected:
                self.fault(f"special slot -{n} ({SPECIAL_SLOT_NAMES[n]}) does not match "
                           + ("its blob" if n in blobs else "the absence of its blob (zero)"))
        return n_code

    def check_entitlements(self, blobs):
        _, expected = read_entitlements(self.args.entitlements)
        try:
            xml = plistlib.loads(blobs[CSSLOT_ENTITLEMENTS][8:], fmt=plistlib.FMT_XML)
        except Exception as error:  # plistlib raises several kinds for malformed XML
            raise Fault(f"the XML entitlements blob is not a property list: {error}")
        if not isinstance(xml, dict):
            raise Fault("the XML entitlements blob is not a dictionary")
        for key in duplicate_keys(blobs[CSSLOT_ENTITLEMENTS][8:]):
            self.fault(f"XML entitlements give {key} twice")
        der_bytes = blobs[CSSLOT_DER_ENTITLEMENTS][8:]
        der = der_decode(der_bytes)
        faults = entitlement_faults(xml, expected, "XML") + entitlement_faults(der, expected, "DER")
        if not same(xml, der):
            faults.append("the DER entitlements disagree with the XML ones")
        elif der_encode(der) != der_bytes:
            faults.append("the DER entitlements are not in canonical form (keys sorted, shortest lengths)")
        self.faults += faults
        keys = ", ".join(f"{k}" + ("" if der[k] is True else f"={der[k]!r}") for k in sorted(der))
        self.lines.append(f"entitlements: {keys or 'none'} (XML and DER agree)")


# --- Command line -------------------------------------------------------

def write_atomically(path, data):
    directory = os.path.dirname(os.path.abspath(path))
    mode = os.stat(path).st_mode & 0o7777 if os.path.exists(path) else 0o755
    fd, temporary = tempfile.mkstemp(dir=directory, prefix=".macho-")
    try:
        with os.fdopen(fd, "wb") as out:
            out.write(data)
        os.chmod(temporary, mode)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def main(argv=None):
    parser = argparse.ArgumentParser(prog="macho.py", description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    s = commands.add_parser("sign", help="write an ad-hoc, hardened-runtime signature")
    s.add_argument("exe")
    s.add_argument("--entitlements", required=True, help="XML property list")
    s.add_argument("--identifier", required=True)
    s.add_argument("-o", "--output", help="write here instead of in place")
    c = commands.add_parser("check", help="read back and check a signed executable")
    c.add_argument("exe")
    c.add_argument("--arch", required=True, choices=sorted(CPU_TYPES))
    c.add_argument("--min", required=True, help="the minimum macOS, e.g. 13.0")
    c.add_argument("--entitlements", required=True, help="the exact set, an XML property list")
    c.add_argument("--identifier", required=True)
    c.add_argument("--allowed-libs", required=True, help="install names, comma-separated")
    c.add_argument("--allowed-undefined", required=True, help="file: one symbol a line")
    args = parser.parse_args(argv)
    data = open(args.exe, "rb").read()
    if args.command == "sign":
        xml, entitlements = read_entitlements(args.entitlements)
        try:
            signed = sign(data, xml, entitlements, args.identifier)
        except Fault as fault:
            raise SystemExit(f"macho.py sign: {args.exe}: {fault}")
        write_atomically(args.output or args.exe, signed)
        return 0
    checker = Checker(data, args)
    faults = checker.run()
    if faults:
        for fault in faults:
            print(f"macho.py check: {args.exe}: {fault}", file=sys.stderr)
        return 1
    for line in checker.lines:
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
