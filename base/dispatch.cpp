#include "base/dispatch.h"

#include <utility>

#include "base/dispatch_system.h"

namespace monotap {

namespace {

thread_local SerialQueue* runningQueue = nullptr;

}  // namespace

WorkerThread::~WorkerThread() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        if (!thread_.joinable()) return;
    }
    submissions_.fetch_add(1);
    system::wakeOne(submissions_);
    thread_.join();
}

void WorkerThread::execute(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        work_.push_back(std::move(work));
        if (!thread_.joinable()) {
            thread_ = std::thread([this] { run(); });
            id_.store(thread_.get_id());
        }
    }
    // Either the thread sees this count before it sleeps, or we see it asleep.
    submissions_.fetch_add(1);
    if (sleeping_.load()) system::wakeOne(submissions_);
}

void WorkerThread::whenWritable(int fd, std::function<void()> ready) {
    execute([fd, ready = std::move(ready)] {
        system::waitUntilWritable(fd);
        ready();
    });
}

void WorkerThread::run() {
    id_.store(std::this_thread::get_id());
    system::nameThisThread(name_);
    std::deque<std::function<void()>> batch;
    for (;;) {
        const std::uint32_t seen = submissions_.load();
        bool stopping;
        {
            std::lock_guard lock(mutex_);
            batch.swap(work_);
            stopping = stopping_;
        }
        if (!batch.empty()) {
            for (auto& work : batch) work();
            batch.clear();
            continue;
        }
        if (stopping) return;
        sleeping_.store(true);
        if (submissions_.load() == seen) system::waitWhileEqual(submissions_, seen);
        sleeping_.store(false);
    }
}

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), executor_(&ownWorker_), ownWorker_(label_) {}

SerialQueue* SerialQueue::current() { return runningQueue; }

void SerialQueue::async(std::function<void()> block) {
    std::unique_lock lock(mutex_);
    if (active_) {
        blocks_.push_back(std::move(block));
        return;
    }
    active_ = true;
    if (executor_->runningHere()) {
        // The cheapest way: run it here and now.
        lock.unlock();
        runBlock(block);
        if (!startWaitIfAsked()) drain();
        return;
    }
    blocks_.push_back(std::move(block));
    lock.unlock();
    executor_->execute([this] { drain(); });
}

void SerialQueue::runBlock(std::function<void()>& block) {
    SerialQueue* outer = std::exchange(runningQueue, this);
    block();
    runningQueue = outer;
}

// Runs the blocks in line until there are none, or one asks to wait.
void SerialQueue::drain() {
    for (;;) {
        std::function<void()> block;
        {
            std::lock_guard lock(mutex_);
            if (blocks_.empty()) {
                active_ = false;
                return;
            }
            block = std::move(blocks_.front());
            blocks_.pop_front();
        }
        runBlock(block);
        if (startWaitIfAsked()) return;
    }
}

void SerialQueue::waitUntilWritable(int fd, std::function<bool()> retry) {
    waitFd_ = fd;
    retry_ = std::move(retry);
}

bool SerialQueue::startWaitIfAsked() {
    if (!retry_) return false;
    executor_->whenWritable(waitFd_, [this] { onWritable(); });
    return true;
}

void SerialQueue::onWritable() {
    SerialQueue* outer = std::exchange(runningQueue, this);
    const bool done = retry_();
    runningQueue = outer;
    if (!done) {
        executor_->whenWritable(waitFd_, [this] { onWritable(); });
        return;
    }
    retry_ = nullptr;
    waitFd_ = -1;
    drain();
}

void dispatchGlobalAsync(std::function<void()> block) { system::startDetachedThread(std::move(block)); }

void dispatchMain() { system::parkForever(); }

}  // namespace monotap
