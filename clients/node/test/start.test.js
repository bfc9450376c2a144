'use strict';
// start()'s bounds (an AbortSignal, a time-out) and the errors a program
// tells apart by class and code.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const monotap = require('..');
const { within, scriptedLauncher, gone } = require('./support');

const scripted = process.env.SCRIPTED_MONOTAP;
const skip = scripted ? false : 'SCRIPTED_MONOTAP names no scripted program';

// Programs that never say "ready": one held while connecting (a frozen
// server), one that is not monotap and reads its stdin (cat), one that
// ignores its stdin altogether (it must be killed). Each writes its pid to
// PID_FILE, so the test can see that nothing is left behind.
function neverReady(dir) {
  const write = (name, body) => {
    const file = path.join(dir, name);
    fs.writeFileSync(file, `#!/bin/bash\necho $$ > "$PID_FILE"\n${body}\n`, { mode: 0o755 });
    return file;
  };
  return [
    { name: 'monotap held while connecting', file: write('held', `exec '${scripted}' hold-query`) },
    { name: 'cat', file: write('cat', 'exec cat') },
    { name: 'a program that ignores its stdin', file: write('deaf', 'exec sleep 600 </dev/null') },
  ];
}

async function pidOf(file) {
  for (;;) {
    try {
      const pid = Number(fs.readFileSync(file, 'utf8'));
      if (pid > 0) return pid;
    } catch {}
    await new Promise((r) => setTimeout(r, 10));
  }
}

const bounds = [
  {
    name: 'a signal aborted later',
    options: () => {
      const controller = new AbortController();
      return { options: { signal: controller.signal }, cancel: () => controller.abort(new Error('user left')) };
    },
    check: (error) => {
      assert.strictEqual(error.name, 'AbortError');
      assert.strictEqual(error.code, 'ABORT_ERR');
      assert.strictEqual(error.cause && error.cause.message, 'user left', 'the reason as the cause');
    },
  },
  {
    name: 'a time-out',
    options: () => ({ options: { timeout: 300 }, cancel: () => {} }),
    check: (error) => {
      assert.ok(error instanceof monotap.MonotapError, `${error} is not a MonotapError`);
      assert.strictEqual(error.code, 'TIMEOUT');
      assert.strictEqual(error.message, 'monotap did not say "ready" within 0.3 s');
    },
  },
];

for (const bound of bounds) {
  test(`${bound.name} ends a start that never gets ready, and leaves no process behind`, { skip }, async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'monotap-node-start-'));
    try {
      for (const program of neverReady(dir)) {
        const pidFile = path.join(dir, `${path.basename(program.file)}.pid`);
        const { options, cancel } = bound.options();
        const starting = monotap.start({ ...options, path: program.file, env: { ...process.env, PID_FILE: pidFile } });
        const pid = await within(pidOf(pidFile), `${program.name}: its pid`);
        cancel();
        const error = await within(starting.then(() => null, (e) => e), `${program.name}: start() to reject`);
        assert.ok(error, `${program.name}: start() resolved`);
        bound.check(error);
        assert.ok(gone(pid), `${program.name}: process ${pid} still runs after start() rejected`);
      }
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
}

