// Standard output for in-process tests: points the program's `out` at a
// pipe with room for every block a test writes (non-blocking on Linux) and
// hands back what was written to it.
#pragma once

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <stdexcept>
#include <string>

#include "app/process_objects.h"

namespace testing_support {

#if defined(_WIN32)

class OutputPipe {
public:
    OutputPipe() {
        // Binary: the C runtime's text mode must not touch what is read back.
        if (_pipe(fds_, 1 << 20, _O_BINARY) != 0) throw std::runtime_error("_pipe failed");
        monotap::out = fds_[1];
    }
    ~OutputPipe() {
        _close(fds_[0]);
        _close(fds_[1]);
    }
    OutputPipe(const OutputPipe&) = delete;
    OutputPipe& operator=(const OutputPipe&) = delete;

    // Everything written since the last call: what the pipe holds now.
    std::string written() {
        std::string bytes;
        const HANDLE readEnd = reinterpret_cast<HANDLE>(_get_osfhandle(fds_[0]));
        DWORD available = 0;
        while (PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
            char chunk[4096];
            const int n = _read(fds_[0], chunk, available < sizeof chunk ? available : sizeof chunk);
            if (n <= 0) break;
            bytes.append(chunk, static_cast<std::size_t>(n));
        }
        return bytes;
    }

private:
    int fds_[2];
};

#else

class OutputPipe {
public:
    OutputPipe() {
#if defined(__linux__)
        if (pipe2(fds_, O_NONBLOCK) != 0) throw std::runtime_error("pipe2 failed");
        fcntl(fds_[1], F_SETPIPE_SZ, 1 << 20);  // room for every block a test writes
#else
        // A pipe holds 64 KiB at most on macOS; a socket pair has room.
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds_) != 0) throw std::runtime_error("socketpair failed");
        const int room = 1 << 20;
        setsockopt(fds_[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
        setsockopt(fds_[0], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
        for (int fd : fds_) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
#endif
        monotap::out = fds_[1];
    }
    ~OutputPipe() {
        close(fds_[0]);
        close(fds_[1]);
    }
    OutputPipe(const OutputPipe&) = delete;
    OutputPipe& operator=(const OutputPipe&) = delete;

    // Everything written since the last call.
    std::string written() {
        std::string bytes;
        char chunk[4096];
        for (ssize_t n; (n = read(fds_[0], chunk, sizeof chunk)) > 0;) bytes.append(chunk, static_cast<std::size_t>(n));
        return bytes;
    }

private:
    int fds_[2];
};

#endif

}  // namespace testing_support
