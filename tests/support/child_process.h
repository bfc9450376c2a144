// Runs a program as a child with its three standard streams on pipes, the
// way a controlling process runs monotap.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

using namespace std::chrono_literals;

class ChildProcess {
public:
    // `environment`: the child's whole environment ("NAME=value" entries).
    struct Options {
        // The child's ends of the pipes are non-blocking, as when a parent
        // shares non-blocking descriptors with it.
        bool nonBlockingStreams = false;
        // The child inherits SIGPIPE ignored, as from a parent that ignores it.
        bool sigpipeIgnored = false;
        // These of descriptors 0, 1 and 2 are closed when the child starts.
        std::vector<int> closedAtStart = {};
        // Standard output goes to this file (created or emptied) instead of a pipe.
        std::string stdoutFile = {};
        // The child may write files of at most this many bytes, as under a
        // shell's `ulimit -f`: SIGXFSZ at its default, which kills a process
        // that writes past the limit unless it ignores the signal itself.
        long fileSizeLimit = 0;
        // The child inherits SIGXFSZ ignored, as from a parent that ignores it.
        bool sigxfszIgnored = false;
        // Who reads the child's standard error.
        enum class StderrReader {
            test,        // this object, as the other streams
            gone,        // nobody: the reading end is closed at the start
            neverReads,  // nobody, though it stays open: the pipe is full from the start
        } stderrReader = StderrReader::test;
    };
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment);
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment, Options options);
    ~ChildProcess();  // kills the child if it still runs
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    void writeStdin(const std::string& bytes);
    void closeStdin();
    // Stops reading the child's standard output, as a reader that goes away.
    void closeStdout();
    // Reads no more of the child's standard output but keeps it open, as a
    // reader that has stalled: the pipe fills and stays full.
    void stallStdout();
    // Reads it again, as a reader that was only slow.
    void resumeStdout();

    // Reads standard output until it holds at least `bytes` bytes, the stream
    // ends, or `timeout` passes; standard error is collected meanwhile.
    const std::string& readStdoutAtLeast(std::size_t bytes, std::chrono::milliseconds timeout);
    // One read of at most `most` bytes of standard output, waiting up to
    // `timeout` for any: a reader that takes the stream in bounded pieces.
    const std::string& readStdoutPiece(std::size_t most, std::chrono::milliseconds timeout);
    // Reads standard error until it holds `text`, it ends, or `timeout` passes.
    bool waitForStderr(const std::string& text, std::chrono::milliseconds timeout);

    // Waits for the child to exit, collecting both streams to their end.
    // Returns the exit status, or nullopt on a time-out or a death by signal.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);
    bool running();
    // How it stands, for a failure message: its exit, or while it runs, each
    // thread's name, state and what it waits in.
    std::string state();
    // The signal that ended the child, if one did.
    std::optional<int> terminatingSignal() const { return signal_; }

    const std::string& out() const { return stdout_; }
    const std::string& err() const { return stderr_; }

private:
    // Reads whatever is available on the open streams, waiting up to `wait`.
    void pump(std::chrono::milliseconds wait);
    void reap(bool block);

    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdoutPipe_ = -1;
    int stderrPipe_ = -1;
    int stderrUnread_ = -1;  // StderrReader::neverReads: the reading end, kept open
    int stdoutUnread_ = -1;  // stallStdout(): the reading end, kept open
    std::string stdout_;
    std::string stderr_;
    bool exited_ = false;
    std::optional<int> status_;
    std::optional<int> signal_;
};

// The strings as the array of pointers, ended by a null one, that exec and
// posix_spawn take; valid while `strings` is.
std::vector<char*> nullTerminated(const std::vector<std::string>& strings);

// The environment of this test process, with `overrides` ("NAME=value")
// replacing or adding entries.
std::vector<std::string> environmentWith(const std::vector<std::string>& overrides);

}  // namespace testing_support