test('a signal aborted before start(): rejects with AbortError and starts nothing', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'monotap-node-start-'));
  try {
    const marker = path.join(dir, 'started');
    const file = path.join(dir, 'monotap');
    fs.writeFileSync(file, `#!/bin/sh\ntouch '${marker}'\nexec cat\n`, { mode: 0o755 });
    const error = await within(monotap.start({ path: file, signal: AbortSignal.abort() }).then(() => null, (e) => e), 'start()');
    assert.strictEqual(error && error.name, 'AbortError');
    await new Promise((r) => setTimeout(r, 500));
    assert.ok(!fs.existsSync(marker), 'the program was started');
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('a signal aborted while capturing: the reading fails with AbortError, monotap exits with status 0', { skip }, async () => {
  const launcher = scriptedLauncher(scripted);
  try {
    const controller = new AbortController();
    const capture = await within(
      monotap.start({ path: launcher.file, signal: controller.signal, env: { ...process.env, SCENARIO: 'endless' } }),
      'start()',
    );
    const reading = (async () => {
      for await (const block of capture) controller.abort(); // eslint-disable-line no-unused-vars
    })().then(() => null, (e) => e);
    const error = await within(reading, 'the reading to end');
    assert.strictEqual(error && error.name, 'AbortError', `the reading ended with ${error}`);
    await within(capture.stop(), 'stop() after the abort');
    assert.ok(gone(capture.pid), 'monotap still runs');
  } finally {
    launcher.remove();
  }
});

test('bad options are a TypeError', async () => {
  for (const options of [{ signal: {} }, { timeout: -1 }, { timeout: '5' }, { timeout: Infinity }]) {
    await assert.rejects(monotap.start({ ...options, path: '/bin/cat' }), TypeError, JSON.stringify(options));
  }
});

// Every way start() fails, as a program tells them apart: a MonotapError
// with a code (the same as the Python client's), and the same words.
test('start() failures: MonotapError, its code, exit status and message', { skip }, async () => {
  const launcher = scriptedLauncher(scripted);
  const dir = launcher.dir;
  const textFile = path.join(dir, 'text');
  fs.writeFileSync(textFile, 'just some words\n', { mode: 0o755 });
  const notExecutable = path.join(dir, 'plain');
  fs.writeFileSync(notExecutable, '#!/bin/sh\n', { mode: 0o644 });
  // An ELF header for a CPU nothing here runs (e_machine 0xbeef): the shell
  // must not be handed it.
  const otherCpu = path.join(dir, 'other-cpu');
  const header = Buffer.alloc(64);
  Buffer.from('7f454c46020101', 'hex').copy(header);
  header.writeUInt16LE(2, 16);
  header.writeUInt16LE(0xbeef, 18);
  fs.writeFileSync(otherCpu, header, { mode: 0o755 });
  const scenario = (name, description = '') => ({ path: launcher.file, env: { ...process.env, SCENARIO: name, DESCRIPTION: description } });
  const cases = [
    { options: { path: path.join(dir, 'none') }, code: 'ENOENT', exitCode: null, message: /^monotap was not found at .*none \(the path given\)$/ },
    { options: { path: '' }, code: 'ENOENT', exitCode: null, message: /^monotap was not found: the path is empty \(the path given\)$/ },
    { options: { env: { MONOTAP_PATH: path.join(dir, 'none') } }, code: 'ENOENT', exitCode: null, message: /\(MONOTAP_PATH\)$/ },
    { options: { path: notExecutable }, code: 'EACCES', exitCode: null, message: /plain is not an executable file \(the path given\)$/ },
    { options: { path: textFile }, code: 'ENOEXEC', exitCode: null, message: /text is not a program this system can run \(the path given\)$/ },
    { options: { path: otherCpu }, code: 'ENOEXEC', exitCode: null, message: /other-cpu is not a program this system can run \(the path given\)$/ },
    { options: scenario('no-display'), code: 'NO_DISPLAY', exitCode: 1, message: /^no display$/ },
    { options: scenario('query-error', 'Connection refused'), code: 'START_FAILED', exitCode: 1, message: /^Connection refused$/ },
    { options: { path: '/bin/true' }, code: 'EXITED', exitCode: 0, message: /^monotap exited with status 0 before it was ready$/ },
    { options: { path: '/bin/false' }, code: 'EXITED', exitCode: 1, message: /^monotap exited with status 1 without an error line$/ },
  ];
  try {
    for (const { options, code, exitCode, message } of cases) {
      const what = `start(${JSON.stringify({ ...options, env: options.env && options.env.SCENARIO })})`;
      const error = await within(monotap.start(options).then(() => null, (e) => e), what);
      assert.ok(error instanceof monotap.MonotapError, `${what}: ${error} is not a MonotapError`);
      assert.strictEqual(error.name, 'MonotapError', what);
      assert.strictEqual(error.code, code, `${what}: ${error.message}`);
      assert.strictEqual(error.exitCode, exitCode, `${what}: exitCode`);
      assert.match(error.message, message, what);
    }
  } finally {
    launcher.remove();
  }
});
