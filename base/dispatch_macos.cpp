// The work queues' calls of the system on macOS: the shared queue is the
// system's concurrent queue of default quality of service, and the main
// thread parks in the system's dispatch main.
#include "base/dispatch_system.h"

#include <dispatch/dispatch.h>
#include <poll.h>
#include <pthread.h>

#include <cerrno>
#include <memory>

#include "base/word_wait.h"

namespace monotap::system {

// macOS 13 has no public wait on an address, and the C++ runtime linked in
// here waits on one by polling with backoff (an idle worker would wake about
// a hundred times a second): a condition variable per bucket of words.
void waitWhileEqual(std::atomic<std::uint32_t>& word, std::uint32_t expected) {
    waitWhileEqualByBucket(word, expected);
}

void wakeOne(std::atomic<std::uint32_t>& word) { wakeByBucket(word); }

void nameThisThread(const std::string& name) { pthread_setname_np(name.c_str()); }

void waitUntilWritable(int fd) {
    pollfd waitFor{fd, POLLOUT, 0};
    while (::poll(&waitFor, 1, -1) < 0 && errno == EINTR) {
    }
}

void startDetachedThread(std::function<void()> body) {
    // One work item, no group, no flags; the system starts a thread for it
    // where the others are busy, so a body may block for good.
    auto* work = new std::function<void()>(std::move(body));
    dispatch_async_f(dispatch_get_global_queue(QOS_CLASS_DEFAULT, 0), work, [](void* context) {
        std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(context));
        (*owned)();
    });
}

void parkForever() {
    dispatch_main();
}

}  // namespace monotap::system
