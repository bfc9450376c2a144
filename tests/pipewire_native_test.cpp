// monotap on PipeWire: which route it takes, and its native capture under a
// daemon that dies or freezes at any moment and a default that flips fast.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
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
using testing_support::kPatience;
using testing_support::PrivateServer;
using testing_support::ServerKind;
using testing_support::Signal;

// The objects `pw-cli ls <type>` lists whose properties include `property`
// exactly (such as `node.name = "monotap"`).
int objectsWith(const PrivateServer& server, const std::string& type, const std::string& property) {
    std::istringstream lines(server.pwCli({"ls", type}));
    int count = 0;
    for (std::string line; std::getline(lines, line);) count += line.find(property) != std::string::npos;
    return count;
}

int pipeWireClientsOf(const PrivateServer& server, pid_t pid) {
    return objectsWith(server, "Client", "pipewire.sec.pid = \"" + std::to_string(pid) + "\"");
}

// Whether the process has libpipewire mapped: only where it speaks PipeWire
// (elsewhere the library would cost memory and start-up time for nothing).
bool mapsLibPipeWire(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find("/libpipewire-0.3.so") != std::string::npos) return true;
    return false;
}

int captureStreams(const PrivateServer& server) { return objectsWith(server, "Node", "node.name = \"monotap\""); }

// The outputs whose monitors are linked to the program's streams, as
// `pw-link -l` lists them: each port, then its links, indented.
std::set<std::string> recordedOutputs(const PrivateServer& server) {
    std::istringstream lines(
        testing_support::runCommand({testing_support::findProgram("pw-link"), "-l"}, server.toolEnvironment()).out);
    std::set<std::string> outputs;
    std::string port;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("  |-> monotap:", 0) == 0) outputs.insert(port.substr(0, port.find(':')));
        else if (!line.empty() && line[0] != ' ') port = line;
    }
    return outputs;
}

// The program's one error line and status: it neither hangs nor aborts.
void expectOneErrorLine(ChildProcess& monotap, const std::string& prefix) {
    EXPECT_EQ(monotap.waitForExit(kPatience), 1) << monotap.err();
    const std::string& err = monotap.err();
    const std::size_t at = err.find("error: ");
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.substr(0, at).find_first_not_of("ready\n"), std::string::npos) << err;
    EXPECT_EQ(err.compare(at, prefix.size(), prefix), 0) << err;
    EXPECT_EQ(err.find('\n', at), err.size() - 1) << err;
    EXPECT_EQ(monotap.out().size() % 4, 0u);
}

class PipeWireNative : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string missing = testing_support::unavailable(ServerKind::pipeWireNative);
        if (!missing.empty()) GTEST_SKIP() << missing;
    }
};

// Where a server answers PulseAudio's protocol (PulseAudio, or PipeWire's
// pipewire-pulse, which holds the audio for a client that falls behind) the
// capture goes through it and leaves PipeWire's own protocol alone, without
// even loading its library; only a PipeWire that no PulseAudio-protocol
// server fronts is recorded natively. Either way the output is the same, bit
// for bit. A machine without PulseAudio's client library is one where only
// PipeWire's own protocol can be spoken.
struct Machine {
    std::string name;
    ServerKind server;
    bool pipeWireWithoutAudio;
    bool recordsNatively;
    bool withoutLibPulse = false;
};

// An environment in which libpulse.so.0 cannot be loaded: the loader finds
// an empty file of that name first. `files` holds it.
std::vector<std::string> withoutLibPulse(std::vector<std::string> environment,
                                         const testing_support::TemporaryDirectory& files) {
    const std::string directory = files.path() + "/no-libpulse";
    mkdir(directory.c_str(), 0755);
    std::ofstream(directory + "/libpulse.so.0").close();
    environment.push_back("LD_LIBRARY_PATH=" + directory);
    return environment;
}

class BackendChoice : public ::testing::TestWithParam<Machine> {
protected:
    void SetUp() override {
        if (!testing_support::installed(ServerKind::pipeWireNative) ||
            !testing_support::installed(ServerKind::pulseAudio))
            GTEST_SKIP() << "PipeWire or PulseAudio is not installed";
    }
};

