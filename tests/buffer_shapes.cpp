/*
 * Builds the table afresh on every call: a row takes a well-formed planar or interleaved buffer,
 * often spoils one property of it, and pairs it with the block due. That block comes from
 * referenceMix, from literals or from the input samples, and is empty where the buffer must be
 * dropped whole.
 */
#include "tests/buffer_shapes.h"

#include <cstring>
#include <random>

#include "tests/support/reference_mix.h"

namespace testing_support {

using monotap::capture::OutputType;
using monotap::capture::scripted::ScriptedSampleBuffer;

// The standard fixes the generator's sequence for a seed but not how the distribution maps it to
// floats. Values repeat within a build and may differ between standard libraries, so expectations
// are computed from them, not written down.
std::vector<float> noise(std::size_t count, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> samples(count);
    for (float& s : samples) s = uniform(generator);
    return samples;
}

std::vector<BufferShape> bufferShapes() {
    std::vector<BufferShape> shapes;
    auto add = [&](std::string name, std::shared_ptr<ScriptedSampleBuffer> buffer, std::vector<float> expected,
                   OutputType type = OutputType::audio) {
        shapes.push_back({std::move(name), std::move(buffer), type, std::move(expected)});
    };

    const auto left = noise(480, 1), right = noise(480, 2), third = noise(480, 3);
    add("stereo", ScriptedSampleBuffer::planar({left, right}), referenceMix({left, right}));
    add("screen frame", ScriptedSampleBuffer::planar({left, right}), {}, OutputType::screen);
    add("unknown output type", ScriptedSampleBuffer::planar({left, right}), {}, static_cast<OutputType>(7));
    // The first sample must lose its sign: the mix starts at +0.0, and -0.0 + +0.0 rounds to +0.0.
    // Copying a lone channel through unmixed would fail here.
    add("mono", ScriptedSampleBuffer::planar({{-0.0f, 1.5f, -2.0f}}), {0.0f, 1.5f, -2.0f});
    {
        // Samples made of the bytes a text-mode stream changes: 0x0A (a line
        // feed, which Windows text mode writes as 0D 0A), 0x0D and 0x1A (the
        // end of input to Windows text mode). Both channels equal: the mix
        // is the samples themselves.
        std::vector<float> text;
        // Halving each of these stays exact, so x/2 + x/2 gives back x bit for bit. The smallest,
        // 0x0A0A0A0A, has exponent field 20 and its half 19, still a normal number.
        for (std::uint32_t bits : {0x0A0A0A0Au, 0x1A1A1A1Au, 0x0D0A0D0Au, 0x1A0D0A1Au, 0x0A1A0D0Au, 0x8D0A1A0Au}) {
            float sample;
            std::memcpy(&sample, &bits, sizeof sample);
            text.push_back(sample);
        }
        add("bytes a text mode would change", ScriptedSampleBuffer::planar({text, text}), text);
    }
    // Three is not a power of two, so mixAny has to divide; a rounded 1/3 as factor could differ
    // in the last bit.
    add("three channels", ScriptedSampleBuffer::planar({left, right, third}), referenceMix({left, right, third}));
    {
        std::vector<std::vector<float>> eight;
        for (std::uint32_t c = 0; c < 8; ++c) eight.push_back(noise(64, 10 + c));
        add("eight channels", ScriptedSampleBuffer::planar(eight), referenceMix(eight));
    }
    add("no records", ScriptedSampleBuffer::planar({}), {});
    {
        auto buffer = ScriptedSampleBuffer::planar({});
        // The positive count leaves only the empty channel list as a reason to write nothing.
        buffer->sampleCount = 4;
        add("no records but a sample count", buffer, {});
    }
    {
        auto buffer = ScriptedSampleBuffer::planar({left, right});
        buffer->valid = false;
        add("invalid", buffer, {});
    }
    // A negative count has to be caught while still signed; converted to std::size_t, -1 would be
    // the largest size there is.
    for (std::int64_t count : {0, -1}) {
        auto buffer = ScriptedSampleBuffer::planar({left, right});
        buffer->sampleCount = count;
        add("sample count " + std::to_string(count), buffer, {});
    }
    {
        auto buffer = ScriptedSampleBuffer::planar({left, right});
        buffer->openError = "cannot open";
        add("buffer list fails to open", buffer, {});
    }
    {
        auto buffer = ScriptedSampleBuffer::planar({left, right});
        // A null record is left out of the channel count, not mixed as silence: the result is left
        // itself, not left at half level.
        buffer->records[1].data = nullptr;
        add("second record null", buffer, left);
    }
    {
        auto buffer = ScriptedSampleBuffer::planar({left, right});
        for (auto& record : buffer->records) record.data = nullptr;
        add("all records null", buffer, {});
    }
    {
        auto samples = noise(8, 4);
        // The record is taken as a single channel: samples[0] to samples[3] come out as they lie,
        // not averaged in pairs.
        add("one interleaved record", ScriptedSampleBuffer::interleaved(samples, 2, 4),
            std::vector<float>(samples.begin(), samples.begin() + 4));
    }
    {
        auto buffer = ScriptedSampleBuffer::planar({left, right});
        // One sample short, 1916 bytes where 480 frames need 1920, drops the whole buffer instead
        // of shortening the block.
        buffer->records[1].dataByteSize = 479 * sizeof(float);
        add("record shorter than the sample count", buffer, {});
    }
    {
        auto buffer = ScriptedSampleBuffer::planar({left, right});
        // 100 frames are twelve groups of eight and four left over, so mixEach's scalar tail runs
        // too.
        buffer->sampleCount = 100;  // records longer than needed: the first 100 frames
        add("records longer than the sample count", buffer,
            referenceMix({std::vector<float>(left.begin(), left.begin() + 100),
                          std::vector<float>(right.begin(), right.begin() + 100)}));
    }
    return shapes;
}

}  // namespace testing_support
