// The capture thread: one per session, the Windows backend's counterpart of
// the Linux backends' loop thread. It joins COM's multithreaded apartment
// and runs, one at a time, everything of the session: the work handed to it
// (COM's notifications, the start, the content query), every WASAPI call,
// and every event of the follower, so that the follower is fed from one
// thread, as it requires. Between those it waits on the work event and on
// the events of its clients' capture clients, or until a client's next
// deadline.
#pragma once

#include <windows.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "base/dispatch.h"

namespace monotap::capture::windows {

// What the thread serves besides the work handed to it: a stream.
class CaptureThreadClient {
public:
    virtual ~CaptureThreadClient() = default;
    // The capture thread, before each wait: the events it waits on for this
    // client (its capture clients' packet events).
    virtual void addEvents(std::vector<HANDLE>& events) = 0;
    // The capture thread, after each wake-up, whatever woke it: reads what
    // has come, keeps time. Returns how long it may wait at most until the
    // next call. Must not block.
    virtual DWORD serve() = 0;
};

class CaptureThread final : public Executor {
public:
    // Starts the thread; it lives until the process exits.
    CaptureThread();
    CaptureThread(const CaptureThread&) = delete;
    CaptureThread& operator=(const CaptureThread&) = delete;

    // Any thread: runs `work` on the capture thread, in the order handed
    // over. Only a short critical section and SetEvent: safe from COM's
    // notification callbacks.
    void execute(std::function<void()> work) override;
    bool runningHere() const override { return GetCurrentThreadId() == threadId_; }
    // Nothing is written from this thread (the audio queue has a worker of
    // its own): runs `ready` as the next work.
    void whenWritable(int fd, std::function<void()> ready) override;

    // The capture thread: serve `client` from now on.
    void add(CaptureThreadClient& client) { clients_.push_back(&client); }

private:
    void run();  // the thread

    HANDLE workEvent_;
    std::mutex mutex_;  // guards work_
    std::deque<std::function<void()>> work_;
    std::vector<CaptureThreadClient*> clients_;  // capture thread only
    std::atomic<DWORD> threadId_{0};
};

}  // namespace monotap::capture::windows
