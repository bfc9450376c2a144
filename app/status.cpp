#include "app/status.h"

#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "base/fd_write.h"

namespace monotap {

namespace {

// Held by a status line being written, and for good by the first fail():
// once the fatal path has begun, no other line is written, so the error line
// is always the last.
std::mutex statusLines;

void writeStatusLine(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    writeAll(STDERR_FILENO, line.data(), line.size());  // outcome deliberately ignored
}

}  // namespace

void exitProcess(int status) { ::_exit(status); }

void fail(std::string_view message) {
    // A second caller waits here for good while the first one exits.
    statusLines.lock();
    std::string text = "error: ";
    text.append(message);
    writeStatusLine(text);
    exitProcess(1);
}

void exitOnBrokenPipe() {
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &byDefault, nullptr);
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_UNBLOCK, &pipeOnly, nullptr);
    raise(SIGPIPE);
    exitProcess(1);  // not reached: SIGPIPE's default action ends the process
}

void writeReady() {
    std::lock_guard<std::mutex> one(statusLines);
    writeStatusLine("ready");
}

}  // namespace monotap
