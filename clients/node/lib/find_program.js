'use strict';
// Finds the monotap executable: the path given, or "monotap" on PATH.

const fs = require('fs');
const path = require('path');

function executable(file) {
  try {
    fs.accessSync(file, fs.constants.X_OK);
    return fs.statSync(file).isFile();
  } catch {
    return false;
  }
}

// The program to run; throws an Error saying why there is none.
function findProgram(given, env) {
  if (given !== undefined && given !== null) {
    const file = String(given);
    if (!fs.existsSync(file)) throw new Error(`monotap was not found at ${file}`);
    if (!executable(file)) throw new Error(`${file} is not an executable file`);
    return file;
  }
  const searchPath = (env && env.PATH) || '';
  for (const dir of searchPath.split(path.delimiter)) {
    if (dir === '') continue;
    const file = path.join(dir, 'monotap');
    if (executable(file)) return file;
  }
  throw new Error(
    `monotap was not found on PATH (${searchPath || 'empty'}): install it, or pass its location as start({ path })`,
  );
}

module.exports = { findProgram };
