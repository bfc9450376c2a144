'use strict';
// The bytes of a PCM stream, cut anywhere, give back the same samples in
// whole-sample blocks, including from Buffers at unaligned offsets.

const test = require('node:test');
const assert = require('node:assert');
const { SampleAssembler } = require('../lib/samples');

const samples = Float32Array.from({ length: 37 }, (_, i) => (i % 2 ? -1 : 1) * (i + 0.25) / 64);

// The stream's bytes, starting `offset` bytes into a larger buffer.
function streamBytes(offset) {
  const backing = Buffer.alloc(offset + samples.byteLength);
  Buffer.from(samples.buffer).copy(backing, offset);
  return backing.subarray(offset);
}

const cuttings = [
  { name: 'one chunk', sizes: [148] },
  { name: 'one byte at a time', sizes: Array(148).fill(1) },
  { name: 'three bytes at a time', sizes: Array(50).fill(3) },
  { name: 'mid-sample cuts of every length', sizes: [1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15, 17, 35] },
  { name: 'whole samples then a torn one', sizes: [8, 16, 6, 2, 116] },
];

for (const { name, sizes } of cuttings) {
  for (const offset of [0, 1, 2, 3]) {
    test(`${name}, buffer offset ${offset}`, () => {
      const bytes = streamBytes(offset);
      const assembler = new SampleAssembler();
      const out = [];
      let at = 0;
      for (const size of sizes) {
        if (at >= bytes.length) break;
        const block = assembler.push(bytes.subarray(at, at + size));
        at += size;
        if (block === null) continue;
        assert.ok(block instanceof Float32Array, 'a block that is not a Float32Array');
        assert.ok(block.length > 0, 'an empty block instead of null');
        out.push(...block);
      }
      assert.strictEqual(assembler.pendingBytes, 0, 'bytes left over after whole samples');
      assert.deepStrictEqual(out, Array.from(samples), 'the samples changed on the way');
    });
  }
}
