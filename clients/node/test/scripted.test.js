'use strict';
// The client over the real program's process layer with a scripted capture
// (SCRIPTED_MONOTAP: build/tests/scripted_monotap): status lines, the bytes
// of a known capture, how each way of ending reaches the reader.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const monotap = require('..');
const { within, readSamples, joined, blockProblem, scriptedLauncher, gone } = require('./support');

const scripted = process.env.SCRIPTED_MONOTAP;
const skip = scripted ? false : 'SCRIPTED_MONOTAP names no scripted program';

function startScenario(launcher, scenario, description = '') {
  return monotap.start({
    path: launcher.file,
    env: { ...process.env, SCENARIO: scenario, DESCRIPTION: description },
  });
}

// What the "capture" scenario delivers: a table of buffer shapes (1617 mono
// samples, the mono buffer's [0, 1.5, -2] after the first 480), then 200
// buffers of 480 samples counting 0, 1, 2, ...
const SHAPE_SAMPLES = 1617;
const COUNTING_SAMPLES = 200 * 480;

test('a known capture arrives whole, in order, in whole samples; stop() ends it with status 0', { skip }, async () => {
  const launcher = scriptedLauncher(scripted);
  try {
    const capture = await within(startScenario(launcher, 'capture'), 'start()');
    const blocks = [];
    const reading = (async () => {
      for await (const block of capture) blocks.push(block);
    })();
    const total = () => blocks.reduce((n, b) => n + b.length, 0);
    await within(
      (async () => {
        while (total() < SHAPE_SAMPLES + COUNTING_SAMPLES) await new Promise((r) => setTimeout(r, 20));
      })(),
      `the capture's ${SHAPE_SAMPLES + COUNTING_SAMPLES} samples (got ${total()})`,
    );
    await within(Promise.all([capture.stop(), capture.stop()]), 'stop() twice');
    await within(reading, 'the end of the iteration after stop()');
    await within(capture.stop(), 'stop() after the end');

    for (const block of blocks) assert.strictEqual(blockProblem(block), null);
    const samples = joined(blocks);
    assert.strictEqual(samples.length, SHAPE_SAMPLES + COUNTING_SAMPLES, 'samples in the whole capture');
    assert.deepStrictEqual(Array.from(samples.subarray(480, 483)), [0, 1.5, -2], 'the mono buffer after the stereo one');
    const counting = samples.subarray(SHAPE_SAMPLES);
    const wrong = counting.findIndex((value, i) => value !== i);
    assert.strictEqual(wrong, -1, `counting sample ${wrong} is ${counting[wrong]}`);
  } finally {
    launcher.remove();
  }
});

const failuresBeforeReady = [
  { scenario: 'query-error', description: 'Connection refused' },
  { scenario: 'no-display', description: '', message: 'no display' },
  { scenario: 'start-error', description: '  spaced  ' },
  { scenario: 'screen-output-error', description: 'sortie écran ✗' },
  { scenario: 'audio-output-error', description: 'two\nlines' },
];

for (const { scenario, description, message = description } of failuresBeforeReady) {
  test(`before ready, ${scenario} ${JSON.stringify(description)}: start() rejects with the message`, { skip }, async () => {
    const launcher = scriptedLauncher(scripted);
    try {
      const error = await within(
        startScenario(launcher, scenario, description).then(
          () => assert.fail('start() resolved'),
          (e) => e,
        ),
        'start() to reject',
      );
      assert.ok(error instanceof Error, 'rejected with something other than an Error');
      assert.strictEqual(error.message, message);
      assert.strictEqual(error.exitCode, 1, 'exit status on the Error');
    } finally {
      launcher.remove();
    }
  });
}

