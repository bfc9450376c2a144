#include "base/word_wait.h"

#include <condition_variable>
#include <mutex>

namespace monotap::system {

namespace {

// The waker changes the word before it takes the bucket's lock, and the
// sleeper checks the word under it: a change made after the check finds the
// sleeper waiting, so no wake is lost.
struct Bucket {
    std::mutex mutex;
    std::condition_variable changed;
};

Bucket& bucketOf(const void* word) {
    static Bucket* const buckets = new Bucket[16];  // never destroyed: a sleeper may outlive main()
    return buckets[(reinterpret_cast<std::uintptr_t>(word) >> 6) % 16];
}

}  // namespace

void waitWhileEqualByBucket(std::atomic<std::uint32_t>& word, std::uint32_t expected) {
    Bucket& bucket = bucketOf(&word);
    std::unique_lock lock(bucket.mutex);
    if (word.load() == expected) bucket.changed.wait(lock);
}

void wakeByBucket(std::atomic<std::uint32_t>& word) {
    Bucket& bucket = bucketOf(&word);
    std::lock_guard lock(bucket.mutex);
    bucket.changed.notify_all();
}

}  // namespace monotap::system
