// Where a capture client's packets go in the output, so that the output's
// length keeps to the wall clock: the time no packet came becomes silence,
// no frame is written twice, and no frame delivered is lost.
//
// Each packet carries the device position of its first frame, and the
// latest wall-clock time at which that frame can have been recorded
// (`latestStarts`). The output is a timeline started at `begin`: a packet
// belongs where the clock puts it, and the silence before it is the time
// between the output's end and that place. The positions refine that:
//   - packets whose positions follow on, with no pause on the clock, are
//     written as they come (a burst read late was recorded in time);
//   - frames the device counted and never delivered (an overflow, loopback's
//     idle time) are silence of their exact length, when the clock agrees
//     within `slack`; otherwise the clock says how long the gap was (a jump
//     beyond the time that passed, or a discontinuity that counted less);
//   - positions that stood still while the clock ran (under Wine, a sound
//     server that stops delivering) leave the clock to measure the gap;
//   - a packet whose frames were written already is cut, none comes twice;
//   - a new recording has positions of its own: only the clock counts.
// Once the output is `late` behind the wall clock with no packet to fill it,
// the clock writes the silence itself, keeping it the late allowance behind;
// a packet after that adds what the clock left. The account is kept from the
// output's start, so whatever one gap leaves unwritten (less than `slack`) is
// written at a later one, or by the clock: the output never falls further
// behind than the late allowance and a tick.
//
// Plain arithmetic on frames, with no clock or library of its own: the
// backend hands in wall-clock times in frames at the stream's rate, from
// any origin.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace monotap::capture {

class PacketTimeline {
public:
    // `lateFrames`: how far behind the wall clock the output may fall before
    // the clock's silence is written. `slackFrames`: how far the clock's time of a packet may be
    // off; a pause shorter than that is no gap.
    PacketTimeline(std::uint64_t lateFrames, std::uint64_t slackFrames) : late_(lateFrames), slack_(slackFrames) {}

    // The output starts at `now` (the capture has started).
    void begin(std::int64_t now);
    // The next packet comes from another recording (or after a
    // discontinuity that numbers it afresh): its positions are new, and
    // only the clock says how long the change took.
    void newRecording() { positioned_ = false; }

    struct Placement {
        std::uint64_t silence = 0;  // zero frames to write before the packet
        std::uint64_t skip = 0;     // the packet's first frames, written already: dropped
    };
    // A packet of `frames` frames at device position `position`, whose first
    // frame was recorded at `startedBy` at the latest. `discontinuous`: the
    // device flagged it as not following the previous packet.
    Placement packet(std::uint64_t position, std::uint64_t frames, bool discontinuous, std::int64_t startedBy);

    // No packet at `now`: the silence that keeps the output no further than
    // the late allowance behind the wall clock (none while it is nearer).
    std::uint64_t idle(std::int64_t now);

private:
    std::uint64_t late_;
    std::uint64_t slack_;
    bool begun_ = false;
    bool positioned_ = false;       // a packet of this recording has fixed its positions
    std::int64_t start_ = 0;        // the wall-clock time of the output's first frame
    std::uint64_t written_ = 0;     // the output's length: silence and data
    std::uint64_t dataEnd_ = 0;     // the device position just after the last packet's frames
    std::uint64_t afterData_ = 0;   // the output's length just after them
    std::int64_t lastEnd_ = 0;      // the wall-clock time by which they had all been recorded
};

// One packet of those read in one go: its length, and the device's own time
// of its first frame where it gave one (under Wine, the time the packet was
// taken from the sound server, the same for a whole burst).
struct ReadPacket {
    std::uint64_t frames = 0;
    std::optional<std::int64_t> stamp;
};

// The latest time each of `packets`, read one after another until none was
// left, can have begun recording, the last read at `readAt`: each began
// before the next one, less its own length, and the last before the read,
// less its length; a stamp is believed where it is tighter, if it is no
// later than the read and no more than `oldest` before it (else it is no
// time of this packet). So a burst that waited for a busy reader, or that
// Wine took from the server at once, is placed where it was recorded.
std::vector<std::int64_t> latestStarts(const std::vector<ReadPacket>& packets, std::int64_t readAt,
                                       std::int64_t oldest);

}  // namespace monotap::capture
