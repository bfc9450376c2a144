'use strict';
// index.d.ts type-checked as an app would use it (test/types/usage.ts), with
// --strict and without skipLibCheck, against the @types/node installed
// beside TypeScript. Needs TypeScript: TYPESCRIPT_DIR names a folder whose
// node_modules hold typescript and @types/node (one folder per @types/node
// version, to try a range); otherwise it looks from this folder up.

const test = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

function typescriptIn(dir) {
  try {
    const tsc = require.resolve('typescript/bin/tsc', { paths: [dir] });
    const types = path.dirname(require.resolve('@types/node/package.json', { paths: [dir] }));
    return { tsc, typeRoots: path.dirname(types) };
  } catch {
    return null;
  }
}

const found = typescriptIn(process.env.TYPESCRIPT_DIR || __dirname);
const skip = found ? false : 'TypeScript and @types/node are not installed (set TYPESCRIPT_DIR to a folder holding them)';

test('index.d.ts: an app type-checks with --strict and the library checks on', { skip }, () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'monotap-types-'));
  try {
    const config = {
      compilerOptions: {
        strict: true,
        skipLibCheck: false,
        noEmit: true,
        target: 'es2022',
        lib: ['es2022'],
        module: 'commonjs',
        moduleResolution: 'node',
        esModuleInterop: true,
        typeRoots: [found.typeRoots],
        types: ['node'],
      },
      files: [path.join(__dirname, 'types', 'usage.ts')],
    };
    const file = path.join(dir, 'tsconfig.json');
    fs.writeFileSync(file, JSON.stringify(config));
    const run = spawnSync(process.execPath, [found.tsc, '-p', file], { encoding: 'utf8' });
    const types = require(path.join(found.typeRoots, 'node', 'package.json')).version;
    assert.strictEqual(run.status, 0, `tsc with @types/node ${types}:\n${run.stdout}${run.stderr}`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
