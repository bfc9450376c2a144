// Where the Windows backend places each packet on the output: silence for
// the time nothing came, nothing written twice, nothing the device
// delivered lost.
//
// Each row is a story told in frames at 48 kHz (480 frames are 10 ms; the
// late allowance is 9600, 200 ms). Events:
//   begin T                    the output starts at wall-clock time T
//   packet P N T [disc|new]    N frames at device position P, read at T;
//                              disc: flagged as a discontinuity; new: the
//                              first packet of another recording
//   idle T                     no packet at T
// and what each must give: "s=<silence> k=<frames skipped>" for a packet,
// "s=<silence>" for idle, "-" for begin.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "capture/windows/packet_timeline.h"

namespace {

using monotap::capture::PacketTimeline;

constexpr std::uint64_t kRate = 48000, kLate = 9600;

struct Story {
    const char* name;
    std::vector<std::pair<const char*, const char*>> steps;  // event, result
};

std::string play(PacketTimeline& timeline, const std::string& event) {
    std::istringstream words(event);
    std::string verb, flag;
    words >> verb;
    if (verb == "begin") {
        std::int64_t at;
        words >> at;
        timeline.begin(at);
        return "-";
    }
    if (verb == "idle") {
        std::int64_t at;
        words >> at;
        return "s=" + std::to_string(timeline.idle(at));
    }
    std::uint64_t position, frames;
    std::int64_t at;
    words >> position >> frames >> at >> flag;
    if (flag == "new") timeline.newRecording();
    const auto placed = timeline.packet(position, frames, flag == "disc", at);
    return "s=" + std::to_string(placed.silence) + " k=" + std::to_string(placed.skip);
}

const Story kStories[] = {
    {"packets in a row need nothing",
     {{"begin 0", "-"}, {"packet 0 480 480", "s=0 k=0"}, {"packet 480 480 960", "s=0 k=0"},
      {"packet 960 480 1440", "s=0 k=0"}}},
    {"a late first packet follows the silence of the time before it",
     {{"begin 0", "-"}, {"packet 0 480 72480", "s=72000 k=0"}, {"packet 480 480 72960", "s=0 k=0"}}},
    {"packets read late in a burst are placed by their positions, with no silence",
     {{"begin 0", "-"}, {"packet 0 480 480", "s=0 k=0"}, {"idle 5000", "s=0"}, {"packet 480 480 9000", "s=0 k=0"},
      {"packet 960 480 9000", "s=0 k=0"}, {"packet 1440 480 9000", "s=0 k=0"}}},
    {"frames the device counted and never delivered are silence of their length",
     {{"begin 0", "-"}, {"packet 0 480 480", "s=0 k=0"}, {"packet 1920 480 2400 disc", "s=1440 k=0"},
      {"packet 2400 480 2880", "s=0 k=0"}}},
    {"frames delivered twice are written once",
     {{"begin 0", "-"}, {"packet 0 480 480", "s=0 k=0"}, {"packet 240 480 960", "s=0 k=240"},
      {"packet 240 480 1440", "s=0 k=480"}, {"packet 720 480 1440", "s=0 k=0"}}},
    {"with no packet the clock writes silence, leaving the late allowance",
     {{"begin 0", "-"}, {"packet 0 480 480", "s=0 k=0"}, {"idle 9000", "s=0"}, {"idle 20080", "s=10000"},
      {"idle 20080", "s=0"}, {"idle 30080", "s=10000"}}},
    {"positions that stood still while the clock ran: the packet follows, nothing lost",
     {{"begin 0", "-"}, {"packet 0 480 480", "s=0 k=0"}, {"idle 48480", "s=38400"},
      {"packet 480 480 96480", "s=0 k=0"}, {"packet 960 480 96960", "s=0 k=0"}}},
    {"positions that counted the time: only what the clock left is written",
     {{"begin 0", "-"}, {"packet 0 480 480", "s=0 k=0"}, {"idle 48480", "s=38400"},
      {"packet 48480 480 48960", "s=9600 k=0"}, {"packet 48960 480 49440", "s=0 k=0"}}},
    {"a jump beyond the time that passed is believed only up to it and a second",
     {{"begin 0", "-"}, {"packet 0 480 480", "s=0 k=0"}, {"packet 100000000 480 960", "s=48480 k=0"}}},
    {"positions that start afresh (a discontinuity backwards) follow what was written",
     {{"begin 0", "-"}, {"packet 96000 480 480", "s=0 k=0"}, {"packet 0 480 960 disc", "s=0 k=0"},
      {"packet 480 480 1440", "s=0 k=0"}}},
    {"another recording's first packet comes after the clock's time since the last",
     {{"begin 0", "-"}, {"packet 0 480 480", "s=0 k=0"}, {"packet 5000000 480 5280 new", "s=4320 k=0"},
      {"packet 5000480 480 5760", "s=0 k=0"}}},
    {"a change of recording during the clock's silence adds only what the clock left",
     {{"begin 0", "-"}, {"packet 0 480 480", "s=0 k=0"}, {"idle 20080", "s=10000"},
      {"packet 7 480 20560 new", "s=9600 k=0"}}},
};

TEST(PacketTimelineTest, PlacesEachPacketAsTheStorySays) {
    for (const Story& story : kStories) {
        PacketTimeline timeline(kRate, kLate);
        std::string log;
        for (const auto& [event, expected] : story.steps) {
            const std::string got = play(timeline, event);
            EXPECT_EQ(got, expected) << story.name << ", at \"" << event << "\", after:" << log;
            log += std::string("\n  ") + event + " -> " + got;
        }
    }
}

// A long run with a jittery reader and idle spells: the output's length
// stays the device's time (data, gaps and idle together), and every frame
// delivered comes out once, in order.
TEST(PacketTimelineTest, KeepsTheDeviceTimeOverALongRun) {
    PacketTimeline timeline(kRate, kLate);
    timeline.begin(0);
    std::uint64_t written = 0, dataWritten = 0, position = 0, lastEnd = 0;
    std::int64_t now = 0;
    std::uint32_t seed = 7;
    auto random = [&seed](std::uint32_t below) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % below;
    };
    for (int i = 0; i < 20000; ++i) {
        now += 480;
        position += 480;  // the device's clock runs with the wall clock here
        if (random(100) < 3) {
            // Nothing plays for a while: the positions go on, no packet comes.
            const std::int64_t quiet = 480 * (1 + random(200));
            for (std::int64_t t = 0; t < quiet; t += 960) written += timeline.idle(now + t);
            now += quiet;
            position += static_cast<std::uint64_t>(quiet);
        }
        const std::int64_t readAt = now + (i == 0 ? 0 : random(3) * 480);  // a reader up to 20 ms late
        const auto placed = timeline.packet(position - 480, 480, false, readAt);
        ASSERT_GE(position - 480 + placed.skip, lastEnd) << "a frame written twice at packet " << i;
        written += placed.silence + (480 - placed.skip);
        dataWritten += 480 - placed.skip;
        lastEnd = position;
    }
    EXPECT_EQ(dataWritten, 20000u * 480u) << "frames delivered were lost";
    // The first packet carries the time before it; the rest is the device's.
    EXPECT_EQ(written, position) << "the output drifted from the device's time by "
                                 << static_cast<std::int64_t>(written - position) << " frames";
}

}  // namespace
