#include "tests/support/private_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <tuple>

namespace testing_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

CommandResult runCommand(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
    ChildProcess child(argv, environment);
    child.closeStdin();
    auto status = child.waitForExit(60s);
    return {status.value_or(-1), child.out()};
}

std::string findProgram(const std::string& name) {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        fs::path candidate = fs::path(dir) / name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    throw std::runtime_error(name + " is not installed");
}

bool hasProgram(const std::string& name) {
    try {
        return !findProgram(name).empty();
    } catch (const std::runtime_error&) {
        return false;
    }
}

TemporaryDirectory::TemporaryDirectory() {
    std::string pattern = (fs::temp_directory_path() / "monotap-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

namespace {

// Starts a program with its output in `log`; returns its process id.
pid_t spawnLogged(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                  const std::string& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    auto args = nullTerminated(argv);
    auto env = nullTerminated(environment);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv.front());
    return pid;
}

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

const std::string kDaemonNode = "node ";

// Polls `ready` until it holds. Throws `failure` after 30 s, or at once where
// `up` says what it waits on has ended.
void waitUntil(const std::function<bool()>& ready, const std::string& failure,
               const std::function<bool()>& up = [] { return true; }, std::chrono::milliseconds period = 20ms) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline || !up()) throw std::runtime_error(failure);
        std::this_thread::sleep_for(period);
    }
}

bool alive(pid_t pid) {
    int status;
    return pid > 0 && waitpid(pid, &status, WNOHANG) == 0;
}

}  // namespace

std::string name(ServerKind kind) {
    switch (kind) {
        case ServerKind::pulseAudio: return "PulseAudio";
        case ServerKind::pipeWire: return "PipeWire";
        case ServerKind::pipeWireNative: return "PipeWireNative";
    }
    return "";
}

bool installed(ServerKind kind) {
    try {
        if (kind == ServerKind::pulseAudio) return !findProgram("pulseaudio").empty();
        if (kind == ServerKind::pipeWireNative && findProgram("pw-cli").empty()) return false;
        return !findProgram("pipewire").empty() && !findProgram("pipewire-pulse").empty() &&
               hasProgram(legacyPipeWire() ? "pipewire-media-session" : "wireplumber");
    } catch (const std::runtime_error&) {
        return false;
    }
}

std::string libPipeWireVersion() {
    // Asked once: every native test's set-up wants it.
    static const std::string version = [] {
        if (!hasProgram("pw-cli")) return std::string();
        // "Linked with libpipewire 0.3.19"
        const std::string out = runCommand({findProgram("pw-cli"), "--version"}, {}).out;
        const std::string prefix = "Linked with libpipewire ";
        const std::size_t at = out.find(prefix);
        if (at == std::string::npos) return std::string();
        const std::size_t start = at + prefix.size();
        return out.substr(start, out.find_first_of(" \n", start) - start);
    }();
    return version;
}

namespace {

// Whether the machine's libpipewire is older than major.minor.micro (false
// where there is none).
bool libPipeWireOlderThan(int major, int minor, int micro) {
    const std::string version = libPipeWireVersion();
    int a = 0, b = 0, c = 0;
    if (std::sscanf(version.c_str(), "%d.%d.%d", &a, &b, &c) != 3) return false;
    return std::make_tuple(a, b, c) < std::make_tuple(major, minor, micro);
}

}  // namespace

bool legacyPipeWire() {
    static const bool legacy =
        libPipeWireOlderThan(0, 3, 30) && fs::exists("/etc/pipewire/pipewire.conf") && hasProgram("pipewire-media-session");
    return legacy;
}

std::string unavailable(ServerKind kind) {
    if (!installed(kind)) return name(kind) + " is not installed";
    // The native route needs libpipewire 0.3.56 or newer.
    if (kind == ServerKind::pipeWireNative && libPipeWireOlderThan(0, 3, 56))
        return "libpipewire " + libPipeWireVersion() + " is too old for the native route";
    return "";
}

