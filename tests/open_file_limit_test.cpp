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

}  // namespace