TEST_P(BackendChoice, TheServerThatManagesTheSoundIsRecorded) {
    const Machine& machine = GetParam();
    const std::string missing = testing_support::unavailable(ServerKind::pipeWireNative);
    if (machine.recordsNatively && !missing.empty()) GTEST_SKIP() << missing;
    PrivateServer server(machine.server);
    if (machine.pipeWireWithoutAudio) server.addPipeWireWithoutAudio();
    server.addNullSink("tap");
    ChildProcess waker = server.wake("tap");
    testing_support::TemporaryDirectory files;
    Signal signal = testing_support::writeSignal(files.path());

    // Every protocol the machine has reaches its server.
    std::vector<std::string> environment =
        machine.server == ServerKind::pipeWireNative ? server.environment() : server.toolEnvironment();
    if (machine.withoutLibPulse) {
        // Found in the runtime directory, as usual, not named: a server named
        // and out of reach would be that server's error.
        std::erase_if(environment, [](const std::string& entry) { return entry.rfind("PULSE_SERVER=", 0) == 0; });
        environment = withoutLibPulse(std::move(environment), files);
    }
    ChildProcess monotap({MONOTAP}, environment);
    ASSERT_TRUE(saysReady(monotap));
    testing_support::playWhileCapturing(server, {{"tap", signal}}, monotap);
    if (machine.server != ServerKind::pulseAudio || machine.pipeWireWithoutAudio) {
        EXPECT_EQ(pipeWireClientsOf(server, monotap.pid()), machine.recordsNatively ? 1 : 0);
    }
    EXPECT_EQ(mapsLibPipeWire(monotap.pid()), machine.recordsNatively);
    EXPECT_TRUE(testing_support::endsCleanlyAtStdinsEnd(monotap));
    EXPECT_TRUE(testing_support::cameOutWhole(monotap.out(), signal));
}

INSTANTIATE_TEST_SUITE_P(
    Machines, BackendChoice,
    ::testing::Values(Machine{"PipeWireWithPipeWirePulse", ServerKind::pipeWire, false, false},
                      Machine{"PipeWireAlone", ServerKind::pipeWireNative, false, true},
                      Machine{"PulseAudioAlone", ServerKind::pulseAudio, false, false},
                      Machine{"PulseAudioBesidePipeWireWithoutAudio", ServerKind::pulseAudio, true, false},
                      Machine{"PipeWireWithPipeWirePulseButNoLibPulse", ServerKind::pipeWire, false, true, true}),
    [](const auto& info) { return info.param.name; });

// PulseAudio answers, but its client library cannot be loaded: one error
// line that says so, never the dynamic loader's message or silence.
TEST(WithoutLibPulse, APulseAudioMachineIsOneErrorLineNamingTheLibrary) {
    if (!testing_support::installed(ServerKind::pulseAudio)) GTEST_SKIP() << "PulseAudio is not installed";
    PrivateServer server(ServerKind::pulseAudio);
    server.addNullSink("tap");
    testing_support::TemporaryDirectory files;
    ChildProcess monotap({MONOTAP}, withoutLibPulse(server.toolEnvironment(), files));
    EXPECT_EQ(monotap.waitForExit(kPatience), 1) << monotap.state();
    EXPECT_TRUE(std::regex_match(monotap.err(),
                                 std::regex("error: cannot load PulseAudio's client library: [^\n]*libpulse[^\n]*\n")))
        << monotap.err();
    EXPECT_EQ(monotap.out().size(), 0u);
}

// A libpulse.so.0 that lacks functions the program needs: one error line
// that names the first it lacks, which says what build of the library is at
// fault.
TEST(IncompleteLibPulse, IsOneErrorLineNamingTheFirstFunctionItLacks) {
    if (std::string(INCOMPLETE_LIBPULSE_DIRECTORY).empty()) GTEST_SKIP() << "the program is not built for this machine";
    if (!testing_support::installed(ServerKind::pulseAudio)) GTEST_SKIP() << "PulseAudio is not installed";
    PrivateServer server(ServerKind::pulseAudio);
    server.addNullSink("tap");
    const std::string standIn = std::string("LD_LIBRARY_PATH=") + INCOMPLETE_LIBPULSE_DIRECTORY;
    ChildProcess monotap({MONOTAP}, testing_support::with(server.toolEnvironment(), {standIn}));
    EXPECT_EQ(monotap.waitForExit(kPatience), 1) << monotap.state();
    EXPECT_EQ(monotap.err(), "error: PulseAudio's client library is incomplete: libpulse.so.0 lacks pa_frame_size\n");
    EXPECT_EQ(monotap.out().size(), 0u);
}

// PULSE_SERVER names one PipeWire's pipewire-pulse (a forwarded socket,
// another container's server) while the runtime directory holds another
// PipeWire: the server named is the one captured, and where it does not
// answer that is its error, never the other machine's audio.
struct NamedServer {
    std::string name;
    bool answers;
};

