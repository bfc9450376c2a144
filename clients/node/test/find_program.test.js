'use strict';
// What findProgram refuses before spawn() is handed it: ELF programs whose
// loader is missing (a glibc build installed on musl by an npm that ignores
// the "libc" field, where spawn() says ENOENT of a file that is there) or
// that are cut short; and where it looks for the program of an Electron app
// packed into app.asar.

const test = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { findProgram, outsideAsar, PLATFORM_PACKAGES } = require('../lib/find_program');

// The system's own dynamic executable, and the loader it names.
const realProgram = fs.realpathSync('/bin/true');
const realBytes = fs.readFileSync(realProgram);
const SYSTEM_LOADERS = ['/lib64/ld-linux-x86-64.so.2', '/lib/ld-linux-aarch64.so.1'];
const systemLoader = SYSTEM_LOADERS.find((loader) => realBytes.includes(`${loader}\0`));
const skip = process.platform === 'linux' && systemLoader ? false : `no known ELF loader named in ${realProgram}`;
const missingLoader = ['/lib/ld-musl-x86_64.so.1', '/lib/ld-musl-aarch64.so.1', '/no/such/ld.so'].find((l) => !fs.existsSync(l));

// A copy of the real program asking for another loader, as a glibc build
// does on Alpine.
function withLoader(bytes, loader) {
  const at = bytes.indexOf(`${systemLoader}\0`);
  assert.ok(loader.length <= systemLoader.length, `${loader} does not fit where ${systemLoader} is`);
  const copy = Buffer.from(bytes);
  copy.fill(0, at, at + systemLoader.length);
  copy.write(loader, at, 'latin1');
  return copy;
}

// A minimal ELF executable of either class and byte order for this CPU: a
// PT_PHDR, then a PT_INTERP naming `loader`.
function synthetic({ bits, bigEndian, machine, loader }) {
  const wide = bits === 64;
  const [headerSize, entrySize] = wide ? [64, 56] : [52, 32];
  const text = Buffer.from(`${loader}\0`);
  const file = Buffer.alloc(headerSize + 2 * entrySize + text.length);
  const u16 = (value, at) => (bigEndian ? file.writeUInt16BE(value, at) : file.writeUInt16LE(value, at));
  const u32 = (value, at) => (bigEndian ? file.writeUInt32BE(value, at) : file.writeUInt32LE(value, at));
  const word = (value, at) => (wide ? (bigEndian ? file.writeBigUInt64BE(BigInt(value), at) : file.writeBigUInt64LE(BigInt(value), at)) : u32(value, at));
  Buffer.from([0x7f, 0x45, 0x4c, 0x46, wide ? 2 : 1, bigEndian ? 2 : 1, 1]).copy(file);
  u16(2, 16); // ET_EXEC
  u16(machine, 18);
  u32(1, 20);
  word(headerSize, wide ? 32 : 28); // e_phoff
  u16(headerSize, wide ? 52 : 40);
  u16(entrySize, wide ? 54 : 42);
  u16(2, wide ? 56 : 44);
  const entry = (index, type, offset, size) => {
    const at = headerSize + index * entrySize;
    u32(type, at);
    word(offset, at + (wide ? 8 : 4));
    word(size, at + (wide ? 32 : 16));
  };
  entry(0, 6, headerSize, 2 * entrySize); // PT_PHDR
  entry(1, 3, headerSize + 2 * entrySize, text.length); // PT_INTERP
  text.copy(file, headerSize + 2 * entrySize);
  return file;
}

