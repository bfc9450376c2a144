'use strict';
// A reader that falls behind: monotap drops what it cannot hold, and the
// capture says so by the clock ('drop' events, droppedSamples, or a process
// warning where nobody listens). The "clocked" scenario counts 0, 1, 2, ...
// by the clock and leaves out the buffers standard output did not take, so
// the jump in the count is what was lost.

const test = require('node:test');
const assert = require('node:assert');
const monotap = require('..');
const { within, readSamples, joined, scriptedLauncher } = require('./support');

const scripted = process.env.SCRIPTED_MONOTAP;
const skip = scripted ? false : 'SCRIPTED_MONOTAP names no scripted program';

// Samples missing from the count in `samples`.
function jumps(samples) {
  let missing = 0;
  for (let i = 1; i < samples.length; i++) missing += samples[i] - samples[i - 1] - 1;
  return missing;
}

for (const listening of [true, false]) {
  test(`a reader that stalls for 10 s is told what was lost (${listening ? "'drop' events" : 'a process warning'})`, { skip }, async () => {
    const launcher = scriptedLauncher(scripted);
    const warnings = [];
    const onWarning = (warning) => {
      if (warning.name === 'MonotapDropWarning') warnings.push(warning);
    };
    process.on('warning', onWarning);
    try {
      const capture = await within(
        monotap.start({ path: launcher.file, env: { ...process.env, SCENARIO: 'clocked' } }),
        'start()',
      );
      const drops = [];
      if (listening) capture.on('drop', (drop) => drops.push(drop));
      const iterator = capture[Symbol.asyncIterator]();
      const before = joined(await within(readSamples(iterator, 2 * 48000), 'two seconds read in time'));
      assert.strictEqual(jumps(before), 0, 'samples lost while the reader kept up');
      assert.strictEqual(capture.droppedSamples, 0, 'a drop counted while the reader kept up');

      await new Promise((r) => setTimeout(r, 10000));
      const after = joined(await within(readSamples(iterator, 12 * 48000), 'twelve seconds after the stall'));
      await within(capture.stop(), 'stop()');
      const all = new Float32Array(before.length + after.length);
      all.set(before);
      all.set(after, before.length);

      const lost = jumps(all);
      assert.ok(lost > 48000, `only ${lost} samples lost over a 10 s stall: the scenario did not drop`);
      const counted = capture.droppedSamples;
      // A lower bound by the clock: what could still have been on its way
      // is not counted; never more than was lost (a margin for the clock).
      assert.ok(counted > 0, `${lost} samples lost, none counted`);
      assert.ok(counted <= lost + 4800, `${counted} samples counted, but ${lost} were lost`);
      if (listening) {
        assert.ok(drops.length > 0, 'no drop event');
        assert.strictEqual(drops.reduce((n, d) => n + d.samples, 0), counted, 'the events add up to droppedSamples');
        assert.strictEqual(drops[drops.length - 1].totalSamples, counted);
        assert.strictEqual(warnings.length, 0, 'a warning although the app listens');
      } else {
        await new Promise((r) => setImmediate(r)); // warnings are emitted on the next tick
        assert.strictEqual(warnings.length, 1, `${warnings.length} warnings`);
        assert.match(warnings[0].message, /s of audio were dropped because the capture was not read in time/);
      }
    } finally {
      process.off('warning', onWarning);
      launcher.remove();
    }
  });
}
