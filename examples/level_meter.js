#!/usr/bin/env node
// A controlling process for monotap, in Node.js, with the client in
// clients/node (no packages).
//
// Starts monotap, waits for "ready" (or reports its "error: " line and exit
// status), reads the PCM for a few seconds and prints a level meter ten times
// a second: RMS and peak of each 100 ms in dBFS. Then it stops monotap the
// way monotap expects: by closing its standard input (also on Ctrl-C).
//
// Usage: level_meter.js [--monotap PATH] [--seconds N]
'use strict';

const path = require('path');
const monotap = require('../clients/node');

const WINDOW = monotap.SAMPLE_RATE / 10; // 100 ms of samples

function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at >= 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
}

const monotapPath = option('--monotap', path.join(__dirname, '..', 'build', 'monotap'));
const windows = Math.round(Number(option('--seconds', '5')) * 10);
const dbfs = (value) => (value > 0 ? 20 * Math.log10(value) : -Infinity);

function failed(error) {
  let status = '';
  if (error.signal) status = ` (ended by ${error.signal})`;
  else if (error.exitCode !== undefined) status = ` (exit status ${error.exitCode})`;
  console.error(`monotap failed: ${error.message}${status}`);
  process.exitCode = 1;
}

async function main() {
  let capture;
  try {
    capture = await monotap.start({ path: monotapPath });
  } catch (error) {
    failed(error);
    return;
  }
  // Ctrl-C: stop monotap by closing its stdin, which ends the loop below.
  process.once('SIGINT', () => capture.stop().catch(() => {}));

  let printed = 0;
  let sum = 0;
  let peak = 0;
  let count = 0;
  try {
    reading: for await (const block of capture) {
      for (const s of block) {
        sum += s * s;
        peak = Math.max(peak, Math.abs(s));
        if (++count < WINDOW) continue;
        const rms = Math.sqrt(sum / WINDOW);
        console.log(`rms ${dbfs(rms).toFixed(2).padStart(7)} dBFS  peak ${dbfs(peak).toFixed(2).padStart(7)} dBFS`);
        sum = peak = count = 0;
        if (++printed === windows) break reading;
      }
    }
    await capture.stop(); // the lifetime line: monotap exits with status 0
  } catch (error) {
    failed(error);
    return;
  }
  console.log('monotap exited with status 0');
}

main();