test('findProgram: ELF programs by their loader, and cut short', { skip }, () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'monotap-node-elf-'));
  const write = (name, bytes) => {
    const file = path.join(dir, name);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, bytes, { mode: 0o755 });
    return file;
  };
  const machine = realBytes.readUInt16LE(18); // x86-64 and arm64 Linux are little-endian
  const loaderAt = realBytes.indexOf(`${systemLoader}\0`);
  const noLoader = (file, origin = 'the path given') => ({
    code: 'ENOEXEC',
    message: `${file} needs glibc, but its ELF loader ${missingLoader} is not on this system (${origin})`,
  });
  const cannotRun = (file) => ({ code: 'ENOEXEC', message: `${file} is not a program this system can run (the path given)` });
  // 65535 headers of 65535 bytes each, which the kernel refuses to read.
  const hugeTable = () => {
    const copy = Buffer.from(realBytes);
    copy.writeUInt16LE(0xffff, 54);
    copy.writeUInt16LE(0xffff, 56);
    return copy;
  };
  const musl = write('musl/monotap', withLoader(realBytes, missingLoader));
  const packageName = PLATFORM_PACKAGES[`linux-${process.arch}`];
  const packaged = write(`node_modules/${packageName}/bin/monotap`, withLoader(realBytes, missingLoader));
  const resolvePackage = () => path.join(dir, 'node_modules', packageName, 'package.json');
  const cases = [
    { name: `the system's dynamic ${realProgram}`, file: realProgram, found: true },
    { name: 'a copy asking for a missing loader', file: musl, error: noLoader(musl) },
    { name: 'the same, as the platform package', file: undefined, resolve: resolvePackage, error: noLoader(packaged, `package ${packageName}`) },
    { name: 'a copy asking for a loader that is there', file: write('other-loader', withLoader(realBytes, '/bin/sh')), found: true },
    { name: 'cut after its ELF header', file: write('header-only', realBytes.subarray(0, 64)), error: cannotRun(path.join(dir, 'header-only')) },
    { name: 'cut inside its loader path', file: write('cut-loader', realBytes.subarray(0, loaderAt + 5)), error: cannotRun(path.join(dir, 'cut-loader')) },
    { name: 'cut inside its identification', file: write('ten-bytes', realBytes.subarray(0, 10)), error: cannotRun(path.join(dir, 'ten-bytes')) },
    { name: 'cut in half', file: write('half', realBytes.subarray(0, realBytes.length >> 1)), error: cannotRun(path.join(dir, 'half')) },
    { name: 'a program header table of 4 GB', file: write('huge-table', hugeTable()), error: cannotRun(path.join(dir, 'huge-table')) },
  ];
  if (fs.existsSync('/sbin/ldconfig')) cases.push({ name: 'a static executable (ldconfig)', file: fs.realpathSync('/sbin/ldconfig'), found: true });
  for (const bits of [32, 64]) {
    for (const bigEndian of [false, true]) {
      const name = `${bits}-bit ${bigEndian ? 'big' : 'little'}-endian`;
      const missing = write(`${name} missing`, synthetic({ bits, bigEndian, machine, loader: missingLoader }));
      cases.push({ name: `${name}, its loader missing`, file: missing, error: noLoader(missing) });
      cases.push({ name: `${name}, its loader there`, file: write(`${name} there`, synthetic({ bits, bigEndian, machine, loader: '/bin/sh' })), found: true });
    }
  }
  try {
    // Why: the system itself names the file, not its loader.
    const spawned = spawnSync(musl);
    assert.strictEqual(spawned.error && spawned.error.code, 'ENOENT', 'spawn() of the copy with a missing loader');
    for (const { name, file, resolve, found, error } of cases) {
      const host = { platform: 'linux', arch: process.arch, resolve: resolve || (() => { throw new Error('no package'); }) };
      const find = () => findProgram(file, { PATH: '' }, host);
      if (found) assert.strictEqual(find(), file, name);
      else assert.throws(find, (e) => e.name === 'MonotapError' && e.code === error.code && e.message === error.message, `${name}: not ${error.message}`);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// A Mach-O header as a linker writes it: magic, CPU type and subtype, MH_EXECUTE.
function machO(cpu) {
  const file = Buffer.alloc(32);
  file.writeUInt32LE(0xfeedfacf, 0);
  file.writeUInt32LE({ x64: 0x01000007, arm64: 0x0100000c }[cpu], 4);
  file.writeUInt32LE(2, 12);
  return file;
}

// What each system runs: Mach-O on macOS (its CPU left to macOS, which has
// Rosetta), ELF on Linux; the other system's program is refused as one
// that cannot run, whatever its ELF loader, never handed to /bin/sh.
test('findProgram: the executable format of the platform, Mach-O on macOS and ELF on Linux', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'monotap-node-format-'));
  const write = (name, bytes) => {
    const file = path.join(dir, name);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, bytes, { mode: 0o755 });
    return file;
  };
  // The platform package `name` holding `bytes`, in an app folder of its own.
  const installed = (app, name, bytes) => {
    const file = write(`${app}/node_modules/${name}/bin/monotap`, bytes);
    const resolve = (request) => {
      assert.strictEqual(request, `${name}/package.json`);
      return path.join(dir, app, 'node_modules', name, 'package.json');
    };
    return { file, resolve, origin: `package ${name}` };
  };
  const universal = Buffer.alloc(48);
  universal.writeUInt32BE(0xcafebabe, 0);
  universal.writeUInt32BE(2, 4);
  const linuxArm64 = synthetic({ bits: 64, bigEndian: false, machine: 183, loader: '/lib/ld-linux-aarch64.so.1' });
  const linuxX64 = synthetic({ bits: 64, bigEndian: false, machine: 62, loader: '/lib64/ld-linux-x86-64.so.2' });
  const given = (file) => ({ file, origin: 'the path given' });
  const cases = [
    { name: 'the arm64 package on Apple silicon', host: ['darwin', 'arm64'], ...installed('a', 'monotap-darwin-arm64', machO('arm64')), found: true },
    { name: 'the x64 package on an Intel Mac', host: ['darwin', 'x64'], ...installed('b', 'monotap-darwin-x64', machO('x64')), found: true },
    { name: 'an x86-64 Mach-O on Apple silicon (Rosetta)', host: ['darwin', 'arm64'], ...given(write('intel', machO('x64'))), found: true },
    { name: 'a universal Mach-O', host: ['darwin', 'x64'], ...given(write('universal', universal)), found: true },
    { name: 'a script on macOS', host: ['darwin', 'arm64'], ...given(write('script', '#!/bin/sh\n')), found: true },
    { name: "Linux's arm64 program on Apple silicon", host: ['darwin', 'arm64'], ...given(write('linux-arm64', linuxArm64)) },
    { name: "Linux's x86-64 program in the x64 package on an Intel Mac", host: ['darwin', 'x64'], ...installed('c', 'monotap-darwin-x64', linuxX64) },
    { name: 'a Mach-O program on Linux', host: ['linux', 'x64'], ...given(write('mac-x64', machO('x64'))) },
    { name: 'a universal Mach-O on Linux', host: ['linux', 'arm64'], ...given(path.join(dir, 'universal')) },
  ];
  try {
    for (const { name, host: [platform, arch], file, resolve, origin, found } of cases) {
      const host = { platform, arch, resolve: resolve || (() => { throw new Error('no package'); }) };
      const find = () => findProgram(resolve ? undefined : file, { PATH: '' }, host);
      if (found) {
        assert.strictEqual(find(), file, name);
      } else {
        const expected = `${file} is not a program this system can run (${origin})`;
        assert.throws(find, (e) => e.name === 'MonotapError' && e.code === 'ENOEXEC' && e.message === expected, `${name}: not ${expected}`);
      }
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('outsideAsar: the last app.asar of the path, and only under Electron', () => {
  const electron = { electron: '30.0.0', node: '20.11.1' };
  const node = { node: process.versions.node };
  const cases = [
    ['/opt/App/resources/app.asar/node_modules/m/bin/monotap', electron, '/opt/App/resources/app.asar.unpacked/node_modules/m/bin/monotap'],
    ['/opt/App/resources/app.asar/node_modules/m/bin/monotap', node, '/opt/App/resources/app.asar/node_modules/m/bin/monotap'],
    ['/home/u/app.asar/build/resources/app.asar/node_modules/m', electron, '/home/u/app.asar/build/resources/app.asar.unpacked/node_modules/m'],
    ['/a/app.asar/app.asar/m', electron, '/a/app.asar/app.asar.unpacked/m'],
    ['C:\\Users\\u\\app.asar\\App\\resources\\app.asar\\node_modules\\m', electron, 'C:\\Users\\u\\app.asar\\App\\resources\\app.asar.unpacked\\node_modules\\m'],
    ['/opt/App/resources/app.asar.unpacked/node_modules/m', electron, '/opt/App/resources/app.asar.unpacked/node_modules/m'],
    ['/opt/App/resources/myapp.asar/node_modules/m', electron, '/opt/App/resources/myapp.asar/node_modules/m'],
    ['/opt/App/resources/app.asar', electron, '/opt/App/resources/app.asar'],
    ['/usr/lib/node_modules/m/bin/monotap', electron, '/usr/lib/node_modules/m/bin/monotap'],
  ];
  for (const [file, versions, expected] of cases) {
    assert.strictEqual(outsideAsar(file, versions), expected, `${file} ${versions.electron ? 'under Electron' : 'under Node'}`);
  }
});
