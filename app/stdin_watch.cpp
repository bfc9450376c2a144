#include "app/stdin_watch.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "app/status.h"

namespace monotap {

namespace {

// After taking what the parent wrote, the next read waits this long, unless
// the line hangs up first. A parent that writes without end (`yes`) is held
// to a pipe-full per pause instead of making both of them spin a core; one
// that writes now and then never notices.
constexpr int kPauseAfterBytesMilliseconds = 10;

// A socket peer's shutdown of its writing side raises POLLRDHUP, not
// POLLHUP, where the system has it (Linux); elsewhere the next read sees it.
#if defined(POLLRDHUP)
constexpr short kPeerShutDown = POLLRDHUP;
#else
constexpr short kPeerShutDown = 0;
#endif

void pauseUnlessHungUp() {
    // Only a hang-up, an error, a socket peer's shutdown of its writing side
    // or the time-out ends it.
    pollfd hangUp{STDIN_FILENO, kPeerShutDown, 0};
    while (::poll(&hangUp, 1, kPauseAfterBytesMilliseconds) < 0 && errno == EINTR) {
    }
}

}  // namespace

void watchStandardInput() {
    // What the parent wrote is taken in one call, up to a full pipe.
    static unsigned char discarded[64 * 1024];
    for (;;) {
        ssize_t got = ::read(STDIN_FILENO, discarded, sizeof discarded);
        if (got > 0) {
            pauseUnlessHungUp();
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        // A non-blocking descriptor shared with the parent is still open:
        // wait for it instead of mistaking "nothing yet" for the end.
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd waitFor{STDIN_FILENO, POLLIN, 0};
            if (::poll(&waitFor, 1, -1) >= 0 || errno == EINTR) continue;
        }
        exitProcess(0);
    }
}

}  // namespace monotap
