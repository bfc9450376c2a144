'use strict';
// Finds the monotap executable, in this order: the path given; the
// MONOTAP_PATH environment variable; the executable of this platform's
// package (monotap-linux-x64, monotap-linux-arm64 or monotap-win32-x64,
// installed beside this one as an optional dependency); "monotap" on PATH.

const fs = require('fs');
const path = require('path');
const { MonotapError } = require('./errors');

const PLATFORM_PACKAGES = {
  'linux-x64': 'monotap-linux-x64',
  'linux-arm64': 'monotap-linux-arm64',
  'win32-x64': 'monotap-win32-x64',
};

function executable(file) {
  try {
    if (process.platform !== 'win32') fs.accessSync(file, fs.constants.X_OK);
    return fs.statSync(file).isFile();
  } catch {
    return false;
  }
}

function programName(platform) {
  return platform === 'win32' ? 'monotap.exe' : 'monotap';
}

// A file inside an Electron app's packed archive cannot be executed; the
// packager puts the files to run beside it, in app.asar.unpacked.
function outsideAsar(file) {
  return file.replace(/([\\/])app\.asar([\\/])/, '$1app.asar.unpacked$2');
}

// Whether the file starts as something the system runs: an executable
// format, or "#!". Node's spawn() hands any other file to /bin/sh, which
// fails in its own words (status 127); the system says ENOEXEC, as Python's
// subprocess reports it. Windows decides by the name's extension.
const PROGRAM_STARTS = ['7f454c46', '2321', 'feedface', 'feedfacf', 'cefaedfe', 'cffaedfe', 'cafebabe'];

// An ELF program for another CPU is refused too (the shell would be handed
// it as well), unless qemu is registered with the kernel to run that CPU's.
const ELF_MACHINES = { x64: 62, arm64: 183, ia32: 3, arm: 40, riscv64: 243, ppc64: 21, s390x: 22, loong64: 258 };
const QEMU_NAMES = { 62: 'x86_64', 183: 'aarch64', 3: 'i386', 40: 'arm', 243: 'riscv64', 21: 'ppc64', 22: 's390x', 258: 'loongarch64' };

function emulated(machine) {
  const name = QEMU_NAMES[machine];
  return name !== undefined && fs.existsSync(`/proc/sys/fs/binfmt_misc/qemu-${name}`);
}

function runnable(file, platform, arch = process.arch) {
  if (platform === 'win32') return true;
  let fd;
  try {
    fd = fs.openSync(file, 'r');
    const head = Buffer.alloc(20);
    const length = fs.readSync(fd, head, 0, 20, 0);
    const hex = head.subarray(0, Math.min(length, 4)).toString('hex');
    if (hex !== '7f454c46') return PROGRAM_STARTS.some((start) => hex.startsWith(start));
    if (length < 20) return false;
    const machine = head[5] === 2 ? head.readUInt16BE(18) : head.readUInt16LE(18);
    const wanted = ELF_MACHINES[arch];
    return wanted === undefined || machine === wanted || emulated(machine);
  } catch {
    return true; // unreadable but executable: let the system decide
  } finally {
    if (fd !== undefined) fs.closeSync(fd);
  }
}

function checked(file, origin, platform = process.platform) {
  if (file === '') throw new MonotapError(`monotap was not found: the path is empty (${origin})`, { code: 'ENOENT' });
  if (!fs.existsSync(file)) throw new MonotapError(`monotap was not found at ${file} (${origin})`, { code: 'ENOENT' });
  if (!executable(file)) throw new MonotapError(`${file} is not an executable file (${origin})`, { code: 'EACCES' });
  if (!runnable(file, platform)) {
    throw new MonotapError(`${file} is not a program this system can run (${origin})`, { code: 'ENOEXEC' });
  }
  return file;
}

// The executable of the platform package, or null where none is installed.
function fromPlatformPackage(platform, arch, resolve) {
  const name = PLATFORM_PACKAGES[`${platform}-${arch}`];
  if (name === undefined) return null;
  let manifest;
  try {
    manifest = resolve(`${name}/package.json`);
  } catch {
    return null;
  }
  return checked(outsideAsar(path.join(path.dirname(manifest), 'bin', programName(platform))), `package ${name}`, platform);
}

// The program to run; throws a MonotapError (code ENOENT, EACCES or
// ENOEXEC) saying why there is none. An empty path given is an error, not
// "look elsewhere": it is most often a setting that was never filled in.
function findProgram(given, env, platform = process.platform, arch = process.arch, resolve = require.resolve) {
  if (given !== undefined && given !== null) return checked(String(given), 'the path given', platform);
  if (env && env.MONOTAP_PATH) return checked(env.MONOTAP_PATH, 'MONOTAP_PATH', platform);
  const packaged = fromPlatformPackage(platform, arch, resolve);
  if (packaged !== null) return packaged;
  const searchPath = (env && (env.PATH || env.Path)) || '';
  for (const dir of searchPath.split(path.delimiter)) {
    if (dir === '') continue;
    const file = path.join(dir, programName(platform));
    if (executable(file)) return file;
  }
  const name = PLATFORM_PACKAGES[`${platform}-${arch}`];
  throw new MonotapError(
    `monotap was not found: no ${name ? `package ${name}` : `package for ${platform}-${arch}`}, ` +
      `no MONOTAP_PATH, and not on PATH (${searchPath || 'empty'}); install it, or pass its location as start({ path })`,
    { code: 'ENOENT' },
  );
}

module.exports = { findProgram, outsideAsar, PLATFORM_PACKAGES };
