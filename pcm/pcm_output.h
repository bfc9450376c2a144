// Handing PCM blocks to standard output.
#pragma once

#include <cstddef>
#include <cstdint>

namespace monotap {

// Writes one block through `out`, whole and in order after the ones before.
// Run on a serial queue (the audio queue), it never blocks the queue's
// thread: what standard output cannot take now is kept, and the queue runs
// nothing more until it has been written. Elsewhere it waits in the write.
// A write that fails for good ends the process: by SIGPIPE for a reader that
// has gone, otherwise with "error: writing standard output: ...".
void writePcm(const void* data, std::size_t size);

// How many bytes of PCM standard output has taken so far. Any thread: a
// stop watches it to tell a reader that is slow from one that has stopped.
std::uint64_t pcmBytesTaken();

}  // namespace monotap
