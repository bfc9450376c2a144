// The lifetime line: the process lives exactly as long as its standard input.
#pragma once

namespace monotap {

// Runs on its own thread from the shared queue, blocked in reads for the life
// of the process. Bytes that arrive are ignored: read as many as are there
// in one call, and after that not again for a moment unless the line hangs
// up, so a parent writing without pause costs next to nothing. End of input
// or a failed read exits the process at once with status 0, in every state,
// with no status line and without stopping the capture.
[[noreturn]] void watchStandardInput();

}  // namespace monotap
