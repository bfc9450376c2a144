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

// Writes the line "ready". Called once, by the capture setup task.
void writeReady();

}  // namespace monotap
