'use strict';
// Client for monotap: starts it as a child process and reads the machine's
// audio from it as Float32Array blocks (mono, 48 000 samples per second).

const { spawn } = require('child_process');
const { Capture } = require('./lib/capture');
const { findProgram } = require('./lib/find_program');
const { startError } = require('./lib/exit_error');

const SAMPLE_RATE = 48000;

// Resolves with a Capture once monotap says "ready"; rejects with an Error
// whose message is monotap's error line where it fails first.
function start(options = {}) {
  return new Promise((resolve, reject) => {
    const env = options.env || process.env;
    let file;
    try {
      file = findProgram(options.path, env);
    } catch (error) {
      reject(error);
      return;
    }
    // A process group of its own: a terminal's Ctrl-C reaches the parent,
    // which then stops monotap by closing its stdin, never mid-sample.
    // windowsHide: no console window flashes up on Windows.
    const child = spawn(file, [], { stdio: ['pipe', 'pipe', 'pipe'], env, detached: true, windowsHide: true });
    const capture = new Capture(child);
    capture.status.once('ready', () => resolve(capture));
    capture.exited.then((result) => {
      if (!capture.status.ready) reject(startError(result));
    });
  });
}

module.exports = { start, SAMPLE_RATE, Capture };
