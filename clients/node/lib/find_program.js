'use strict';
// Finds the monotap executable, in this order: the path given; the
// MONOTAP_PATH environment variable; the executable of this platform's
// package (monotap-linux-x64, monotap-linux-arm64, monotap-win32-x64,
// monotap-darwin-x64 or monotap-darwin-arm64, installed beside this one as
// an optional dependency); "monotap" on PATH.

const fs = require('fs');
const path = require('path');
const { createRequire } = require('module');
const { readElf } = require('./elf');
const { MonotapError } = require('./errors');

// The platform package is looked up at run time, from where the running
// file is: a bundler must not compile the lookup into its own module map.
// webpack rewrites require.resolve (the package is then never found) but
// leaves __non_webpack_require__ as the bundle's own require; elsewhere
// (Node, esbuild's bundles) __filename is the running file.
function resolveAtRunTime(request) {
  const runtimeRequire = typeof __non_webpack_require__ === 'function' ? __non_webpack_require__ : createRequire(__filename);
  return runtimeRequire.resolve(request);
}

const PLATFORM_PACKAGES = {
  'linux-x64': 'monotap-linux-x64',
  'linux-arm64': 'monotap-linux-arm64',
  'win32-x64': 'monotap-win32-x64',
  'darwin-x64': 'monotap-darwin-x64',
  'darwin-arm64': 'monotap-darwin-arm64',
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

// Under Electron, a file inside the app's packed archive cannot be
// executed; the packager puts the files to run beside it, in
// app.asar.unpacked. The archive is the last app.asar in the path (the
// folders above it may have any name); outside Electron there is none.
function outsideAsar(file, versions = process.versions) {
  if (!versions.electron) return file;
  const archives = [...file.matchAll(/[\\/]app\.asar(?=[\\/])/g)];
  if (archives.length === 0) return file;
  const end = archives[archives.length - 1].index + '/app.asar'.length;
  return `${file.slice(0, end)}.unpacked${file.slice(end)}`;
}

// Whether the file starts as something the system runs: its executable
// format (Mach-O, thin or universal, on macOS; ELF elsewhere), or "#!".
// Node's spawn() hands any other file to /bin/sh, which fails in its own
// words (status 127, or 2 for a Mach-O on Linux); the system says ENOEXEC,
// as Python's subprocess reports it. Windows decides by the name's
// extension.
const ELF = '7f454c46';
const MACH_O = ['feedface', 'feedfacf', 'cefaedfe', 'cffaedfe', 'cafebabe'];

// An ELF program for another CPU is refused too (the shell would be handed
// it as well), unless qemu is registered with the kernel to run that CPU's.
const ELF_MACHINES = { x64: 62, arm64: 183, ia32: 3, arm: 40, riscv64: 243, ppc64: 21, s390x: 22, loong64: 258 };
const QEMU_NAMES = { 62: 'x86_64', 183: 'aarch64', 3: 'i386', 40: 'arm', 243: 'riscv64', 21: 'ppc64', 22: 's390x', 258: 'loongarch64' };

function emulated(machine) {
  const name = QEMU_NAMES[machine];
  return name !== undefined && fs.existsSync(`/proc/sys/fs/binfmt_misc/qemu-${name}`);
}

// Why the system could not run the file, or null where it could (or where
// only the system can tell): { loader } for an ELF program of this CPU
// whose loader is missing (a glibc build on musl, where spawn() would say
// ENOENT of the file itself), true for any other reason. A Mach-O program's
// CPU is left to macOS: Rosetta runs x86-64 ones on Apple silicon, and an
// x64 Node under Rosetta still starts arm64 ones natively.
function unrunnable(file, platform, arch) {
  if (platform === 'win32') return null;
  let fd;
  try {
    fd = fs.openSync(file, 'r');
    const head = Buffer.alloc(4);
    const hex = head.subarray(0, fs.readSync(fd, head, 0, 4, 0)).toString('hex');
    const formats = platform === 'darwin' ? MACH_O : [ELF];
    if (hex.startsWith('2321')) return null;
    if (!formats.includes(hex)) return true;
    if (hex !== ELF) return null;
    const elf = readElf(fd);
    if (elf === null) return true;
    const wanted = ELF_MACHINES[arch];
    if (wanted === undefined) return null;
    // qemu looks for another CPU's loader under a prefix of its own.
    if (elf.machine !== wanted) return emulated(elf.machine) ? null : true;
    return elf.loader === null || fs.existsSync(elf.loader) ? null : { loader: elf.loader };
  } catch {
    return null; // unreadable but executable: let the system decide
  } finally {
    if (fd !== undefined) fs.closeSync(fd);
  }
}

function checked(file, origin, platform = process.platform, arch = process.arch) {
  if (file === '') throw new MonotapError(`monotap was not found: the path is empty (${origin})`, { code: 'ENOENT' });
  if (!fs.existsSync(file)) throw new MonotapError(`monotap was not found at ${file} (${origin})`, { code: 'ENOENT' });
  if (!executable(file)) throw new MonotapError(`${file} is not an executable file (${origin})`, { code: 'EACCES' });
  const problem = unrunnable(file, platform, arch);
  if (problem && problem.loader) {
    const message = `${file} needs glibc, but its ELF loader ${problem.loader} is not on this system (${origin})`;
    throw new MonotapError(message, { code: 'ENOEXEC' });
  }
  if (problem) throw new MonotapError(`${file} is not a program this system can run (${origin})`, { code: 'ENOEXEC' });
  return file;
}

// The executable of the platform package, or null where none is installed.
function fromPlatformPackage({ platform, arch, resolve, versions }) {
  const name = PLATFORM_PACKAGES[`${platform}-${arch}`];
  if (name === undefined) return null;
  let manifest;
  try {
    manifest = resolve(`${name}/package.json`);
  } catch {
    return null;
  }
  const file = outsideAsar(path.join(path.dirname(manifest), 'bin', programName(platform)), versions);
  return checked(file, `package ${name}`, platform, arch);
}

// The program to run; throws a MonotapError (code ENOENT, EACCES or
// ENOEXEC) saying why there is none. An empty path given is an error, not
// "look elsewhere": it is most often a setting that was never filled in.
// host: this process's platform, arch, module resolution and
// process.versions, which the tests replace.
function findProgram(given, env, host = {}) {
  const { platform = process.platform, arch = process.arch } = host;
  const resolve = host.resolve || resolveAtRunTime;
  const versions = host.versions || process.versions;
  if (given !== undefined && given !== null) return checked(String(given), 'the path given', platform, arch);
  if (env && env.MONOTAP_PATH) return checked(env.MONOTAP_PATH, 'MONOTAP_PATH', platform, arch);
  const packaged = fromPlatformPackage({ platform, arch, resolve, versions });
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
