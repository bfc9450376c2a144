// The program's resident size, for the tests that hold it to a bound.
#pragma once

#include <sys/types.h>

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
// sanitizer's quarantine and every block carries red zones, so the figure
// says nothing of what the program keeps.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kResidentSizeIsTheProgramsOwn = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kResidentSizeIsTheProgramsOwn = false;
#else
inline constexpr bool kResidentSizeIsTheProgramsOwn = true;
#endif
#else
inline constexpr bool kResidentSizeIsTheProgramsOwn = true;
#endif

}  // namespace testing_support
