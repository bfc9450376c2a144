"""Audio missing against the clock (the Node client's lib/drops.js, in
Python). monotap writes 48 000 samples per second from "ready" on, gaps the
server reports filled with silence; a reader that falls behind makes it hold
up to 2 s, then drop whole buffers, and the stream goes on later than the
clock by what was dropped: whatever lags more than could be on its way is
gone."""
SAMPLE_RATE = 48000

# Samples that may be on their way with none lost: monotap's backlog (2 s),
# a full pipe between it and us (64 KiB: 0.34 s) and a margin for the
# server's periods on a busy machine.
IN_FLIGHT_SAMPLES = int(2.6 * SAMPLE_RATE)
LEAST_DROP = SAMPLE_RATE // 100

# The usual lag (the server's latency) is the least seen over the last one to
# two windows: it follows a sound card's clock that runs apart from this
# machine's, which a fixed start would count as loss over hours.
WINDOW_SECONDS = 30.0


class DropCounter:
    def __init__(self, ready_at: float, in_flight: int = IN_FLIGHT_SAMPLES) -> None:
        self.ready_at = ready_at
        self.in_flight = in_flight
        self.received = 0
        self.dropped = 0  # samples found missing so far
        self._window_start = ready_at
        self._window_least = float("inf")
        self._earlier_least = float("inf")

    def arrived(self, count: int, now: float) -> int:
        """Counts count samples that arrived at now (seconds, the clock of
        ready_at); returns how many more are now known to be missing before
        them (0: none)."""
        self.received += count
        if now - self._window_start >= WINDOW_SECONDS:
            self._earlier_least, self._window_least = self._window_least, float("inf")
            self._window_start = now
        # The lag as if what was counted dropped had come.
        lag = (now - self.ready_at) * SAMPLE_RATE - self.received - self.dropped
        usual = min(self._window_least, self._earlier_least)
        missing = 0
        if usual != float("inf"):
            missing = int(lag - usual - self.in_flight)
            # monotap drops whole buffers of 10 ms; less than one missing is
            # the clock's jitter about a lag already counted.
            if missing < LEAST_DROP:
                missing = 0
            self.dropped += missing
            lag -= missing
        self._window_least = min(self._window_least, lag)
        return missing
