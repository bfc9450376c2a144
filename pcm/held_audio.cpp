#include "pcm/held_audio.h"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "pcm/pcm_output.h"

namespace monotap {

namespace {

// Set by the block that follows the held ones. Shared with it: the waiter
// may give up and return first.
struct Reached {
    std::mutex mutex;
    std::condition_variable changed;
    bool reached = false;
};

}  // namespace

bool waitForHeldAudio(SerialQueue& queue, std::chrono::milliseconds patience) {
    auto marker = std::make_shared<Reached>();
    queue.async([marker] {
        std::lock_guard lock(marker->mutex);
        marker->reached = true;
        marker->changed.notify_all();
    });
    // Progress is looked at a few times within the patience: a reader that
    // takes any of it earns a new patience.
    const auto look = patience / 8;
    std::uint64_t seen = pcmBytesTaken();
    auto lastTaken = std::chrono::steady_clock::now();
    std::unique_lock lock(marker->mutex);
    for (;;) {
        // On the system clock: a steady-clock wait needs glibc 2.30
        // (pthread_cond_clockwait). A step of the clock changes one look at
        // most; the patience itself is measured on the steady clock.
        if (marker->changed.wait_until(lock, std::chrono::system_clock::now() + look,
                                       [&] { return marker->reached; }))
            return true;
        const auto now = std::chrono::steady_clock::now();
        const std::uint64_t taken = pcmBytesTaken();
        if (taken != seen) {
            seen = taken;
            lastTaken = now;
        } else if (now - lastTaken >= patience) {
            return false;
        }
    }
}

}  // namespace monotap
