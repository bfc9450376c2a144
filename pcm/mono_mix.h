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
void mixMono(std::span<const float* const> channels, std::size_t frames, float* mono);

// The two forms mixMono chooses between by what the CPU offers; the same
// results, bit for bit. mixMonoAvx2 needs a CPU with AVX2.
void mixMonoPortable(std::span<const float* const> channels, std::size_t frames, float* mono);
void mixMonoAvx2(std::span<const float* const> channels, std::size_t frames, float* mono);

// Averages the channels into one block of `frames` samples and hands its
// bytes to standard output whole (writePcm: on the audio queue, what the
// reader cannot take yet is written as soon as it can). Nothing is written for an
// empty channel list or frames <= 0. Runs only on the audio queue, the one
// writer of standard output.
void writeMonoMix(std::span<const float* const> channels, std::int64_t frames);

}  // namespace monotap
