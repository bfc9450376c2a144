#include "base/fd_write.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace monotap {

bool writeAll(int fd, const void* data, std::size_t size) {
    auto* next = static_cast<const unsigned char*>(data);
    while (size > 0) {
        ssize_t written = ::write(fd, next, size);
        if (written > 0) {
            next += written;
            size -= static_cast<std::size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd waitFor{fd, POLLOUT, 0};
            if (::poll(&waitFor, 1, -1) < 0 && errno != EINTR) return false;
            continue;
        }
        if (written == 0) errno = EIO;  // a write that makes no progress
        return false;                   // a hard error (EPIPE, EBADF, EIO, ...)
    }
    return true;
}

}  // namespace monotap
