#include "base/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Several threads submit at once, with the worker alternately busy and
// asleep: every block runs exactly once, each thread's blocks in the order
// it submitted them, and never two at a time.
TEST(SerialQueue, RunsEveryBlockOnceInSubmissionOrderOneAtATime) {
    constexpr int kThreads = 4, kBlocks = 20000;
    std::vector<std::vector<int>> seen(kThreads);
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    {
        monotap::SerialQueue queue("test");
        std::vector<std::thread> submitters;
        for (int t = 0; t < kThreads; ++t) {
            submitters.emplace_back([&, t] {
                for (int i = 0; i < kBlocks; ++i) {
                    queue.async([&, t, i] {
                        if (running.fetch_add(1) != 0) overlapped = true;
                        seen[t].push_back(i);
                        running.fetch_sub(1);
                    });
                    if (i % 1000 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            });
        }
        for (auto& s : submitters) s.join();
    }  // the destructor runs what is left, then stops the worker
    EXPECT_FALSE(overlapped);
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kBlocks));
        for (int i = 0; i < kBlocks; ++i) ASSERT_EQ(seen[t][i], i);
    }
}

TEST(SerialQueue, RunsBlocksOnItsOwnThread) {
    monotap::SerialQueue queue("audio");
    std::atomic<bool> done{false};
    std::thread::id worker;
    queue.async([&] {
        worker = std::this_thread::get_id();
        done = true;
        done.notify_one();
    });
    done.wait(false);
    EXPECT_NE(worker, std::this_thread::get_id());
    EXPECT_EQ(queue.label(), "audio");
}

}  // namespace

namespace {

// An executor the test drives by hand: it runs handed-over work when told
// to, and makes a descriptor "writable" when told to. Its thread is the test's.
class HandDrivenExecutor final : public monotap::Executor {
public:
    void execute(std::function<void()> work) override { work_.push_back(std::move(work)); }
    bool runningHere() const override { return here_; }
    void whenWritable(int fd, std::function<void()> ready) override {
        waitedFds_.push_back(fd);
        ready_.push_back(std::move(ready));
    }

    void runHandedOver() {
        here_ = true;
        while (!work_.empty()) {
            auto work = std::move(work_.front());
            work_.pop_front();
            work();
        }
        here_ = false;
    }
    void becomeWritable() {
        here_ = true;
        auto ready = std::move(ready_);
        for (auto& r : ready) r();
        here_ = false;
    }
    void setHere(bool here) { here_ = here; }
    const std::vector<int>& waitedFds() const { return waitedFds_; }

private:
    bool here_ = false;
    std::deque<std::function<void()>> work_;
    std::vector<std::function<void()>> ready_;
    std::vector<int> waitedFds_;
};

// Blocks on a queue that runs on a loop: submitted from the loop's own
// thread to an idle queue they run at once; from elsewhere they run when the
// loop gets to them; always one at a time in order. A block that waits for a
// slow reader holds back the ones after it, however they were submitted,
// until its retry says it is done.
TEST(SerialQueueOnAnExecutor, RunsInTheCallerWhenIdleAndWaitsForAWriterInOrder) {
    HandDrivenExecutor loop;
    monotap::SerialQueue queue("audio");
    queue.runOn(loop);
    std::vector<std::string> ran;

    loop.setHere(true);
    queue.async([&] { ran.push_back("a"); });
    EXPECT_EQ(ran, std::vector<std::string>{"a"}) << "an idle queue runs a block from its loop at once";

    int retries = 0;
    queue.async([&] {
        ran.push_back("b waits");
        EXPECT_EQ(monotap::SerialQueue::current(), &queue);
        monotap::SerialQueue::current()->waitUntilWritable(7, [&] { return ++retries == 2; });
    });
    queue.async([&] { ran.push_back("c"); });  // from the loop, behind the waiting block
    loop.setHere(false);
    queue.async([&] { ran.push_back("d"); });  // from elsewhere
    loop.runHandedOver();
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b waits"}));

    loop.becomeWritable();  // the first retry is not done: wait again
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b waits"}));
    loop.becomeWritable();
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b waits", "c", "d"}));
    EXPECT_EQ(loop.waitedFds(), (std::vector<int>{7, 7}));

    loop.setHere(true);
    queue.async([&] { ran.push_back("e"); });
    EXPECT_EQ(ran.back(), "e") << "idle again: runs at once";
}

#if defined(__linux__)
// Threads of this process named `name` (a queue's worker bears its label).
std::size_t threadsNamed(const std::string& name) {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::getline(std::ifstream(entry.path() / "comm"), comm);
        count += comm == name ? 1 : 0;
    }
    return count;
}

// A queue that never gets work (the screen queue on Linux) costs no thread.
TEST(SerialQueue, StartsItsThreadWithItsFirstBlock) {
    monotap::SerialQueue queue("idle-queue");
    EXPECT_EQ(threadsNamed("idle-queue"), 0u);
    std::atomic<bool> done{false};
    queue.async([&] {
        done = true;
        done.notify_one();
    });
    done.wait(false);
    EXPECT_EQ(threadsNamed("idle-queue"), 1u);
}
#endif

}  // namespace
