// Which of the buffers a PipeWire capture stream receives can be trusted.
//
// PipeWire hands a capture stream each channel of the recorded output
// through a link of its own, and the stream's converter joins them into one
// buffer. Each cycle the server writes a link again, into the same memory,
// if the stream has taken what it wrote before. A stream whose thread falls
// behind the graph (preempted past the start of the next cycle, as on a busy
// machine without real-time scheduling) takes its links at other moments
// than the server writes them, one before and one after: it is then handed
// buffers with one channel silent, with their channels from different
// cycles, or with a channel read while the server rewrote it. Nothing in the
// buffer tells, and mixed down it is audio that never played: half the
// signal, old audio again.
//
// What tells is the graph's clock when the stream took the buffer: a stream
// that keeps up takes each buffer exactly one cycle after the one before. A
// buffer taken after a missed cycle, or a second one within a cycle, is
// late; and the next two may still be wrong although they come in step (a
// wake-up owed from before lands in the next cycle and leaves the links out
// of turn for the buffer after it). A buffer goes out only once the stream
// has taken three in a row one cycle apart; the others are dropped whole, a
// loss the output shows as such.
#pragma once

#include <cstdint>
#include <optional>

namespace monotap::capture {

class CycleGuard {
public:
    // A buffer arrived with the graph's clock at `clock` (in the clock's
    // ticks), holding `length` ticks of audio: the cycle it was taken in
    // (a length counted at the stream's rate and converted to the clock's
    // may be a tick or two off). Returns whether it goes out. Feed it every
    // buffer the stream takes.
    bool pass(std::uint64_t clock, std::uint64_t length);
    // The clock could not be read for a buffer: it is dropped, and the
    // stream is out of step until it is seen in step again.
    void unknown();

    // How many cycles in a row a stream must be seen in step before its
    // buffers go out again.
    static constexpr int kCyclesInStep = 3;

private:
    // How far a length converted from another rate may be off. A cycle is
    // at least 32 ticks long (PipeWire's smallest quantum), so a missed one
    // is never within it.
    static constexpr std::uint64_t kSlack = 2;

    std::optional<std::uint64_t> next_;  // where the clock stands one cycle after the last buffer
    int inStep_ = 0;                     // buffers in a row one cycle apart
};

}  // namespace monotap::capture