class TheNamedServer : public ::testing::TestWithParam<NamedServer> {
protected:
    void SetUp() override {
        if (!testing_support::installed(ServerKind::pipeWireNative)) GTEST_SKIP() << "PipeWire is not installed";
    }
};

TEST_P(TheNamedServer, IsTheOneCapturedOrTheError) {
    PrivateServer named(ServerKind::pipeWire), local(ServerKind::pipeWire);
    named.addNullSink("tap");
    local.addNullSink("tap");
    ChildProcess namedWaker = named.wake("tap"), localWaker = local.wake("tap");
    testing_support::TemporaryDirectory files;
    const Signal there = testing_support::writeSignal(files.path(), 100), here = testing_support::writeSignal(files.path(), 200);

    std::vector<std::string> environment;
    for (const std::string& entry : local.toolEnvironment())
        if (entry.rfind("PULSE_SERVER=", 0) != 0) environment.push_back(entry);
    std::string namedServer;
    for (const std::string& entry : named.toolEnvironment())
        if (entry.rfind("PULSE_SERVER=", 0) == 0) namedServer = entry;
    environment.push_back(GetParam().answers ? namedServer : "PULSE_SERVER=unix:" + files.path() + "/gone");

    ChildProcess monotap({MONOTAP}, environment);
    if (!GetParam().answers) {
        EXPECT_EQ(monotap.waitForExit(kPatience), 1) << monotap.state();
        EXPECT_TRUE(std::regex_match(monotap.err(), std::regex("error: [^\n]+\n"))) << monotap.err();
        EXPECT_EQ(monotap.out().size(), 0u) << "audio came out, from the local PipeWire";
        return;
    }
    ASSERT_TRUE(saysReady(monotap));
    testing_support::MonitorRecorder recorder(named, "tap", there, monotap);
    std::vector<ChildProcess> players;
    players.push_back(named.play("tap", there.file));
    players.push_back(local.play("tap", here.file));
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (ChildProcess& player : players) {
        player.closeStdin();
        while (player.running() && std::chrono::steady_clock::now() < deadline)
            monotap.readStdoutAtLeast(monotap.out().size() + 1, 50ms);
    }
    monotap.readStdoutAtLeast(monotap.out().size() + 48000 * 4 / 2, kPatience);
    recorder.keepWhatItHeard();
    EXPECT_TRUE(testing_support::endsCleanlyAtStdinsEnd(monotap));
    EXPECT_TRUE(testing_support::cameOutWhole(monotap.out(), there)) << "played on the server PULSE_SERVER names";
    EXPECT_TRUE(testing_support::cameOutNot(monotap.out(), here)) << "played on the local PipeWire";
}

INSTANTIATE_TEST_SUITE_P(Environments, TheNamedServer,
                         ::testing::Values(NamedServer{"AnotherPipeWiresPulseServer", true},
                                           NamedServer{"ASocketNobodyAnswers", false}),
                         [](const auto& info) { return info.param.name; });

// A libpipewire too old for the native route (Debian 11's 0.3.19, which
// lacks functions it needs). Where a PipeWire daemon runs and no PulseAudio
// server fronts it: one error line naming PulseAudio's failure, then the
// version installed and the one needed, never the PulseAudio route's
// "Connection refused" alone; a frozen daemon does not hold that answer up.
// Where no daemon runs, the PulseAudio route's error stands, as on any
// machine without a server.
TEST_F(PipeWireNative, ALibraryTooOldIsAnErrorLineNamingTheVersionNeeded) {
    if (std::string(OLD_LIBPIPEWIRE_DIRECTORY).empty()) GTEST_SKIP() << "the program is not built for this machine";
    const std::string tooOld =
        "error: PulseAudio does not answer (Connection refused), and libpipewire 0.3.19 is too old to record "
        "PipeWire natively (0.3.56 or newer is needed)\n";
    enum class Daemon { runs, frozen, killed };
    for (Daemon daemon : {Daemon::runs, Daemon::frozen, Daemon::killed}) {
        SCOPED_TRACE(daemon == Daemon::runs ? "a PipeWire daemon runs"
                                            : daemon == Daemon::frozen ? "the daemon is frozen" : "no daemon runs");
        PrivateServer server(ServerKind::pipeWireNative);
        server.addNullSink("tap");
        std::vector<std::string> environment = server.environment();
        environment.push_back(std::string("LD_LIBRARY_PATH=") + OLD_LIBPIPEWIRE_DIRECTORY);
        if (daemon == Daemon::frozen) server.freeze(true);
        if (daemon == Daemon::killed) server.kill(SIGKILL);
        ChildProcess monotap({MONOTAP}, environment);
        EXPECT_EQ(monotap.waitForExit(kPatience), 1) << monotap.state();
        EXPECT_EQ(monotap.err(), daemon == Daemon::killed ? "error: Connection refused\n" : tooOld);
        EXPECT_EQ(monotap.out().size(), 0u);
        if (daemon == Daemon::frozen) server.freeze(false);
    }
}

