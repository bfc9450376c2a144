// A table of audio sample buffers of every shape the receiver may be handed,
// each with the PCM it must produce. Used in-process by the receiver's tests
// and, delivered through the real startup, by the process-level tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "capture/scripted/scripted_backend.h"

namespace testing_support {

struct BufferShape {
    std::string name;
    std::shared_ptr<monotap::capture::scripted::ScriptedSampleBuffer> buffer;
    monotap::capture::OutputType type;
    std::vector<float> expected;  // the mono block it must produce; empty: nothing at all
};

std::vector<BufferShape> bufferShapes();

// Deterministic pseudo-random samples in [-1, 1).
std::vector<float> noise(std::size_t count, std::uint32_t seed);

}  // namespace testing_support
