#include "capture/following_stream.h"

#include <utility>
#include <variant>

#include "base/dispatch.h"

namespace monotap::capture {

namespace {

// How far the writer may fall behind the recording before audio is dropped:
// a program held up for a while (a busy machine, a stopped process) then
// writes out what it missed as fast as its reader takes it, instead of
// losing it. Memory is spent only while it is behind (2 s of stereo are
// 768 kB) and given back once it has caught up.
constexpr std::size_t kBacklogMilliseconds = 2000;

// The least power of two of at least 10 ms at `rate`.
std::uint32_t fragmentAt(std::uint32_t rate) {
    std::uint32_t frames = 1;
    while (frames < rate / 100) frames *= 2;
    return frames;
}

}  // namespace

FollowingStream::FollowingStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                 StreamDelegate& delegate, Executor& audio)
    : follower_(Output{filter.display().name, filter.display().captureSource, filter.display().serial}),
      rate_(static_cast<std::uint32_t>(configuration.sampleRate())),
      channels_(static_cast<std::uint32_t>(configuration.channelCount())),
      fragmentFrames_(fragmentAt(rate_)),
      buffers_(channels_, rate_ * kBacklogMilliseconds / 1000),
      delegate_(delegate),
      audio_(audio) {}

std::optional<Error> FollowingStream::addStreamOutput(StreamOutput& output, OutputType type, SerialQueue& queue) {
    if (type == OutputType::audio) {
        audioOutput_ = &output;
        audioQueue_ = &queue;
        queue.runOn(audio_);
    }
    return std::nullopt;
}

void FollowingStream::run(follow::Actions actions) {
    for (follow::Action& action : actions) {
        if (auto* a = std::get_if<follow::LookUpDefault>(&action)) lookUpDefault(a->generation);
        else if (auto* a = std::get_if<follow::Open>(&action)) open(a->generation, a->output);
        else if (auto* a = std::get_if<follow::Close>(&action)) close(a->generation);
        else if (auto* a = std::get_if<follow::ArmSettleTimer>(&action)) armTimer(a->generation);
        else if (std::holds_alternative<follow::CancelSettleTimer>(action)) cancelTimer();
        else if (auto* a = std::get_if<follow::CheckOutput>(&action)) checkOutput(a->generation, a->output);
        else if (std::holds_alternative<follow::CompleteStart>(action)) complete(std::nullopt);
        else if (auto* a = std::get_if<follow::FailStart>(&action)) complete(Error{std::move(a->description)});
        else if (auto* a = std::get_if<follow::Stop>(&action)) reportStop(Error{std::move(a->description)});
    }
    afterActions();
    if (follower_.recordingNow() != writing_) {
        writing_ = follower_.recordingNow();
        writingChanged();
    }
}

void FollowingStream::complete(std::optional<Error> error) {
    if (!started_) return;
    StartCompletion completion = std::move(started_);
    started_ = nullptr;
    completion(std::move(error));
}

void FollowingStream::deliver(PlanarBuffer* buffer) {
    if (audioOutput_ == nullptr) {
        buffers_.release(buffer);
        return;
    }
    // The stream lives for good (the program holds it until exit), so the
    // block can refer to it plainly; two pointers fit the block without an
    // allocation. The audio queue runs on this thread: unless it waits for
    // the reader, the block runs right here.
    audioQueue_->async([this, buffer] {
        // Audio queue, on the audio executor's thread.
        audioOutput_->didOutputSampleBuffer(*this, *buffer, OutputType::audio);
        buffers_.release(buffer);
    });
}

void FollowingStream::reportStop(Error error) {
    if (stopped_.test_and_set()) return;
    // Reporting a stop ends the process through a write that may block: do
    // it away from the loop thread.
    dispatchGlobalAsync([self = shared_from_this(), error = std::move(error)] {
        self->delegate_.didStopWithError(*self, error);
    });
}

}  // namespace monotap::capture
