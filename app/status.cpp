#include "app/status.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "app/dispatch.h"
#include "app/fd_write.h"

namespace monotap {

namespace {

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
    static std::atomic_flag failing = ATOMIC_FLAG_INIT;
    if (failing.test_and_set()) dispatchMain();  // the first caller is exiting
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

void writeReady() { writeStatusLine("ready"); }

}  // namespace monotap
