'use strict';
// What keeps a Node program alive: a capture someone reads or waits on does;
// one left without stop() (the program failed, or forgot) does not, and the
// program's exit then ends monotap through its stdin.

const test = require('node:test');
const assert = require('node:assert');
const { spawn } = require('child_process');
const path = require('path');
const { within, scriptedLauncher, gone } = require('./support');

const scripted = process.env.SCRIPTED_MONOTAP;
const skip = scripted ? false : 'SCRIPTED_MONOTAP names no scripted program';
const client = path.join(__dirname, '..');

// Runs `body` (the inside of an async function with `capture` started) as a
// program of its own; resolves with its exit status, output and monotap's pid.
async function runApp(launcher, scenario, body) {
  const source = `
    const monotap = require(${JSON.stringify(client)});
    async function main() {
      const capture = await monotap.start({ path: ${JSON.stringify(launcher.file)} });
      console.log('pid ' + capture.pid);
      ${body}
    }
    main().catch((error) => { console.log('failed: ' + error.message); process.exitCode = 1; });
  `;
  const app = spawn(process.execPath, ['-e', source], {
    env: { ...process.env, SCENARIO: scenario },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  let err = '';
  app.stdout.setEncoding('utf8').on('data', (t) => (out += t));
  app.stderr.setEncoding('utf8').on('data', (t) => (err += t));
  const status = await within(
    new Promise((resolve) => app.once('exit', (code) => resolve(code))),
    `the app to exit (it printed ${JSON.stringify(out)}, ${JSON.stringify(err)})`,
  ).catch((error) => {
    app.kill('SIGKILL');
    throw error;
  });
  const match = /^pid (\d+)$/m.exec(out);
  return { status, out, err, pid: match ? Number(match[1]) : null };
}

async function untilGone(pid, what) {
  await within(
    (async () => {
      while (!gone(pid)) await new Promise((r) => setTimeout(r, 20));
    })(),
    what,
  );
}

const forgotten = [
  { name: 'never read', body: "throw new Error('the app failed');" },
  {
    name: "read by a 'data' listener, then the listener removed",
    body: `
      const seen = (block) => {};
      capture.on('data', seen);
      await new Promise((r) => setTimeout(r, 200));
      capture.off('data', seen);
      throw new Error('the app failed');`,
  },
  { name: 'flowing, then paused', body: "capture.on('data', () => {}); await new Promise((r) => setTimeout(r, 200)); capture.pause(); throw new Error('the app failed');" },
  {
    name: 'iterated by hand, left between two blocks',
    body: "const it = capture[Symbol.asyncIterator](); await it.next(); await it.next(); throw new Error('the app failed');",
  },
];

for (const { name, body } of forgotten) {
  test(`an app that fails without stop(), capture ${name}: node exits, then monotap`, { skip }, async () => {
    const launcher = scriptedLauncher(scripted);
    try {
      const app = await runApp(launcher, 'endless', body);
      assert.strictEqual(app.status, 1, `the app's status (it printed ${JSON.stringify(app.out + app.err)})`);
      assert.match(app.out, /^failed: the app failed$/m);
      assert.ok(app.pid, `no pid printed: ${app.out}`);
      await untilGone(app.pid, 'monotap to exit after the app');
    } finally {
      launcher.remove();
    }
  });
}

// The other side: nothing but the capture on the event loop, and the app
// must live on while it reads, waits for start() and for stop().
test('an app with nothing but a capture to read lives until it read what it wanted and stop() resolved', { skip }, async () => {
  const launcher = scriptedLauncher(scripted);
  try {
    const app = await runApp(launcher, 'clocked', `
      let samples = 0;
      for await (const block of capture) {
        samples += block.length;
        if (samples >= 48000) break;
      }
      await capture.stop();
      console.log('read ' + samples);`);
    assert.strictEqual(app.status, 0, `the app's status (it printed ${JSON.stringify(app.out + app.err)})`);
    assert.match(app.out, /^read \d+$/m, 'the app ended before it read a second');
  } finally {
    launcher.remove();
  }
});
