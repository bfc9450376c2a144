#include "capture/windows/packet_timeline.h"

#include <algorithm>

namespace monotap::capture {

namespace {

std::uint64_t atLeastZero(std::int64_t frames) { return frames > 0 ? static_cast<std::uint64_t>(frames) : 0; }

std::int64_t signedFrames(std::uint64_t frames) { return static_cast<std::int64_t>(frames); }

}  // namespace

void PacketTimeline::begin(std::int64_t now) {
    begun_ = true;
    positioned_ = false;
    start_ = now;
    written_ = 0;
    afterData_ = 0;
    lastEnd_ = now;
}

PacketTimeline::Placement PacketTimeline::packet(std::uint64_t position, std::uint64_t frames, bool discontinuous,
                                                 std::int64_t startedBy) {
    if (!begun_) begin(startedBy);
    Placement placement;
    // Where the clock puts the packet, against the output's end.
    const std::int64_t byClock = startedBy - start_ - signedFrames(written_);
    if (!positioned_ || (discontinuous && position < dataEnd_)) {
        placement.silence = atLeastZero(byClock);
    } else {
        if (position < dataEnd_) placement.skip = std::min(frames, dataEnd_ - position);
        const std::uint64_t counted = position + placement.skip - dataEnd_;
        if (counted > 0 || discontinuous) {
            // Where the device's positions put it: the frames it counted
            // after the last packet's, less what the clock wrote since.
            const std::int64_t byDevice = signedFrames(afterData_ + counted) - signedFrames(written_);
            const bool agree = std::max(byDevice, byClock) - std::min(byDevice, byClock) <= signedFrames(slack_);
            placement.silence = atLeastZero(agree ? byDevice : byClock);
        } else if (startedBy - lastEnd_ > signedFrames(slack_)) {
            // The positions stood still while the clock ran.
            placement.silence = atLeastZero(byClock);
        }
    }
    written_ += placement.silence;
    if (placement.skip < frames) {
        positioned_ = true;
        dataEnd_ = position + frames;
        written_ += frames - placement.skip;
        afterData_ = written_;
        lastEnd_ = std::max(lastEnd_, startedBy + signedFrames(frames));
    }
    return placement;
}

std::uint64_t PacketTimeline::idle(std::int64_t now) {
    // Measured against the output's whole account, not the last packet: what
    // a short pause left unwritten counts, so the output is never further
    // behind than the allowance (and a tick).
    if (!begun_ || now - lastEnd_ <= 0) return 0;
    const std::uint64_t owed = atLeastZero(now - signedFrames(late_) - start_ - signedFrames(written_));
    written_ += owed;
    return owed;
}

std::vector<std::int64_t> latestStarts(const std::vector<ReadPacket>& packets, std::int64_t readAt,
                                       std::int64_t oldest) {
    std::vector<std::int64_t> starts(packets.size());
    std::int64_t bound = readAt;  // the next packet's start, at the latest
    for (std::size_t i = packets.size(); i-- > 0;) {
        bound -= signedFrames(packets[i].frames);
        const std::optional<std::int64_t>& stamp = packets[i].stamp;
        if (stamp && *stamp <= readAt && *stamp >= readAt - oldest) bound = std::min(bound, *stamp);
        starts[i] = bound;
    }
    return starts;
}

}  // namespace monotap::capture
