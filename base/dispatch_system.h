// The few calls the work queues (base/dispatch.cpp) make of the operating
// system, one file per system: dispatch_linux.cpp, dispatch_windows.cpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace monotap::system {

// Sleeps while `word` holds `expected`; may return early (spuriously).
void waitWhileEqual(std::atomic<std::uint32_t>& word, std::uint32_t expected);

// Wakes one thread sleeping in waitWhileEqual on `word`.
void wakeOne(std::atomic<std::uint32_t>& word);

// Names the calling thread, as the system's tools and debuggers show it
// (15 bytes at most are kept on Linux).
void nameThisThread(const std::string& name);

// Blocks the calling thread until `fd` can take a write without blocking, or
// has an error for the write to report. Where the system cannot tell (a
// Windows pipe has no readiness to wait for), returns at once: the write that
// follows then blocks instead, which only a thread free to block may do.
void waitUntilWritable(int fd);

// Runs `body` on a new thread that nobody joins.
void startDetachedThread(std::function<void()> body);

// Parks the calling thread for good.
[[noreturn]] void parkForever();

}  // namespace monotap::system
