// The signals a failed write raises, taken as the write's error instead.
#pragma once

namespace monotap {

// Ignores SIGXFSZ and SIGPIPE for the whole process; called at startup,
// before any thread or library. Left at their defaults, each would end the
// program without a word:
// - SIGXFSZ, under a file-size limit (a shell's `ulimit -f`, a service
//   manager's LimitFSIZE): the write to standard output past the limit now
//   fails with EFBIG, reported as "error: writing standard output: ...", and
//   libpulse's shared memory pool, sized past a limit below 64 MiB, fails
//   too and libpulse falls back to its socket (libpipewire, which has no
//   such way, fails only below a few KiB, with an error that says so);
// - SIGPIPE, when standard error's reader has gone: a status line is then
//   written as well as it can be, and the capture goes on.
// A reader of standard output that goes away still ends the program by
// SIGPIPE: exitOnBrokenPipe raises it again for that one write.
void ignoreSignalsOfFailedWrites();

}  // namespace monotap
