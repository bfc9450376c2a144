/*
 * Predicts each buffer's clock from the one before and counts consecutive matches.
 */
#include "capture/linux/pipewire/cycle_guard.h"

namespace monotap::capture {

bool CycleGuard::pass(std::uint64_t clock, std::uint64_t length) {
    const bool oneCycleOn = next_ && clock + kSlack >= *next_ && clock <= *next_ + kSlack;
    // The first buffer after a break scores 0, so the fourth is the first to pass.
    inStep_ = oneCycleOn ? inStep_ + 1 : 0;
    next_ = clock + length;
    return inStep_ >= kCyclesInStep;
}

void CycleGuard::unknown() {
    next_.reset();
    inStep_ = 0;
}

}  // namespace monotap::capture