PrivateServer::PrivateServer(ServerKind kind) : kind_(kind) {
    const fs::path root = directory_.path();
    fs::create_directories(root / "runtime");
    fs::create_directories(root / "home");
    fs::permissions(root / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    // Only this server: the runtime directory names it, and nothing set in
    // our own environment may point elsewhere.
    const std::string pulseSocket = "unix:" + (root / "runtime" / "pulse" / "native").string();
    // PipeWire 0.3.19 runs its session manager from its own configuration
    // and takes only a name in PIPEWIRE_REMOTE.
    legacy_ = legacyPipeWire();
    const std::string pipeWireSocket = legacy_ ? "pipewire-0" : (root / "runtime" / "pipewire-0").string();
    const std::string nowhere = legacy_ ? "nowhere" : (root / "runtime" / "nowhere").string();
    tools_ = environmentWith({"XDG_RUNTIME_DIR=" + (root / "runtime").string(),
                              "PIPEWIRE_RUNTIME_DIR=" + (root / "runtime").string(), "HOME=" + (root / "home").string(),
                              "XDG_CONFIG_HOME=" + (root / "config").string(), "PULSE_SERVER=" + pulseSocket,
                              "PIPEWIRE_REMOTE=" + pipeWireSocket, "DBUS_SESSION_BUS_ADDRESS=disabled:"});
    // The program's route: the other protocol leads nowhere. Natively, no
    // PulseAudio server is named or found in the runtime directory, as on a
    // machine without pipewire-pulse (a server named and not answering would
    // be that server's error, not a way to PipeWire).
    environment_.clear();
    for (const std::string& entry : tools_) {
        if (kind != ServerKind::pipeWireNative && entry.rfind("PIPEWIRE_REMOTE=", 0) == 0)
            environment_.push_back("PIPEWIRE_REMOTE=" + nowhere);
        else if (kind == ServerKind::pipeWireNative && entry.rfind("XDG_RUNTIME_DIR=", 0) == 0)
            environment_.push_back("XDG_RUNTIME_DIR=" + (root / "runtime-without-pulse").string());
        else if (kind != ServerKind::pipeWireNative || entry.rfind("PULSE_SERVER=", 0) != 0)
            environment_.push_back(entry);
    }
    if (kind == ServerKind::pipeWireNative) {
        fs::create_directories(root / "runtime-without-pulse");
        fs::permissions(root / "runtime-without-pulse", fs::perms::owner_all, fs::perm_options::replace);
    }
    const std::string log = (root / "server.log").string();

    if (kind == ServerKind::pulseAudio) {
        pids_.push_back(spawnLogged({findProgram("pulseaudio"), "-n", "--daemonize=no", "--exit-idle-time=-1",
                                     "--use-pid-file=no", "--load=module-native-protocol-unix"},
                                    tools_, log));
    } else if (legacy_) {
        startLegacyPipeWire(log);
    } else {
        // WirePlumber without D-Bus: no device reservation, no portal, no
        // logind. The overrides sort after the defaults they change and
        // before the scripts that act on them.
        writeFile(root / "config" / "wireplumber" / "main.lua.d" / "51-private.lua",
                  "alsa_monitor.properties[\"alsa.reserve\"] = false\n"
                  "default_access.properties[\"enable-flatpak-portal\"] = false\n");
        writeFile(root / "config" / "wireplumber" / "bluetooth.lua.d" / "51-private.lua",
                  "bluez_monitor.properties[\"with-logind\"] = false\n");
        pids_.push_back(spawnLogged({findProgram("pipewire")}, tools_, log));
        waitForDaemon(log);
        pids_.push_back(spawnLogged({findProgram("wireplumber")}, tools_, log));
        pids_.push_back(spawnLogged({findProgram("pipewire-pulse")}, tools_, log));
    }

    waitUntil([&] { return runCommand({findProgram("pactl"), "info"}, tools_).status == 0; },
              "private " + name(kind) + " did not come up; see " + log, [&] { return running(); }, 50ms);
}

void PrivateServer::waitForDaemon(const std::string& log) const {
    waitUntil([&] { return fs::exists(fs::path(directory_.path()) / "runtime" / "pipewire-0"); },
              "private pipewire did not come up; see " + log, [&] { return alive(pids_.front()); });
}

// The environment of a PipeWire 0.3.19 daemon: its configuration without the
// real-time and portal modules (without a system bus the daemon stops), and
// with or without the session manager it starts.
std::vector<std::string> PrivateServer::legacyDaemonEnvironment(bool sessionManager) const {
    const fs::path config = fs::path(directory_.path()) / (sessionManager ? "pipewire-config" : "bare-pipewire-config");
    fs::create_directories(config);
    fs::copy("/etc/pipewire/media-session.d", config / "media-session.d",
             fs::copy_options::recursive | fs::copy_options::skip_existing);
    std::ifstream in("/etc/pipewire/pipewire.conf");
    std::ofstream out(config / "pipewire.conf");
    for (std::string line; std::getline(in, line);) {
        const bool unwanted = line.find("module-rtkit") != std::string::npos ||
                              line.find("module-portal") != std::string::npos ||
                              (!sessionManager && line.find("\"/usr/bin/pipewire-media-session\"") != std::string::npos);
        if (!unwanted) out << line << '\n';
    }
    std::vector<std::string> environment = tools_;
    environment.push_back("PIPEWIRE_CONFIG_DIR=" + config.string());
    return environment;
}

// PipeWire 0.3.19 (Debian 11): pipewire-media-session, started by the
// daemon, needs a session bus (a private one serves), and the daemon stops
// where its real-time and portal modules find no system bus.
void PrivateServer::startLegacyPipeWire(const std::string& log) {
    const fs::path root = directory_.path();
    const std::string bus = "unix:path=" + (root / "runtime" / "bus").string();
    pids_.push_back(spawnLogged({findProgram("dbus-daemon"), "--session", "--nofork", "--address=" + bus}, tools_, log));
    for (std::vector<std::string>* environment : {&tools_, &environment_})
        for (std::string& entry : *environment)
            if (entry.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0) entry = "DBUS_SESSION_BUS_ADDRESS=" + bus;
    const pid_t busDaemon = pids_.back();
    waitUntil([&] { return fs::exists(root / "runtime" / "bus"); },
              "the private session bus did not come up; see " + log, [&] { return alive(busDaemon); });
    // The daemon first, as everywhere: served() and kill() count on the order.
    pids_.insert(pids_.begin(), spawnLogged({findProgram("pipewire")}, legacyDaemonEnvironment(true), log));
    waitForDaemon(log);
    pids_.push_back(spawnLogged({findProgram("pipewire-pulse")}, tools_, log));
}

PrivateServer::~PrivateServer() {
    for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) {
        if (!alive(*it)) continue;
        ::kill(*it, SIGKILL);
        int status;
        waitpid(*it, &status, 0);
    }
}

