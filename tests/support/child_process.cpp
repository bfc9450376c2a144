#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace testing_support {

namespace {

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

std::vector<char*> nullTerminated(const std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (const auto& s : strings) result.push_back(const_cast<char*>(s.c_str()));
    result.push_back(nullptr);
    return result;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment)
    : ChildProcess(argv, environment, Options{}) {}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                           Options options) {
    int in[2], outp[2], errp[2];
    check(pipe2(in, O_CLOEXEC) == 0 && pipe2(outp, O_CLOEXEC) == 0 && pipe2(errp, O_CLOEXEC) == 0, "pipe");
    if (options.stderrReader == Options::StderrReader::neverReads) {
        // Filled to the brim, the way other writers sharing it leave it.
        fcntl(errp[1], F_SETFL, fcntl(errp[1], F_GETFL) | O_NONBLOCK);
        const std::string filler(4096, 'x');
        while (write(errp[1], filler.data(), filler.size()) > 0) {
        }
        fcntl(errp[1], F_SETFL, fcntl(errp[1], F_GETFL) & ~O_NONBLOCK);
    }
    if (options.nonBlockingStreams) {
        for (int fd : {in[0], outp[1], errp[1]}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const int childEnds[3] = {in[0], outp[1], errp[1]};
    for (int fd = 0; fd < 3; ++fd) {
        const auto& closed = options.closedAtStart;
        if (std::find(closed.begin(), closed.end(), fd) != closed.end())
            posix_spawn_file_actions_addclose(&actions, fd);
        else if (fd == 1 && !options.stdoutFile.empty())
            posix_spawn_file_actions_addopen(&actions, fd, options.stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        else
            posix_spawn_file_actions_adddup2(&actions, childEnds[fd], fd);
    }
    // The child starts with default signal dispositions, whatever ours are.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Writing to a child that has exited must fail, not kill the test; the
    // child inherits this only when asked to.
    signal(SIGPIPE, SIG_IGN);
    sigset_t all;
    sigfillset(&all);
    if (options.sigpipeIgnored) sigdelset(&all, SIGPIPE);
    if (options.sigxfszIgnored) {
        signal(SIGXFSZ, SIG_IGN);
        sigdelset(&all, SIGXFSZ);
    }
    posix_spawnattr_setsigdefault(&attributes, &all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::vector<std::string> command = argv;
    if (options.fileSizeLimit > 0)
        command.insert(command.begin(), {"/usr/bin/prlimit", "--fsize=" + std::to_string(options.fileSizeLimit), "--"});
    auto args = nullTerminated(command);
    auto env = nullTerminated(environment);
    int rc = posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(in[0]);
    close(outp[1]);
    close(errp[1]);
    if (rc != 0) {
        errno = rc;
        check(false, "posix_spawn");
    }
    stdin_ = in[1];
    stdoutPipe_ = outp[0];
    switch (options.stderrReader) {
        case Options::StderrReader::test: stderrPipe_ = errp[0]; break;
        case Options::StderrReader::gone: close(errp[0]); break;
        case Options::StderrReader::neverReads: stderrUnread_ = errp[0]; break;
    }
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_(std::exchange(other.stdin_, -1)),
      stdoutPipe_(std::exchange(other.stdoutPipe_, -1)),
      stderrPipe_(std::exchange(other.stderrPipe_, -1)),
      stderrUnread_(std::exchange(other.stderrUnread_, -1)),
      stdoutUnread_(std::exchange(other.stdoutUnread_, -1)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      exited_(std::exchange(other.exited_, true)),
      status_(other.status_),
      signal_(other.signal_) {}

ChildProcess::~ChildProcess() {
    if (!exited_) {
        kill(pid_, SIGKILL);
        reap(true);
    }
    for (int fd : {stdin_, stdoutPipe_, stderrPipe_, stderrUnread_, stdoutUnread_})
        if (fd >= 0) close(fd);
}

void ChildProcess::writeStdin(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(stdin_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        check(n > 0, "write to child stdin");
        done += static_cast<std::size_t>(n);
    }
}

void ChildProcess::closeStdin() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
}

void ChildProcess::closeStdout() {
    if (stdoutPipe_ >= 0) close(stdoutPipe_);
    stdoutPipe_ = -1;
}

void ChildProcess::stallStdout() {
    if (stdoutPipe_ >= 0) stdoutUnread_ = std::exchange(stdoutPipe_, -1);
}

void ChildProcess::resumeStdout() {
    if (stdoutUnread_ >= 0) stdoutPipe_ = std::exchange(stdoutUnread_, -1);
}

void ChildProcess::pump(std::chrono::milliseconds wait) {
    pollfd fds[2];
    int count = 0;
    if (stdoutPipe_ >= 0) fds[count++] = {stdoutPipe_, POLLIN, 0};
    if (stderrPipe_ >= 0) fds[count++] = {stderrPipe_, POLLIN, 0};
    if (count == 0) {
        std::this_thread::sleep_for(std::min(wait, std::chrono::milliseconds(10)));
        return;
    }
    if (poll(fds, count, static_cast<int>(wait.count())) <= 0) return;
    for (int i = 0; i < count; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char chunk[65536];
        ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
        bool isOut = fds[i].fd == stdoutPipe_;
        if (n > 0) {
            (isOut ? stdout_ : stderr_).append(chunk, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            close(fds[i].fd);
            (isOut ? stdoutPipe_ : stderrPipe_) = -1;
        }
    }
}

const std::string& ChildProcess::readStdoutAtLeast(std::size_t bytes, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (stdout_.size() < bytes && stdoutPipe_ >= 0 && std::chrono::steady_clock::now() < deadline) pump(20ms);
    return stdout_;
}

const std::string& ChildProcess::readStdoutPiece(std::size_t most, std::chrono::milliseconds timeout) {
    if (stdoutPipe_ < 0) return stdout_;
    pollfd ready{stdoutPipe_, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) return stdout_;
    std::string piece(most, '\0');
    const ssize_t n = read(stdoutPipe_, piece.data(), most);
    if (n > 0) stdout_.append(piece.data(), static_cast<std::size_t>(n));
    return stdout_;
}

bool ChildProcess::waitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (stderr_.find(text) == std::string::npos && stderrPipe_ >= 0 && std::chrono::steady_clock::now() < deadline)
        pump(20ms);
    return stderr_.find(text) != std::string::npos;
}

void ChildProcess::reap(bool block) {
    if (exited_) return;
    int status = 0;
    pid_t r;
    do r = waitpid(pid_, &status, block ? 0 : WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r != pid_) return;
    exited_ = true;
    if (WIFEXITED(status)) status_ = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) signal_ = WTERMSIG(status);
}

bool ChildProcess::running() {
    reap(false);
    return !exited_;
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        pump(20ms);
        reap(false);
        if (exited_) {
            // Collect what is left in the pipes; a grandchild holding them
            // open must not stall us.
            auto drainUntil = std::chrono::steady_clock::now() + 2s;
            while ((stdoutPipe_ >= 0 || stderrPipe_ >= 0) && std::chrono::steady_clock::now() < drainUntil) pump(20ms);
            return status_;
        }
    }
    return std::nullopt;
}

std::string ChildProcess::state() {
    if (!running()) {
        if (status_) return "exited with status " + std::to_string(*status_);
        return "killed by signal " + std::to_string(signal_.value_or(0));
    }
    const auto firstLine = [](const std::string& path) {
        std::ifstream file(path);
        std::string line;
        std::getline(file, line);
        return line;
    };
    std::string text = "running; its threads:";
    const std::string task = "/proc/" + std::to_string(pid_) + "/task";
    std::error_code ignored;
    for (const auto& thread : std::filesystem::directory_iterator(task, ignored)) {
        const std::string stat = firstLine(thread.path() / "stat");  // pid (comm) state ...
        const std::size_t close = stat.rfind(')');
        const std::string threadState = close == std::string::npos ? "?" : stat.substr(close + 2, 1);
        text += " " + firstLine(thread.path() / "comm") + " (" + threadState + ", in " +
                firstLine(thread.path() / "wchan") + ")";
    }
    return text;
}

std::vector<std::string> environmentWith(const std::vector<std::string>& overrides) {
    std::vector<std::string> result;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& o : overrides) replaced |= o.substr(0, o.find('=')) == name;
        if (!replaced) result.push_back(entry);
    }
    result.insert(result.end(), overrides.begin(), overrides.end());
    return result;
}

}  // namespace testing_support
