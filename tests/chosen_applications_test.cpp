// Capturing only some processes' audio, or all but theirs, against a real
// private server on each route: players in processes of their own (some the
// children of a shell, as an app plays from a helper process), each playing
// a signal of its own; what comes out is the chosen players' signals, bit
// for bit, and none of the others'.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/played_signal.h"
#include "tests/support/private_server.h"

namespace {

using namespace std::chrono_literals;
using testing_support::cameOutNot;
using testing_support::cameOutWhole;
using testing_support::ChildProcess;
using testing_support::endsCleanlyAtStdinsEnd;
using testing_support::kPatience;
using testing_support::PrivateServer;
using testing_support::saysReady;
using testing_support::ServerKind;
using testing_support::Signal;
using testing_support::writeSignal;

const std::vector<ServerKind> kServers = {ServerKind::pulseAudio, ServerKind::pipeWire, ServerKind::pipeWireNative};

class ChosenApplications : public ::testing::TestWithParam<ServerKind> {
protected:
    void SetUp() override {
        const std::string missing = testing_support::unavailable(GetParam());
        if (!missing.empty()) GTEST_SKIP() << missing;
    }
};

std::string quoted(const std::string& word) { return "'" + word + "'"; }

// Half a second of silence before a signal: a stream's recordings (the
// program's, and the server's own recorder beside it) begin as the stream
// appears, while it still plays silence, so every frame of the signal itself
// can be asked for.
constexpr std::size_t kLeadingSilence = 24000;

void prependSilence(const Signal& signal) {
    std::ifstream in(signal.file, std::ios::binary);
    std::string frames((std::istreambuf_iterator<char>(in)), {});
    in.close();
    std::ofstream(signal.file, std::ios::binary) << std::string(kLeadingSilence * 8, '\0') << frames;
}

// A shell command that plays `file` into `sink` with the server's own
// player, reaching the server whatever the shell's environment.
std::string player(const PrivateServer& server, const std::string& sink, const std::string& file) {
    std::string command = "env";
    for (const std::string& entry : server.toolEnvironment()) command += " " + quoted(entry);
    return command + " " + quoted(testing_support::findProgram("pacat")) +
           " --playback --raw --format=float32le --rate=48000 --channels=2 --device=" + quoted(sink) + " " +
           quoted(file);
}

// A shell whose children run `script` once it reads a line: an application
// whose audio comes from processes it starts.
ChildProcess application(const PrivateServer& server, const std::string& script) {
    return ChildProcess({"/bin/sh", "-c", "read go; " + script + "; wait"}, server.toolEnvironment());
}

// The first two columns of each row of `pactl list short <what>`: an index,
// and a name or another index.
std::vector<std::pair<std::string, std::string>> shortList(const PrivateServer& server, const std::string& what) {
    std::vector<std::pair<std::string, std::string>> rows;
    std::istringstream lines(server.pactl({"list", "short", what}));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string first, second;
        if (fields >> first >> second) rows.emplace_back(first, second);
    }
    return rows;
}

// The sink inputs, each as its index; `playing`: only those that play into
// an output (pipewire-pulse lists a new one a moment before it does).
std::vector<std::string> sinkInputs(const PrivateServer& server, bool playing = false) {
    std::vector<std::string> indices;
    for (const auto& [index, sink] : shortList(server, "sink-inputs"))
        if (!playing || (sink != "4294967295" && sink != "-1")) indices.push_back(index);
    return indices;
}

// The index of the output a sink input plays on; empty if it is not listed.
std::string sinkOfInput(const PrivateServer& server, const std::string& input) {
    for (const auto& [index, sink] : shortList(server, "sink-inputs"))
        if (index == input) return sink;
    return "";
}

// An output's index, by its name.
std::string sinkIndex(const PrivateServer& server, const std::string& name) {
    for (const auto& [index, sink] : shortList(server, "sinks"))
        if (sink == name) return index;
    return "";
}

// The server's own recorder of one playback stream alone (parec
// --monitor-stream), beside the program, started on the stream that appears
// next: what it heard goes into `signal`, so that a fault of the server's
// (PipeWire's PulseAudio server loses a cycle at times) that it heard too is
// not taken for the program's.
class StreamRecorder {
public:
    // Before the stream appears.
    StreamRecorder(const PrivateServer& server, const std::string& sink, const Signal& signal)
        : server_(server), sink_(sink), signal_(signal), before_(sinkInputs(server)), file_(signal.file + ".stream") {}

