'use strict';
// A running monotap: a Readable (object mode, so also an async iterable) of
// Float32Array blocks of whole samples, and stop(), which closes monotap's
// standard input, the one normal way to end it.

const { Readable } = require('stream');
const { SampleAssembler } = require('./samples');
const { StatusReader } = require('./status');
const { exitError } = require('./exit_error');
const { DropCounter, SAMPLE_RATE } = require('./drops');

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
    this.starting = true; // start() is waiting for "ready"
    this.ended = false; // monotap has exited
    this.holding = true; // its handles keep the event loop alive (their default)
    this.drops = null; // counted from "ready" on
    this.samplesBeforeReady = 0;
    this.warnedOfDrops = false;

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
    this.exited.then(() => {
      this.ended = true;
    });
    this.status.once('ready', () => {
      this.drops = new DropCounter(performance.now());
      this.drops.arrived(this.samplesBeforeReady, this.drops.readyAt);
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

  // Removing the last 'data' listener leaves a Readable flowing into
  // nothing, holding the event loop for no one: it pauses instead. (A
  // Readable emits no 'removeListener' event of its own for these.)
  listenerGone(event) {
    if (event === 'data' && this.listenerCount('data') === 0 && this.readableFlowing) this.pause();
    if (event === 'readable') this.updateHold();
  }

  pause() {
    super.pause();
    this.updateHold();
    return this;
  }

  resume() {
    super.resume();
    this.updateHold();
    return this;
  }

  removeListener(event, listener) {
    super.removeListener(event, listener);
    this.listenerGone(event);
    return this;
  }

  off(event, listener) {
    return this.removeListener(event, listener);
  }

  removeAllListeners(event) {
    super.removeAllListeners(event);
    if (event === undefined || event === 'data') this.listenerGone('data');
    if (event === undefined || event === 'readable') this.listenerGone('readable');
    return this;
  }

  get pid() {
    return this.child.pid;
  }

  // Samples found missing against the clock since "ready" (see 'drop').
  get droppedSamples() {
    return this.drops ? this.drops.dropped : 0;
  }

  // monotap's process and pipes keep the event loop alive only while someone
  // waits on them: start(), stop(), or a read waiting for a block by a reader
  // still there (flowing, or listening for 'readable'). A program
  // that stops reading without stop() (it failed, or forgot) can then exit,
  // and its exit closes monotap's stdin, which ends monotap.
  updateHold() {
    const reader = this.readableFlowing === true || this.listenerCount('readable') > 0;
    const hold = !this.ended && (this.starting || this.stopping !== null || (this.wanted && reader));
    if (hold === this.holding) return;
    this.holding = hold;
    for (const handle of [this.child, this.child.stdin, this.child.stdout, this.child.stderr]) {
      if (handle && typeof handle.ref === 'function') {
        if (hold) handle.ref();
        else handle.unref();
      }
    }
  }

  started() {
    this.starting = false;
    this.updateHold();
  }

  take(chunk) {
    if (this.destroyed) return; // read no more, only let monotap's output drain
    const block = this.assembler.push(chunk);
    if (block === null) return;
    this.count(block);
    this.queue.push(block);
    this.queuedBytes += block.byteLength;
    if (this.queuedBytes > QUEUE_LIMIT_BYTES) this.child.stdout.pause();
    this.deliver();
  }

  count(block) {
    if (this.drops === null) {
      this.samplesBeforeReady += block.length;
      return;
    }
    const missing = this.drops.arrived(block.length, performance.now());
    if (missing === 0) return;
    const drop = { samples: missing, seconds: missing / SAMPLE_RATE, totalSamples: this.drops.dropped };
    if (this.listenerCount('drop') > 0) {
      this.emit('drop', drop);
    } else if (!this.warnedOfDrops) {
      // Said once per capture where the program listens for nothing.
      this.warnedOfDrops = true;
      process.emitWarning(
        `monotap: ${drop.seconds.toFixed(2)} s of audio were dropped because the capture was not read in time ` +
          "(listen for the capture's 'drop' event to handle it)",
        { type: 'MonotapDropWarning', code: 'MONOTAP_DROP' },
      );
    }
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
    this.updateHold();
  }

  // A reader that leaves (a loop's break, destroy()) ends monotap as stop() does.
  _destroy(error, callback) {
    this.closeStdin();
    this.queue = [];
    this.child.stdout.resume();
    this.wanted = false;
    this.updateHold();
    callback(error);
  }

  closeStdin() {
    if (!this.child.stdin.destroyed) this.child.stdin.end();
  }

  // Closes monotap's standard input; resolves once it exited with status 0,
  // rejects with a MonotapError whose message is its error line's (or the
  // signal or status it ended with). Safe to call again: the same outcome.
  stop() {
    this.closeStdin();
    if (!this.stopping) {
      this.stopping = this.exited.then((result) => {
        const error = exitError(result);
        if (error) throw error;
      });
      this.updateHold();
    }
    return this.stopping;
  }
}

module.exports = { Capture, QUEUE_LIMIT_BYTES };
