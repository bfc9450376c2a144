"""Small Mach-O executables laid out as a linker lays them out, unsigned, for
the tests of packaging/macho.py and of the release's gate (stand-ins for
the macOS program, made with no macOS toolchain)."""
import hashlib
import struct

LIBSYSTEM = "/usr/lib/libSystem.B.dylib"
LIBOBJC = "/usr/lib/libobjc.A.dylib"
SCK = "/System/Library/Frameworks/ScreenCaptureKit.framework/Versions/A/ScreenCaptureKit"
UNDEFINED = ["_write", "_objc_msgSend", "_OBJC_CLASS_$_SCStream"]  # ordinals 1, 2, 3
CPU = {"arm64": (0x0100000C, 0), "x86_64": (0x01000007, 3)}


def build(arch="arm64", libs=((LIBSYSTEM, False), (LIBOBJC, False), (SCK, True)),
          undefined=UNDEFINED, minos=(13, 0), platform=1, version_min=None,
          signature=False, padding=True, subtype=None, binds=None, chained=None,
          flags=0x200085, dylinker="/usr/lib/dyld"):
    """A small executable as a linker lays it out: header and load commands,
    __text at 0x400 (or straight after the commands, with no padding); in
    __LINKEDIT dyld's bind info (by default binding each undefined symbol),
    optionally chained-fixup imports, the symbol table, optionally a
    placeholder signature. binds and chained are (name, library ordinal)."""
    cputype, cpusubtype = CPU[arch]
    if subtype is not None:
        cpusubtype = subtype
    ver = (minos[0] << 16) | (minos[1] << 8)

    def lc(cmd, body):
        return struct.pack("<II", cmd, 8 + len(body)) + body

    def named(cmd, head, name):  # a command whose name follows its fixed fields
        raw = name.encode() + b"\0"
        raw += bytes(-(12 + len(head) + len(raw)) % 8)
        return lc(cmd, struct.pack("<I", 12 + len(head)) + head + raw)

    def segment(name, vmaddr, vmsize, fileoff, filesize, prot, sections=b"", nsects=0):
        return lc(0x19, struct.pack("<16sQQQQiiII", name.encode(), vmaddr, vmsize, fileoff,
                                    filesize, prot, prot, nsects, 0) + sections)

    names = list(undefined) + ["_main"]
    ordinal = {name: i % len(libs) + 1 for i, name in enumerate(undefined)}
    symbols, at = b"", 1
    for name in names:
        if name == "_main":  # defined: never judged by the allowed list
            symbols += struct.pack("<IBBHQ", at, 0x0F, 1, 0, 0x100000400)
        else:
            symbols += struct.pack("<IBBHQ", at, 0x01, 0, ordinal[name] << 8, 0)
        at += len(name) + 1
    # Bind opcodes: ordinal, symbol name, type pointer, segment 1 offset 0, bind.
    bind = b"".join(bytes([0x10 | o, 0x40]) + n.encode() + b"\0\x51\x71\x00\x90"
                    for n, o in (ordinal.items() if binds is None else binds)) + b"\0"
    bind += bytes(-len(bind) % 8)
    fixups = b""
    if chained is not None:  # dyld_chained_fixups_header, DYLD_CHAINED_IMPORT entries, names
        pool = b"".join(n.encode() + b"\0" for n, _ in chained)
        imports, at = b"", 0
        for n, o in chained:
            imports += struct.pack("<I", o | at << 9)
            at += len(n) + 1
        fixups = struct.pack("<7I4x", 0, 28, 32, 32 + len(imports), len(chained), 1, 0) + imports + pool
        fixups += bytes(-len(fixups) % 8)
    strtab = b"\0" + b"".join(n.encode() + b"\0" for n in names)
    # __LINKEDIT ends just short of a page, so a signature must grow its vmsize.
    # Its end not 16-byte aligned either, so the signature must be aligned.
    strtab += bytes(0x4000 - 0x28 - len(bind) - len(fixups) - len(symbols) - len(strtab))
    text_size, linkedit_off = 0x4000, 0x4000

    def commands(text_start):
        section = struct.pack("<16s16sQQIIIIIIII", b"__text", b"__TEXT", 0x100000000 + text_start,
                              0x2345, text_start, 4, 0, 0, 0x80000400, 0, 0, 0)
        bindoff = linkedit_off
        fixupsoff = bindoff + len(bind)
        symoff = fixupsoff + len(fixups)
        stroff = symoff + len(symbols)
        linkedit_size = stroff + len(strtab) - linkedit_off
        sig_at = (linkedit_off + linkedit_size + 15) // 16 * 16
        if signature:
            linkedit_size = sig_at + 0x200 - linkedit_off
        out = [segment("__PAGEZERO", 0, 0x100000000, 0, 0, 0),
               segment("__TEXT", 0x100000000, text_size, 0, text_size, 5, section, 1),
               segment("__LINKEDIT", 0x100000000 + text_size, -(-linkedit_size // 0x4000) * 0x4000,
                       linkedit_off, linkedit_size, 1),
               lc(0x80000022, struct.pack("<10I", 0, 0, bindoff, len(bind), 0, 0, 0, 0, 0, 0)),
               lc(0x2, struct.pack("<4I", symoff, len(names), stroff, len(strtab))),
               lc(0x32, struct.pack("<4I", platform, ver, ver, 0)),
               named(0xE, b"", dylinker)]
        if chained is not None:
            out.append(lc(0x80000034, struct.pack("<II", fixupsoff, len(fixups))))
        if version_min is not None:
            vm = (version_min[0] << 16) | (version_min[1] << 8)
            out.append(lc(0x24, struct.pack("<II", vm, vm)))
        for name, weak in libs:
            out.append(named(0x80000018 if weak else 0xC, struct.pack("<III", 2, 0x10000, 0x10000), name))
        if signature:
            out.append(lc(0x1D, struct.pack("<II", sig_at, 0x200)))
        return b"".join(out), len(out), linkedit_size

    text_start = 32 + len(commands(0)[0]) if not padding else 0x400
    cmds, ncmds, linkedit_size = commands(text_start)
    header = struct.pack("<7I4x", 0xFEEDFACF, cputype, cpusubtype, 2, ncmds, len(cmds), flags)
    data = bytearray(header + cmds)
    data += bytes(text_start - len(data))
    # Code unlike on every page, so no page's hash stands for another's.
    code = b"".join(hashlib.sha256(i.to_bytes(4, "little")).digest() for i in range(text_size // 32))
    data += code[:text_size - text_start]
    data += bind + fixups + symbols + strtab
    if signature:  # the linker's placeholder: a SuperBlob that the signer replaces
        data += bytes(-len(data) % 16)
        data += struct.pack(">III", 0xFADE0CC0, 12, 0) + bytes(0x200 - 12)
    assert len(data) == linkedit_off + linkedit_size
    return bytes(data)
