'use strict';
// A running monotap: a Readable (object mode, so also an async iterable) of
// Float32Array blocks of whole samples, and stop(), which closes monotap's
// standard input, the one normal way to end it.

const { Readable } = require('stream');
const { SampleAssembler } = require('./samples');
const { StatusReader } = require('./status');
const { exitError } = require('./exit_error');

// Blocks held for a reader that does not keep up before monotap's stdout is
// left to fill (about 5 s of audio).
const QUEUE_LIMIT_BYTES = 1 << 20;

class Capture extends Readable {
  constructor(child) {
    // No read-ahead in the stream itself: the blocks wait in this.queue, so
    // that an error is raised only once every block before it was read.
    super({ objectMode: true, highWaterMark: 0 });
    this.child = child;
    this.status = new StatusReader(child.stderr);
    this.assembler = new SampleAssembler();
    this.queue = [];
    this.queuedBytes = 0;
    this.wanted = false; // a read is waiting for a block
    this.outcome = undefined; // once stdout ended and the process exited: its Error, or null
    this.stopping = null;

    child.stdin.on('error', () => {}); // monotap may be gone already
    this.exited = new Promise((resolve) => {
      let exit = null;
      const settle = () => {
        if (exit && this.status.ended) resolve({ ...exit, message: this.status.errorMessage });
      };
      child.once('exit', (code, signal) => {
        exit = { code, signal };
        settle();
      });
      this.status.once('end', settle);
      child.on('error', (error) => {
        if (child.pid === undefined) resolve({ spawnError: error });
      });
    });

    let stdoutDone = false;
    const stdoutEnded = () => {
      if (stdoutDone) return;
      stdoutDone = true;
      this.exited.then((result) => {
        this.outcome = exitError(result);
        this.deliver();
      });
    };
    child.stdout.on('data', (chunk) => this.take(chunk));
    child.stdout.on('end', stdoutEnded);
    child.stdout.on('close', stdoutEnded);
    child.stdout.on('error', () => {});
  }

  get pid() {
    return this.child.pid;
  }

  take(chunk) {
    if (this.destroyed) return; // read no more, only let monotap's output drain
    const block = this.assembler.push(chunk);
    if (block === null) return;
    this.queue.push(block);
    this.queuedBytes += block.byteLength;
    if (this.queuedBytes > QUEUE_LIMIT_BYTES) this.child.stdout.pause();
    this.deliver();
  }

  _read() {
    this.wanted = true;
    this.deliver();
  }

  deliver() {
    while (this.wanted && this.queue.length > 0) {
      const block = this.queue.shift();
      this.queuedBytes -= block.byteLength;
      this.wanted = this.push(block);
    }
    if (this.queuedBytes <= QUEUE_LIMIT_BYTES / 2) this.child.stdout.resume();
    if (this.wanted && this.queue.length === 0 && this.outcome !== undefined) {
      this.wanted = false;
      if (this.outcome) this.destroy(this.outcome);
      else this.push(null);
    }
  }

  // A reader that leaves (a loop's break, destroy()) ends monotap as stop() does.
  _destroy(error, callback) {
    this.closeStdin();
    this.queue = [];
    this.child.stdout.resume();
    callback(error);
  }

  closeStdin() {
    if (!this.child.stdin.destroyed) this.child.stdin.end();
  }

  // Closes monotap's standard input; resolves once it exited with status 0,
  // rejects with an Error whose message is its error line's (or the signal or
  // status it ended with). Safe to call again: the same outcome.
  stop() {
    this.closeStdin();
    if (!this.stopping) {
      this.stopping = this.exited.then((result) => {
        const error = exitError(result);
        if (error) throw error;
      });
    }
    return this.stopping;
  }
}

module.exports = { Capture };
