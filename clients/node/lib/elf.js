'use strict';
// What the kernel reads of an ELF program before it runs it: the CPU it is
// for (e_machine) and the loader it asks for (PT_INTERP in the program
// headers), in 32- or 64-bit files of either byte order.

const fs = require('fs');

const PT_LOAD = 1;
const PT_INTERP = 3;
const PATH_MAX = 4096; // the kernel refuses a longer loader path
const MAX_TABLE_BYTES = 65536; // and a larger program header table

// The two layouts: where the ELF header keeps the program header table, and
// where each program header keeps its type, offset and size.
const LAYOUTS = {
  1: { headerSize: 52, phoff: 28, phentsize: 42, phnum: 44, entrySize: 32, offset: 4, filesz: 16, word: 4 },
  2: { headerSize: 64, phoff: 32, phentsize: 54, phnum: 56, entrySize: 56, offset: 8, filesz: 32, word: 8 },
};

function reader(buffer, bigEndian) {
  return {
    u16: (at) => (bigEndian ? buffer.readUInt16BE(at) : buffer.readUInt16LE(at)),
    u32: (at) => (bigEndian ? buffer.readUInt32BE(at) : buffer.readUInt32LE(at)),
    // A 64-bit offset beyond what a Number holds exactly lies beyond any file.
    word: (at, size) => {
      if (size === 4) return bigEndian ? buffer.readUInt32BE(at) : buffer.readUInt32LE(at);
      const value = bigEndian ? buffer.readBigUInt64BE(at) : buffer.readBigUInt64LE(at);
      return value > BigInt(Number.MAX_SAFE_INTEGER) ? Infinity : Number(value);
    },
  };
}

function readAt(fd, position, length) {
  const buffer = Buffer.alloc(length);
  const read = fs.readSync(fd, buffer, 0, length, position);
  return read === length ? buffer : null;
}

// { machine, loader } of the ELF file open as fd (loader: null for a static
// program), or null where it could not run: malformed, or cut short (its
// program headers or loader path beyond the end, which the kernel refuses,
// or what it loads, which would end it with SIGBUS once it ran).
function readElf(fd) {
  const ident = readAt(fd, 0, 16);
  if (ident === null || ident.toString('hex', 0, 4) !== '7f454c46') return null;
  const layout = LAYOUTS[ident[4]];
  if (layout === undefined || (ident[5] !== 1 && ident[5] !== 2)) return null;
  const header = readAt(fd, 0, layout.headerSize);
  if (header === null) return null;
  const read = reader(header, ident[5] === 2);
  const machine = read.u16(18);
  const entrySize = read.u16(layout.phentsize);
  const count = read.u16(layout.phnum);
  const tableAt = read.word(layout.phoff, layout.word);
  if (count === 0 || entrySize < layout.entrySize || entrySize * count > MAX_TABLE_BYTES || tableAt === Infinity) return null;
  const table = readAt(fd, tableAt, entrySize * count);
  if (table === null) return null;
  const entries = reader(table, ident[5] === 2);
  const fileSize = fs.fstatSync(fd).size;
  let loader = null;
  for (let i = 0; i < count; i++) {
    const at = i * entrySize;
    const type = entries.u32(at);
    const offset = entries.word(at + layout.offset, layout.word);
    const size = entries.word(at + layout.filesz, layout.word);
    if (type === PT_LOAD && offset + size > fileSize) return null;
    if (type !== PT_INTERP || loader !== null) continue;
    if (offset === Infinity || size < 2 || size > PATH_MAX) return null;
    const text = readAt(fd, offset, size);
    // The kernel wants the path ended by its NUL, within the size given.
    if (text === null || text[size - 1] !== 0) return null;
    loader = text.toString('utf8', 0, text.indexOf(0));
  }
  return { machine, loader };
}

module.exports = { readElf };
