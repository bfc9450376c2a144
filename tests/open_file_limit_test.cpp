// monotap under an open-file limit (a shell's `ulimit -n`, a service's
// LimitNOFILE=) too small for it, on every route to a sound server: each
// object the client libraries cannot make for want of a descriptor is one
// error line that names the cause and exit status 1; never an abort, a
// hang, silence, or an error that blames the server. From the smallest limit
// at which the program runs at all up to the first that leaves it room to
// capture, which says "ready" and streams.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/played_signal.h"
#include "tests/support/private_server.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::kPatience;
using testing_support::PrivateServer;
using testing_support::ServerKind;
using testing_support::Signal;

// Under 4 the dynamic loader cannot open the C library beside descriptors
// 0, 1 and 2: the program never starts, and the loader says so.
constexpr int kSmallestLimit = 4;
// Far above what any route needs: a limit that still fails here is a fault.
constexpr int kLargestLimit = 64;

// The program starts with descriptors 0, 1 and 2 alone, as from a parent
// that keeps its own to itself: what this process inherited (from ctest, a
// shell) stays out of the limit.
void keepInheritedDescriptorsFromChildren() {
    std::vector<int> inherited;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        if (const int fd = std::stoi(entry.path().filename()); fd > 2) inherited.push_back(fd);
    for (int fd : inherited) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

class OpenFileLimit : public ::testing::TestWithParam<ServerKind> {
protected:
    void SetUp() override {
        const std::string missing = testing_support::unavailable(GetParam());
        if (!missing.empty()) GTEST_SKIP() << missing;
        keepInheritedDescriptorsFromChildren();
    }
};

TEST_P(OpenFileLimit, IsOneErrorLineNamingItUntilThereIsRoomToCapture) {
    PrivateServer server(GetParam());
    server.addNullSink("tap");
    ChildProcess waker = server.wake("tap");
    int readyAt = 0;
    for (int limit = kSmallestLimit; limit <= kLargestLimit && readyAt == 0; ++limit) {
        SCOPED_TRACE("ulimit -n " + std::to_string(limit));
        const std::string nofile = std::to_string(limit);
        ChildProcess monotap({"/usr/bin/prlimit", "--nofile=" + nofile + ":" + nofile, "--", MONOTAP},
                             server.environment());
        if (!monotap.waitForStderr("\n", kPatience)) {
            ADD_FAILURE() << "no status line; the program is " << monotap.state();
            break;
        }
        if (monotap.err() == "ready\n") {
            readyAt = limit;
            monotap.readStdoutAtLeast(4800 * 4, kPatience);
            EXPECT_GE(monotap.out().size(), 4800u * 4) << "ready, but no audio came";
            EXPECT_TRUE(testing_support::endsCleanlyAtStdinsEnd(monotap));
            break;
        }
        EXPECT_EQ(monotap.waitForExit(kPatience), 1) << monotap.state();
        EXPECT_TRUE(std::regex_match(monotap.err(), std::regex("error: [^\n]*Too many open files[^\n]*\n")))
            << "not one error line naming the limit: \"" << monotap.err() << "\"";
        EXPECT_EQ(monotap.out().size(), 0u);
    }
    EXPECT_NE(readyAt, 0) << "no limit up to " << kLargestLimit << " let the program capture";
    std::cout << testing_support::name(GetParam()) << ": ready from ulimit -n " << readyAt << "\n";
}

INSTANTIATE_TEST_SUITE_P(Routes, OpenFileLimit,
                         ::testing::Values(ServerKind::pulseAudio, ServerKind::pipeWire, ServerKind::pipeWireNative),
                         [](const auto& info) { return testing_support::name(info.param); });

// Returns once the server names `sink` the default output (its session
// manager does, a moment after it is asked), or the patience runs out.
void makeTheDefault(const PrivateServer& server, const std::string& sink) {
    server.pactl({"set-default-sink", sink});
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (server.pactl({"get-default-sink"}) != sink + "\n" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
}

// The default output moves while the program captures natively, under each
// limit from the smallest it starts at: following takes a new stream, a
// dozen more descriptors, while the old one still runs. It follows (what
// plays on the new default comes out), or ends with one error line naming
// the limit; never stays on the output the sound has left, in silence and
// without a word.
class OpenFileLimitWhenTheDefaultMoves : public OpenFileLimit {};

TEST_P(OpenFileLimitWhenTheDefaultMoves, IsFollowedOrOneErrorLineNamingIt) {
    PrivateServer server(GetParam());
    server.addNullSink("speakers");
    server.addNullSink("headphones");
    makeTheDefault(server, "speakers");
    ChildProcess wakers[] = {server.wake("speakers"), server.wake("headphones")};
    testing_support::TemporaryDirectory files;
    const Signal signal = testing_support::writeSignal(files.path());
    int followedAt = 0;
    for (int limit = kSmallestLimit; limit <= kLargestLimit && followedAt == 0 && !HasFailure(); ++limit) {
        SCOPED_TRACE("ulimit -n " + std::to_string(limit));
        const std::string nofile = std::to_string(limit);
        ChildProcess monotap({"/usr/bin/prlimit", "--nofile=" + nofile + ":" + nofile, "--", MONOTAP},
                             server.environment());
        if (!monotap.waitForStderr("\n", kPatience)) {
            ADD_FAILURE() << "no status line; the program is " << monotap.state();
            break;
        }
        if (monotap.err() != "ready\n") continue;  // too small to start: the test above
        makeTheDefault(server, "headphones");
        // Past the waits the follower may take (retries, a link not made).
        const auto deadline = std::chrono::steady_clock::now() + 3 * kPatience;
        bool followed = false;
        while (!followed && monotap.running() && std::chrono::steady_clock::now() < deadline) {
            testing_support::playWhileCapturing(server, {{"headphones", signal}}, monotap, false);
            followed = testing_support::continuity(monotap.out(), signal.mono).found;
        }
        if (followed) {
            followedAt = limit;
            EXPECT_TRUE(testing_support::endsCleanlyAtStdinsEnd(monotap));
            break;
        }
        EXPECT_EQ(monotap.waitForExit(kPatience), 1)
            << "what played on the new default did not come out, and no line said why; the program is "
            << monotap.state();
        EXPECT_TRUE(std::regex_match(monotap.err(), std::regex("ready\nerror: [^\n]*Too many open files[^\n]*\n")))
            << "not one error line naming the limit after \"ready\": \"" << monotap.err() << "\"";
        makeTheDefault(server, "speakers");
    }
    if (HasFailure()) return;
    EXPECT_NE(followedAt, 0) << "no limit up to " << kLargestLimit << " let the program follow the default";
    std::cout << testing_support::name(GetParam()) << ": follows the default from ulimit -n " << followedAt << "\n";
}

INSTANTIATE_TEST_SUITE_P(Routes, OpenFileLimitWhenTheDefaultMoves, ::testing::Values(ServerKind::pipeWireNative),
                         [](const auto& info) { return testing_support::name(info.param); });

}  // namespace