bool PrivateServer::running() const {
    for (pid_t pid : pids_)
        if (!alive(pid) && std::find(endedOnPurpose_.begin(), endedOnPurpose_.end(), pid) == endedOnPurpose_.end())
            return false;
    return !pids_.empty();
}

void PrivateServer::stopSessionManager() {
    if (kind_ == ServerKind::pulseAudio) throw std::logic_error("PulseAudio has no session manager");
    if (legacy_) throw std::logic_error("pipewire-media-session is the daemon's own child");
    endedOnPurpose_.push_back(pids_[1]);  // started second, after the daemon
    ::kill(pids_[1], SIGKILL);
    int status;
    waitpid(pids_[1], &status, 0);
}

void PrivateServer::stopPulseServer() {
    if (kind_ == ServerKind::pulseAudio) throw std::logic_error("PulseAudio is no PipeWire");
    const pid_t pulseServer = pids_[2];  // started third, after the daemon and its session manager (or bus)
    endedOnPurpose_.push_back(pulseServer);
    ::kill(pulseServer, SIGKILL);
    int status;
    waitpid(pulseServer, &status, 0);
    fs::remove_all(fs::path(directory_.path()) / "runtime" / "pulse");
}

void PrivateServer::startPulseAudio() {
    if (fs::exists(fs::path(directory_.path()) / "runtime" / "pulse" / "native"))
        throw std::logic_error("a PulseAudio server runs in this runtime directory already");
    pids_.push_back(spawnLogged({findProgram("pulseaudio"), "-n", "--daemonize=no", "--exit-idle-time=-1",
                                 "--use-pid-file=no", "--load=module-native-protocol-unix"},
                                tools_, (fs::path(directory_.path()) / "pulseaudio.log").string()));
    const pid_t pulseAudio = pids_.back();
    waitUntil([&] { return runCommand({findProgram("pactl"), "info"}, tools_).status == 0; },
              "PulseAudio did not come up beside PipeWire", [&] { return alive(pulseAudio); }, 50ms);
}

