#include "app/standard_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "app/status.h"

namespace monotap {

namespace {

bool isClosed(int fd) { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

// Takes the lowest free number, which is `fd` while the ones below are open.
void holdWithDevNull(int fd) {
    int held = ::open("/dev/null", O_WRONLY);
    if (held >= 0 && held != fd) ::close(held);  // not ours to take
}

}  // namespace

void settleStandardDescriptors() {
    if (isClosed(STDIN_FILENO)) exitProcess(0);
    const bool stdoutClosed = isClosed(STDOUT_FILENO);
    if (stdoutClosed) holdWithDevNull(STDOUT_FILENO);
    if (isClosed(STDERR_FILENO)) holdWithDevNull(STDERR_FILENO);
    if (stdoutClosed) fail("standard output is closed");
}

}  // namespace monotap
