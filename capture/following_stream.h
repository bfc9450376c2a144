// What the sound-server backends' streams share: a stream that records the
// default output and follows it. The decisions are DefaultFollower's; this
// class carries out the ones that need no library (completing the start,
// reporting a stop, handing audio to the audio queue) and leaves the rest to
// the backend through the hooks below.
//
// Threads: everything but reportStop and deliver runs on the backend's loop
// thread (or with its loop locked). The audio queue runs on the backend's
// audio executor, the thread on which the recorded buffers arrive (the loop
// thread for libpulse, the data thread for PipeWire), so a buffer becomes PCM
// in the wake-up that brought it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/dispatch.h"
#include "capture/capture.h"
#include "capture/default_follower.h"
#include "capture/planar_buffer.h"

namespace monotap::capture {

class FollowingStream : public Stream, public std::enable_shared_from_this<FollowingStream> {
public:
    // `audio` runs the audio queue: the thread the recorded buffers arrive on.
    // `roundsWithoutDefault`: see DefaultFollower.
    FollowingStream(const ContentFilter& filter, const StreamConfiguration& configuration, StreamDelegate& delegate,
                    Executor& audio, int roundsWithoutDefault = DefaultFollower::kRoundsWithoutDefault);

    // There is no video here: a screen output is accepted and never fed.
    std::optional<Error> addStreamOutput(StreamOutput& output, OutputType type, SerialQueue& queue) final;

protected:
    // The backend's part of carrying out the follower's decisions.
    virtual void lookUpDefault(follow::Generation generation) = 0;
    virtual void open(follow::Generation generation, const Output& output) = 0;
    virtual void close(follow::Generation generation) = 0;
    virtual void armTimer(follow::Generation generation) = 0;
    virtual void cancelTimer() = 0;
    virtual void checkOutput(follow::Generation generation, const Output& output) = 0;
    // After each event's actions: the backend's own bookkeeping.
    virtual void afterActions() {}
    // The recording whose audio goes out has changed (see writing()).
    virtual void writingChanged() {}

    // Carries out what an event brought. Re-entrant: a hook may feed the
    // follower another event and run its actions in turn.
    void run(follow::Actions actions);
    // From startCapture, with the loop locked: the start completes (or
    // fails) through the follower.
    void beginStart(StartCompletion completion) { started_ = std::move(completion); }
    // Whether audio of `generation` is the capture's now.
    bool writing(follow::Generation generation) const { return writing_ == generation; }
    // Hands one buffer of the current recording to the audio queue. On the
    // audio executor's thread (elsewhere it costs a hand-over).
    void deliver(PlanarBuffer* buffer);
    // Any thread; only the first stop counts.
    void reportStop(Error error);

    DefaultFollower follower_;
    const std::uint32_t rate_;
    const std::uint32_t channels_;
    // The frames to ask the server for at a time: about 10 ms, as a power
    // of two. PipeWire cycles its whole graph in powers of two, rounding a
    // request down: asking 480 frames at 48 kHz would make every client of
    // the machine wake every 256 frames (5.3 ms), and leave the capture half
    // the time to keep up; 512 (10.7 ms) keeps the cycle it needs.
    const std::uint32_t fragmentFrames_;
    PlanarBufferPool buffers_;  // any thread

private:
    void complete(std::optional<Error> error);

    StreamDelegate& delegate_;
    Executor& audio_;
    StreamOutput* audioOutput_ = nullptr;
    SerialQueue* audioQueue_ = nullptr;
    std::optional<follow::Generation> writing_;  // the recording whose audio goes out
    StartCompletion started_;                    // emptied once the start has completed
    std::atomic_flag stopped_ = ATOMIC_FLAG_INIT;
};

}  // namespace monotap::capture
