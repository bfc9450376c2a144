// What the program does when it is started with some of descriptors 0-2
// closed. Libraries open descriptors of their own (pipes, sockets, files),
// and each takes the lowest free number: left free, 0, 1 or 2 would become
// one of theirs, and the stdin watch would read a library's pipe, PCM would
// go into it, or status lines would. So every closed one is settled before
// anything else opens a descriptor:
// - stdin closed: its end has come already; the process exits with status 0.
// - stdout closed: there is nowhere to put the PCM; "error: standard output
//   is closed" and status 1.
// - stderr closed: the capture runs; its status lines go nowhere.
// A closed stdout or stderr is held by /dev/null, so the numbers stay taken.
#pragma once

namespace monotap {

// Call first, on the main thread, before any descriptor is opened.
void settleStandardDescriptors();

}  // namespace monotap
