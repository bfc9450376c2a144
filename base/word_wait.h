// A wait on a 32-bit word for systems with no public one (macOS 13): the
// sleeper waits on a condition variable of the word's bucket. Same contract
// as base/dispatch_system.h's waitWhileEqual and wakeOne.
#pragma once

#include <atomic>
#include <cstdint>

namespace monotap::system {

// Sleeps while `word` holds `expected`; may return early (spuriously).
void waitWhileEqualByBucket(std::atomic<std::uint32_t>& word, std::uint32_t expected);

// Wakes the threads sleeping on `word` (and any sharing its bucket, which
// then return early). Call after changing the word.
void wakeByBucket(std::atomic<std::uint32_t>& word);

}  // namespace monotap::system
