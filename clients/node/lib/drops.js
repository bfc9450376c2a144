'use strict';
// Audio missing against the clock. monotap writes 48 000 samples per second
// from "ready" on, gaps the server reports filled with silence; a reader that
// falls behind makes it hold up to 2 s, then drop whole buffers, and the
// stream goes on later than the clock by what was dropped. Counted here by
// the clock: whatever lags more than could be on its way is gone.

const SAMPLE_RATE = 48000;

// Samples that may be on their way with none lost: monotap's backlog (2 s),
// a full pipe between it and us (a socket pair of about 230 kB on Linux:
// 1.2 s) and a margin for the server's periods on a busy machine.
const IN_FLIGHT_SAMPLES = 3.5 * SAMPLE_RATE;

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

  // Counts `count` samples that arrived at `now` (ms, the clock of readyAt);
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
      if (missing > 0) {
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
