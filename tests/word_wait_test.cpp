// The wait on a word that macOS builds use (base/word_wait.*), run here on
// any host: two threads hand a turn back and forth through two words, each
// sleeping until the other changes its word. A wake lost between a check and
// a sleep stops the exchange for good.
#include "base/word_wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace {

using monotap::system::waitWhileEqualByBucket;
using monotap::system::wakeByBucket;

struct Turn {
    std::atomic<std::uint32_t> word{0};
    void pass() {
        word.fetch_add(1);
        wakeByBucket(word);
    }
    void awaitPast(std::uint32_t seen) {
        while (word.load() == seen) waitWhileEqualByBucket(word, seen);
    }
};

TEST(WordWait, NoWakeIsLostOverManyHandOvers) {
    constexpr std::uint32_t kRounds = 100000;
    // Static, so that where a wake is lost the threads may sleep on them for
    // good (trivially destroyed at exit).
    static Turn ping0, pong0;
    static std::atomic<std::uint32_t> reached0{0};
    Turn* ping = &ping0;
    Turn* pong = &pong0;
    std::atomic<std::uint32_t>* reached = &reached0;
    std::promise<void> finished;
    std::future<void> done = finished.get_future();
    std::thread([ping, pong] {
        for (std::uint32_t i = 0; i < kRounds; ++i) {
            ping->awaitPast(i);
            pong->pass();
        }
    }).detach();
    std::thread([ping, pong, reached, finished = std::move(finished)]() mutable {
        for (std::uint32_t i = 0; i < kRounds; ++i) {
            ping->pass();
            pong->awaitPast(i);
            reached->store(i + 1);
        }
        finished.set_value();
    }).detach();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(120)), std::future_status::ready)
        << "a wake was lost: the hand-over stood still after " << reached->load() << " of " << kRounds << " rounds";
}

}  // namespace
