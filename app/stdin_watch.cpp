#include "app/stdin_watch.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "app/status.h"

namespace monotap {

void watchStandardInput() {
    // Whatever the parent writes is taken in one call, up to a full pipe:
    // a chatty parent costs a read per burst, not one per byte.
    static unsigned char discarded[64 * 1024];
    for (;;) {
        ssize_t got = ::read(STDIN_FILENO, discarded, sizeof discarded);
        if (got > 0) continue;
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
