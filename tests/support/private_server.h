// A private PulseAudio server for one test, in a runtime directory of its own,
// stopped by its process id when the test ends. Nothing outside the test can
// reach it, and it reaches nothing outside.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace testing_support {

// Runs a command to its end; returns its exit status (-1 on a time-out or a
// signal) and its standard output.
struct CommandResult {
    int status;
    std::string out;
};
CommandResult runCommand(const std::vector<std::string>& argv, const std::vector<std::string>& environment);

// A fresh directory, removed with everything in it at the end.
class TemporaryDirectory {
public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The routes to a sound server: PulseAudio itself; PipeWire (with
// WirePlumber and pipewire-pulse) through its PulseAudio server; the same
// PipeWire through its own protocol. The program finds its route only as
// the client libraries find the servers: on each route the other is out of
// reach.
enum class ServerKind { pulseAudio, pipeWire, pipeWireNative };
std::string name(ServerKind kind);
bool installed(ServerKind kind);
// Why the tests of a route cannot run on this machine, or empty: the server
// is not installed, or (natively) its libpipewire is older than the program
// needs there, where the program's one error line is a test of its own.
std::string unavailable(ServerKind kind);
// The version of libpipewire PipeWire's tools run with ("1.4.2"), or empty.
std::string libPipeWireVersion();
// Whether the machine's PipeWire is of the 0.3.19 family (Debian 11): its
// daemon starts pipewire-media-session from /etc/pipewire/pipewire.conf.
bool legacyPipeWire();

class PrivateServer {
public:
    explicit PrivateServer(ServerKind kind = ServerKind::pulseAudio);  // answering, with no output yet
    ~PrivateServer();                                                  // stopped, its directory removed
    ServerKind kind() const { return kind_; }

    // The environment under which the program under test finds this server
    // on its route and nothing else.
    const std::vector<std::string>& environment() const { return environment_; }
    // The environment under which the server's own tools reach it.
    const std::vector<std::string>& toolEnvironment() const { return tools_; }

    // Starts a bare PipeWire daemon beside this PulseAudio, reachable by the
    // program: no session manager, no audio, as where PipeWire runs only for
    // screen sharing.
    void addPipeWireWithoutAudio();

    // Kills PipeWire's session manager (WirePlumber), as if it had crashed:
    // nothing names a default or links a new stream any more.
    void stopSessionManager();
    // Ends PipeWire's PulseAudio server and removes its socket: PipeWire
    // answers alone, as on Debian 11, which sets up no pipewire-pulse, or
    // where the user's PulseAudio is down. The outputs it made go with it.
    void stopPulseServer();
    // Starts PulseAudio, with no output, where a user's `pulseaudio --start`
    // puts it: in this server's runtime directory, once stopPulseServer()
    // has freed it. The server's tools reach it from then on.
    void startPulseAudio();

    // Adds a float32 stereo 48 kHz null output; returns its module index.
    std::string addNullSink(const std::string& name);
    // The same made by the PipeWire daemon itself (pw-cli), so that it
    // outlives pipewire-pulse (added while that runs); what it returns,
    // unloadModule() takes too.
    std::string addDaemonNullSink(const std::string& name);
    void unloadModule(const std::string& index);
    // Kills the process the clients talk to with `signal`.
    void kill(int signal);
    // That process, for a test that signals it at a moment of its own.
    pid_t pid() const { return pids_.back(); }
    // Stops (SIGSTOP) or resumes (SIGCONT) the process the clients talk to.
    void freeze(bool frozen);
    bool running() const;

    // A player of silence with 10 ms latency (or `latencyMs`): it keeps an
    // idle null sink rendering in small blocks instead of 2-second ones.
    // PipeWire cycles its graph for the lowest latency asked: 10 ms holds it
    // to 256 frames, 40 ms leaves it to the capture's 512.
    ChildProcess wake(const std::string& sink, int latencyMs = 10) const;
    // Starts playing raw float32 stereo 48 kHz frames from `file` into `sink`,
    // with a buffer that holds two seconds of them.
    ChildProcess play(const std::string& sink, const std::string& file) const;

    // Returns once `count` players are connected to the server's outputs.
    void waitForPlayers(std::size_t count) const;

    // "RUNNING", "IDLE", "SUSPENDED", or empty if there is no such output.
    std::string sinkState(const std::string& sink) const;
    std::string pactl(const std::vector<std::string>& arguments) const;
    // Whether the server's PulseAudio side can name the default output
    // (pactl set-default-sink): 0.3.19's pipewire-pulse cannot.
    bool setsTheDefault() const { return !legacy_ || kind_ == ServerKind::pulseAudio; }
    // Whether PipeWire's pipewire-pulse runs and keeps its silent "Dummy
    // Output" (kDummyOutput) wherever there is no other output
    // (module-always-sink, which 0.3.19's lacks); WirePlumber makes that the
    // default.
    bool keepsADummyOutput() const;
    // Returns once a recording of `sink`'s monitor runs, the program's own
    // on any route (pipewire-pulse lists PipeWire's native streams too).
    void waitForRecordingOf(const std::string& sink) const;
    // PipeWire's own command line tool (PipeWire only).
    std::string pwCli(const std::vector<std::string>& arguments) const;

private:
    ServerKind kind_;
    TemporaryDirectory directory_;
    pid_t served() const;  // the process the program under test talks to
    void startLegacyPipeWire(const std::string& log);
    std::vector<std::string> legacyDaemonEnvironment(bool sessionManager) const;
    void waitForDaemon(const std::string& log) const;  // until the PipeWire daemon's socket is there
    // The output's row of `pactl list short sinks`, split at tabs; empty if none.
    std::vector<std::string> sinkRow(const std::string& sink) const;
    bool legacy_ = false;  // the machine's PipeWire is 0.3.19, with pipewire-media-session

    std::vector<std::string> environment_;
    std::vector<std::string> tools_;
    std::vector<pid_t> pids_;  // in start order
    std::vector<pid_t> endedOnPurpose_;  // by stopSessionManager() or stopPulseServer()
};

// The name of the Dummy Output (see PrivateServer::keepsADummyOutput).
inline const std::string kDummyOutput = "auto_null";

// Where the program under test and the server's tools live.
std::string findProgram(const std::string& name);
bool hasProgram(const std::string& name);

}  // namespace testing_support