    // Once it has.
    void start() {
        std::string index;
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (index.empty() && std::chrono::steady_clock::now() < deadline) {
            for (const std::string& input : sinkInputs(server_, /*playing=*/true))
                if (std::find(before_.begin(), before_.end(), input) == before_.end()) index = input;
            if (index.empty()) std::this_thread::sleep_for(20ms);
        }
        ASSERT_FALSE(index.empty()) << "the player's stream never appeared";
        recorder_.emplace(std::vector<std::string>{testing_support::findProgram("parec"), "--raw",
                                                   "--format=float32le", "--channels=2", "--rate=48000",
                                                   "--latency-msec=40", "--monitor-stream=" + index,
                                                   "--device=" + sink_ + ".monitor"},
                          server_.toolEnvironment(), ChildProcess::Options{.stdoutFile = file_});
        signal_.garblingExcused = server_.kind() != ServerKind::pipeWireNative;
    }

    void keepWhatItHeard() {
        recorder_.reset();
        std::ifstream heard(file_, std::ios::binary);
        signal_.heardOnTheMonitor.assign(std::istreambuf_iterator<char>(heard), {});
    }

private:
    const PrivateServer& server_;
    std::string sink_;
    const Signal& signal_;
    std::vector<std::string> before_;
    std::string file_;
    std::optional<ChildProcess> recorder_;
};

// PipeWire's PulseAudio server ends the recording of a stream at once when
// the stream goes, with what it had not yet sent of the stream's last
// moments (up to 40 ms seen here; its own recorder, free to move, is moved
// elsewhere instead and keeps them). Natively and on PulseAudio every frame
// comes out.
constexpr std::size_t kEndPipeWirePulseDrops = 9600;

// The signal came out whole, but for the end PipeWire's PulseAudio server
// drops (the tests' players end their streams with their signals).
::testing::AssertionResult cameOutWholeOn(ServerKind kind, const std::string& output, const Signal& signal) {
    if (kind != ServerKind::pipeWire) return cameOutWhole(output, signal);
    Signal allButTheEnd = signal;
    allButTheEnd.mono.resize(signal.mono.size() - kEndPipeWirePulseDrops);
    return cameOutWhole(output, allButTheEnd);
}

// Reads the program's output while the processes run, and half a second
// after.
void captureWhile(ChildProcess& monotap, std::vector<ChildProcess*> running) {
    const auto deadline = std::chrono::steady_clock::now() + 2 * kPatience;
    for (ChildProcess* process : running) {
        while (process->running() && std::chrono::steady_clock::now() < deadline)
            monotap.readStdoutAtLeast(monotap.out().size() + 1, 50ms);
        ASSERT_EQ(process->waitForExit(kPatience), 0) << process->err();
    }
    monotap.readStdoutAtLeast(monotap.out().size() + 48000 * 4 / 2, kPatience);
}

// A stereo file of `seconds` of `value` in every sample, for a player.
std::string constantFile(const std::string& file, int seconds, float value) {
    std::vector<float> samples(static_cast<std::size_t>(seconds) * 48000 * 2, value);
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 4));
    return file;
}

// The program's output as samples.
std::vector<float> samplesOf(const std::string& out) {
    std::vector<float> samples(out.size() / 4);
    std::memcpy(samples.data(), out.data(), samples.size() * 4);
    return samples;
}

struct Players {
    PrivateServer server;
    testing_support::TemporaryDirectory files;
    Signal inTree, outside;
    ChildProcess waker;

    // `wakerLatencyMs`: the latency the output's other player asks for.
    explicit Players(ServerKind kind, int wakerLatencyMs = 10)
        : server(kind),
          inTree(writeSignal(files.path(), 100)),
          outside(writeSignal(files.path(), 200)),
          waker((server.addNullSink("speakers"), server.wake("speakers", wakerLatencyMs))) {
        prependSilence(inTree);
        prependSilence(outside);
    }
};

TEST_P(ChosenApplications, IncludedIsTheTreeOfTheNamedProcessAlone) {
    Players players(GetParam());
    ChildProcess tree = application(players.server, player(players.server, "speakers", players.inTree.file));
    ChildProcess monotap({MONOTAP, "--include-pid", std::to_string(tree.pid())}, players.server.environment());
    ASSERT_TRUE(saysReady(monotap));
    ChildProcess outsider = players.server.play("speakers", players.outside.file);
    players.server.waitForPlayers(2);
    StreamRecorder beside(players.server, "speakers", players.inTree);
    tree.writeStdin("go\n");
    beside.start();
    captureWhile(monotap, {&tree, &outsider});
    beside.keepWhatItHeard();
    EXPECT_TRUE(cameOutWholeOn(GetParam(), monotap.out(), players.inTree)) << "the child of the named process";
    EXPECT_TRUE(cameOutNot(monotap.out(), players.outside)) << "a player outside its tree";
    EXPECT_TRUE(endsCleanlyAtStdinsEnd(monotap));
}

