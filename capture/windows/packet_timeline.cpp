#include "capture/windows/packet_timeline.h"

#include <algorithm>

namespace monotap::capture {

void PacketTimeline::begin(std::int64_t now) {
    begun_ = true;
    positioned_ = false;
    filled_ = 0;
    anchor_ = now;
}

PacketTimeline::Placement PacketTimeline::packet(std::uint64_t position, std::uint64_t frames, bool discontinuous,
                                                 std::int64_t now) {
    if (!begun_) begin(now);
    Placement placement;
    const std::int64_t unfilled = sinceData(now) - static_cast<std::int64_t>(filled_);
    if (!positioned_ || (discontinuous && position < dataEnd_)) {
        // No position to compare with: the time since the last data, less
        // this packet's own length, is the gap, as the clock measured it.
        placement.silence = static_cast<std::uint64_t>(std::max<std::int64_t>(0, unfilled - static_cast<std::int64_t>(frames)));
    } else {
        if (position < dataEnd_) placement.skip = std::min(frames, dataEnd_ - position);
        const std::uint64_t from = position + placement.skip;
        const std::uint64_t written = dataEnd_ + filled_;
        if (from > written) {
            // Frames the device counted and never delivered (an overflow, or
            // loopback's silence). A jump beyond the time that passed, with
            // a second to spare, is no position to believe.
            const std::uint64_t believable = static_cast<std::uint64_t>(std::max<std::int64_t>(0, unfilled)) + rate_;
            placement.silence = std::min(from - written, believable);
        }
        // From within the clock's silence: the positions stood still while
        // the clock ran; the packet follows what was written.
    }
    if (placement.skip < frames) {
        positioned_ = true;
        dataEnd_ = position + frames;
        filled_ = 0;
        anchor_ = now;
    }
    return placement;
}

std::uint64_t PacketTimeline::idle(std::int64_t now) {
    if (!begun_) return 0;
    const std::int64_t due = sinceData(now) - static_cast<std::int64_t>(late_);
    if (due <= static_cast<std::int64_t>(filled_)) return 0;
    const std::uint64_t owed = static_cast<std::uint64_t>(due) - filled_;
    filled_ += owed;
    return owed;
}

}  // namespace monotap::capture
