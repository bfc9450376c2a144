// The ways the process ends, and standard error kept for the status lines,
// on Linux (and any POSIX system).
#include "app/status.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "app/status_descriptor.h"

namespace monotap {

void exitProcess(int status) { ::_exit(status); }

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
    if (own < 0) return;  // no way to part them: both stay on stderr
    int nowhere = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (nowhere < 0) {
        // An open-file limit that leaves no descriptor beside the copy
        // (ulimit -n 4): descriptor 2 makes room for /dev/null itself.
        ::close(STDERR_FILENO);
        nowhere = ::open("/dev/null", O_WRONLY);
    }
    if (nowhere < 0 || (nowhere != STDERR_FILENO && ::dup2(nowhere, STDERR_FILENO) < 0)) {
        ::dup2(own, STDERR_FILENO);  // no way to part them: both stay on stderr
        ::close(own);
    } else {
        writeStatusLinesTo(own);
    }
    if (nowhere >= 0 && nowhere != STDERR_FILENO) ::close(nowhere);
}

[[noreturn]] void failWriting(int error) {
    if (error == EPIPE) exitOnBrokenPipe();
    fail(std::string("writing standard output: ") + std::strerror(error));
}

}  // namespace monotap
