#include "capture/windows/capture_thread.h"

#include <objbase.h>

#include <algorithm>
#include <stdexcept>

#include "base/real_time.h"

namespace monotap::capture::windows {

namespace {
// The priority asked for where priorities are numbers; on Windows the
// "Pro Audio" task, or the time-critical priority.
constexpr int kPriority = 20;
}  // namespace

CaptureThread::CaptureThread() : workEvent_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
    if (workEvent_ == nullptr) throw std::runtime_error("CreateEvent failed");
    // A thread nobody joins: the system's own (MinGW's detached std::thread
    // can lose its argument; see base/dispatch_windows.cpp).
    dispatchGlobalAsync([this] { run(); });
}

void CaptureThread::execute(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        work_.push_back(std::move(work));
    }
    SetEvent(workEvent_);
}

void CaptureThread::whenWritable(int, std::function<void()> ready) { execute(std::move(ready)); }

void CaptureThread::run() {
    threadId_ = GetCurrentThreadId();
    // Packets wait in a buffer of a second at most: the thread must get the
    // CPU when its event comes, however busy the machine.
    (void)becomeRealTime(kPriority);
    // The apartment's failure, if any, is the enumerator's to report: it
    // cannot be created without one.
    (void)CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    std::vector<HANDLE> events;
    std::deque<std::function<void()>> batch;
    DWORD wait = INFINITE;
    for (;;) {
        events.assign(1, workEvent_);
        for (CaptureThreadClient* client : clients_) client->addEvents(events);
        // At most 64 handles can be waited on; a stream has one or two.
        const DWORD count = static_cast<DWORD>(std::min<std::size_t>(events.size(), MAXIMUM_WAIT_OBJECTS));
        (void)WaitForMultipleObjects(count, events.data(), FALSE, wait);
        {
            std::lock_guard lock(mutex_);
            batch.swap(work_);
        }
        for (auto& work : batch) work();
        batch.clear();
        wait = INFINITE;
        for (std::size_t i = 0; i < clients_.size(); ++i) wait = std::min(wait, clients_[i]->serve());
    }
}

}  // namespace monotap::capture::windows