// The same on a machine whose own libpipewire is too old (Debian 11's
// 0.3.19): the line names the version the machine has.
TEST(ThisMachinesLibPipeWire, TooOldForTheNativeRouteIsOneErrorLine) {
    if (!testing_support::installed(ServerKind::pipeWireNative)) GTEST_SKIP() << "PipeWire is not installed";
    const std::string version = testing_support::libPipeWireVersion();
    if (testing_support::unavailable(ServerKind::pipeWireNative).empty())
        GTEST_SKIP() << "libpipewire " << version << " is recent enough; the native route's tests cover it";
    PrivateServer server(ServerKind::pipeWireNative);
    server.addNullSink("tap");
    ChildProcess monotap({MONOTAP}, server.environment());
    EXPECT_EQ(monotap.waitForExit(kPatience), 1) << monotap.state();
    EXPECT_EQ(monotap.err(), "error: PulseAudio does not answer (Connection refused), and libpipewire " + version +
                                 " is too old to record PipeWire natively (0.3.56 or newer is needed)\n");
    EXPECT_EQ(monotap.out().size(), 0u);
}

// PipeWire with an output but no session manager (WirePlumber crashed, or
// never started): nothing links the program's stream to the output. Within
// a bound, one error line says so, never a start that waits on nothing.
TEST_F(PipeWireNative, WithoutASessionManagerTheStartEndsInATimeoutLine) {
    PrivateServer server(ServerKind::pipeWireNative);
    server.addNullSink("tap");
    ChildProcess waker = server.wake("tap");
    server.stopSessionManager();
    ChildProcess monotap({MONOTAP}, server.environment());
    monotap.waitForExit(2 * kPatience);  // past the 30 s a session manager is waited for
    expectOneErrorLine(monotap, "error: Timeout: no session manager linked the stream to the output within 30 s\n");
    EXPECT_EQ(monotap.err().find("ready"), std::string::npos) << monotap.err();
    EXPECT_EQ(monotap.out().size(), 0u);
}

// The recorded output removed where nothing ends the program's stream with
// it: PipeWire 1.4's session manager leaves a stream whose target went
// unlinked, and so does a PipeWire whose session manager has gone. The
// capture must still end in one "stream stopped" line (after the wait for
// a new default: up to about 30 s while the server has an output left), not
// run on writing nothing.
TEST_F(PipeWireNative, TheRecordedOutputRemovedUnderAStreamLeftUnlinkedIsAStop) {
    PrivateServer server(ServerKind::pipeWireNative);
    const std::string module = server.addNullSink("tap");
    ChildProcess waker = server.wake("tap");
    ChildProcess monotap({MONOTAP}, server.environment());
    ASSERT_TRUE(saysReady(monotap));
    monotap.readStdoutAtLeast(4800 * 4, kPatience);
    server.stopSessionManager();
    server.unloadModule(module);
    EXPECT_EQ(monotap.waitForExit(2 * kPatience), 1) << monotap.state();
    EXPECT_TRUE(std::regex_match(monotap.err(), std::regex("ready\nerror: stream stopped: [^\n]+\n"))) << monotap.err();
    EXPECT_EQ(monotap.out().size() % 4, 0u);
}

// Where no PulseAudio server answers, libpulse refuses the connection inside
// the call that makes it, and PipeWire is asked next; its answer (on a thread
// of its own) lets the PulseAudio connection go. The program must not act on
// the refusal before the call has returned: here the call returns only long
// after PipeWire has answered, as when the connecting thread is descheduled.
TEST_F(PipeWireNative, ARefusalInsideTheConnectCallIsTakenAfterItReturns) {
    if (std::string(SLOW_PULSE_CONNECT).empty()) GTEST_SKIP() << "the program is not built for this machine";
    PrivateServer server(ServerKind::pipeWireNative);
    server.addNullSink("tap");
    ChildProcess waker = server.wake("tap");
    std::vector<std::string> environment = server.environment();
    environment.push_back(std::string("LD_PRELOAD=") + SLOW_PULSE_CONNECT);
    ChildProcess monotap({MONOTAP}, environment);
    ASSERT_TRUE(saysReady(monotap));
    monotap.readStdoutAtLeast(4800 * 4, kPatience);
    EXPECT_TRUE(testing_support::endsCleanlyAtStdinsEnd(monotap));
}

