#include "base/dispatch_system.h"

#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace monotap::system {

void waitWhileEqual(std::atomic<std::uint32_t>& word, std::uint32_t expected) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void wakeOne(std::atomic<std::uint32_t>& word) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void nameThisThread(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

void waitUntilWritable(int fd) {
    pollfd waitFor{fd, POLLOUT, 0};
    while (::poll(&waitFor, 1, -1) < 0 && errno == EINTR) {
    }
}

void startDetachedThread(std::function<void()> body) { std::thread(std::move(body)).detach(); }

void parkForever() {
    for (;;) pause();
}

}  // namespace monotap::system
