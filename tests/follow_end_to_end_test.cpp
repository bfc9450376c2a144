// Following the default output while the server is driven hard: each row
// performs its server actions on one connection, back to back or a few
// microseconds apart (tests/support/server_actions.cpp), against monotap
// recording a private server with three outputs. Afterwards either exactly
// one recording of monotap's is left, on the default output's monitor, and
// what is played there comes out; or monotap has stopped with one
// "stream stopped" line and status 1. Never an abort, a hang, a recording
// left behind or the wrong output.
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/played_signal.h"
#include "tests/support/private_server.h"
#include "tests/support/resident_size.h"

namespace {

using testing_support::residentKilobytes;

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::PrivateServer;
using testing_support::ServerKind;
using Steps = std::vector<std::string>;

// Long past the program's own waits (it decides within a second), also on a
// busy machine where the server and its session manager wait for the CPU
// too, and short enough that a hang fails the row rather than the whole run.
constexpr auto kPatience = 30s;
constexpr auto kSettled = 1500ms;  // one recording on the default, unchanged this long
// Samples of the default's level that must come out, of the 12 000 played.
constexpr std::size_t kHeard = 2400;

// Each output plays its own constant level, so the output heard is known
// from any sample of it.
struct Output {
    std::string name;
    float level;
};
const std::vector<Output> kOutputs = {{"speakers", 0.125f}, {"headset", 0.25f}, {"hdmi", 0.5f}};

// The program either follows to `follows` ("" for whichever output the
// server makes the default) or stops.
enum class Outcome { follows, stops };
struct Row {
    std::string name;
    Steps steps;  // "{server}": the server's process id; "{speakers}", "{headset}": their modules
    Outcome outcome = Outcome::follows;
    std::string follows;
    bool memoryFlat = false;  // resident memory after the row not much above before
};

Steps join(const std::vector<Steps>& requests, int gapMicroseconds) {
    Steps steps;
    for (const Steps& request : requests) {
        if (!steps.empty() && gapMicroseconds > 0) steps.insert(steps.end(), {"pause", std::to_string(gapMicroseconds)});
        steps.insert(steps.end(), request.begin(), request.end());
    }
    return steps;
}

Steps sink(const std::string& name) { return {"sink", name}; }
// A headset plugged in: its output and its monitor become the defaults together.
Steps plugIn(const std::string& name, int gap) { return join({sink(name), {"source", name + ".monitor"}}, gap); }
Steps signal(int number) { return {"signal", std::to_string(number), "{server}"}; }
Steps pauseMs(int ms) { return {"pause", std::to_string(ms * 1000)}; }

// The server dies inside the program's settle window after the recording
// ends; or it stops answering first, so the program's question after that
// window is never answered, and then dies.
Steps thenDies(const Steps& ending, int afterMs) { return join({ending, pauseMs(afterMs), signal(SIGKILL)}, 0); }
Steps thenFreezesAndDies(const Steps& ending) {
    return join({ending, pauseMs(10), signal(SIGSTOP), pauseMs(1000), signal(SIGKILL)}, 0);
}
const Steps kKill = {"kill", "monotap"};
const Steps kRemove = {"unload", "{speakers}"};

// Headsets plugged in and out, the two defaults set ever further apart:
// where the gap matches the program's own round trips, the second change
// lands while the first new recording is still being made.
Steps plugInsBackAndForth() {
    std::vector<Steps> parts;
    for (int gap : {0, 20, 40, 60, 80, 100, 150, 300})
        parts.insert(parts.end(), {plugIn("headset", gap), pauseMs(150), plugIn("speakers", gap), pauseMs(150)});
    return join(parts, 0);
}

std::vector<Row> rows() {
    std::vector<Row> table = {
        {"CapturedOutputRemoved", kRemove, Outcome::follows, ""},
        {"RecordingKilled", kKill, Outcome::stops, ""},
        {"PlugInsBackAndForth", plugInsBackAndForth(), Outcome::follows, "speakers", true},
    };
    for (int gap : {50, 1000, 3000, 10000})
        table.push_back({"AToBToA_" + std::to_string(gap) + "us", join({sink("headset"), sink("speakers")}, gap),
                         Outcome::follows, "speakers"});
    for (int gap : {50, 5000, 10000})
        table.push_back({"AToBToC_" + std::to_string(gap) + "us", join({sink("headset"), sink("hdmi")}, gap),
                         Outcome::follows, "hdmi"});
    for (int ms : {50, 300})
        table.push_back({"RecordingKilledThenServerDies_" + std::to_string(ms) + "ms", thenDies(kKill, ms),
                         Outcome::stops, ""});
    // At 0 ms the server dies before it answers the question about the new default.
    for (int ms : {0, 300})
        table.push_back({"OutputRemovedThenServerDies_" + std::to_string(ms) + "ms", thenDies(kRemove, ms),
                         Outcome::stops, ""});
    // A dock with two outputs unplugged: the successor's output goes too,
    // before its recording runs, and the server names the one left.
    for (int gap : {0, 20, 300})
        table.push_back({"TwoOutputsGoneAtOnce_" + std::to_string(gap) + "us",
                         join({sink("headset"), {"unload", "{speakers}"}, {"unload", "{headset}"}}, gap),
                         Outcome::follows, "hdmi"});
    // A device plugged back in: the captured output removed and added again
    // under its name is a new output to follow, not a recording ended on
    // purpose.
    for (int ms : {50, 300})
        table.push_back(
            {"OutputBackUnderItsName_" + std::to_string(ms) + "ms",
             join({kRemove, pauseMs(ms), {"load", "speakers"}, {"await", "speakers"}, pauseMs(100), sink("speakers")},
                  0),
             Outcome::follows, "speakers"});
    table.push_back({"RecordingKilledThenServerFreezesAndDies", thenFreezesAndDies(kKill), Outcome::stops, ""});
    table.push_back({"OutputRemovedThenServerFreezesAndDies", thenFreezesAndDies(kRemove), Outcome::stops, ""});
    return table;
}

// How many times each sample value comes in `bytes` (binary32 samples).
std::map<float, std::size_t> levels(const std::string& bytes) {
    std::map<float, std::size_t> counts;
    for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4) {
        float sample;
        std::memcpy(&sample, bytes.data() + at, 4);
        ++counts[sample];
    }
    return counts;
}

