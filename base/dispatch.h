// Work queues: the small threading layer the program runs on.
//
// A SerialQueue runs the blocks submitted to it one after another, in
// submission order, so code on one queue never overlaps with itself. Where
// the blocks run is the queue's executor: by default a worker thread of the
// queue's own, started with its first block (a queue that never gets work
// never has a thread); or any other thread that runs work handed to it, such
// as the loop thread on which a sound server's pushes arrive. There a block
// submitted from the executor's own thread to an idle queue runs at once, in
// the caller: no hand-over, no second thread woken.
//
// A block must not block its executor. One that would wait for a slow
// reader asks its queue to wait instead (waitUntilWritable): the queue then
// runs nothing more until the descriptor can take a write, while the
// executor's thread goes on with its other work.
//
// On Windows a pipe has no readiness to wait for: a write to standard output
// blocks until the reader takes it. There only a queue on a worker thread of
// its own (the default) may write to a pipe; an executor that runs other work
// must not be handed such a queue.
//
// The shared queue runs each block on a thread of its own, for work that
// blocks for the life of the process. dispatchMain() parks the calling
// thread for good.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace monotap {

// A thread that runs work handed to it.
class Executor {
public:
    virtual ~Executor() = default;
    // Any thread: runs `work` soon on the executor's thread, in the order
    // handed over. Never blocks beyond a short critical section.
    virtual void execute(std::function<void()> work) = 0;
    // Whether the calling thread is the executor's.
    virtual bool runningHere() const = 0;
    // On the executor's thread: runs `ready` there, once, as soon as `fd`
    // can take a write without blocking (or has an error to report).
    virtual void whenWritable(int fd, std::function<void()> ready) = 0;
};

// An executor with a thread of its own, started with the first work.
class WorkerThread final : public Executor {
public:
    // `name` names the thread (as ps and debuggers show it; 15 bytes at most).
    explicit WorkerThread(std::string name) : name_(std::move(name)) {}
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;
    ~WorkerThread() override;  // runs what was handed over, then stops the thread

    void execute(std::function<void()> work) override;
    bool runningHere() const override { return std::this_thread::get_id() == id_.load(); }
    // Its thread is free to block: it waits in poll() (on Windows, in the
    // write that `ready` makes).
    void whenWritable(int fd, std::function<void()> ready) override;

private:
    void run();  // the thread

    std::mutex mutex_;  // guards work_, stopping_ and the start; never held while waiting
    std::deque<std::function<void()>> work_;
    bool stopping_ = false;
    // Wakes the thread: bumped on every hand-over; the thread sleeps on it
    // (a futex; WaitOnAddress on Windows) only when it found nothing to do,
    // and the one handing over makes the wake-up call only when the thread
    // sleeps.
    std::atomic<std::uint32_t> submissions_{0};
    std::atomic<bool> sleeping_{false};
    std::atomic<std::thread::id> id_{};
    std::string name_;
    std::thread thread_;
};

class SerialQueue {
public:
    explicit SerialQueue(std::string label);
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;
    // Queues live until the process exits and are never destroyed while it
    // runs; the destructor exists only for tests that make their own.
    ~SerialQueue() = default;

    const std::string& label() const { return label_; }

    // Before the first block: run the blocks on `executor` from now on
    // instead of a worker thread of the queue's own. `executor` must outlive
    // the queue.
    void runOn(Executor& executor) { executor_ = &executor; }

    // Any thread. Never blocks beyond a short critical section (on the
    // executor's thread it may run the block before returning).
    void async(std::function<void()> block);

    // From a block running on this queue: once the block returns, the queue
    // runs nothing more until `fd` can take a write and `retry`, run then on
    // the executor, returns true (false: wait for the descriptor again).
    void waitUntilWritable(int fd, std::function<bool()> retry);

    // The queue whose block the calling thread is running, if any.
    static SerialQueue* current();

private:
    // On the executor's thread.
    void runBlock(std::function<void()>& block);
    void drain();
    void onWritable();
    bool startWaitIfAsked();

    std::string label_;
    Executor* executor_;
    std::mutex mutex_;  // guards blocks_ and active_
    std::deque<std::function<void()>> blocks_;
    // A block runs or is about to, or the queue waits for a descriptor:
    // blocks submitted meanwhile join the line.
    bool active_ = false;
    // Set by a block that asked to wait; executor's thread only.
    int waitFd_ = -1;
    std::function<bool()> retry_;
    WorkerThread ownWorker_;  // last: destroyed first, finishing the queue's work
};

// Runs `block` on a new detached thread: the shared queue for long-lived
// blocking work such as the standard-input watch, and the one way the
// program starts a thread that nobody joins (on Windows a detached
// std::thread of MinGW's thread library has started with its argument lost:
// base/dispatch_windows.cpp).
void dispatchGlobalAsync(std::function<void()> block);

// Parks the calling thread for good. Only an exit of the process ends it.
[[noreturn]] void dispatchMain();

}  // namespace monotap
