// Recorded audio as the receiver takes it: one record per channel.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "capture/capture.h"

namespace monotap::capture {

// A sample buffer of float32 frames held as one plane per channel. Its
// storage is kept and reused from one recording chunk to the next.
class PlanarBuffer final : public SampleBuffer {
public:
    explicit PlanarBuffer(std::size_t channels) : channels_(channels) {}

    // Makes it `frames` frames of silence.
    void reset(std::size_t frames);
    // Fills `frames` frames from frame `at` on with interleaved float32
    // samples, which may sit at any alignment.
    void fill(std::size_t at, const unsigned char* interleaved, std::size_t frames);

    const float* channel(std::size_t c) const { return samples_.data() + c * frames_; }
    float* channel(std::size_t c) { return samples_.data() + c * frames_; }

    bool isValid() const override { return true; }
    std::int64_t numSamples() const override { return static_cast<std::int64_t>(frames_); }
    std::optional<Error> withAudioBufferList(FunctionRef<void(const AudioBufferList&)> body) const override;

private:
    std::size_t channels_;
    std::size_t frames_ = 0;
    std::vector<float> samples_;
    std::vector<AudioBuffer> records_;
};

// The buffers between the thread that records and the queue that writes.
// Recording takes a buffer, writing gives it back, and at most `budgetFrames`
// frames are ever held between the two. When the writer falls that far
// behind (a reader that stopped reading), further chunks find no buffer and
// are dropped whole: memory stays bounded, the stream stays aligned, and
// fresh audio flows again as soon as the writer catches up. No allocation
// once the buffers in use have grown to their size, except after a backlog:
// once the writer has caught up, the buffers beyond the few a steady stream
// needs are freed, so a stall costs memory only while it lasts.
class PlanarBufferPool {
public:
    PlanarBufferPool(std::size_t channels, std::size_t budgetFrames) : channels_(channels), budget_(budgetFrames) {}

    // A buffer of `frames` frames of silence, or null when that would pass
    // the budget. A single chunk larger than the budget still gets a buffer
    // when nothing else is held. Any thread.
    PlanarBuffer* acquire(std::size_t frames);
    // Any thread; `buffer` came from acquire().
    void release(PlanarBuffer* buffer);

private:
    std::mutex mutex_;
    std::size_t channels_;
    std::size_t budget_;
    std::size_t held_ = 0;  // frames in buffers acquired and not yet released
    static constexpr std::size_t kKeptFree = 8;  // buffers kept once nothing is held
    std::vector<std::unique_ptr<PlanarBuffer>> free_;
};

// Cuts a recording, read as chunks of interleaved float32 bytes and holes,
// into planar buffers of whole frames. A frame split across two chunks is
// joined, so a chunk of odd length never shifts the channels; a hole becomes
// silence of the same length, so the stream keeps its timing.
class FrameSplitter {
public:
    explicit FrameSplitter(std::size_t channels) : channels_(channels) {}

    // `data` null: a hole of `bytes` bytes. Returns a buffer from `pool`
    // holding the whole frames the chunk completes, or null if it completes
    // none or the pool has no room for them (they are dropped).
    PlanarBuffer* split(const void* data, std::size_t bytes, PlanarBufferPool& pool);

private:
    std::size_t frameBytes() const { return channels_ * sizeof(float); }

    std::size_t channels_;
    std::vector<unsigned char> partial_;  // the start of an unfinished frame
};

}  // namespace monotap::capture
