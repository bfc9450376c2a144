#include "pcm/pcm_output.h"

#include <atomic>
#include <cerrno>
#include <vector>

#include "app/status.h"
#include "base/dispatch.h"
#include "base/fd_write.h"
#include "base/standard_output.h"

namespace monotap {

namespace {

// The rest of the block standard output could not take yet. Only one block
// is ever held: its queue runs nothing more until it is out. Its capacity is
// kept, so holding allocates nothing once warm.
std::vector<unsigned char> held;
std::size_t heldFrom = 0;

// Written on the audio queue only; read from any thread.
std::atomic<std::uint64_t> taken{0};

void count(long written) {
    if (written > 0) taken.store(taken.load(std::memory_order_relaxed) + static_cast<std::uint64_t>(written),
                                 std::memory_order_relaxed);
}

// Nothing is dropped without a word: a write that failed for good ends the
// program.
[[noreturn]] void hardError() { failWriting(errno); }

// On the queue's executor, when standard output is writable again.
bool writeHeld() {
    const long written = writeWithoutBlocking(out, held.data() + heldFrom, held.size() - heldFrom);
    if (written < 0) hardError();
    count(written);
    heldFrom += static_cast<std::size_t>(written);
    if (heldFrom < held.size()) return false;
    held.clear();
    heldFrom = 0;
    return true;
}

}  // namespace

std::uint64_t pcmBytesTaken() { return taken.load(std::memory_order_relaxed); }

void writePcm(const void* data, std::size_t size) {
    SerialQueue* queue = SerialQueue::current();
    if (queue == nullptr) {
        if (!writeAll(out, data, size)) hardError();
        count(static_cast<long>(size));
        return;
    }
    const long written = writeWithoutBlocking(out, data, size);
    if (written < 0) {
        hardError();
        return;
    }
    count(written);
    if (static_cast<std::size_t>(written) == size) return;
    const auto* bytes = static_cast<const unsigned char*>(data);
    held.assign(bytes + written, bytes + size);
    heldFrom = 0;
    queue->waitUntilWritable(out, writeHeld);
}

}  // namespace monotap