// The daemon killed at some moment of the start or the capture: the program
// writes one error line and exits 1, whatever it was doing; a start it
// never got through is a plain error, a capture it had started a stop.
TEST_F(PipeWireNative, TheDaemonKilledAtAnyMomentIsOneErrorLine) {
    for (auto delay : {0ms, 2ms, 5ms, 10ms, 20ms, 40ms, 80ms}) {
        SCOPED_TRACE(delay.count());
        PrivateServer server(ServerKind::pipeWireNative);
        server.addNullSink("tap");
        ChildProcess waker = server.wake("tap");
        ChildProcess monotap({MONOTAP}, server.environment());
        std::this_thread::sleep_for(delay);
        server.kill(SIGKILL);
        monotap.waitForExit(kPatience);
        const bool started = monotap.err().rfind("ready\n", 0) == 0;
        expectOneErrorLine(monotap, started ? "error: stream stopped: " : "error: ");
    }
}

// The daemon killed while the capture moves: just after the default
// changed (a successor being created), and just after the recorded output
// went away (the capture waiting to see what follows).
TEST_F(PipeWireNative, TheDaemonKilledWhileTheCaptureMovesIsAStop) {
    struct Moment {
        std::string name;
        std::function<void(PrivateServer&, const std::string& module)> move;
    };
    const std::vector<Moment> moments = {
        {"default changed", [](PrivateServer& s, const std::string&) { s.pactl({"set-default-sink", "headphones"}); }},
        {"output removed", [](PrivateServer& s, const std::string& module) { s.unloadModule(module); }},
    };
    for (const Moment& moment : moments) {
        SCOPED_TRACE(moment.name);
        PrivateServer server(ServerKind::pipeWireNative);
        const std::string speakers = server.addNullSink("speakers");
        server.addNullSink("headphones");
        server.pactl({"set-default-sink", "speakers"});
        ChildProcess wakeSpeakers = server.wake("speakers"), wakeHeadphones = server.wake("headphones");
        ChildProcess monotap({MONOTAP}, server.environment());
        ASSERT_TRUE(saysReady(monotap));
        monotap.readStdoutAtLeast(4800 * 4, kPatience);
        moment.move(server, speakers);
        server.kill(SIGKILL);
        expectOneErrorLine(monotap, "error: stream stopped: ");
    }
}

// The daemon frozen for a while, before the program starts or while it
// captures: once it runs again the capture goes on, whole and aligned; and
// a program whose stdin closes while the daemon is frozen exits at once.
TEST_F(PipeWireNative, AFrozenDaemonHoldsTheCaptureUpAndNothingElse) {
    for (bool frozenBeforeStart : {true, false}) {
        SCOPED_TRACE(frozenBeforeStart ? "frozen before the start" : "frozen while capturing");
        PrivateServer server(ServerKind::pipeWireNative);
        server.addNullSink("tap");
        ChildProcess waker = server.wake("tap");
        testing_support::TemporaryDirectory files;
        Signal signal = testing_support::writeSignal(files.path());

        if (frozenBeforeStart) server.freeze(true);
        ChildProcess monotap({MONOTAP}, server.environment());
        if (!frozenBeforeStart) {
            ASSERT_TRUE(saysReady(monotap));
            monotap.readStdoutAtLeast(4800 * 4, kPatience);
            server.freeze(true);
        }
        monotap.readStdoutAtLeast(monotap.out().size() + 1, 2s);  // held up, not ended
        EXPECT_TRUE(monotap.running()) << monotap.err();
        server.freeze(false);
        ASSERT_TRUE(saysReady(monotap));
        testing_support::playWhileCapturing(server, {{"tap", signal}}, monotap);
        EXPECT_TRUE(testing_support::endsCleanlyAtStdinsEnd(monotap));
        EXPECT_TRUE(testing_support::cameOutWhole(monotap.out(), signal));
    }
    for (bool started : {false, true}) {
        SCOPED_TRACE(started ? "stdin closed while capturing" : "stdin closed while starting");
        PrivateServer server(ServerKind::pipeWireNative);
        server.addNullSink("tap");
        ChildProcess waker = server.wake("tap");
        if (!started) server.freeze(true);
        ChildProcess monotap({MONOTAP}, server.environment());
        if (started) {
            ASSERT_TRUE(saysReady(monotap));
            server.freeze(true);
        }
        monotap.closeStdin();
        EXPECT_EQ(monotap.waitForExit(kPatience), 0) << monotap.err();
        server.freeze(false);
    }
}

