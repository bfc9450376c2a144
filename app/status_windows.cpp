// The ways the process ends, and standard error kept for the status lines,
// on Windows.
#include "app/status.h"

#include <windows.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace monotap {

// TerminateProcess, not ExitProcess: nothing of the process is torn down
// under threads still running (no DLL is told to detach, no exit handler
// runs), as _exit does on Linux.
void exitProcess(int status) {
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
    ::ExitProcess(static_cast<UINT>(status));  // not reached
}

// Windows has no SIGPIPE: a reader that has gone is a write that failed for
// good like any other, "error: writing standard output: Broken pipe" and
// status 1.
void exitOnBrokenPipe() { failWriting(EPIPE); }

// Windows's own libraries write nothing to standard error: it stays the
// status lines' own.
void keepStandardErrorForStatusLines() {}

[[noreturn]] void failWriting(int error) {
    fail(std::string("writing standard output: ") + std::strerror(error));
}

}  // namespace monotap