pid_t PrivateServer::served() const {
    // PulseAudio; PipeWire's PulseAudio server (started last); the PipeWire
    // daemon (started first).
    return kind_ == ServerKind::pipeWireNative ? pids_.front() : pids_[kind_ == ServerKind::pulseAudio ? 0 : 2];
}

void PrivateServer::kill(int signal) {
    pid_t server = served();
    ::kill(server, SIGCONT);  // a frozen one too
    ::kill(server, signal);
    int status;
    waitpid(server, &status, 0);
}

void PrivateServer::freeze(bool frozen) { ::kill(served(), frozen ? SIGSTOP : SIGCONT); }

void PrivateServer::addPipeWireWithoutAudio() {
    const fs::path runtime = fs::path(directory_.path()) / "runtime";
    pids_.push_back(spawnLogged({findProgram("pipewire")}, legacy_ ? legacyDaemonEnvironment(false) : tools_,
                                (fs::path(directory_.path()) / "pipewire.log").string()));
    const pid_t bare = pids_.back();
    waitUntil([&] { return runCommand({findProgram("pw-cli"), "info", "0"}, tools_).status == 0; },
              "the bare pipewire did not come up", [&] { return alive(bare); });
    for (std::string& entry : environment_)
        if (entry.rfind("PIPEWIRE_REMOTE=", 0) == 0)
            entry = "PIPEWIRE_REMOTE=" + (legacy_ ? std::string("pipewire-0") : (runtime / "pipewire-0").string());
}

std::string PrivateServer::pactl(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv = {findProgram("pactl")};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    CommandResult result = runCommand(argv, tools_);
    if (result.status != 0) throw std::runtime_error("pactl failed: " + arguments.front());
    return result.out;
}

std::string PrivateServer::pwCli(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv = {findProgram("pw-cli")};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    CommandResult result = runCommand(argv, tools_);
    if (result.status != 0) throw std::runtime_error("pw-cli failed: " + arguments.front());
    return result.out;
}

std::string PrivateServer::addNullSink(const std::string& name) {
    if (legacy_ && kind_ != ServerKind::pulseAudio) return addDaemonNullSink(name);
    std::string index =
        pactl({"load-module", "module-null-sink", "sink_name=" + name, "format=float32le", "rate=48000", "channels=2"});
    while (!index.empty() && (index.back() == '\n' || index.back() == ' ')) index.pop_back();
    // PipeWire answers before the output is there to be named (made the
    // default, played into); on a busy machine, long before.
    waitUntil([&] { return !sinkState(name).empty(); }, "the output " + name + " never came");
    return index;
}

// The daemon's own null sink, left behind by pw-cli; its node's id stands in
// for a module's index. (0.3.19's pipewire-pulse takes module-null-sink and
// makes no output: there it stands in for that too.)
std::string PrivateServer::addDaemonNullSink(const std::string& name) {
    pwCli({"create-node", "adapter",
           "{ factory.name=support.null-audio-sink node.name=" + name +
               " media.class=Audio/Sink object.linger=true audio.channels=2 audio.rate=48000"
               " audio.position=\"FL,FR\" }"});
    waitUntil([&] { return !sinkRow(name).empty(); }, "the output " + name + " never came");
    return kDaemonNode + name;
}

