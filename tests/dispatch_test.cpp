#include "base/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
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