// Ways a running capture ends badly, each read both ways (the async iterator
// and the Readable's events), by a reader that starts only once monotap has
// ended: every sample it wrote still comes, then the Error.
const failuresAfterReady = [
  { name: 'an error line', scenario: 'stop', description: 'Connection terminated' },
  { name: 'an error line with spaces and non-ASCII', scenario: 'stop', description: ' arrêt  ✗ ' },
  { name: 'an error line after samples', scenario: 'capture-stop', description: 'Connection terminated' },
  { name: 'a SIGTERM', scenario: 'endless', kill: 'SIGTERM', message: 'monotap was ended by signal SIGTERM' },
];

async function iterate(capture) {
  const blocks = [];
  try {
    for await (const block of capture) blocks.push(block);
  } catch (error) {
    return { blocks, error };
  }
  return { blocks, error: null };
}

function listen(capture) {
  return new Promise((resolve) => {
    const blocks = [];
    capture.on('data', (block) => blocks.push(block));
    capture.on('error', (error) => resolve({ blocks, error }));
    capture.on('end', () => resolve({ blocks, error: null }));
  });
}

// A started capture of the scenario. The program may say its error before
// "ready" (start() then rejects with the same message): it is run again
// until one run says "ready" first.
async function startUntilReady(launcher, env, message) {
  for (let run = 0; run < 20; run++) {
    try {
      return await within(monotap.start({ path: launcher.file, env }), 'start()');
    } catch (error) {
      assert.strictEqual(error.message, message, 'start() rejected with another message');
    }
  }
  assert.fail('20 runs said their error before "ready"');
}

for (const { name, scenario, description = '', kill, message = `stream stopped: ${description}` } of failuresAfterReady) {
  for (const [way, read] of [['iterator', iterate], ['Readable', listen]]) {
    test(`after ready, ${name}: the ${way} gives every sample, then the Error; stop() rejects with it`, { skip }, async () => {
      const launcher = scriptedLauncher(scripted);
      try {
        const record = path.join(launcher.dir, 'stdout');
        const env = { ...process.env, SCENARIO: scenario, DESCRIPTION: description, RECORD: record };
        const capture = await startUntilReady(launcher, env, message);
        if (kill) process.kill(capture.pid, kill);
        await within(
          (async () => {
            while (!gone(capture.pid)) await new Promise((r) => setTimeout(r, 20));
          })(),
          'monotap to end',
        );
        const { blocks, error } = await within(read(capture), 'the end of the reading');
        assert.ok(error instanceof Error, `the reading ended without an Error (${error})`);
        assert.strictEqual(error.message, message);
        for (const block of blocks) assert.strictEqual(blockProblem(block), null);
        const written = fs.readFileSync(record);
        const got = Buffer.from(joined(blocks).buffer);
        assert.ok(got.equals(written), `read ${got.length} bytes of samples, monotap wrote ${written.length}`);
        const stopped = await within(capture.stop().then(() => null, (e) => e), 'stop()');
        assert.ok(stopped instanceof Error, 'stop() resolved');
        assert.strictEqual(stopped.message, message);
      } finally {
        launcher.remove();
      }
    });
  }
}

test('leaving the loop early stops monotap, and stop() then resolves', { skip }, async () => {
  const launcher = scriptedLauncher(scripted);
  try {
    const capture = await within(startScenario(launcher, 'endless'), 'start()');
    for await (const block of capture) {
      assert.strictEqual(blockProblem(block), null);
      break;
    }
    await within(capture.stop(), 'stop() after the loop');
  } finally {
    launcher.remove();
  }
});

