'use strict';
// Reads monotap's status lines from its stderr: "ready" once the capture
// runs, "error: <message>" as the last line before it exits with status 1.
// The message is all that follows "error: " up to the final line feed, so a
// message holding line feeds of its own is kept whole.

const { EventEmitter } = require('events');

class StatusReader extends EventEmitter {
  constructor(stream) {
    super();
    this.ready = false;
    this.errorMessage = null; // set once stderr has ended after an error line
    this.ended = false;
    this.pending = '';
    this.inError = false;
    stream.setEncoding('utf8'); // characters split across chunks are joined
    stream.on('data', (text) => this.take(text));
    stream.on('end', () => this.finish());
    stream.on('error', () => this.finish());
  }

  take(text) {
    this.pending += text;
    if (this.inError) return;
    let newline;
    while ((newline = this.pending.indexOf('\n')) >= 0) {
      const line = this.pending.slice(0, newline);
      if (line.startsWith('error: ')) {
        this.inError = true;
        this.pending = this.pending.slice('error: '.length);
        return;
      }
      this.pending = this.pending.slice(newline + 1);
      if (line === 'ready' && !this.ready) {
        this.ready = true;
        this.emit('ready');
      }
    }
    if (this.pending.startsWith('error: ')) {
      this.inError = true;
      this.pending = this.pending.slice('error: '.length);
    }
  }

  finish() {
    if (this.ended) return;
    this.ended = true;
    if (this.inError) this.errorMessage = this.pending.endsWith('\n') ? this.pending.slice(0, -1) : this.pending;
    this.emit('end');
  }
}

module.exports = { StatusReader };