TEST_P(ChosenApplications, ExcludedIsEverythingButTheTreeOfTheNamedProcess) {
    Players players(GetParam());
    ChildProcess tree = application(players.server, player(players.server, "speakers", players.inTree.file));
    ChildProcess monotap({MONOTAP, "--exclude-pid", std::to_string(tree.pid())}, players.server.environment());
    ASSERT_TRUE(saysReady(monotap));
    StreamRecorder beside(players.server, "speakers", players.outside);
    ChildProcess outsider = players.server.play("speakers", players.outside.file);
    beside.start();
    tree.writeStdin("go\n");
    captureWhile(monotap, {&tree, &outsider});
    beside.keepWhatItHeard();
    EXPECT_TRUE(cameOutWholeOn(GetParam(), monotap.out(), players.outside)) << "a player outside the excluded tree";
    EXPECT_TRUE(cameOutNot(monotap.out(), players.inTree)) << "the child of the excluded process";
    EXPECT_TRUE(endsCleanlyAtStdinsEnd(monotap));
}

// As a controlling app starts it: the app's own sound (here a grandchild of
// the shell that started monotap) stays out.
TEST_P(ChosenApplications, ExcludingTheParentLeavesOutTheAppThatStartedIt) {
    Players players(GetParam());
    std::string program = "exec 3<&0; ";  // the lifetime line, kept for monotap alone
    program += "(read go <&3; " + player(players.server, "speakers", players.inTree.file) + ") 3<&3 & ";
    program += quoted(MONOTAP) + " --exclude-parent <&3; wait";
    ChildProcess app({"/bin/sh", "-c", program}, players.server.environment());
    ASSERT_TRUE(app.waitForStderr("ready\n", kPatience)) << app.err();
    StreamRecorder beside(players.server, "speakers", players.outside);
    ChildProcess outsider = players.server.play("speakers", players.outside.file);
    beside.start();
    app.writeStdin("go\n");
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (outsider.running() && std::chrono::steady_clock::now() < deadline)
        app.readStdoutAtLeast(app.out().size() + 1, 50ms);
    app.readStdoutAtLeast(app.out().size() + 48000 * 4 * 3, kPatience);  // the app's own player ends meanwhile
    beside.keepWhatItHeard();
    EXPECT_TRUE(cameOutWholeOn(GetParam(), app.out(), players.outside)) << "a player outside the app";
    EXPECT_TRUE(cameOutNot(app.out(), players.inTree)) << "the app's own player";
    app.closeStdin();
    EXPECT_EQ(app.waitForExit(kPatience), 0) << app.state();
    EXPECT_EQ(app.err(), "ready\n");
}

// The tree's player stops, the default output moves, and the tree plays
// again there: both streams come out whole, and the clock ran on between
// them (silence in real time, not a gap).
TEST_P(ChosenApplications, StreamsThatComeAndGoAreFollowedOntoANewDefaultOutput) {
    Players players(GetParam());
    if (!players.server.setsTheDefault()) GTEST_SKIP() << "this server cannot be told which output is the default";
    players.server.addNullSink("headphones");
    ChildProcess wakeHeadphones = players.server.wake("headphones");
    Signal later = writeSignal(players.files.path(), 300);
    prependSilence(later);
    ChildProcess tree = application(players.server, player(players.server, "speakers", players.inTree.file) +
                                                         "; read next; " +
                                                         player(players.server, "headphones", later.file));
    ChildProcess monotap({MONOTAP, "--include-pid", std::to_string(tree.pid())}, players.server.environment());
    ASSERT_TRUE(saysReady(monotap));
    const auto began = std::chrono::steady_clock::now();
    const std::size_t wakers = sinkInputs(players.server).size();
    StreamRecorder first(players.server, "speakers", players.inTree);
    tree.writeStdin("go\n");
    first.start();
    // Until the first stream has come and gone.
    const auto deadline = std::chrono::steady_clock::now() + 2 * kPatience;
    while (sinkInputs(players.server).size() > wakers && std::chrono::steady_clock::now() < deadline)
        monotap.readStdoutAtLeast(monotap.out().size() + 1, 50ms);
    first.keepWhatItHeard();
    players.server.pactl({"set-default-sink", "headphones"});
    // Two seconds with nothing kept playing, read all along (a reader that
    // stops is a reader the program drops audio for): the capture follows
    // the new default within one.
    monotap.readStdoutAtLeast(monotap.out().size() + 2 * 48000 * 4, kPatience);
    StreamRecorder second(players.server, "headphones", later);
    tree.writeStdin("next\n");
    second.start();
    captureWhile(monotap, {&tree});
    second.keepWhatItHeard();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_TRUE(cameOutWholeOn(GetParam(), monotap.out(), players.inTree)) << "the stream before the move";
    EXPECT_TRUE(cameOutWholeOn(GetParam(), monotap.out(), later)) << "the stream on the new default output";
    // The program is read all along: what came out covers the time but for
    // what its output was behind when the test stopped reading: the hold,
    // a busy machine's delay, and on PulseAudio a null output with nothing
    // playing, which hands its monitor over in blocks of up to 2 s (both
    // outputs are idle at the move; 7.47 s of output in 9.47 s seen on
    // PulseAudio 14.2 and 17).
    const double covered = static_cast<double>(monotap.out().size() / 4) / 48000;
    EXPECT_GT(covered, seconds - 3.0) << covered << " s of output in " << seconds << " s: the clock stood still";
    EXPECT_TRUE(endsCleanlyAtStdinsEnd(monotap));
}

