#include "pcm/mono_mix.h"

#include <cstring>
#include <vector>

#if defined(__APPLE__)
#include <sys/sysctl.h>
#endif

#include "pcm/pcm_output.h"

namespace monotap {

namespace {

// Eight floats; plain arithmetic on it rounds lane by lane exactly as the
// scalar operators do (-ffp-contract=off: no multiply fuses with an add). The
// compiler maps it to the CPU's vectors: on x86-64 to one AVX2 register where
// the CPU has AVX2 (chosen at run time) and to two SSE2 registers otherwise;
// on arm64 to two NEON (Advanced SIMD) registers, which every arm64 CPU has
// and which round binary32 as IEEE 754 does (Linux leaves flush-to-zero off);
// elsewhere to whatever the target has, down to scalar code.
using Vec8 = float __attribute__((vector_size(32)));

// m = +0.0, then m = term(channel[i]) + m per channel in list order: one pass
// over the output, the channels summed per element. Terms take their operand
// by reference, so no vector crosses a call by value. A FixedK other than 0
// fixes the channel count at compile time, so the channel loop unrolls.
template <std::size_t FixedK = 0, class Term, class ScalarTerm>
[[gnu::always_inline]] inline void mixEach(const float* const* channels, std::size_t anyK, std::size_t frames,
                                           float* mono, Term term, ScalarTerm scalarTerm) {
    const std::size_t k = FixedK != 0 ? FixedK : anyK;
    std::size_t i = 0;
    for (; i + 8 <= frames; i += 8) {
        Vec8 m = {};
        for (std::size_t c = 0; c < k; ++c) {
            Vec8 x;
            std::memcpy(&x, channels[c] + i, sizeof x);
            term(x);
            m = x + m;
        }
        std::memcpy(mono + i, &m, sizeof m);
    }
    for (; i < frames; ++i) {
        float m = 0.0f;
        for (std::size_t c = 0; c < k; ++c) m = scalarTerm(channels[c][i]) + m;
        mono[i] = m;
    }
}

// Dividing by k as binary32; for a power-of-two count, multiplying by the
// exact reciprocal instead rounds the same exact value, so the two agree bit
// for bit.
[[gnu::always_inline]] inline void mixAny(const float* const* channels, std::size_t k, std::size_t frames,
                                          float* mono) {
    if (k == 2) {  // stereo, what the capture delivers
        mixEach<2>(
            channels, k, frames, mono, [](Vec8& x) { x = x * 0.5f; }, [](float x) { return x * 0.5f; });
    } else if ((k & (k - 1)) == 0) {
        const float reciprocal = 1.0f / static_cast<float>(k);
        mixEach(
            channels, k, frames, mono, [reciprocal](Vec8& x) { x = x * reciprocal; },
            [reciprocal](float x) { return x * reciprocal; });
    } else {
        const float divisor = static_cast<float>(k);
        mixEach(
            channels, k, frames, mono, [divisor](Vec8& x) { x = x / divisor; },
            [divisor](float x) { return x / divisor; });
    }
}

#if defined(__x86_64__) && defined(__APPLE__)
// Asked of the system (hw.optional.avx2_0): the cross toolchain that builds
// for macOS has no compiler-rt CPU model behind __builtin_cpu_supports.
bool hasAvx2() {
    static const bool avx2 = [] {
        int supported = 0;
        std::size_t size = sizeof supported;
        return sysctlbyname("hw.optional.avx2_0", &supported, &size, nullptr, 0) == 0 && supported != 0;
    }();
    return avx2;
}
#elif defined(__x86_64__)
bool hasAvx2() {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}
#endif

}  // namespace

void mixMonoPortable(std::span<const float* const> channels, std::size_t frames, float* mono) {
    mixAny(channels.data(), channels.size(), frames, mono);
}

#if defined(__x86_64__)

namespace {

__attribute__((target("avx2"))) void mixMonoAvx2(std::span<const float* const> channels, std::size_t frames,
                                                 float* mono) {
    mixAny(channels.data(), channels.size(), frames, mono);
}

}  // namespace

std::span<const MixForm> mixForms() {
    static const MixForm forms[] = {{"avx2", mixMonoAvx2, hasAvx2()}, {"sse2", mixMonoPortable, true}};
    return forms;
}

void mixMono(std::span<const float* const> channels, std::size_t frames, float* mono) {
    if (hasAvx2()) {
        mixMonoAvx2(channels, frames, mono);
    } else {
        mixMonoPortable(channels, frames, mono);
    }
}

#else

std::span<const MixForm> mixForms() {
#if defined(__aarch64__)
    static const MixForm forms[] = {{"neon", mixMonoPortable, true}};
#else
    static const MixForm forms[] = {{"generic", mixMonoPortable, true}};
#endif
    return forms;
}

void mixMono(std::span<const float* const> channels, std::size_t frames, float* mono) {
    mixMonoPortable(channels, frames, mono);
}

#endif

const MixForm& chosenMixForm() {
    for (const MixForm& form : mixForms())
        if (form.runs) return form;
    return mixForms().back();
}

void writeMonoMix(std::span<const float* const> channels, std::int64_t frames) {
    if (channels.empty() || frames <= 0) return;
    const auto n = static_cast<std::size_t>(frames);
    // Reused from call to call: the audio path allocates nothing once warm.
    thread_local std::vector<float> mono;
    if (mono.size() < n) mono.resize(n);
    mixMono(channels, n, mono.data());
    writePcm(mono.data(), n * sizeof(float));
}

}  // namespace monotap
