'use strict';
// The package as npm packs it: every relative link in its README points to a
// file inside the tarball (the README is shown from there, by the registry
// and in node_modules).

const test = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');

const here = path.join(__dirname, '..');
const npm = spawnSync('npm', ['--version'], { encoding: 'utf8' });
const skip = npm.status === 0 ? false : 'npm is not installed';

test("the README's relative links resolve inside the packed tarball", { skip }, () => {
  const run = spawnSync('npm', ['pack', '--dry-run', '--json', '--ignore-scripts'], { cwd: here, encoding: 'utf8' });
  assert.strictEqual(run.status, 0, `npm pack --dry-run: ${run.stderr}`);
  const packed = new Set(JSON.parse(run.stdout)[0].files.map((f) => f.path));
  assert.ok(packed.has('README.md'), 'the README is not packed');
  const readme = fs.readFileSync(path.join(here, 'README.md'), 'utf8');
  const links = [...readme.matchAll(/\]\(([^)#\s]+)(#[^)]*)?\)/g)].map((m) => m[1]).filter((l) => !/^[a-z]+:/i.test(l));
  for (const link of links) {
    assert.ok(packed.has(path.posix.normalize(link)), `the README links to ${link}, which is not in the tarball`);
  }
});
