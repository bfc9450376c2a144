"""A reader that falls behind is told what was lost: DroppedAudioWarning and
dropped_samples. The "clocked" scenario counts 0, 1, 2, ... by the clock and
leaves out the buffers standard output did not take, so the jump in the
count is what was lost."""
import time
import warnings

import monotap


def jumps(samples):
    return sum(b - a - 1 for a, b in zip(samples, samples[1:]))


def read(iterator, count):
    samples = []
    while len(samples) < count:
        samples.extend(next(iterator))
    return samples


def test_a_reader_that_stalls_is_warned_and_counts_what_was_lost(scripted, watchdog):
    capture = monotap.Capture(path=scripted("clocked"))
    with watchdog(capture, "a capture with a stalled reader"), capture, warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", monotap.DroppedAudioWarning)
        blocks = iter(capture)
        before = read(blocks, 2 * monotap.SAMPLE_RATE)
        assert jumps(before) == 0, "samples lost while the reader kept up"
        assert capture.dropped_samples == 0 and not caught, "a drop counted while the reader kept up"
        time.sleep(6)
        after = read(blocks, 4 * monotap.SAMPLE_RATE)
    lost = jumps(before + after)
    assert lost > monotap.SAMPLE_RATE, f"only {lost} samples lost over a 6 s stall: the scenario did not drop"
    counted = capture.dropped_samples
    # A lower bound by the clock: what could still have been on its way is
    # not counted; never more than was lost (a margin for the clock).
    assert 0 < counted <= lost + 4800, f"{counted} samples counted, {lost} lost"
    dropped = [w for w in caught if issubclass(w.category, monotap.DroppedAudioWarning)]
    assert dropped, "no DroppedAudioWarning"
    assert "of audio were dropped because the capture was not read in time" in str(dropped[0].message)
    assert dropped[0].filename == __file__, f"the warning points at {dropped[0].filename}, not the reader's loop"