// Frames that can be told apart in their sum: the first stream plays
// multiples of 2^-11 (1 to 2047, counting up), the second multiples of 2^-23
// (1 to 4095), so every sample of the sum (exact in binary32) names one
// frame of each.
constexpr int kCoarseSteps = 2047, kFineSteps = 4095;

std::string countingFile(const std::string& directory, const std::string& name, bool coarse,
                         std::size_t leadingSilence = kLeadingSilence) {
    std::vector<float> interleaved(2 * leadingSilence, 0.0f);
    for (std::size_t i = 0; i < testing_support::kFrames; ++i) {
        const int step = 1 + static_cast<int>(i % (coarse ? kCoarseSteps : kFineSteps));
        const float value = coarse ? std::ldexp(static_cast<float>(step), -11) : std::ldexp(static_cast<float>(step), -23);
        interleaved.push_back(value);
        interleaved.push_back(value);
    }
    const std::string file = directory + "/" + name + ".raw";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(interleaved.data()), static_cast<std::streamsize>(interleaved.size() * 4));
    return file;
}

// An application (a shell) whose two children play the two counting
// signals into "speakers", each after `leadingSilence` frames of silence.
ChildProcess countingStreams(const Players& players, std::size_t leadingSilence = kLeadingSilence) {
    const std::string coarse = countingFile(players.files.path(), "coarse", true, leadingSilence);
    const std::string fine = countingFile(players.files.path(), "fine", false, leadingSilence);
    return application(players.server, player(players.server, "speakers", coarse) + " & " +
                                           player(players.server, "speakers", fine));
}

// Of one stream's steps in the output (0 where it was silent): how many
// came, and the first place where one did not follow the one before.
struct Steps {
    std::size_t count = 0;
    std::string broken;
};

Steps stepsOf(const std::vector<int>& steps, int period) {
    Steps result;
    int last = 0;
    for (std::size_t at = 0; at < steps.size(); ++at) {
        if (steps[at] == 0) continue;
        if (last != 0 && steps[at] != last % period + 1 && result.broken.empty())
            result.broken = "sample " + std::to_string(at) + " holds step " + std::to_string(steps[at]) + " after " +
                            std::to_string(last);
        last = steps[at];
        ++result.count;
    }
    return result;
}

// Each sample of an output of the two counting streams, as the step of each
// it holds (0: none of it); `foreign` counts samples that are no such sum.
struct Sums {
    std::vector<int> coarse, fine;
    std::size_t foreign = 0;
    std::string firstForeign;
};

Sums sumsOf(const std::string& out) {
    Sums sums;
    const std::vector<float> samples = samplesOf(out);
    for (std::size_t at = 0; at < samples.size(); ++at) {
        const float sample = samples[at];
        const double coarsePart = std::floor(static_cast<double>(sample) * 2048);
        const double finePart = (static_cast<double>(sample) - coarsePart / 2048) * 8388608;
        if (sample < 0 || coarsePart > kCoarseSteps || finePart != std::floor(finePart) || finePart > kFineSteps) {
            if (sums.foreign++ == 0) sums.firstForeign = "sample " + std::to_string(at) + " is " + std::to_string(sample);
            sums.coarse.push_back(0);
            sums.fine.push_back(0);
            continue;
        }
        sums.coarse.push_back(static_cast<int>(coarsePart));
        sums.fine.push_back(static_cast<int>(finePart));
    }
    return sums;
}

