#!/usr/bin/env node
// A controlling process for monotap, in Node.js with no packages.
//
// Starts monotap, waits for "ready" (or reports its "error: " line and exit
// status), reads the PCM for a few seconds and prints a level meter ten times
// a second: RMS and peak of each 100 ms in dBFS. Then it stops monotap the
// way monotap expects: by closing its standard input.
//
// Usage: level_meter.js [--monotap PATH] [--seconds N]
'use strict';

const { spawn } = require('child_process');
const path = require('path');

const RATE = 48000;
const WINDOW = RATE / 10; // 100 ms of samples

function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at >= 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
}

const monotapPath = option('--monotap', path.join(__dirname, '..', 'build', 'monotap'));
const windows = Math.round(Number(option('--seconds', '5')) * 10);
const dbfs = (value) => (value > 0 ? 20 * Math.log10(value) : -Infinity);

const child = spawn(monotapPath, [], { stdio: ['pipe', 'pipe', 'pipe'] });
let status = '';
let ready = false;
let pending = Buffer.alloc(0);
let printed = 0;

child.stderr.on('data', (chunk) => {
  status += chunk.toString('utf8');
  if (!ready && status.startsWith('ready\n')) ready = true;
});

child.stdout.on('data', (chunk) => {
  if (printed >= windows) return;
  pending = Buffer.concat([pending, chunk]);
  while (pending.length >= WINDOW * 4 && printed < windows) {
    let sum = 0;
    let peak = 0;
    for (let i = 0; i < WINDOW; i++) {
      const s = pending.readFloatLE(i * 4); // binary32, little-endian
      sum += s * s;
      peak = Math.max(peak, Math.abs(s));
    }
    pending = pending.subarray(WINDOW * 4);
    const rms = Math.sqrt(sum / WINDOW);
    console.log(`rms ${dbfs(rms).toFixed(2).padStart(7)} dBFS  peak ${dbfs(peak).toFixed(2).padStart(7)} dBFS`);
    if (++printed === windows) child.stdin.end(); // the lifetime line: monotap exits with status 0
  }
});

child.on('error', (error) => {
  console.error(`monotap could not be started: ${error.message}`);
  process.exitCode = 1;
});

child.on('close', (code) => {
  if (!ready) {
    // "error: <message>", then monotap exits with status 1.
    const message = status.startsWith('error: ') ? status.slice(7).replace(/\n$/, '') : 'no status line';
    console.error(`monotap failed: ${message} (exit status ${code})`);
    process.exitCode = 1;
    return;
  }
  console.log(`monotap exited with status ${code}`);
  process.exitCode = code === 0 ? 0 : 1;
});
