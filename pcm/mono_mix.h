// The mono downmix and the PCM output on standard output.
//
// Output format: IEEE-754 binary32 samples in host byte order, one channel,
// 48 000 per second; the plain concatenation of one block per accepted audio
// buffer, with no header, length or marker.
#pragma once

#include <cstdint>
#include <span>

namespace monotap {

// mono[i] = the average of the k channels at i, computed exactly as
//   m = +0.0; for each channel c in list order: m = c[i] / float(k) + m
// with binary32 division and addition, each rounded to nearest: every term is
// divided before the sum, so no sum can overflow. Each channel must hold at
// least `frames` samples; `mono` receives `frames` values. k must be > 0.
// It runs the best form of the mix this CPU can run (see mixForms).
void mixMono(std::span<const float* const> channels, std::size_t frames, float* mono);

using MixFunction = void (*)(std::span<const float* const> channels, std::size_t frames, float* mono);

// One form of the mix: the same results as every other, bit for bit.
struct MixForm {
    const char* name;      // "avx2", "sse2", "neon" or "generic"
    MixFunction function;  // runs only where `runs` is true
    bool runs;             // this CPU can run it
};

// The forms this build has, in the order mixMono prefers them: on x86-64
// "avx2" (where the CPU has AVX2) and "sse2"; on arm64 "neon"; elsewhere
// "generic". The last one runs on every CPU of the architecture.
std::span<const MixForm> mixForms();

// The form mixMono runs on this CPU: the first of mixForms that runs.
const MixForm& chosenMixForm();

// The last of mixForms: what a CPU with nothing beyond the architecture's
// baseline gets.
void mixMonoPortable(std::span<const float* const> channels, std::size_t frames, float* mono);

// Averages the channels into one block of `frames` samples and hands its
// bytes to standard output whole (writePcm: on the audio queue, what the
// reader cannot take yet is written as soon as it can). Nothing is written for an
// empty channel list or frames <= 0. Runs only on the audio queue, the one
// writer of standard output.
void writeMonoMix(std::span<const float* const> channels, std::int64_t frames);

}  // namespace monotap