TEST_P(ChosenApplications, TwoStreamsOfTheTreeAtOnceComeOutAsTheirSum) {
    Players players(GetParam());
    ChildProcess tree = countingStreams(players);
    ChildProcess monotap({MONOTAP, "--include-pid", std::to_string(tree.pid())}, players.server.environment());
    ASSERT_TRUE(saysReady(monotap));
    ChildProcess outsider = players.server.play("speakers", players.outside.file);
    tree.writeStdin("go\n");
    captureWhile(monotap, {&tree, &outsider});
    const Sums sums = sumsOf(monotap.out());
    EXPECT_EQ(sums.foreign, 0u) << "samples that are no sum of the two streams' frames (another stream's, or a "
                                   "wrong sum): " << sums.firstForeign;
    const std::size_t allowed = testing_support::kLeadIn + (GetParam() == ServerKind::pipeWire ? kEndPipeWirePulseDrops : 0);
    for (const auto& [name, steps] : {std::pair{"the first stream", stepsOf(sums.coarse, kCoarseSteps)},
                                      std::pair{"the second stream", stepsOf(sums.fine, kFineSteps)}}) {
        EXPECT_TRUE(steps.broken.empty()) << name << ": a frame lost or repeated: " << steps.broken;
        EXPECT_GE(steps.count + allowed, testing_support::kFrames) << name << ": only " << steps.count << " of "
                                                                   << testing_support::kFrames << " frames came out";
        EXPECT_LE(steps.count, testing_support::kFrames) << name;
    }
    EXPECT_TRUE(endsCleanlyAtStdinsEnd(monotap));
}

// Where a stream's frames sit in an output: the sample its first frame
// would be at, and the samples of silence among them (the stream held back).
struct Placement {
    std::ptrdiff_t origin = 0;
    std::size_t heldBack = 0;
    bool found = false;
};

Placement placementOf(const std::vector<int>& steps) {
    Placement placement;
    std::size_t first = steps.size(), last = 0;
    for (std::size_t at = 0; at < steps.size(); ++at)
        if (steps[at] != 0) {
            if (first == steps.size()) first = at;
            last = at;
        }
    if (first == steps.size()) return placement;
    placement.found = true;
    // The frames lost at a stream's start are far fewer than a period.
    placement.origin = static_cast<std::ptrdiff_t>(first) - (steps[first] - 1);
    placement.heldBack = static_cast<std::size_t>(std::count(steps.begin() + first, steps.begin() + last, 0));
    return placement;
}

// Two streams of the tree come out where the server mixes them: their
// distance apart in the output is the one the whole output's capture shows,
// beside it, and neither is held back on its way. Recorded one by one and
// mixed onto the clock, a stream can be placed up to a fragment off; the
// margin is wider than that and than the mix's hold, narrower than a stream
// delivered late (pipewire-pulse held a second recording on one connection
// back by up to 3 s).
TEST_P(ChosenApplications, TwoStreamsOfTheTreeAtOnceKeepTheirDistanceInTheMix) {
    constexpr std::size_t kMargin = 4800;  // 100 ms
    // Beside a player of the usual two seconds' latency, as a music player
    // plays: none asks for a short one (pipewire-pulse delayed a second
    // recording on one connection only then).
    Players players(GetParam(), 2000);
    // From their first frame: a stream delivered late shows from the start.
    ChildProcess tree = countingStreams(players, 0);
    const std::string wholeFile = players.files.path() + "/whole.raw";
    ChildProcess whole({MONOTAP}, players.server.environment(), ChildProcess::Options{.stdoutFile = wholeFile});
    ChildProcess monotap({MONOTAP, "--include-pid", std::to_string(tree.pid())}, players.server.environment());
    ASSERT_TRUE(saysReady(whole));
    ASSERT_TRUE(saysReady(monotap));
    tree.writeStdin("go\n");
    captureWhile(monotap, {&tree});
    EXPECT_TRUE(endsCleanlyAtStdinsEnd(whole));
    EXPECT_TRUE(endsCleanlyAtStdinsEnd(monotap));
    std::ifstream in(wholeFile, std::ios::binary);
    const Sums wholeSums = sumsOf(std::string((std::istreambuf_iterator<char>(in)), {}));
    const Sums sums = sumsOf(monotap.out());
    // Debian 11's pipewire-pulse (0.3.19) sends 192 samples that are no sum
    // of the two a moment after both streams end: an open fault, seen only
    // there, which leaves the streams' places as they are.
    if (!testing_support::legacyPipeWire()) {
        EXPECT_EQ(sums.foreign, 0u) << "samples that are no sum of the two streams' frames: " << sums.firstForeign;
    }
    const Placement first = placementOf(sums.coarse), second = placementOf(sums.fine);
    const Placement wholeFirst = placementOf(wholeSums.coarse), wholeSecond = placementOf(wholeSums.fine);
    ASSERT_TRUE(first.found && second.found) << "a stream of the tree never came out";
    ASSERT_TRUE(wholeFirst.found && wholeSecond.found) << "the whole output's capture lacks a stream";
    for (const auto& [name, placement] : {std::pair{"the first stream", first}, std::pair{"the second stream", second}})
        EXPECT_LE(placement.heldBack, kMargin) << name << " was held back " << placement.heldBack << " samples";
    const std::ptrdiff_t apart = first.origin - second.origin, wholeApart = wholeFirst.origin - wholeSecond.origin;
    EXPECT_LE(static_cast<std::size_t>(std::abs(apart - wholeApart)), kMargin)
        << "the streams came out " << apart << " samples apart, the whole output's capture has them " << wholeApart
        << " apart";
}

