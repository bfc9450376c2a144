#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "capture/linux/pipewire/cycle_guard.h"

namespace {

using monotap::capture::CycleGuard;

// One buffer the stream took: where the graph's clock stood, how long the
// cycle it holds is, and whether it must go out. `clock` < 0: the clock
// could not be read.
struct Arrival {
    std::int64_t clock;
    std::uint64_t length;
    bool goesOut;
};

struct GuardCase {
    const char* name;
    std::vector<Arrival> arrivals;
};

// Four buffers of 256 ticks one cycle apart from clock 0 (the stream is in
// step from the fourth on), then `rest`.
std::vector<Arrival> keptUpThen(std::vector<Arrival> rest) {
    std::vector<Arrival> arrivals = {{0, 256, false}, {256, 256, false}, {512, 256, false}, {768, 256, true}};
    arrivals.insert(arrivals.end(), rest.begin(), rest.end());
    return arrivals;
}

TEST(CycleGuard, PassesOnlyBuffersTakenInStepWithTheGraph) {
    const std::vector<GuardCase> cases = {
        {"a stream that keeps up: every buffer from the fourth on", keptUpThen({{1024, 256, true}, {1280, 256, true}})},
        // Late by three cycles, then two in step: in a real capture the
        // second of these had its channels a cycle apart.
        {"a buffer after missed cycles is dropped, and so are the two after it",
         keptUpThen({{1792, 256, false}, {2048, 256, false}, {2304, 256, false}, {2560, 256, true}})},
        {"a second buffer within one cycle is dropped, and so are the two after it",
         keptUpThen({{768, 256, false}, {1024, 256, false}, {1280, 256, false}, {1536, 256, true}})},
        {"the graph's cycle shortens: each buffer is one cycle after the one before",
         {{0, 1024, false}, {1024, 1024, false}, {2048, 1024, false}, {3072, 1024, true}, {4096, 256, true},
          {4352, 256, true}}},
        {"the cycle shortens as one is missed",
         {{0, 1024, false}, {1024, 1024, false}, {2048, 1024, false}, {3072, 1024, true}, {4352, 256, false},
          {4608, 256, false}}},
        {"a stream resampled from a 44.1 kHz graph: lengths a tick off",
         {{0, 255, false}, {256, 256, false}, {512, 257, false}, {768, 255, true}, {1024, 256, true}}},
        {"a clock that starts over elsewhere (another driver)", keptUpThen({{100, 256, false}, {356, 256, false}})},
        {"a buffer whose clock is unknown is dropped, and the next one cannot be in step",
         keptUpThen({{-1, 0, false}, {1280, 256, false}, {1536, 256, false}, {1792, 256, false}, {2048, 256, true}})},
    };
    for (const GuardCase& c : cases) {
        SCOPED_TRACE(c.name);
        CycleGuard guard;
        for (std::size_t i = 0; i < c.arrivals.size(); ++i) {
            const Arrival& a = c.arrivals[i];
            SCOPED_TRACE("buffer " + std::to_string(i));
            if (a.clock < 0) {
                guard.unknown();
                EXPECT_FALSE(a.goesOut);
                continue;
            }
            EXPECT_EQ(guard.pass(static_cast<std::uint64_t>(a.clock), a.length), a.goesOut);
        }
    }
}

}  // namespace
