// Letting the audio already captured reach the reader before the program
// ends with an error.
#pragma once

#include <chrono>

#include "base/dispatch.h"

namespace monotap {

// How long a stop waits for a reader that takes nothing: one that has
// stalled for good must not hold the exit for ever, and one that is merely
// slow (busy, or reading in bursts) keeps what was captured for it.
inline constexpr std::chrono::seconds kHeldAudioPatience{5};

// Waits until every block handed to `queue` before the call has run, its PCM
// taken by standard output, or until standard output has taken nothing for
// `patience`. Returns whether all of it went out. Any thread but the one that
// runs `queue`'s blocks (which would wait on itself).
bool waitForHeldAudio(SerialQueue& queue, std::chrono::milliseconds patience);

}  // namespace monotap