std::string describe(const std::map<float, std::size_t>& counts) {
    std::ostringstream text;
    for (auto [level, count] : counts) text << level << " x" << count << " ";
    return text.str();
}

std::uintmax_t fileSize(const std::string& path) {
    std::error_code ignored;
    const std::uintmax_t size = std::filesystem::file_size(path, ignored);
    return ignored ? 0 : size;
}

// A quarter of a second of the output's level, played into it.
ChildProcess playLevel(const PrivateServer& server, const std::string& directory, const Output& output) {
    const std::string file = directory + "/" + output.name + ".raw";
    const std::vector<float> frames(2 * 12000, output.level);
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(frames.data()), static_cast<std::streamsize>(frames.size() * 4));
    return server.play(output.name, file);
}

// What server_actions reports: the default output, its monitor, and the
// sources monotap records.
struct Recordings {
    std::string defaultSink, defaultMonitor;
    std::vector<std::string> sources;
    std::string text;
};

Recordings recordings(const PrivateServer& server) {
    testing_support::CommandResult listed =
        testing_support::runCommand({SERVER_ACTIONS, "recordings", "monotap"}, server.environment());
    Recordings result;
    result.text = listed.out + (listed.status == 0 ? "" : "(server_actions failed)\n");
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string kind, first, second;
        words >> kind >> first >> second;
        if (kind == "default") result.defaultSink = first, result.defaultMonitor = second;
        if (kind == "recording") result.sources.push_back(first);
    }
    return result;
}

