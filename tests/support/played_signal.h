// Known signals played into a private server and found again in the
// program's output, for the tests that run monotap against a real server.
#pragma once

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/buffer_shapes.h"
#include "tests/support/child_process.h"
#include "tests/support/private_server.h"
#include "tests/support/reference_mix.h"

namespace testing_support {

using namespace std::chrono_literals;

inline constexpr auto kPatience = 30s;
inline constexpr std::size_t kFrames = 96000;  // two seconds

struct Signal {
    std::string file;
    std::vector<float> mono;  // what monotap must make of it
};

// Random stereo frames written as raw float32, and their mono mix.
inline Signal writeSignal(const std::string& directory, std::uint32_t seed = 100) {
    auto left = noise(kFrames, seed + 1), right = noise(kFrames, seed + 2);
    std::vector<float> interleaved;
    for (std::size_t i = 0; i < kFrames; ++i) {
        interleaved.push_back(left[i]);
        interleaved.push_back(right[i]);
    }
    Signal signal{directory + "/signal" + std::to_string(seed) + ".raw", referenceMix({left, right})};
    std::ofstream(signal.file, std::ios::binary)
        .write(reinterpret_cast<const char*>(interleaved.data()), static_cast<std::streamsize>(interleaved.size() * 4));
    return signal;
}

// How many blocks of 480 samples of `expected` appear in `output`, whole,
// 4-byte aligned and in order. Silence a player inserts when it underruns on
// a loaded machine may sit between blocks; any lost, repeated or altered
// sample costs its block.
inline std::size_t blocksFound(const std::string& output, const std::vector<float>& expected) {
    std::size_t found = 0;
    std::size_t from = 0;
    for (std::size_t first = 0; first + 480 <= expected.size(); first += 480) {
        const std::string block = bytesOf({expected.begin() + first, expected.begin() + first + 480});
        std::size_t at = output.find(block, from);
        while (at != std::string::npos && at % 4 != 0) at = output.find(block, at + 1);
        if (at == std::string::npos) continue;
        ++found;
        from = at + block.size();
    }
    return found;
}

inline std::vector<std::string> with(std::vector<std::string> base, const std::vector<std::string>& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

struct Playback {
    std::string sink;
    const Signal& signal;
};

// Plays each signal into its output while `monotap` runs, reading its output
// all along and for half a second after.
inline void playWhileCapturing(const PrivateServer& server, const std::vector<Playback>& playbacks, ChildProcess& monotap) {
    std::vector<ChildProcess> players;
    for (const Playback& playback : playbacks) players.push_back(server.play(playback.sink, playback.signal.file));
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (ChildProcess& player : players) {
        player.closeStdin();
        while (player.running() && std::chrono::steady_clock::now() < deadline)
            monotap.readStdoutAtLeast(monotap.out().size() + 1, 50ms);
        ASSERT_EQ(player.waitForExit(kPatience), 0) << player.err();
    }
    monotap.readStdoutAtLeast(monotap.out().size() + 48000 * 4 / 2, kPatience);
    if (const char* dump = getenv("MONOTAP_TEST_DUMP"))
        std::ofstream(dump + std::to_string(getpid()), std::ios::binary) << monotap.out();
}

// Nearly all blocks, not all: the very first frames of a new player can miss
// the monitor while the output re-renders, and a player starved of CPU on a
// loaded machine leaves silence inside a block now and then.
inline constexpr std::size_t kBlocks = kFrames / 480;
inline constexpr std::size_t kNearlyAllBlocks = kBlocks * 97 / 100;

}  // namespace testing_support
