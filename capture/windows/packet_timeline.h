// Where a capture client's packets go in the output, so that the output
// keeps one frame per frame of the device's time: gaps become silence, and
// no frame is written twice.
//
// WASAPI numbers each packet with the device position of its first frame.
// Loopback delivers no packets at all while nothing plays, and a stalled or
// suspended source (under Wine, a sound server that stops delivering) leaves
// the positions where they were; so time with no packet is measured on the
// wall clock instead, and written as silence once no packet has come for a
// while. When packets come again, their positions say how much of that time
// the device counted: a gap beyond the silence already written is written
// too; a packet whose frames were written already is cut so that none comes
// twice; a packet that falls inside the silence written by the clock (the
// device's positions stood still) follows it, and nothing of it is lost.
//
// Plain arithmetic on frames, with no clock or library of its own: the
// backend hands in the wall-clock time (in frames at the stream's rate,
// from any origin) of each event.
#pragma once

#include <cstdint>

namespace monotap::capture {

class PacketTimeline {
public:
    // `lateFrames`: how long no packet may come before the clock's silence
    // is written; the packets' own positions decide within that time.
    explicit PacketTimeline(std::uint64_t rate, std::uint64_t lateFrames) : rate_(rate), late_(lateFrames) {}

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
    // A packet of `frames` frames at device position `position`, read at
    // `now`. `discontinuous`: the device flagged it as not following the
    // previous packet (frames were lost, or the positions start afresh).
    Placement packet(std::uint64_t position, std::uint64_t frames, bool discontinuous, std::int64_t now);

    // No packet at `now`: the silence to write for the time that passed
    // since the last one, beyond the late allowance and beyond what was
    // written already (0 while a packet may still be on its way).
    std::uint64_t idle(std::int64_t now);

private:
    // Frames of wall-clock time since the end of the last packet's data.
    std::int64_t sinceData(std::int64_t now) const { return now - anchor_; }

    std::uint64_t rate_;
    std::uint64_t late_;
    bool begun_ = false;
    bool positioned_ = false;   // a packet of this recording has fixed its positions
    std::uint64_t dataEnd_ = 0; // the device position just after the last packet's frames
    std::uint64_t filled_ = 0;  // silence written by the clock since then
    std::int64_t anchor_ = 0;   // the wall-clock time of dataEnd_ (or of the start)
};

}  // namespace monotap::capture
