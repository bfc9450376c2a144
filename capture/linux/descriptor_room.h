// Whether the process has room for more descriptors, for the sound servers'
// client libraries: where it has none, they fail in ways that name nothing
// of the cause (libpulse: "Connection refused"; libpipewire: descriptors the
// kernel drops from the daemon's messages, a stream never linked).
#pragma once

#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace monotap::capture {

// Whether `count` more descriptors can be opened now.
inline bool roomForDescriptors(int count) {
    std::vector<int> taken;
    for (int i = 0; i < count; ++i) {
        const int fd = ::eventfd(0, EFD_CLOEXEC);
        if (fd < 0) break;
        taken.push_back(fd);
    }
    const bool room = static_cast<int>(taken.size()) == count;
    for (int fd : taken) ::close(fd);
    return room;
}

// "Too many open files: the open-file limit (N) leaves <who> too few
// descriptors <for what>"
inline std::string tooFewDescriptors(const std::string& forWhat) {
    rlimit limit{};
    const bool known = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
    return std::string(std::strerror(EMFILE)) + ": the open-file limit" +
           (known ? " (" + std::to_string(limit.rlim_cur) + ")" : std::string()) + " leaves too few descriptors " +
           forWhat;
}

}  // namespace monotap::capture
