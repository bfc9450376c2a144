#include "base/dispatch.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <utility>

namespace monotap {

namespace {

void futexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futexWake(std::atomic<std::uint32_t>& word) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), worker_([this] { run(); }) {}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    submissions_.fetch_add(1);
    futexWake(submissions_);
    worker_.join();
}

void SerialQueue::async(std::function<void()> block) {
    {
        std::lock_guard lock(mutex_);
        blocks_.push_back(std::move(block));
    }
    // Either the worker sees this count before it sleeps, or we see it asleep.
    submissions_.fetch_add(1);
    if (sleeping_.load()) futexWake(submissions_);
}

void SerialQueue::run() {
    std::deque<std::function<void()>> batch;
    for (;;) {
        const std::uint32_t seen = submissions_.load();
        bool stopping;
        {
            std::lock_guard lock(mutex_);
            batch.swap(blocks_);
            stopping = stopping_;
        }
        if (!batch.empty()) {
            for (auto& block : batch) block();
            batch.clear();
            continue;
        }
        if (stopping) return;
        sleeping_.store(true);
        if (submissions_.load() == seen) futexWait(submissions_, seen);
        sleeping_.store(false);
    }
}

void dispatchGlobalAsync(std::function<void()> block) { std::thread(std::move(block)).detach(); }

void dispatchMain() {
    for (;;) pause();
}

}  // namespace monotap
