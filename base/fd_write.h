// Whole-block writes to a file descriptor.
#pragma once

#include <cstddef>

namespace monotap {

// Writes all `size` bytes of `data` to `fd`, or gives up on a hard error.
// A short write, EINTR, or EAGAIN on a non-blocking descriptor (one shared
// with the parent may be) does not lose the rest of the block: the write is
// resumed, after waiting for the descriptor to become writable if needed.
// Dropping the tail of a block would shift every later sample off its
// 4-byte boundary. Returns false if the block could not be written whole.
bool writeAll(int fd, const void* data, std::size_t size);

}  // namespace monotap
