// Status lines on standard error and the ways the process ends.
//
// Standard error carries exactly two kinds of line: "ready" once the capture
// runs, and "error: <message>" just before the process exits with status 1.
// Each is UTF-8 text and one line feed, handed over as one block.
#pragma once

#include <string_view>

namespace monotap {

// Ends the process at once with `status`. No static destructors or exit
// handlers run, so an exit requested from two threads at nearly the same
// moment ends the process once, with nothing torn down under live threads.
[[noreturn]] void exitProcess(int status);

// Writes "error: " + message + "\n" to standard error (verbatim: no quoting,
// escaping or trimming) and exits with status 1. Any thread. If another
// thread is already failing, this one waits for that exit instead, so
// standard error never carries two error lines.
[[noreturn]] void fail(std::string_view message);

// Ends the process the way a write to a closed pipe does by default (by
// SIGPIPE), even if the parent left SIGPIPE ignored or blocked: a program
// whose reader has gone must not run on, writing into nothing. Windows has
// no signals: there it is "error: writing standard output: Broken pipe" and
// status 1.
[[noreturn]] void exitOnBrokenPipe();

// From now on status lines are all that reaches standard error: they are
// written through a copy of it, and descriptor 2, where the client libraries
// write diagnostics of their own, leads to /dev/null. Called at startup,
// before any library is used. On Windows, whose libraries write nothing
// there, standard error stays as it is.
void keepStandardErrorForStatusLines();

// Ends the process for a write to standard output that failed for good
// (`error`: its errno): a reader that has gone is a broken pipe (SIGPIPE;
// on Windows an error line like the rest); anything else is
// "error: writing standard output: <description>".
[[noreturn]] void failWriting(int error);

// Writes the line "ready". Called once, by the capture setup task.
void writeReady();

}  // namespace monotap
