// monotap itself against a real, private PulseAudio server: known frames
// played into a float32 null output come out of its monitor bit for bit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "tests/buffer_shapes.h"
#include "tests/support/child_process.h"
#include "tests/support/private_server.h"
#include "tests/support/reference_mix.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::PrivateServer;

constexpr auto kPatience = 30s;
constexpr std::size_t kFrames = 96000;  // two seconds

struct Signal {
    std::string file;
    std::vector<float> mono;  // what monotap must make of it
};

// Random stereo frames written as raw float32, and their mono mix.
Signal writeSignal(const std::string& directory) {
    auto left = testing_support::noise(kFrames, 101), right = testing_support::noise(kFrames, 202);
    std::vector<float> interleaved;
    for (std::size_t i = 0; i < kFrames; ++i) {
        interleaved.push_back(left[i]);
        interleaved.push_back(right[i]);
    }
    Signal signal{directory + "/signal.raw", testing_support::referenceMix({left, right})};
    std::ofstream(signal.file, std::ios::binary)
        .write(reinterpret_cast<const char*>(interleaved.data()), static_cast<std::streamsize>(interleaved.size() * 4));
    return signal;
}

// How many samples of `expected` `output` holds in place, once the two are
// lined up (4-byte aligned) on a run from the middle of `expected`. The very
// first frames of a new player can miss the monitor while the output
// re-renders, so the caller asks for nearly all, not all.
std::size_t matchingSamples(const std::string& output, const std::vector<float>& expected) {
    const std::size_t middle = expected.size() / 2;
    const std::string key = testing_support::bytesOf({expected.begin() + middle, expected.begin() + middle + 64});
    std::size_t at = output.find(key);
    while (at != std::string::npos && at % 4 != 0) at = output.find(key, at + 1);
    if (at == std::string::npos) return 0;
    // Sample i of `expected` sits at sample i + shift of `output`.
    const auto shift = static_cast<std::ptrdiff_t>(at / 4) - static_cast<std::ptrdiff_t>(middle);
    const auto outputSamples = static_cast<std::ptrdiff_t>(output.size() / 4);
    std::size_t matched = 0;
    for (std::ptrdiff_t i = 0; i < static_cast<std::ptrdiff_t>(expected.size()); ++i) {
        const std::ptrdiff_t j = i + shift;
        if (j < 0 || j >= outputSamples) continue;
        matched += std::memcmp(output.data() + j * 4, &expected[static_cast<std::size_t>(i)], 4) == 0;
    }
    return matched;
}

std::vector<std::string> with(std::vector<std::string> base, const std::vector<std::string>& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

struct Invocation {
    std::string name;
    std::vector<std::string> arguments;
    std::vector<std::string> extraEnvironment;
    bool chatterOnStdin;
};

class Capture : public ::testing::TestWithParam<Invocation> {};

TEST_P(Capture, PlayedFramesComeOutAsTheirExactMonoMix) {
    const Invocation& invocation = GetParam();
    PrivateServer server;
    server.addNullSink("tap");
    ChildProcess waker = server.wake("tap");
    testing_support::TemporaryDirectory files;
    Signal signal = writeSignal(files.path());

    ChildProcess monotap(with({MONOTAP}, invocation.arguments), with(server.environment(), invocation.extraEnvironment));
    ASSERT_TRUE(monotap.waitForStderr("ready\n", kPatience)) << monotap.err();
    if (invocation.chatterOnStdin) monotap.writeStdin(std::string(4096, '\n') + "stop\nquit\n\x04");
    {
        ChildProcess player = server.play("tap", signal.file);
        player.closeStdin();
        auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (player.running() && std::chrono::steady_clock::now() < deadline)
            monotap.readStdoutAtLeast(monotap.out().size() + 1, 50ms);
        ASSERT_EQ(player.waitForExit(kPatience), 0) << player.err();
    }
    monotap.readStdoutAtLeast(monotap.out().size() + 48000 * 4 / 2, kPatience);  // half a second more
    if (const char* dump = getenv("MONOTAP_TEST_DUMP")) {
        std::ofstream(dump, std::ios::binary) << monotap.out();
        std::ofstream(std::string(dump) + ".expected", std::ios::binary) << testing_support::bytesOf(signal.mono);
    }

    monotap.closeStdin();
    EXPECT_EQ(monotap.waitForExit(kPatience), 0);
    EXPECT_EQ(monotap.err(), "ready\n");
    EXPECT_EQ(monotap.out().size() % 4, 0u);
    const std::size_t matched = matchingSamples(monotap.out(), signal.mono);
    EXPECT_GE(matched, kFrames * 99 / 100) << "of " << kFrames << " frames, in " << monotap.out().size() / 4 << " samples";
}

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, Capture,
    ::testing::Values(Invocation{"plain", {}, {}, false},
                      Invocation{"arguments_environment_and_stdin_change_nothing",
                                 {"--rate=8000", "--channels", "1", "-h"},
                                 {"MONOTAP_RATE=8000", "PULSE_SINK=nowhere", "PULSE_SOURCE=nowhere", "LANG=C"},
                                 true}),
    [](const auto& info) { return info.param.name; });

