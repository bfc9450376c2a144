'use strict';
// Finds the monotap executable, in this order: the path given; the
// MONOTAP_PATH environment variable; the executable of this platform's
// package (monotap-linux-x64, monotap-linux-arm64 or monotap-win32-x64,
// installed beside this one as an optional dependency); "monotap" on PATH.

const fs = require('fs');
const path = require('path');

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

function checked(file, origin) {
  if (!fs.existsSync(file)) throw new Error(`monotap was not found at ${file} (${origin})`);
  if (!executable(file)) throw new Error(`${file} is not an executable file (${origin})`);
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
  return checked(outsideAsar(path.join(path.dirname(manifest), 'bin', programName(platform))), `package ${name}`);
}

// The program to run; throws an Error saying why there is none.
function findProgram(given, env, platform = process.platform, arch = process.arch, resolve = require.resolve) {
  if (given !== undefined && given !== null) return checked(String(given), 'the path given');
  if (env && env.MONOTAP_PATH) return checked(env.MONOTAP_PATH, 'MONOTAP_PATH');
  const packaged = fromPlatformPackage(platform, arch, resolve);
  if (packaged !== null) return packaged;
  const searchPath = (env && (env.PATH || env.Path)) || '';
  for (const dir of searchPath.split(path.delimiter)) {
    if (dir === '') continue;
    const file = path.join(dir, programName(platform));
    if (executable(file)) return file;
  }
  const name = PLATFORM_PACKAGES[`${platform}-${arch}`];
  throw new Error(
    `monotap was not found: no ${name ? `package ${name}` : `package for ${platform}-${arch}`}, ` +
      `no MONOTAP_PATH, and not on PATH (${searchPath || 'empty'}); install it, or pass its location as start({ path })`,
  );
}

module.exports = { findProgram, outsideAsar, PLATFORM_PACKAGES };
