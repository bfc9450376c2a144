#include "tests/support/private_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testing_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::vector<char*> pointers(const std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (const auto& s : strings) result.push_back(const_cast<char*>(s.c_str()));
    result.push_back(nullptr);
    return result;
}

}  // namespace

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

TemporaryDirectory::TemporaryDirectory() {
    std::string pattern = (fs::temp_directory_path() / "monotap-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

PrivateServer::PrivateServer() {
    const fs::path root = directory_.path();
    fs::create_directories(root / "runtime");
    fs::create_directories(root / "home");
    fs::permissions(root / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    // Only this server: the runtime directory names it, and nothing set in
    // our own environment may point elsewhere.
    environment_ =
        environmentWith({"XDG_RUNTIME_DIR=" + (root / "runtime").string(), "HOME=" + (root / "home").string(),
                         "PULSE_SERVER=unix:" + (root / "runtime" / "pulse" / "native").string()});

    const std::vector<std::string> argv = {findProgram("pulseaudio"), "-n",
                                           "--daemonize=no",          "--exit-idle-time=-1",
                                           "--use-pid-file=no",       "--load=module-native-protocol-unix"};
    const std::string log = (root / "server.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    auto args = pointers(argv);
    auto env = pointers(environment_);
    int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start pulseaudio");

    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (runCommand({findProgram("pactl"), "info"}, environment_).status != 0) {
        if (std::chrono::steady_clock::now() > deadline || !running())
            throw std::runtime_error("private pulseaudio did not come up; see " + log);
        std::this_thread::sleep_for(50ms);
    }
}

PrivateServer::~PrivateServer() {
    if (running()) kill(SIGKILL);
}

bool PrivateServer::running() const {
    if (pid_ < 0) return false;
    int status;
    return waitpid(pid_, &status, WNOHANG) == 0;
}

void PrivateServer::kill(int signal) {
    ::kill(pid_, signal);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

std::string PrivateServer::pactl(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv = {findProgram("pactl")};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    CommandResult result = runCommand(argv, environment_);
    if (result.status != 0) throw std::runtime_error("pactl failed: " + arguments.front());
    return result.out;
}

std::string PrivateServer::addNullSink(const std::string& name) {
    std::string index =
        pactl({"load-module", "module-null-sink", "sink_name=" + name, "format=float32le", "rate=48000", "channels=2"});
    while (!index.empty() && (index.back() == '\n' || index.back() == ' ')) index.pop_back();
    return index;
}

void PrivateServer::unloadModule(const std::string& index) { pactl({"unload-module", index}); }

std::string PrivateServer::sinkState(const std::string& sink) const {
    // Lines of: index, name, driver, sample spec, state; tab-separated.
    std::istringstream lines(pactl({"list", "short", "sinks"}));
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream columns(line);
        for (std::string field; std::getline(columns, field, '\t');) fields.push_back(field);
        if (fields.size() >= 5 && fields[1] == sink) return fields[4];
    }
    return "";
}

ChildProcess PrivateServer::wake(const std::string& sink) const {
    ChildProcess player({findProgram("pacat"), "--playback", "--raw", "--format=float32le", "--rate=48000",
                         "--channels=2", "--latency-msec=10", "--device=" + sink, "/dev/zero"},
                        environment_);
    // Return once the output renders: until then its monitor records nothing.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (sinkState(sink) != "RUNNING") {
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the output never started rendering");
        std::this_thread::sleep_for(20ms);
    }
    return player;
}

ChildProcess PrivateServer::play(const std::string& sink, const std::string& file) const {
    return ChildProcess({findProgram("pacat"), "--playback", "--raw", "--format=float32le", "--rate=48000",
                         "--channels=2", "--latency-msec=10", "--device=" + sink, file},
                        environment_);
}

}  // namespace testing_support
