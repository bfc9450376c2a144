// The program's startup sequence.
#pragma once

namespace monotap {

// Brings up the process-wide objects in their fixed order, starts the capture
// setup and the standard-input watch, then parks the calling (main) thread for
// good. The process ends only through an exit: status 0 when standard input
// closes, status 1 from fail().
[[noreturn]] void runProgram();

}  // namespace monotap
