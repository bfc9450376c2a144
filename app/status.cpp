#include "app/status.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>

#include "base/fd_write.h"

namespace monotap {

namespace {

// Held by a status line being written, and for good by the first fail():
// once the fatal path has begun, no other line is written, so the error line
// is always the last.
std::mutex statusLines;

// Where status lines go: standard error, or the program's own copy of it
// once the libraries' descriptor 2 no longer leads there.
std::atomic<int> statusDescriptor{STDERR_FILENO};

// How long a status line may wait for standard error to take it. A reader
// that never reads (its pipe full) or has gone must not hold the program:
// the line is then lost, and the capture goes on or the process exits.
constexpr std::chrono::seconds kStatusPatience{2};

void writeStatusLine(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    writeAllWithin(statusDescriptor.load(), line.data(), line.size(), kStatusPatience);  // outcome deliberately ignored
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

void keepStandardErrorForStatusLines() {
    // A copy above 2 for the status lines, closed on exec; then descriptor 2,
    // where libraries write their diagnostics, leads nowhere.
    const int own = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    const int nowhere = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (own < 0 || nowhere < 0 || ::dup2(nowhere, STDERR_FILENO) < 0) {
        if (own >= 0) ::close(own);  // no way to part them: both stay on stderr
    } else {
        statusDescriptor.store(own);
    }
    if (nowhere >= 0) ::close(nowhere);
}

[[noreturn]] void failWriting(int error) {
    if (error == EPIPE) exitOnBrokenPipe();
    fail(std::string("writing standard output: ") + std::strerror(error));
}

void writeReady() {
    std::lock_guard<std::mutex> one(statusLines);
    writeStatusLine("ready");
}

}  // namespace monotap