test('no program: start() rejects with an Error that says so', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'monotap-node-test-'));
  const notExecutable = path.join(dir, 'monotap');
  fs.writeFileSync(notExecutable, '');
  const cases = [
    { options: { env: { PATH: dir + '/none' } }, pattern: /^monotap was not found: .*not on PATH/ },
    { options: { env: { MONOTAP_PATH: dir + '/none/monotap' } }, pattern: /^monotap was not found at .* \(MONOTAP_PATH\)$/ },
    { options: { path: dir + '/none/monotap' }, pattern: /^monotap was not found at .* \(the path given\)$/ },
    { options: { path: notExecutable }, pattern: /is not an executable file \(the path given\)$/ },
    { options: { path: dir }, pattern: /is not an executable file \(the path given\)$/ },
    { options: { path: '/bin/true' }, pattern: /^monotap exited with status 0 before it was ready$/ },
    { options: { path: '/bin/false' }, pattern: /^monotap exited with status 1 without an error line$/ },
  ];
  try {
    for (const { options, pattern } of cases) {
      const error = await within(monotap.start(options).then(() => null, (e) => e), `start(${JSON.stringify(options)})`);
      assert.ok(error instanceof Error, `start(${JSON.stringify(options)}) did not reject with an Error`);
      assert.match(error.message, pattern, `start(${JSON.stringify(options)})`);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// Where the executable comes from, first match wins: the path given,
// MONOTAP_PATH, this platform's package (in an Electron app, its unpacked
// copy beside app.asar), PATH; the same on each platform that has a package.
test('findProgram: the order of the places it looks in', () => {
  const { findProgram } = require('../lib/find_program');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'monotap-node-find-'));
  const program = (where) => {
    fs.mkdirSync(path.dirname(where), { recursive: true });
    fs.writeFileSync(where, '#!/bin/sh\n', { mode: 0o755 });
    return where;
  };
  const given = program(path.join(dir, 'given', 'monotap'));
  const fromEnv = program(path.join(dir, 'env', 'monotap'));
  const onPath = program(path.join(dir, 'bin', 'monotap'));
  const noPackage = () => {
    const error = new Error('Cannot find module');
    error.code = 'MODULE_NOT_FOUND';
    throw error;
  };
  const env = { PATH: path.dirname(onPath), MONOTAP_PATH: fromEnv };
  const electron = { electron: '30.0.0', node: process.versions.node };
  try {
    for (const [platform, arch, name] of [['linux', 'x64', 'monotap-linux-x64'], ['darwin', 'x64', 'monotap-darwin-x64'],
      ['darwin', 'arm64', 'monotap-darwin-arm64']]) {
      const packaged = program(path.join(dir, 'node_modules', name, 'bin', 'monotap'));
      const unpacked = program(path.join(dir, 'app.asar.unpacked', 'node_modules', name, 'bin', 'monotap'));
      const resolveIn = (root) => (request) => {
        if (request !== `${name}/package.json`) throw new Error(`unexpected request ${request}`);
        return path.join(root, 'node_modules', name, 'package.json');
      };
      const host = (resolve, more = {}) => ({ platform, arch, resolve, ...more });
      const cases = [
        { name: 'the path given first', args: [given, env, host(resolveIn(dir))], found: given },
        { name: 'then MONOTAP_PATH', args: [undefined, env, host(resolveIn(dir))], found: fromEnv },
        { name: 'then the platform package', args: [undefined, { PATH: env.PATH }, host(resolveIn(dir))], found: packaged },
        { name: 'inside app.asar under Electron: its unpacked copy', args: [undefined, { PATH: env.PATH }, host(resolveIn(path.join(dir, 'app.asar')), { versions: electron })], found: unpacked },
        { name: 'then PATH', args: [undefined, { PATH: env.PATH }, host(noPackage)], found: onPath },
        { name: 'a platform with no package: PATH', args: [undefined, { PATH: env.PATH }, host(resolveIn(dir), { platform: 'freebsd' })], found: onPath },
      ];
      for (const { name: what, args, found } of cases) assert.strictEqual(findProgram(...args), found, `${platform}-${arch}: ${what}`);
      fs.rmSync(packaged);
      assert.throws(() => findProgram(undefined, { PATH: env.PATH }, host(resolveIn(dir))),
        new RegExp(`^MonotapError: monotap was not found at .*${name}.* \\(package ${name}\\)$`),
        `${platform}-${arch}: a platform package without its executable is an error, not a silent fall to PATH`);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
