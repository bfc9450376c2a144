// Whole-block writes to a file descriptor.
#pragma once

#include <chrono>
#include <cstddef>

namespace monotap {

// Writes all `size` bytes of `data` to `fd`, or gives up on a hard error.
// A short write, EINTR, or EAGAIN on a non-blocking descriptor (one shared
// with the parent may be) does not lose the rest of the block: the write is
// resumed, after waiting for the descriptor to become writable if needed.
// Dropping the tail of a block would shift every later sample off its
// 4-byte boundary. Returns false if the block could not be written whole.
bool writeAll(int fd, const void* data, std::size_t size);

// As writeAll, but waits at most `patience` in all for the descriptor to take
// the block, in pieces of at most PIPE_BUF (which a pipe with room takes
// without blocking). For lines nobody may be reading: a full pipe whose
// reader never reads, or one whose reader has gone (EPIPE, with SIGPIPE
// ignored), makes it give up instead of holding the caller for good.
// Returns false if the block was not written whole.
bool writeAllWithin(int fd, const void* data, std::size_t size, std::chrono::milliseconds patience);

}  // namespace monotap

namespace monotap {

// Writes as much of `data` as `fd` takes now, without blocking and without
// touching the descriptor's flags (shared with the parent, they are not the
// program's to change): it waits for nothing, and writes in pieces of at
// most PIPE_BUF bytes only while poll() says the descriptor is writable, so
// a pipe with room never blocks such a write. Returns the bytes written
// (possibly 0), or -1 on a hard error with errno set.
// On Windows a pipe cannot say whether it has room: there this writes the
// whole block, blocking until the reader takes it (base/fd_write_windows.cpp).
long writeWithoutBlocking(int fd, const void* data, std::size_t size);

}  // namespace monotap
