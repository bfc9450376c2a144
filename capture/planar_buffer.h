// Recorded audio as the receiver takes it: one record per channel.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "capture/capture.h"

namespace monotap::capture {

// A sample buffer of float32 frames held as one plane per channel.
class PlanarBuffer final : public SampleBuffer {
public:
    PlanarBuffer(std::size_t channels, std::size_t frames);  // all silence

    // Fills `frames` frames from frame `at` on with interleaved float32
    // samples, which may sit at any alignment.
    void fill(std::size_t at, const unsigned char* interleaved, std::size_t frames);

    const float* channel(std::size_t c) const { return samples_.data() + c * frames_; }

    bool isValid() const override { return true; }
    std::int64_t numSamples() const override { return static_cast<std::int64_t>(frames_); }
    std::optional<Error> withAudioBufferList(FunctionRef<void(const AudioBufferList&)> body) const override;

private:
    std::size_t frames_;
    std::vector<float> samples_;
    std::vector<AudioBuffer> records_;
};

// Cuts a recording, read as chunks of interleaved float32 bytes and holes,
// into planar buffers of whole frames. A frame split across two chunks is
// joined, so a chunk of odd length never shifts the channels; a hole becomes
// silence of the same length, so the stream keeps its timing.
class FrameSplitter {
public:
    explicit FrameSplitter(std::size_t channels) : channels_(channels) {}

    // `data` null: a hole of `bytes` bytes. Returns the whole frames the
    // chunk completes, or null if it completes none.
    std::shared_ptr<PlanarBuffer> split(const void* data, std::size_t bytes);

private:
    std::size_t frameBytes() const { return channels_ * sizeof(float); }

    std::size_t channels_;
    std::vector<unsigned char> partial_;  // the start of an unfinished frame
};

}  // namespace monotap::capture
