// The downmix as the output format defines it, written the plain way: a
// zeroed block, then one pass per channel, each term divided by k before it
// is added. Tests hold the program's fast path to it.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace testing_support {

inline std::vector<float> referenceMix(const std::vector<const float*>& channels, std::size_t frames) {
    std::vector<float> mono(frames, 0.0f);
    if (channels.empty()) return {};
    const float divisor = static_cast<float>(channels.size());
    for (const float* channel : channels)
        for (std::size_t i = 0; i < frames; ++i) mono[i] = channel[i] / divisor + mono[i];
    return mono;
}

inline std::vector<float> referenceMix(const std::vector<std::vector<float>>& channels) {
    std::vector<const float*> pointers;
    for (const auto& c : channels) pointers.push_back(c.data());
    return referenceMix(pointers, channels.empty() ? 0 : channels.front().size());
}

inline std::string bytesOf(const std::vector<float>& samples) {
    return std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(float));
}

inline std::uint32_t bitsOf(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Equal bit for bit; any two NaNs count as equal, since which NaN payload an
// operation passes on is not fixed by IEEE 754.
inline bool sameSample(float a, float b) { return (a != a && b != b) || bitsOf(a) == bitsOf(b); }

}  // namespace testing_support
