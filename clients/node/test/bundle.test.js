'use strict';
// An app that bundles the client (as Electron apps often are, with webpack
// or esbuild) and ships the bundle with node_modules beside it, holding only
// the platform package: the client must find that package at run time.
// The bundlers are pinned in test/bundlers/package.json and installed there
// by scripts/install-deps test; without them this test fails.

const test = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { PLATFORM_PACKAGES } = require('../lib/find_program');

const client = path.join(__dirname, '..');
const bundlers = path.join(__dirname, 'bundlers');
const platformPackage = PLATFORM_PACKAGES[`${process.platform}-${process.arch}`];
const skip = process.platform === 'linux' && platformPackage ? false : `no Linux platform package for ${process.platform}-${process.arch}`;
const PATIENCE_MS = 120000;

// The pinned version of each bundler, or an error that says how to get it.
function tool(name, file) {
  const pinned = require(path.join(bundlers, 'package.json')).devDependencies[name];
  let installed;
  try {
    installed = require(require.resolve(`${name}/package.json`, { paths: [bundlers] })).version;
  } catch {
    installed = 'nothing';
  }
  assert.strictEqual(installed, pinned,
    `${name} ${pinned} is not installed in ${bundlers} (found ${installed}): run scripts/install-deps test, or npm ci there`);
  return path.join(bundlers, 'node_modules', name, file);
}

// The app's sources, with the client as npm installs it (its "files").
function writeApp(dir) {
  const installed = path.join(dir, 'node_modules', 'monotap');
  const manifest = require(path.join(client, 'package.json'));
  for (const entry of [...manifest.files, 'package.json']) {
    fs.cpSync(path.join(client, entry), path.join(installed, entry), { recursive: true });
  }
  fs.writeFileSync(path.join(dir, 'app.js'), [
    "const monotap = require('monotap');",
    'monotap.start({ timeout: 30000 }).then(async (capture) => {',
    '  await capture.stop();',
    "  console.log('started and stopped the packaged program');",
    '}, (error) => {',
    '  console.error(`${error.message} (${error.code})`);',
    '  process.exitCode = 1;',
    '});',
  ].join('\n') + '\n');
}

// What ships: node_modules with the platform package alone, whose program
// says "ready" and runs until its stdin closes.
function writeShipped(dir) {
  const bin = path.join(dir, 'node_modules', platformPackage, 'bin');
  fs.mkdirSync(bin, { recursive: true });
  fs.writeFileSync(path.join(bin, '..', 'package.json'), JSON.stringify({ name: platformPackage, version: '0.1.0' }));
  fs.writeFileSync(path.join(bin, 'monotap'), '#!/bin/sh\necho ready >&2\nexec /bin/cat >/dev/null\n', { mode: 0o755 });
}

function run(command, args, cwd) {
  const result = spawnSync(command, args, { cwd, encoding: 'utf8', timeout: PATIENCE_MS });
  return { ...result, output: `${result.stdout}${result.stderr}${result.error ? result.error.message : ''}` };
}

const BUNDLERS = [
  {
    name: 'webpack',
    bundle: (src, out) => {
      const config = `module.exports = { mode: 'production', target: 'node', entry: './app.js', ` +
        `output: { path: ${JSON.stringify(path.dirname(out))}, filename: ${JSON.stringify(path.basename(out))} } };\n`;
      fs.writeFileSync(path.join(src, 'webpack.config.js'), config);
      const cli = tool('webpack-cli', path.join('bin', 'cli.js'));
      tool('webpack', 'package.json');
      return run(process.execPath, [cli, '--config', 'webpack.config.js', '--no-color'], src);
    },
    // "Critical dependency: ..." is webpack compiling a lookup it cannot follow.
    clean: (result) => !/WARNING|ERROR/.test(result.output),
  },
  {
    name: 'esbuild',
    bundle: (src, out) => {
      const cli = tool('esbuild', path.join('bin', 'esbuild'));
      return run(process.execPath, [cli, 'app.js', '--bundle', '--platform=node', `--outfile=${out}`, '--log-level=warning'], src);
    },
    clean: (result) => result.stderr === '',
  },
];

for (const bundler of BUNDLERS) {
  test(`bundled by ${bundler.name}, the app finds the platform package beside the bundle`, { skip }, () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), `monotap-bundle-${bundler.name}-`));
    try {
      const src = path.join(dir, 'src');
      const ship = path.join(dir, 'ship');
      writeApp(src);
      writeShipped(ship);
      const bundle = path.join(ship, 'app.js');
      const built = bundler.bundle(src, bundle);
      assert.strictEqual(built.status, 0, `${bundler.name} failed:\n${built.output}`);
      // From another folder, with no MONOTAP_PATH and an empty PATH: only
      // the package beside the bundle can be found.
      const result = spawnSync(process.execPath, [bundle], { cwd: os.tmpdir(), env: { PATH: '' }, encoding: 'utf8', timeout: PATIENCE_MS });
      assert.strictEqual(result.status, 0, `the app bundled by ${bundler.name}: ${result.stderr}${result.error || ''}`);
      assert.strictEqual(result.stdout, 'started and stopped the packaged program\n');
      const warning = Math.max(built.output.search(/WARNING|ERROR/), 0);
      assert.ok(bundler.clean(built), `${bundler.name} warned:\n${built.output.slice(warning)}`);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
}