TEST(EndToEnd, NoServerReachableIsOneErrorAndNoServerIsStarted) {
    testing_support::TemporaryDirectory root;
    const std::string runtime = root.path() + "/runtime";
    mkdir(runtime.c_str(), 0700);
    ChildProcess monotap({MONOTAP}, testing_support::environmentWith({"XDG_RUNTIME_DIR=" + runtime,
                                                                      "HOME=" + root.path(),
                                                                      "PULSE_SERVER=unix:" + runtime + "/pulse/native"}));
    EXPECT_EQ(monotap.waitForExit(kPatience), 1);
    const std::string& err = monotap.err();
    EXPECT_EQ(err.rfind("error: ", 0), 0u) << err;
    EXPECT_GT(err.size(), std::string("error: \n").size()) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    EXPECT_EQ(monotap.out(), "");
    struct stat info;
    EXPECT_NE(stat((runtime + "/pulse/native").c_str(), &info), 0) << "a server was started";
}

TEST(EndToEnd, AServerWithNoOutputIsNoDisplay) {
    PrivateServer server;
    ChildProcess monotap({MONOTAP}, server.environment());
    EXPECT_EQ(monotap.waitForExit(kPatience), 1);
    EXPECT_EQ(monotap.err(), "error: no display\n");
    EXPECT_EQ(monotap.out(), "");
}

// The capture ending under the program: one "stream stopped" line, status 1.
void expectStopAfter(const std::function<void(PrivateServer&, const std::string& module)>& ending) {
    PrivateServer server;
    const std::string module = server.addNullSink("tap");
    ChildProcess waker = server.wake("tap");
    ChildProcess monotap({MONOTAP}, server.environment());
    ASSERT_TRUE(monotap.waitForStderr("ready\n", kPatience)) << monotap.err();
    monotap.readStdoutAtLeast(4800 * 4, kPatience);
    ending(server, module);
    EXPECT_EQ(monotap.waitForExit(kPatience), 1);
    const std::string& err = monotap.err();
    const std::string prefix = "ready\nerror: stream stopped: ";
    EXPECT_EQ(err.rfind(prefix, 0), 0u) << err;
    EXPECT_GT(err.size(), prefix.size() + 1) << err;
    EXPECT_EQ(err.find('\n', prefix.size()), err.size() - 1) << err;
    EXPECT_EQ(monotap.out().size() % 4, 0u);
}

TEST(EndToEnd, ServerKilledDuringCaptureIsAStop) {
    for (int signal : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(signal);
        expectStopAfter([signal](PrivateServer& server, const std::string&) { server.kill(signal); });
    }
}

TEST(EndToEnd, CapturedOutputRemovedIsAStop) {
    expectStopAfter([](PrivateServer& server, const std::string& module) { server.unloadModule(module); });
}

}  // namespace
