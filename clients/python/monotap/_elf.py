"""What the kernel reads of an ELF program before it runs it: the CPU it is
for (e_machine) and the loader it asks for (PT_INTERP in the program
headers), in 32- or 64-bit files of either byte order."""
import os
import struct
from typing import BinaryIO, NamedTuple, Optional

PT_INTERP = 3
_PATH_MAX = 4096  # the kernel refuses a longer loader path
_TABLE_MAX = 65536  # nor does it read a longer program header table

# Per class (EI_CLASS): the ELF header after e_ident, read as e_machine,
# e_phoff, e_phentsize, e_phnum; a program header as p_type, p_offset,
# p_filesz; and a program header's size.
_LAYOUTS = {
    1: ("2xH4x4xI4x4x2xHH", "II8xI", 32),
    2: ("2xH4x8xQ8x4x2xHH", "I4xQ16xQ", 56),
}


class Elf(NamedTuple):
    machine: int
    loader: Optional[str]  # None: a static program


def _read_at(file: BinaryIO, size: int, at: int, length: int) -> Optional[bytes]:
    if at + length > size:
        return None
    file.seek(at)
    data = file.read(length)
    return data if len(data) == length else None


def read_elf(file: BinaryIO) -> Optional[Elf]:
    """The ELF program open as file, or None where the kernel could not load
    it: cut short (the header, the program headers or the loader's path
    beyond the end), or malformed."""
    size = os.fstat(file.fileno()).st_size
    ident = _read_at(file, size, 0, 16)
    if ident is None or ident[:4] != b"\x7fELF" or ident[4] not in _LAYOUTS or ident[5] not in (1, 2):
        return None
    order = "<" if ident[5] == 1 else ">"
    header_layout, entry_layout, entry_size = _LAYOUTS[ident[4]]
    header = _read_at(file, size, 16, struct.calcsize(order + header_layout))
    if header is None:
        return None
    machine, table_at, given_entry_size, count = struct.unpack(order + header_layout, header)
    if given_entry_size != entry_size or not 0 < count * entry_size <= _TABLE_MAX:
        return None
    table = _read_at(file, size, table_at, count * entry_size)
    if table is None:
        return None
    for at in range(0, len(table), entry_size):
        kind, offset, length = struct.unpack_from(order + entry_layout, table, at)
        if kind != PT_INTERP:
            continue
        if not 2 <= length <= _PATH_MAX:
            return None
        path = _read_at(file, size, offset, length)
        # The kernel wants the path ended by its NUL, within the length given.
        if path is None or path[-1] != 0:
            return None
        return Elf(machine, os.fsdecode(path[:path.index(0)]))
    return Elf(machine, None)
