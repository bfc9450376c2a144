'use strict';
// Turns the bytes of a float32 little-endian PCM stream, cut anywhere by the
// pipe, into Float32Array blocks of whole samples.

const os = require('os');

const BYTES_PER_SAMPLE = 4;
const littleEndianHost = os.endianness() === 'LE';

// A Float32Array of the samples in `bytes` (a Buffer whose length is a
// multiple of 4). A view where the bytes are aligned, a copy where not.
function toSamples(bytes) {
  const count = bytes.length / BYTES_PER_SAMPLE;
  if (!littleEndianHost) {
    const samples = new Float32Array(count);
    for (let i = 0; i < count; i++) samples[i] = bytes.readFloatLE(i * BYTES_PER_SAMPLE);
    return samples;
  }
  if (bytes.byteOffset % BYTES_PER_SAMPLE === 0) return new Float32Array(bytes.buffer, bytes.byteOffset, count);
  const copy = new Uint8Array(bytes.length);
  copy.set(bytes);
  return new Float32Array(copy.buffer);
}

class SampleAssembler {
  constructor() {
    this.carry = Buffer.alloc(0); // the first bytes of a sample still to come
  }

  // The whole samples `chunk` completes, or null where it completes none.
  push(chunk) {
    const bytes = this.carry.length > 0 ? Buffer.concat([this.carry, chunk]) : chunk;
    const whole = bytes.length - (bytes.length % BYTES_PER_SAMPLE);
    this.carry = Buffer.from(bytes.subarray(whole)); // a copy: at most 3 bytes
    return whole > 0 ? toSamples(bytes.subarray(0, whole)) : null;
  }

  // Bytes of a sample the stream ended in the middle of.
  get pendingBytes() {
    return this.carry.length;
  }
}

module.exports = { SampleAssembler, toSamples };