class FollowUnderLoad : public ::testing::TestWithParam<std::tuple<ServerKind, Row>> {
protected:
    void SetUp() override {
        if (!testing_support::installed(std::get<0>(GetParam())))
            GTEST_SKIP() << name(std::get<0>(GetParam())) << " is not installed";
    }
};

TEST_P(FollowUnderLoad, OneRecordingOnTheDefaultOrOneStop) {
    const auto& [kind, row] = GetParam();
    PrivateServer server(kind);
    std::map<std::string, std::string> modules;
    for (const Output& output : kOutputs) modules[output.name] = server.addNullSink(output.name);
    server.pactl({"set-default-sink", "speakers"});
    // Silence keeps every output rendering; PulseAudio moves these players
    // along with the default, which changes nothing.
    std::vector<ChildProcess> wakers;
    for (const Output& output : kOutputs) wakers.push_back(server.wake(output.name));

    ChildProcess monotap({MONOTAP}, server.environment());
    ASSERT_TRUE(saysReady(monotap));
    // Where memory is measured, after a second of audio: the path is warm.
    monotap.readStdoutAtLeast(row.memoryFlat ? 48000 * 4 : 4, kPatience);
    const long residentBefore = residentKilobytes(monotap.pid());

    Steps steps = {SERVER_ACTIONS};
    for (std::string step : row.steps) {
        if (step == "{server}") step = std::to_string(server.pid());
        if (step == "{speakers}") step = modules["speakers"];
        if (step == "{headset}") step = modules["headset"];
        steps.push_back(step);
    }
    testing_support::CommandResult acted = testing_support::runCommand(steps, server.environment());
    ASSERT_EQ(acted.status, 0) << "the server actions failed";

    if (row.outcome == Outcome::stops) {
        const std::optional<int> status = monotap.waitForExit(kPatience);
        EXPECT_EQ(status, 1) << (monotap.running() ? "still running"
                                 : monotap.terminatingSignal()
                                     ? "killed by signal " + std::to_string(*monotap.terminatingSignal())
                                     : "exited");
        EXPECT_TRUE(std::regex_match(monotap.err(), std::regex("ready\nerror: stream stopped: [^\n]+\n")))
            << monotap.err();
        EXPECT_EQ(monotap.out().size() % 4, 0u);
        return;
    }

    // Polls while reading the audio, until the one recording has been on the
    // default output's monitor for a while.
    Recordings now;
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    auto settledSince = std::chrono::steady_clock::now();
    bool settled = false;
    while (std::chrono::steady_clock::now() < deadline && monotap.running()) {
        now = recordings(server);
        const bool right = now.sources.size() == 1 && !now.defaultMonitor.empty() &&
                           now.sources.front() == now.defaultMonitor &&
                           (row.follows.empty() || now.defaultSink == row.follows);
        if (!right) settledSince = std::chrono::steady_clock::now();
        if (std::chrono::steady_clock::now() - settledSince >= kSettled) {
            settled = true;
            break;
        }
        monotap.readStdoutAtLeast(monotap.out().size() + 1, 100ms);
    }
    EXPECT_TRUE(settled) << "expected one recording of " << (row.follows.empty() ? "the default" : row.follows)
                         << "'s monitor; the server says:\n"
                         << now.text << "monotap says: " << monotap.err()
                         << (monotap.running() ? "" : "and has exited");
    if (row.follows.empty()) {
        EXPECT_NE(now.defaultSink, "speakers");  // the removed one
    }

    // What plays into the default comes out, and nothing of the others. A
    // recorder of the test's own on the default's monitor tells, where the
    // program misses the default's level, whether the output played it.
    testing_support::TemporaryDirectory files;
    const std::string controlFile = files.path() + "/control.raw";
    ChildProcess control({testing_support::findProgram("parec"), "--raw", "--format=float32le", "--channels=1",
                          "--rate=48000", "--latency-msec=10", "--device=" + now.defaultMonitor},
                         server.toolEnvironment(), {.stdoutFile = controlFile});
    const auto controlDeadline = std::chrono::steady_clock::now() + kPatience;
    while (fileSize(controlFile) == 0 && control.running() && std::chrono::steady_clock::now() < controlDeadline)
        monotap.readStdoutAtLeast(monotap.out().size() + 1, 50ms);
    std::vector<ChildProcess> players;
    for (const Output& output : kOutputs)
        if (!server.sinkState(output.name).empty()) players.push_back(playLevel(server, files.path(), output));
    const std::size_t from = monotap.out().size();
    const auto heard = [&] { return levels(monotap.out().substr(from - from % 4)); };
    const auto playersDeadline = std::chrono::steady_clock::now() + kPatience;
    for (ChildProcess& player : players) {
        player.closeStdin();
        while (player.running() && std::chrono::steady_clock::now() < playersDeadline)
            monotap.readStdoutAtLeast(monotap.out().size() + 1, 50ms);
        ASSERT_EQ(player.waitForExit(kPatience), 0) << "a player did not finish: " << player.err();
    }
    // The players have played all; what the program recorded of it comes
    // out as it reads on, later the further it lags behind the server (on a
    // busy machine, a good part of a second): a fifth of a second of audio
    // more, and on until the default's level is heard, for up to five
    // seconds of audio.
    const std::size_t played = monotap.out().size();
    const float defaultLevel = [&] {
        for (const Output& output : kOutputs)
            if (output.name == now.defaultSink) return output.level;
        return 0.0f;
    }();
    monotap.readStdoutAtLeast(played + 48000 * 4 / 5, kPatience);
    while (heard()[defaultLevel] < kHeard && monotap.out().size() < played + 5 * 48000 * 4 && monotap.running())
        monotap.readStdoutAtLeast(monotap.out().size() + 4800 * 4, kPatience);
    std::ifstream controlled(controlFile, std::ios::binary);
    const std::map<float, std::size_t> controlHeard = levels(std::string(std::istreambuf_iterator<char>(controlled), {}));
    SCOPED_TRACE("heard: " + describe(heard()) + "(" + std::to_string((monotap.out().size() - played) / 4) +
                 " samples of them after the players finished); a recorder of " + now.defaultMonitor +
                 " beside it heard: " + describe(controlHeard) + "; the server says:\n" + recordings(server).text);
    // A player started on an output that was going away as it started is
    // moved to the default by the server itself: as much of another output's
    // level as the recorder beside the program heard on the default, the
    // program may hear too. The recorder records mono: PulseAudio averages
    // the channels, pipewire-pulse adds them at -3 dB.
    const auto playedIntoTheDefault = [&controlHeard](float level) {
        std::size_t count = 0;
        for (float scale : {1.0f, std::sqrt(2.0f)})
            for (auto [heard, times] : controlHeard)
                if (std::abs(heard - level * scale) <= 1e-4f * level) count += times;
        return count;
    };
    for (const Output& output : kOutputs) {
        if (output.name == now.defaultSink) {
            EXPECT_GE(heard()[output.level], kHeard) << output.name << " is the default and is not heard";
        } else {
            EXPECT_LE(heard()[output.level], playedIntoTheDefault(output.level))
                << output.name << " is heard, but " << now.defaultSink
                << " is the default (the server played that much of it into the default)";
        }
    }

    if (row.memoryFlat && testing_support::residentSizeIsTheProgramsOwn(monotap.pid())) {
        const long residentAfter = residentKilobytes(monotap.pid());
        EXPECT_LT(residentAfter - residentBefore, 2048)
            << residentBefore << " kB before, " << residentAfter << " kB after";
    }

    EXPECT_TRUE(testing_support::endsCleanlyAtStdinsEnd(monotap));
}

INSTANTIATE_TEST_SUITE_P(Servers, FollowUnderLoad,
                         ::testing::Combine(::testing::Values(ServerKind::pulseAudio, ServerKind::pipeWire),
                                            ::testing::ValuesIn(rows())),
                         [](const auto& info) {
                             return testing_support::name(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
                         });

}  // namespace
