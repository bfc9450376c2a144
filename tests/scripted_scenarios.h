// Audio that the "capture" scenario delivers after the table of shapes.
#pragma once

#include <memory>
#include <vector>

#include "capture/scripted/scripted_backend.h"

namespace testing_support {

constexpr int countingBufferCount = 200;
constexpr int countingBufferFrames = 480;

// Stereo buffers whose two channels both hold 0, 1, 2, ... counted across all
// buffers: their mono mix is the count itself, so order and alignment of the
// blocks on standard output can be read off directly.
inline std::vector<std::shared_ptr<monotap::capture::scripted::ScriptedSampleBuffer>> countingBuffers() {
    std::vector<std::shared_ptr<monotap::capture::scripted::ScriptedSampleBuffer>> buffers;
    float next = 0.0f;
    for (int b = 0; b < countingBufferCount; ++b) {
        std::vector<float> samples(countingBufferFrames);
        for (float& s : samples) s = next++;
        buffers.push_back(monotap::capture::scripted::ScriptedSampleBuffer::planar({samples, samples}));
    }
    return buffers;
}

}  // namespace testing_support