// A stream is decided once, when it appears: the excluded app's child plays
// on after the app has exited (the child adopted by another process), and
// the default output moves away and back; nothing of it comes out. Its first
// stream plays on another output than the captured one, and comes to the
// captured one only after the app has gone.
TEST_P(ChosenApplications, AStreamIsDecidedWhenItAppearsNotWhenItReachesTheCapturedOutput) {
    Players players(GetParam());
    if (!players.server.setsTheDefault()) GTEST_SKIP() << "this server cannot be told which output is the default";
    players.server.addNullSink("headphones");
    ChildProcess wakeHeadphones = players.server.wake("headphones");
    // The app starts its player in the background, and exits when told.
    ChildProcess app({"/bin/sh", "-c", "read go; " + player(players.server, "headphones", players.inTree.file) +
                                           " & read quit; exit 0"},
                     players.server.toolEnvironment());
    ChildProcess monotap({MONOTAP, "--exclude-pid", std::to_string(app.pid())}, players.server.environment());
    ASSERT_TRUE(saysReady(monotap));
    const std::size_t before = sinkInputs(players.server).size();
    StreamRecorder beside(players.server, "speakers", players.outside);
    ChildProcess outsider = players.server.play("speakers", players.outside.file);
    beside.start();
    app.writeStdin("go\n");
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (sinkInputs(players.server, /*playing=*/true).size() < before + 2 && std::chrono::steady_clock::now() < deadline)
        monotap.readStdoutAtLeast(monotap.out().size() + 1, 20ms);
    monotap.readStdoutAtLeast(monotap.out().size() + 48000 * 4 / 4, kPatience);
    app.writeStdin("quit\n");  // its player plays on, adopted by another process
    ASSERT_EQ(app.waitForExit(kPatience), 0);
    players.server.pactl({"set-default-sink", "headphones"});  // where the orphan plays
    monotap.readStdoutAtLeast(monotap.out().size() + 48000 * 4, kPatience);
    players.server.pactl({"set-default-sink", "speakers"});
    captureWhile(monotap, {&outsider});
    monotap.readStdoutAtLeast(monotap.out().size() + 48000 * 4, kPatience);
    beside.keepWhatItHeard();
    EXPECT_TRUE(cameOutNot(monotap.out(), players.inTree)) << "the excluded app's child, after the app had exited";
    EXPECT_TRUE(endsCleanlyAtStdinsEnd(monotap));
}

