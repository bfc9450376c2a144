/*
 * Three loops push a block of bytes into a POSIX descriptor and differ in how long they wait for
 * room: writeAll without limit, writeAllWithin up to a deadline, writeWithoutBlocking not at all.
 * Each advances by what write() accepted and tries again after EINTR, so a short write loses no
 * bytes. They share no state and take no lock, so blocks from two threads on one descriptor can
 * interleave.
 */
#include "base/fd_write.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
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
            // Error conditions end this poll too; the next write() then reports them through
            // errno.
            if (::poll(&waitFor, 1, -1) < 0 && errno != EINTR) return false;
            continue;
        }
        if (written == 0) errno = EIO;  // a write that makes no progress
        return false;                   // a hard error (EPIPE, EBADF, EIO, ...)
    }
    return true;
}

bool writeAllWithin(int fd, const void* data, std::size_t size, std::chrono::milliseconds patience) {
    using Clock = std::chrono::steady_clock;
    // One deadline covers all pieces, so a slow reader cannot renew the wait by taking a little at
    // a time.
    const Clock::time_point deadline = Clock::now() + patience;
    auto* next = static_cast<const unsigned char*>(data);
    while (size > 0) {
        // Rounded up, so 0.3 ms left still polls for 1 ms instead of counting as expired.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd waitFor{fd, POLLOUT, 0};
        const int polled = ::poll(&waitFor, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return false;
        ssize_t written = ::write(fd, next, std::min<std::size_t>(size, PIPE_BUF));
        if (written > 0) {
            next += written;
            size -= static_cast<std::size_t>(written);
            continue;
        }
        if (written < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        return false;
    }
    return true;
}

}  // namespace monotap

namespace monotap {

long writeWithoutBlocking(int fd, const void* data, std::size_t size) {
    auto* next = static_cast<const unsigned char*>(data);
    std::size_t done = 0;
    while (done < size) {
        pollfd ready{fd, POLLOUT, 0};
        const int polled = ::poll(&ready, 1, 0);
        if (polled < 0 && errno == EINTR) continue;
        if (polled < 0) return -1;
        // The caller resumes at data plus the returned count: if 10000 bytes fill the pipe after
        // two 4096-byte pieces, that is 8192.
        if (polled == 0) break;  // full: the rest waits
        // Writable, or an error the write will tell.
        const std::size_t piece = std::min<std::size_t>(size - done, PIPE_BUF);
        const ssize_t written = ::write(fd, next + done, piece);
        if (written > 0) {
            done += static_cast<std::size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        // Another writer can take the room between poll() and write(), which counts as full.
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (written == 0) errno = EIO;
        return -1;
    }
    return static_cast<long>(done);
}

}  // namespace monotap
