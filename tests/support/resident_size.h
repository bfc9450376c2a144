// The program's resident size, for the tests that hold it to a bound.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace testing_support {

// VmRSS of `pid` in kB, or -1.
inline long residentKilobytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Whether the resident size is the program's own: under AddressSanitizer
// (the tests and the program are built alike) freed memory sits in the
// sanitizer's quarantine and every block carries red zones; under an
// emulator (another CPU's build, run by qemu-user) it is the emulator's,
// translated code included. Either way it says nothing of what the program
// keeps.
inline bool residentSizeIsTheProgramsOwn(pid_t pid) {
#if defined(__SANITIZE_ADDRESS__)
    return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return false;
#endif
#endif
    char exe[4096];
    const ssize_t length = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
    if (length < 0) return true;
    const std::string path(exe, static_cast<std::size_t>(length));
    return path.substr(path.rfind('/') + 1).rfind("qemu-", 0) != 0;
}

}  // namespace testing_support