// A player in a PID namespace of its own (as a Flatpak sandbox or a
// container starts an app) tells the server the ID it has there; the program
// knows it by its ID here all the same, whether it is the one named or the
// one left out.
TEST_P(ChosenApplications, APlayerInANamespaceOfItsOwnIsKnownByItsIDHere) {
    if (std::system("unshare --pid --fork --kill-child true 2>/dev/null") != 0)
        GTEST_SKIP() << "no PID namespace can be made here (unshare needs privileges this user lacks)";
    // Its ID there is the same in every sandbox but for the processes
    // started before it: each route's player gets one of its own, so that
    // the same test on another route beside it is no second candidate.
    const std::string before = std::to_string(3 + 4 * static_cast<int>(GetParam()));
    for (const std::string option : {"--include-pid", "--exclude-pid"}) {
        SCOPED_TRACE(option);
        Players players(GetParam());
        ChildProcess tree = application(
            players.server, "unshare --pid --fork --kill-child /bin/sh -c 'for i in $(seq " + before +
                                "); do /bin/true; done; exec \"$0\" \"$@\"' " + player(players.server, "speakers", players.inTree.file));
        ChildProcess monotap({MONOTAP, option, std::to_string(tree.pid())}, players.server.environment());
        ASSERT_TRUE(saysReady(monotap));
        const bool include = option == "--include-pid";
        const Signal& kept = include ? players.inTree : players.outside;
        const Signal& left = include ? players.outside : players.inTree;
        // The server's recorder on the stream kept, which starts after it.
        std::optional<StreamRecorder> beside;
        std::optional<ChildProcess> outsider;
        if (include) {
            outsider.emplace(players.server.play("speakers", players.outside.file));
            players.server.waitForPlayers(2);
            beside.emplace(players.server, "speakers", kept);
            tree.writeStdin("go\n");
            beside->start();
        } else {
            beside.emplace(players.server, "speakers", kept);
            outsider.emplace(players.server.play("speakers", players.outside.file));
            beside->start();
            tree.writeStdin("go\n");
        }
        captureWhile(monotap, {&tree, &*outsider});
        beside->keepWhatItHeard();
        EXPECT_TRUE(cameOutWholeOn(GetParam(), monotap.out(), kept)) << "the player kept";
        EXPECT_TRUE(cameOutNot(monotap.out(), left)) << "the player left out";
        EXPECT_TRUE(endsCleanlyAtStdinsEnd(monotap));
    }
}

// Each chosen stream may take descriptors of its own (natively about
// eight): under an open-file limit with room for the program but not for
// every stream that starts at once, those that fit are captured and the
// capture goes on, never stopped silently for want of one more.
TEST_P(ChosenApplications, StreamsBeyondTheOpenFileLimitLeaveTheCaptureRunning) {
    if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "no prlimit here";
    Players players(GetParam());
    // The descriptors the program takes to capture at all, here.
    int base = 0;
    {
        ChildProcess probe({MONOTAP}, players.server.environment());
        ASSERT_TRUE(saysReady(probe));
        probe.readStdoutAtLeast(48000 * 4 / 2, kPatience);
        for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(probe.pid()) + "/fd")) {
            (void)entry;
            ++base;
        }
    }
    const std::string limit = std::to_string(base + 20);
    std::string five;
    for (int i = 0; i < 5; ++i) five += player(players.server, "speakers", players.inTree.file) + " & ";
    ChildProcess tree = application(players.server, five + "true");
    ChildProcess monotap({"/usr/bin/prlimit", "--nofile=" + limit + ":" + limit, "--", MONOTAP, "--include-pid",
                          std::to_string(tree.pid())},
                         players.server.environment());
    ASSERT_TRUE(saysReady(monotap)) << "under ulimit -n " << limit;
    tree.writeStdin("go\n");
    captureWhile(monotap, {&tree});
    const std::size_t after = monotap.out().size();
    EXPECT_GE(monotap.readStdoutAtLeast(after + 48000 * 4, kPatience).size(), after + 48000 * 4)
        << "under ulimit -n " << limit << " (the program alone takes " << base
        << " descriptors) the output stood still after five streams started";
    EXPECT_TRUE(endsCleanlyAtStdinsEnd(monotap));
}

// Through pipewire-pulse at most 16 chosen streams are recorded at once
// (that server takes 64 clients for the whole desktop): one beyond them is
// recorded as soon as one of them has ended, not left out for good.
TEST_P(ChosenApplications, AStreamBeyondTheMostRecordedAtOnceIsRecordedOnceOneEnds) {
    if (GetParam() != ServerKind::pipeWire) GTEST_SKIP() << "only through pipewire-pulse are so few recorded at once";
    Players players(GetParam());
    const std::string brief = constantFile(players.files.path() + "/brief.raw", 2, 1.0f / 4096);
    const std::string steady = constantFile(players.files.path() + "/steady.raw", 5, 0.25f);
    std::string sixteen;
    for (int i = 0; i < 16; ++i) sixteen += player(players.server, "speakers", brief) + " & ";
    // The seventeenth a second after the others, whose recordings have begun.
    ChildProcess tree = application(players.server, sixteen + "sleep 1; " + player(players.server, "speakers", steady));
    ChildProcess monotap({MONOTAP, "--include-pid", std::to_string(tree.pid())}, players.server.environment());
    ASSERT_TRUE(saysReady(monotap));
    tree.writeStdin("go\n");
    captureWhile(monotap, {&tree});
    // The others end a second into it: of its remaining four seconds alone,
    // at least two come out.
    const std::vector<float> mono = samplesOf(monotap.out());
    const auto alone = std::count(mono.begin(), mono.end(), 0.25f);
    EXPECT_GE(alone, 2 * 48000) << "of the stream that began beside 16 others, only " << alone
                                << " samples came out after they had ended";
    EXPECT_TRUE(endsCleanlyAtStdinsEnd(monotap));
}