// Two outputs, "speakers" the default, each kept rendering.
std::vector<ChildProcess> addSpeakersAndHeadphones(PrivateServer& server) {
    server.addNullSink("speakers");
    server.addNullSink("headphones");
    server.pactl({"set-default-sink", "speakers"});
    std::vector<ChildProcess> wakers;
    wakers.push_back(server.wake("speakers"));
    wakers.push_back(server.wake("headphones"));
    return wakers;
}

// The default flipped back and forth faster than streams are made: once it
// rests, the capture records the last default, through exactly one stream.
TEST_F(PipeWireNative, ADefaultFlippedFastEndsInOneRecordingOfTheLastDefault) {
    PrivateServer server(ServerKind::pipeWireNative);
    std::vector<ChildProcess> wakers = addSpeakersAndHeadphones(server);
    testing_support::TemporaryDirectory files;
    Signal onHeadphones = testing_support::writeSignal(files.path(), 700),
           onSpeakers = testing_support::writeSignal(files.path(), 800);

    ChildProcess monotap({MONOTAP}, server.environment());
    ASSERT_TRUE(saysReady(monotap));
    for (int i = 0; i < 15; ++i) {
        server.pactl({"set-default-sink", "headphones"});
        server.pactl({"set-default-sink", "speakers"});
        monotap.readStdoutAtLeast(monotap.out().size() + 1, 1ms);
    }
    server.pactl({"set-default-sink", "headphones"});
    // The server names the last default too (its session manager does, on a
    // busy machine a while later): otherwise the program is not at fault.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    std::string serverDefault;
    while ((serverDefault = server.pactl({"get-default-sink"})) != "headphones\n" &&
           std::chrono::steady_clock::now() < deadline)
        monotap.readStdoutAtLeast(monotap.out().size() + 4800 * 4, kPatience);
    ASSERT_EQ(serverDefault, "headphones\n") << "the server did not settle on the last default";
    monotap.readStdoutAtLeast(monotap.out().size() + 48000 * 4 * 2, kPatience);  // two seconds to rest
    // On a busy machine the streams it let go may take longer to go.
    while (captureStreams(server) != 1 && std::chrono::steady_clock::now() < deadline)
        monotap.readStdoutAtLeast(monotap.out().size() + 4800 * 4, kPatience);
    EXPECT_EQ(captureStreams(server), 1);
    const std::size_t rested = monotap.out().size() / 4 * 4;
    testing_support::playWhileCapturing(server, {{"headphones", onHeadphones}, {"speakers", onSpeakers}}, monotap);
    EXPECT_EQ(captureStreams(server), 1);
    EXPECT_TRUE(testing_support::endsCleanlyAtStdinsEnd(monotap));
    const std::string after = monotap.out().substr(rested);
    EXPECT_TRUE(testing_support::cameOutWhole(after, onHeadphones));
    EXPECT_TRUE(testing_support::cameOutNot(after, onSpeakers));
}

// Each move of the default makes a stream for the new output and then
// destroys the old one, with its converter's megabytes of scratch buffers:
// once the capture rests, the program is back near the size it had before
// the moves.
TEST_F(PipeWireNative, TheResidentSizeComesBackAfterTheDefaultMoves) {
    PrivateServer server(ServerKind::pipeWireNative);
    std::vector<ChildProcess> wakers = addSpeakersAndHeadphones(server);
    ChildProcess monotap({MONOTAP}, server.environment());
    ASSERT_TRUE(saysReady(monotap));
    monotap.readStdoutAtLeast(48000 * 4, kPatience);  // a second of audio: the path is warm
    const long before = residentKilobytes(monotap.pid());

    for (int i = 0; i < 4; ++i) {
        for (const char* output : {"headphones", "speakers"}) {
            server.pactl({"set-default-sink", output});
            // Until the old stream is gone and the one left records the new output.
            const auto deadline = std::chrono::steady_clock::now() + kPatience;
            while (!(captureStreams(server) == 1 && recordedOutputs(server) == std::set<std::string>{output}) &&
                   std::chrono::steady_clock::now() < deadline)
                monotap.readStdoutAtLeast(monotap.out().size() + 1, 50ms);
            ASSERT_EQ(recordedOutputs(server), std::set<std::string>{output});
            ASSERT_EQ(captureStreams(server), 1);
        }
    }
    monotap.readStdoutAtLeast(monotap.out().size() + 48000 * 4 / 10, kPatience);  // the last old stream is cleared up
    const long after = residentKilobytes(monotap.pid());
    if (testing_support::residentSizeIsTheProgramsOwn(monotap.pid())) {
        EXPECT_LT(after - before, 2048) << before << " kB before, " << after << " kB after";
    }

    EXPECT_TRUE(testing_support::endsCleanlyAtStdinsEnd(monotap));
}