void PrivateServer::unloadModule(const std::string& index) {
    if (index.rfind(kDaemonNode, 0) != 0) {
        pactl({"unload-module", index});
        return;
    }
    // By the node's id, which pactl's index is not on a recent PipeWire (it
    // is the object's serial there): `pw-cli ls Node` lists "id 35, type ..."
    // lines, each followed by the node's properties.
    const std::string name = "node.name = \"" + index.substr(kDaemonNode.size()) + "\"";
    std::istringstream lines(pwCli({"ls", "Node"}));
    std::string id;
    for (std::string line; std::getline(lines, line);) {
        if (const std::size_t at = line.find("id "); at != std::string::npos && line.find(", type ") != std::string::npos)
            id = line.substr(at + 3, line.find(',') - at - 3);
        else if (line.find(name) != std::string::npos)
            break;
    }
    pwCli({"destroy", id});
}

std::vector<std::string> PrivateServer::sinkRow(const std::string& sink) const {
    // Lines of: index, name, driver, sample spec, state; tab-separated.
    std::istringstream lines(pactl({"list", "short", "sinks"}));
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream columns(line);
        for (std::string field; std::getline(columns, field, '\t');) fields.push_back(field);
        if (fields.size() >= 5 && fields[1] == sink) return fields;
    }
    return {};
}

bool PrivateServer::keepsADummyOutput() const {
    const bool pulseServerStopped = kind_ != ServerKind::pulseAudio &&
                                    std::find(endedOnPurpose_.begin(), endedOnPurpose_.end(), pids_[2]) !=
                                        endedOnPurpose_.end();
    return kind_ != ServerKind::pulseAudio && !legacy_ && !pulseServerStopped;
}

void PrivateServer::waitForRecordingOf(const std::string& sink) const {
    // Lines of `pactl list short sources`: index, name, ...; of
    // `... source-outputs`: index, the source's index, ...
    const auto column = [](const std::string& line, int wanted) {
        std::istringstream columns(line);
        std::string field;
        for (int i = 0; std::getline(columns, field, '\t'); ++i)
            if (i == wanted) return field;
        return std::string();
    };
    waitUntil(
        [&] {
            std::string monitor;
            std::istringstream sources(pactl({"list", "short", "sources"}));
            for (std::string line; std::getline(sources, line);)
                if (column(line, 1) == sink + ".monitor") monitor = column(line, 0);
            std::istringstream outputs(pactl({"list", "short", "source-outputs"}));
            for (std::string line; std::getline(outputs, line);)
                if (!monitor.empty() && column(line, 1) == monitor) return true;
            return false;
        },
        "nothing came to record " + sink + "'s monitor", [] { return true; }, 100ms);
}

std::string PrivateServer::sinkState(const std::string& sink) const {
    const std::vector<std::string> row = sinkRow(sink);
    return row.empty() ? "" : row[4];
}

ChildProcess PrivateServer::wake(const std::string& sink, int latencyMs) const {
    ChildProcess player({findProgram("pacat"), "--playback", "--raw", "--format=float32le", "--rate=48000",
                         "--channels=2", "--latency-msec=" + std::to_string(latencyMs), "--device=" + sink, "/dev/zero"},
                        tools_);
    // Return once the output renders: until then its monitor records nothing.
    waitUntil([&] { return sinkState(sink) == "RUNNING"; }, "the output never started rendering");
    return player;
}

void PrivateServer::waitForPlayers(std::size_t count) const {
    waitUntil(
        [&] {
            const std::string inputs = pactl({"list", "short", "sink-inputs"});
            return static_cast<std::size_t>(std::count(inputs.begin(), inputs.end(), '\n')) >= count;
        },
        "the players never connected");
}

ChildProcess PrivateServer::play(const std::string& sink, const std::string& file) const {
    // The server's own buffer size, two seconds on PulseAudio: the whole of
    // a test signal is on the server before it plays, however long the
    // player then waits for the CPU. A player that runs dry leaves silence in
    // the output, and PulseAudio then skips some of its frames to catch up.
    // (How small the output's fragments are is up to the waker's 10 ms.)
    return ChildProcess({findProgram("pacat"), "--playback", "--raw", "--format=float32le", "--rate=48000",
                         "--channels=2", "--device=" + sink, file},
                        tools_);
}

}  // namespace testing_support
