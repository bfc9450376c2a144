// The downmix measured apart from the write, against copying the same input
// bytes with memcpy; both report the input bytes they get through.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "pcm/mono_mix.h"

namespace {

struct Input {
    std::vector<std::vector<float>> channels;
    std::vector<const float*> pointers;
    std::vector<float> mono;
};

Input makeInput(std::size_t k, std::size_t n) {
    Input input;
    std::mt19937 generator(1);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    for (std::size_t c = 0; c < k; ++c) {
        input.channels.emplace_back(n);
        for (float& s : input.channels.back()) s = uniform(generator);
        input.pointers.push_back(input.channels.back().data());
    }
    input.mono.resize(n);
    return input;
}

template <void (*Mix)(std::span<const float* const>, std::size_t, float*)>
void mixBenchmark(benchmark::State& state) {
    const auto k = static_cast<std::size_t>(state.range(0)), n = static_cast<std::size_t>(state.range(1));
    Input input = makeInput(k, n);
    for (auto _ : state) {
        Mix(input.pointers, n, input.mono.data());
        benchmark::DoNotOptimize(input.mono.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k * n * sizeof(float)));
}

void BM_Memcpy(benchmark::State& state) {
    const auto k = static_cast<std::size_t>(state.range(0)), n = static_cast<std::size_t>(state.range(1));
    Input input = makeInput(k, n);
    std::vector<float> copy(k * n);
    for (auto _ : state) {
        for (std::size_t c = 0; c < k; ++c) std::memcpy(copy.data() + c * n, input.pointers[c], n * sizeof(float));
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k * n * sizeof(float)));
}

void arguments(benchmark::internal::Benchmark* b) {
    for (int k : {1, 2, 3, 4, 6, 8})
        for (int n : {480, 1024, 4096}) b->Args({k, n});
}

// The form this CPU gets (named in the context lines), and the baseline form
// every CPU of the architecture runs (on x86-64 the SSE2 one; on arm64 the
// NEON one, the same form as the chosen).
void BM_Mix(benchmark::State& state) { mixBenchmark<monotap::mixMono>(state); }
void BM_MixPortable(benchmark::State& state) { mixBenchmark<monotap::mixMonoPortable>(state); }

BENCHMARK(BM_Mix)->Apply(arguments);
BENCHMARK(BM_MixPortable)->Apply(arguments);
BENCHMARK(BM_Memcpy)->Apply(arguments);

}  // namespace

int main(int argc, char** argv) {
    benchmark::AddCustomContext("mix_form", monotap::chosenMixForm().name);
    benchmark::AddCustomContext("mix_baseline_form", monotap::mixForms().back().name);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