// The session manager's process (WirePlumber), as PipeWire knows its client.
pid_t sessionManagerOf(const PrivateServer& server) {
    std::istringstream lines(server.pwCli({"ls", "Client"}));
    std::string pid;
    bool sessionManager = false;
    auto found = [&] { return sessionManager && !pid.empty(); };
    for (std::string line; std::getline(lines, line) && !found();) {
        if (line.find("\tid ") == 0) {  // the next client
            pid.clear();
            sessionManager = false;
        }
        std::smatch match;
        if (std::regex_search(line, match, std::regex("pipewire\\.sec\\.pid = \"([0-9]+)\""))) pid = match[1];
        if (line.find("application.name = \"WirePlumber\"") != std::string::npos) sessionManager = true;
    }
    if (!found()) throw std::runtime_error("no session manager among PipeWire's clients");
    return static_cast<pid_t>(std::stoi(pid));
}

// Whether PipeWire has handed the process a stream's shared memory: its
// stream is connected and waits to be linked.
bool holdsAStreamsSharedMemory(pid_t pid) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored))
        if (std::filesystem::read_symlink(entry.path(), ignored).string().find("pipewire-memfd") != std::string::npos)
            return true;
    return false;
}

bool hasThread(pid_t pid, const std::string& name) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
        std::string comm;
        std::getline(std::ifstream(entry.path() / "comm"), comm);
        if (comm == name) return true;
    }
    return false;
}

// Stopped (SIGSTOP) until thawed, or until it goes out of scope.
class Frozen {
public:
    explicit Frozen(pid_t pid) : pid_(pid) { ::kill(pid_, SIGSTOP); }
    ~Frozen() { thaw(); }
    void thaw() {
        if (pid_ > 0) ::kill(std::exchange(pid_, 0), SIGCONT);
    }

private:
    pid_t pid_;
};

