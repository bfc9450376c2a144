// Standard output for in-process tests: points the program's `out` at a
// non-blocking pipe and hands back what was written to it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "app/process_objects.h"

namespace testing_support {

class OutputPipe {
public:
    OutputPipe() {
        if (pipe2(fds_, O_NONBLOCK) != 0) throw std::runtime_error("pipe2 failed");
        fcntl(fds_[1], F_SETPIPE_SZ, 1 << 20);  // room for every block a test writes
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

}  // namespace testing_support
