#include "pcm/mono_mix.h"

#include <memory>

#include "app/fd_write.h"
#include "app/process_objects.h"

namespace monotap {

namespace {

bool isPowerOfTwo(std::size_t k) { return (k & (k - 1)) == 0; }

}  // namespace

void mixMono(std::span<const float* const> channels, std::size_t frames, float* mono) {
    const std::size_t k = channels.size();
    const float divisor = static_cast<float>(k);
    // Dividing by a power of two and multiplying by its reciprocal round the
    // same exact value, so they agree bit for bit; other counts divide.
    // One pass over the output with the channels summed in list order does
    // the same arithmetic, element for element, as one pass per channel.
    if (isPowerOfTwo(k)) {
        const float reciprocal = 1.0f / divisor;
        for (std::size_t i = 0; i < frames; ++i) {
            float m = 0.0f;
            for (const float* channel : channels) m = channel[i] * reciprocal + m;
            mono[i] = m;
        }
    } else {
        for (std::size_t i = 0; i < frames; ++i) {
            float m = 0.0f;
            for (const float* channel : channels) m = channel[i] / divisor + m;
            mono[i] = m;
        }
    }
}

void writeMonoMix(std::span<const float* const> channels, std::int64_t frames) {
    if (channels.empty() || frames <= 0) return;
    const auto n = static_cast<std::size_t>(frames);
    std::unique_ptr<float[]> mono(new float[n]);
    mixMono(channels, n, mono.get());
    writeAll(out, mono.get(), n * sizeof(float));
}

}  // namespace monotap
