'use strict';
// Audio missing against the clock. monotap writes 48 000 samples per second
// from "ready" on, gaps the server reports filled with silence; a reader that
// falls behind makes it hold up to 2 s, then drop whole buffers, and the
// stream goes on later than the clock by what was dropped. Counted here by
// the clock: whatever lags more than could be on its way is gone.

const SAMPLE_RATE = 48000;

// Samples that may be on their way with none lost: monotap's backlog (2 s),
// a full socket pair between it and us (its 208 KiB hold a fifth of a second
// of monotap's 10 ms writes, each charged with its overhead) and a margin
// for the server's periods on a busy machine: as in the Python client.
const IN_FLIGHT_SAMPLES = 2.6 * SAMPLE_RATE;

// monotap drops whole buffers of 10 ms; less than one missing is the
// clock's jitter about a lag already counted, not a new drop.
const LEAST_DROP = SAMPLE_RATE / 100;

// The usual lag (the server's latency) is the least seen over the last one
// to two windows: it follows a sound card's clock that runs apart from
// this machine's, which a fixed start would count as loss over hours.
const WINDOW_MS = 30000;

class DropCounter {
  constructor(readyAt, inFlight = IN_FLIGHT_SAMPLES) {
    this.readyAt = readyAt;
    this.inFlight = inFlight;
    this.received = 0;
    this.dropped = 0; // samples found missing so far
    this.windowStart = readyAt;
    this.windowLeast = Infinity;
    this.earlierLeast = Infinity;
  }

  // Counts `count` samples that arrived at `now` (ms of a monotonic clock,
  // as readyAt: a step of the wall clock is no loss);
  // returns how many more are now known to be missing before them (0: none).
  arrived(count, now) {
    this.received += count;
    if (now - this.windowStart >= WINDOW_MS) {
      this.earlierLeast = this.windowLeast;
      this.windowLeast = Infinity;
      this.windowStart = now;
    }
    // The lag as if what was counted dropped had come.
    let lag = ((now - this.readyAt) * SAMPLE_RATE) / 1000 - this.received - this.dropped;
    const usual = Math.min(this.windowLeast, this.earlierLeast);
    let missing = 0;
    if (usual !== Infinity) {
      missing = Math.floor(lag - usual - this.inFlight);
      if (missing >= LEAST_DROP) {
        this.dropped += missing;
        lag -= missing;
      } else {
        missing = 0;
      }
    }
    this.windowLeast = Math.min(this.windowLeast, lag);
    return missing;
  }
}

module.exports = { DropCounter, IN_FLIGHT_SAMPLES, SAMPLE_RATE };