// A kept stream that the user moves to another output has left the captured
// one: what it plays there stays out (pipewire-pulse tells of no such move,
// so the program looks again now and then).
TEST_P(ChosenApplications, AKeptStreamMovedToAnotherOutputLeavesTheCapture) {
    Players players(GetParam());
    // Debian 11's pipewire-pulse (0.3.19) can neither set the default nor move
    // a stream to another output.
    if (!players.server.setsTheDefault()) GTEST_SKIP() << "this server cannot move a stream to another output";
    players.server.addNullSink("elsewhere");
    // A constant, any sample of which that comes out shows; long enough to
    // outlast a move that a busy machine puts off by seconds, and stopped
    // once enough has come out after it.
    const std::string file = constantFile(players.files.path() + "/steady.raw", 30, 0.25f);
    const std::vector<std::string> before = sinkInputs(players.server);
    ChildProcess tree =
        application(players.server, player(players.server, "speakers", file) + " & read stop; kill $!");
    ChildProcess monotap({MONOTAP, "--include-pid", std::to_string(tree.pid())}, players.server.environment());
    ASSERT_TRUE(saysReady(monotap));
    tree.writeStdin("go\n");
    std::string index;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (index.empty() && std::chrono::steady_clock::now() < deadline) {
        for (const std::string& input : sinkInputs(players.server, /*playing=*/true))
            if (std::find(before.begin(), before.end(), input) == before.end()) index = input;
        monotap.readStdoutAtLeast(monotap.out().size() + 1, 20ms);
    }
    ASSERT_FALSE(index.empty()) << "the player's stream never appeared";
    // A second of it on the captured output, then moved.
    monotap.readStdoutAtLeast(monotap.out().size() + 48000 * 4, kPatience);
    players.server.pactl({"move-sink-input", index, "elsewhere"});
    // The server moves it in its own time (PipeWire's session manager links
    // it anew: on a busy machine, seconds later): from when it lists it there.
    const std::string there = sinkIndex(players.server, "elsewhere");
    const auto moving = std::chrono::steady_clock::now();
    std::string on;
    while ((on = sinkOfInput(players.server, index)) != there && !on.empty() &&
           std::chrono::steady_clock::now() < moving + kPatience)
        monotap.readStdoutAtLeast(monotap.out().size() + 1, 20ms);
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - moving);
    ASSERT_EQ(on, there) << (on.empty() ? "the stream ended before the server listed it moved, "
                                        : "the server had not moved the stream to output " + there + " ")
                         << waited.count() << " ms after the move was asked for";
    const std::size_t moved = monotap.out().size() / 4;
    // Wider than the look again, the hold and a server's lag.
    const std::size_t settled = moved + 48000 * 3 / 2;
    monotap.readStdoutAtLeast((settled + 48000 * 3 / 2) * 4, kPatience);
    tree.writeStdin("stop\n");
    captureWhile(monotap, {&tree});
    const std::vector<float> out = samplesOf(monotap.out());
    auto loud = [&](std::size_t from, std::size_t to) {
        std::size_t count = 0;
        for (std::size_t i = from; i < to && i < out.size(); ++i) count += out[i] != 0.0f;
        return count;
    };
    EXPECT_GT(loud(0, moved), 48000u / 2) << "the stream did not come out before it moved";
    ASSERT_GT(out.size(), settled + 48000) << "too little output after the move to tell";
    EXPECT_EQ(loud(settled, out.size()), 0u)
        << "the stream, moved to another output, still came out in the last "
        << (out.size() - settled) / 48 << " ms";
    EXPECT_TRUE(endsCleanlyAtStdinsEnd(monotap));
}

INSTANTIATE_TEST_SUITE_P(Servers, ChosenApplications, ::testing::ValuesIn(kServers),
                         [](const auto& info) { return testing_support::name(info.param); });

}  // namespace