// PipeWire's session manager held up for longer than 10 s (a desktop stalled
// in swap, a session manager in a debugger) at each moment of the start:
// before the program connects, while it waits for PipeWire's answer (the
// outputs and the default the session manager names), and right after its
// stream has connected, waiting to be linked. The start waits for it as long
// at every moment (30 s): "ready" once it runs again, then the audio whole.
// Each moment on a server of its own, the stalls side by side.
TEST_F(PipeWireNative, ASessionManagerStalledPastTenSecondsAtAnyMomentOfTheStartIsWaitedFor) {
    constexpr auto kStall = 12s;  // past the 10 s a link was once given
    enum class Moment { beforeTheConnect, whileItWaitsForTheAnswer, rightAfterTheStreamConnects };
    struct Start {
        Moment moment;
        std::string name;
        std::unique_ptr<PrivateServer> server = nullptr;
        std::optional<ChildProcess> waker = std::nullopt, monotap = std::nullopt;
        std::unique_ptr<Frozen> sessionManager = nullptr;
        std::chrono::steady_clock::time_point frozenAt = {};
        int missed = 0;  // streams linked before the session manager could be stopped
    };
    std::vector<Start> starts;
    starts.push_back({Moment::rightAfterTheStreamConnects, "right after the stream connects"});
    starts.push_back({Moment::beforeTheConnect, "before the program connects"});
    starts.push_back({Moment::whileItWaitsForTheAnswer, "while it waits for the outputs and the default"});
    for (Start& start : starts) {
        start.server = std::make_unique<PrivateServer>(ServerKind::pipeWireNative);
        start.server->addNullSink("tap");
        start.waker.emplace(start.server->wake("tap"));
    }

    for (Start& start : starts) {
        SCOPED_TRACE(start.name);
        PrivateServer& server = *start.server;
        const pid_t sessionManager = sessionManagerOf(server);
        const auto freeze = [&] {
            start.sessionManager = std::make_unique<Frozen>(sessionManager);
            start.frozenAt = std::chrono::steady_clock::now();
        };
        switch (start.moment) {
            case Moment::beforeTheConnect:
                freeze();
                start.monotap.emplace(std::vector<std::string>{MONOTAP}, server.environment());
                break;
            case Moment::whileItWaitsForTheAnswer: {
                // The daemon frozen holds the program at its questions: it
                // has asked them once its thread runs.
                server.freeze(true);
                start.monotap.emplace(std::vector<std::string>{MONOTAP}, server.environment());
                const auto deadline = std::chrono::steady_clock::now() + kPatience;
                while (!hasThread(start.monotap->pid(), "monotap-pw") && start.monotap->running() &&
                       std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(1ms);
                freeze();
                server.freeze(false);
                break;
            }
            case Moment::rightAfterTheStreamConnects:
                // The session manager links the stream a few milliseconds
                // after it connects: stopped in between, it has linked
                // nothing, so no "ready" comes while it is stopped; where it
                // was too fast, the start is tried again.
                for (;;) {
                    start.monotap.emplace(std::vector<std::string>{MONOTAP}, server.environment());
                    const auto deadline = std::chrono::steady_clock::now() + kPatience;
                    while (!holdsAStreamsSharedMemory(start.monotap->pid()) && start.monotap->running() &&
                           std::chrono::steady_clock::now() < deadline)
                        std::this_thread::yield();
                    freeze();
                    if (!start.monotap->waitForStderr("ready\n", 1s)) break;
                    start.sessionManager.reset();
                    ASSERT_LT(++start.missed, 20)
                        << "the session manager linked every stream before it could be stopped";
                }
                break;
        }
    }

    for (Start& start : starts) {
        SCOPED_TRACE(start.name);
        ChildProcess& monotap = *start.monotap;
        // Held up, not failed, for the whole stall.
        monotap.waitForStderr("\n", std::chrono::duration_cast<std::chrono::milliseconds>(
                                        start.frozenAt + kStall - std::chrono::steady_clock::now()));
        EXPECT_EQ(monotap.err(), "") << "within " << kStall.count() << " s of the session manager stopped";
        start.sessionManager->thaw();
    }
    std::vector<bool> ready;
    for (Start& start : starts) {
        SCOPED_TRACE(start.name);
        const ::testing::AssertionResult said = saysReady(*start.monotap);
        EXPECT_TRUE(said);
        ready.push_back(static_cast<bool>(said));
    }
    // Each capture checked alone: the other servers stand still meanwhile,
    // so that their graphs take no time from the one checked.
    for (Start& start : starts) start.server->freeze(true);
    for (std::size_t i = 0; i < starts.size(); ++i) {
        Start& start = starts[i];
        SCOPED_TRACE(start.name);
        start.server->freeze(false);
        if (ready[i]) {
            ChildProcess& monotap = *start.monotap;
            testing_support::TemporaryDirectory files;
            Signal signal = testing_support::writeSignal(files.path());
            testing_support::playWhileCapturing(*start.server, {{"tap", signal}}, monotap);
            EXPECT_TRUE(testing_support::endsCleanlyAtStdinsEnd(monotap));
            EXPECT_TRUE(testing_support::cameOutWhole(monotap.out(), signal));
        }
        std::cout << start.name << ": " << start.missed << " starts linked before the session manager stopped\n";
        start.monotap.reset();
        start.waker.reset();
        start.server.reset();
    }
}

// The session manager frozen before the program starts and for good (a
// desktop whose WirePlumber hangs): PipeWire holds back its answer to the
// program's first questions until the session manager has answered for its
// default metadata, so no stream is ever made. Past the 30 s the session
// manager is waited for, the start fails with the one line that says so, as
// where none runs.
TEST_F(PipeWireNative, ASessionManagerFrozenFromBeforeTheStartEndsItInTheTimeoutLine) {
    PrivateServer server(ServerKind::pipeWireNative);
    server.addNullSink("tap");
    Frozen sessionManager(sessionManagerOf(server));
    ChildProcess monotap({MONOTAP}, server.environment());
    monotap.waitForExit(2 * kPatience);  // past the 30 s a session manager is waited for
    expectOneErrorLine(monotap, "error: Timeout: no session manager linked the stream to the output within 30 s\n");
    EXPECT_EQ(monotap.err().find("ready"), std::string::npos) << monotap.err();
    EXPECT_EQ(monotap.out().size(), 0u);
}

}  // namespace
