// Work queues: the small threading layer the program runs on.
//
// A SerialQueue owns one worker thread and runs the blocks submitted to it
// one after another, in submission order, so code on one queue never
// overlaps with itself. The shared queue runs each block on a thread of its
// own, for work that blocks for the life of the process. dispatchMain()
// parks the calling thread for good.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace monotap {

class SerialQueue {
public:
    explicit SerialQueue(std::string label);
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;
    // Queues live until the process exits and are never destroyed while it
    // runs; the destructor exists only for tests that make their own.
    ~SerialQueue();

    const std::string& label() const { return label_; }

    // Any thread. Never blocks beyond a short critical section.
    void async(std::function<void()> block);

private:
    void run();  // the worker thread

    std::string label_;
    std::mutex mutex_;  // guards blocks_ and stopping_; never held while waiting
    std::deque<std::function<void()>> blocks_;
    bool stopping_ = false;
    // Wakes the worker: bumped on every submission; the worker sleeps on it
    // (a futex) only when it found nothing to do, and a submitter makes the
    // wake-up call only when the worker sleeps.
    std::atomic<std::uint32_t> submissions_{0};
    std::atomic<bool> sleeping_{false};
    std::thread worker_;
};

// Runs `block` on a new detached thread: the shared queue for long-lived
// blocking work such as the standard-input watch.
void dispatchGlobalAsync(std::function<void()> block);

// Parks the calling thread for good. Only an exit of the process ends it.
[[noreturn]] void dispatchMain();

}  // namespace monotap
