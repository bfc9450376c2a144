// Where the Windows backend places each packet on the output: silence for
// the time nothing came, so that the output's length keeps to the wall
// clock over any number of gaps; nothing written twice; nothing the device
// delivered lost.
//
// Each row is a story told in frames at 48 kHz (480 frames are 10 ms), with
// the program's own allowances: the clock writes silence once no packet has
// come for a second, in ticks of 20 ms, and a pause of less than 60 ms is
// no gap. Events:
//   begin T                  the output starts at wall-clock time T
//   read T: P N [s=S] [disc|new], ...
//                            packets read out together at T: N frames at
//                            device position P each; s: the device's stamp
//                            of its first frame; disc: flagged as a
//                            discontinuity; new: the first packet of
//                            another recording
//   stream A B P [s=S]       a packet of 480 frames recorded every 10 ms
//                            from A to B, read as it ends (the first at
//                            position P), the clock ticking after each;
//                            s: each stamped S later than its start
//   ticks A B                no packet from A to B: the clock ticks, and
//                            at no tick is the output further behind the
//                            clock than the late allowance and a tick
//   lag T L                  at T the output must be L frames shorter than
//                            the time since the start
// Every story also checks that each frame delivered is written once, in
// order.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "capture/windows/packet_timeline.h"

namespace {

using monotap::capture::latestStarts;
using monotap::capture::PacketTimeline;
using monotap::capture::ReadPacket;

constexpr std::uint64_t kLate = 48000, kSlack = 2880;
constexpr std::int64_t kTick = 960;

struct Story {
    const char* name;
    std::vector<const char*> events;
};

// Runs the timeline through a story and keeps what it writes.
class Output {
public:
    void play(const std::string& event) {
        std::istringstream words(event);
        std::string verb;
        words >> verb;
        if (verb == "begin") {
            words >> begin_;
            timeline_.begin(begin_);
        } else if (verb == "read") {
            std::int64_t at;
            char colon;
            words >> at >> colon;
            std::string rest;
            std::getline(words, rest);
            read(at, rest);
        } else if (verb == "stream") {
            std::int64_t from, to;
            std::uint64_t position;
            std::string stamp;
            words >> from >> to >> position >> stamp;
            for (std::int64_t end = from + 480; end <= to; end += 480, position += 480) {
                std::string packet = std::to_string(position) + " 480";
                if (!stamp.empty()) packet += " s=" + std::to_string(end - 480 + std::stoll(stamp.substr(2)));
                read(end, packet);
            }
        } else if (verb == "ticks") {
            std::int64_t from, to;
            words >> from >> to;
            for (std::int64_t at = from; at <= to; at += kTick) {
                written_ += timeline_.idle(at);
                const std::int64_t behind = at - begin_ - static_cast<std::int64_t>(written_);
                EXPECT_LE(behind, static_cast<std::int64_t>(kLate) + kTick)
                    << "at " << at << " the output is " << behind / 48000.0 << " s behind the clock";
            }
        } else if (verb == "lag") {
            std::int64_t at, lag;
            words >> at >> lag;
            const std::int64_t behind = at - begin_ - static_cast<std::int64_t>(written_);
            EXPECT_EQ(behind, lag) << "at " << at << " the output is " << behind << " frames behind the clock ("
                                   << behind / 48000.0 << " s)";
        } else {
            FAIL() << "no such event: " << event;
        }
    }

    // Every frame delivered came out, once each.
    void checkWhole() const {
        for (const auto& [recording, ranges] : delivered_) {
            std::vector<std::pair<std::uint64_t, std::uint64_t>> sorted = ranges;
            std::sort(sorted.begin(), sorted.end());
            std::uint64_t unique = 0, reached = 0;
            for (auto [from, to] : sorted) {
                from = std::max(from, reached);
                if (to > from) unique += to - from;
                reached = std::max(reached, to);
            }
            const auto found = dataWritten_.find(recording);
            const std::uint64_t written = found == dataWritten_.end() ? 0 : found->second;
            EXPECT_EQ(written, unique) << "recording " << recording << ": " << unique << " frames delivered, "
                                       << written << " written";
        }
    }

private:
    void read(std::int64_t at, const std::string& list) {
        struct Packet {
            std::uint64_t position, frames;
            bool discontinuous, fresh;
        };
        std::vector<Packet> packets;
        std::vector<ReadPacket> times;
        std::istringstream entries(list);
        std::string entry;
        while (std::getline(entries, entry, ',')) {
            std::istringstream words(entry);
            Packet packet{};
            ReadPacket time;
            words >> packet.position >> packet.frames;
            std::string flag;
            while (words >> flag) {
                if (flag.rfind("s=", 0) == 0) time.stamp = std::stoll(flag.substr(2));
                packet.discontinuous |= flag == "disc";
                packet.fresh |= flag == "new";
            }
            time.frames = packet.frames;
            packets.push_back(packet);
            times.push_back(time);
        }
        const std::vector<std::int64_t> starts = latestStarts(times, at, 2 * static_cast<std::int64_t>(kLate));
        for (std::size_t i = 0; i < packets.size(); ++i) {
            const Packet& packet = packets[i];
            // Positions that start afresh number other frames.
            if (packet.fresh || (packet.discontinuous && packet.position < end_)) {
                ++recording_;
                end_ = 0;
            }
            if (packet.fresh) timeline_.newRecording();
            const auto placed = timeline_.packet(packet.position, packet.frames, packet.discontinuous, starts[i]);
            delivered_[recording_].push_back({packet.position, packet.position + packet.frames});
            if (placed.skip < packet.frames) {
                EXPECT_GE(packet.position + placed.skip, end_) << "a frame written twice, at read " << at;
                end_ = packet.position + packet.frames;
                dataWritten_[recording_] += packet.frames - placed.skip;
            }
            written_ += placed.silence + (packet.frames - std::min(placed.skip, packet.frames));
        }
        written_ += timeline_.idle(at);  // the capture thread's tick after each read
    }

    PacketTimeline timeline_{kLate, kSlack};
    std::int64_t begin_ = 0;
    std::uint64_t written_ = 0;
    int recording_ = 0;
    std::uint64_t end_ = 0;  // the device position after the last frame written
    std::map<int, std::vector<std::pair<std::uint64_t, std::uint64_t>>> delivered_;
    std::map<int, std::uint64_t> dataWritten_;
};

const Story kStories[] = {
    {"packets in a row: nothing added", {"begin 0", "stream 0 48000 0", "lag 48000 0"}},
    {"a late first packet follows the silence of the time before it",
     {"begin 0", "read 72480: 0 480", "lag 72480 0", "stream 72480 96000 480", "lag 96000 0"}},
    {"a burst read late by a busy reader: placed by its positions, no silence",
     {"begin 0", "stream 0 4800 0",
      "read 48000: 4800 4800, 9600 4800, 14400 4800, 19200 4800, 24000 4800, 28800 4800, 33600 4800, 38400 4800, "
      "43200 4800",
      "lag 48000 0", "stream 48000 96000 48000", "lag 96000 0"}},
    {"a burst the device stamped as it was recorded, read late",
     {"begin 0", "stream 0 4800 0", "read 43200: 4800 19200 s=4800, 24000 19200 s=24000", "lag 43200 0",
      "stream 43200 48000 43200", "lag 48000 0"}},
    {"a burst taken from the server at once (one stamp for all), read late",
     {"begin 0", "stream 0 4800 0", "read 48000: 4800 14400 s=40000, 19200 14400 s=40000, 33600 14400 s=40000",
      "lag 48000 0", "stream 48000 96000 48000", "lag 96000 0"}},
    {"stamps in the future or from long before are no times of the packets",
     {"begin 0", "stream 0 4800 0", "read 9600: 4800 4800 s=500000", "lag 9600 0", "read 14400: 9600 4800 s=-900000",
      "lag 14400 0"}},
    {"positions stood still through five gaps of two seconds: every gap written whole",
     {"begin 0", "stream 0 48000 0", "ticks 48000 144000", "stream 144000 192000 48000", "ticks 192000 288000",
      "stream 288000 336000 96000", "ticks 336000 432000", "stream 432000 480000 144000", "ticks 480000 576000",
      "stream 576000 624000 192000", "ticks 624000 720000", "stream 720000 768000 240000", "lag 768000 0"}},
    {"while no packet comes the output trails the clock by the late allowance, a tick at most",
     {"begin 0", "stream 0 48000 0", "ticks 48000 144000", "lag 144000 48000", "ticks 144000 144500",
      "lag 144500 48500", "stream 144500 192500 48000", "lag 192500 0"}},
    {"positions stood still for half a second, then just over a second",
     {"begin 0", "stream 0 48000 0", "ticks 48000 72000", "stream 72000 96000 48000", "lag 96000 0",
      "ticks 96000 148800", "stream 148800 168000 72000", "lag 168000 0"}},
    {"positions that counted half a second, then just over a second: silence to the frame",
     {"begin 0", "stream 0 48000 0", "ticks 48000 72000", "read 72480: 72000 480", "lag 72480 0",
      "stream 72480 96000 72480", "ticks 96000 148800", "stream 148800 168000 148800", "lag 168000 0"}},
    {"positions that counted the time, read late with the device's stamp: silence to the frame",
     {"begin 0", "stream 0 48000 0", "read 60000: 50000 480 s=50000", "lag 60000 9520", "stream 60000 96000 60000",
      "lag 96000 0"}},
    {"a lone packet read late with no stamp: the clock places it, and the time still adds up",
     {"begin 0", "stream 0 48000 0", "read 60000: 50000 480", "lag 60000 0", "stream 60000 96000 60000",
      "lag 96000 0"}},
    {"pauses shorter than the slack are carried, and written at the next gap",
     {"begin 0", "stream 0 48000 0", "ticks 48000 49920", "stream 49920 60000 48000", "lag 60000 1920",
      "ticks 60000 61920", "stream 61920 72000 58080", "lag 72000 3840", "ticks 72000 96000",
      "stream 96000 144000 68160", "lag 144000 0"}},
    {"what a short pause leaves, then nothing for a while: no further behind than the allowance and a tick",
     {"begin 0", "stream 0 48000 0", "read 51360: 48480 480 disc", "lag 51360 2400", "stream 51360 96000 48960",
      "ticks 96000 192000", "lag 192000 48000"}},
    {"a discontinuity that counted less than the time lost: the clock says how long",
     {"begin 0", "stream 0 48000 0", "read 62880: 48480 480 disc", "lag 62880 0", "stream 62880 96000 48960",
      "lag 96000 0"}},
    {"a discontinuity that counted what was lost: silence to the frame",
     {"begin 0", "stream 0 48000 0", "read 49920: 49440 480 disc", "lag 49920 0", "stream 49920 96000 49920",
      "lag 96000 0"}},
    {"a jump beyond the time that passed is believed only up to the clock",
     {"begin 0", "stream 0 48000 0", "read 48480: 100000000 480", "lag 48480 0",
      "stream 48480 96000 100000480", "lag 96000 0"}},
    {"frames delivered twice are written once",
     {"begin 0", "stream 0 48000 0", "read 48480: 47760 720", "read 48960: 47760 720", "read 49440: 48480 960",
      "lag 49440 0"}},
    {"positions that start afresh (a discontinuity backwards) follow what was written",
     {"begin 0", "stream 0 48000 96000", "read 48480: 0 480 disc", "stream 48480 96000 480", "lag 96000 0"}},
    {"another recording's first packet comes after the clock's time since the last",
     {"begin 0", "stream 0 48000 0", "read 62880: 5000000 480 new", "lag 62880 0",
      "stream 62880 96000 5000480", "lag 96000 0"}},
    {"a change of recording during the clock's silence adds only what the clock left",
     {"begin 0", "stream 0 48000 0", "ticks 48000 120000", "read 120480: 7 480 new", "lag 120480 0",
      "stream 120480 144000 487", "lag 144000 0"}},
    {"a server frozen for two seconds, then the last second of it at once: nothing added",
     {"begin 0", "stream 0 48000 0", "ticks 48000 144000",
      "read 144000: 48000 24000 s=144000, 72000 24000 s=144000", "lag 144000 0", "stream 144000 192000 96000",
      "lag 192000 0"}},
};

TEST(PacketTimelineTest, KeepsToTheWallClockAndWritesEachFrameOnce) {
    for (const Story& story : kStories) {
        SCOPED_TRACE(story.name);
        Output output;
        for (const char* event : story.events) {
            SCOPED_TRACE(event);
            output.play(event);
        }
        output.checkWhole();
    }
}

// The latest starts of packets read together: each bound by the next one
// and the read, and by its own stamp where that is tighter and believable.
TEST(PacketTimelineTest, BoundsWhenPacketsReadTogetherBegan) {
    const std::vector<ReadPacket> burst = {{480, std::nullopt}, {480, std::nullopt}, {480, std::nullopt}};
    EXPECT_EQ(latestStarts(burst, 10000, 96000), (std::vector<std::int64_t>{8560, 9040, 9520}));
    const std::vector<ReadPacket> stamped = {{480, 1000}, {480, 9500}, {480, 9400}};
    EXPECT_EQ(latestStarts(stamped, 10000, 96000), (std::vector<std::int64_t>{1000, 8920, 9400}))
        << "a stamp tighter than the next packet's bound holds for the ones before it too";
    const std::vector<ReadPacket> wrong = {{480, 20000}, {480, -200000}};
    EXPECT_EQ(latestStarts(wrong, 10000, 96000), (std::vector<std::int64_t>{9040, 9520}))
        << "a stamp after the read, or from before what the buffer holds, is ignored";
}

// A long run with a jittery reader, bursts, idle spells and stood-still
// gaps: the output's length stays the wall clock's, and every frame
// delivered comes out once, in order.
TEST(PacketTimelineTest, KeepsTheWallClockOverALongRun) {
    PacketTimeline timeline(kLate, kSlack);
    timeline.begin(0);
    std::uint64_t written = 0, dataWritten = 0, position = 0, lastEnd = 0;
    std::int64_t now = 0;
    std::uint32_t seed = 7;
    auto random = [&seed](std::uint32_t below) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % below;
    };
    std::vector<std::pair<std::uint64_t, std::int64_t>> waiting;  // position, recorded at
    for (int i = 0; i < 20000; ++i) {
        now += 480;
        waiting.push_back({position, now - 480});
        position += 480;
        if (random(100) < 3) {
            // Nothing comes for a while: the positions stand still (Wine) or
            // count the time (loopback's idle), the clock ticking meanwhile.
            const std::int64_t quiet = 480 * (1 + random(400));
            for (std::int64_t t = kTick; t <= quiet; t += kTick) written += timeline.idle(now + t);
            now += quiet;
            if (random(2) == 0) position += static_cast<std::uint64_t>(quiet);
        }
        if (random(4) == 0) continue;  // the reader is late: the packets wait
        std::vector<ReadPacket> times;
        for (std::size_t k = 0; k < waiting.size(); ++k) times.push_back({480, std::nullopt});
        const std::vector<std::int64_t> starts = latestStarts(times, now, 2 * static_cast<std::int64_t>(kLate));
        for (std::size_t k = 0; k < waiting.size(); ++k) {
            const auto placed = timeline.packet(waiting[k].first, 480, false, starts[k]);
            ASSERT_GE(waiting[k].first + placed.skip, lastEnd) << "a frame written twice at packet " << i;
            written += placed.silence + (480 - placed.skip);
            dataWritten += 480 - placed.skip;
            lastEnd = waiting[k].first + 480;
        }
        waiting.clear();
        written += timeline.idle(now);
    }
    EXPECT_EQ(dataWritten + 480 * waiting.size(), 20000u * 480u) << "frames delivered were lost";
    const std::int64_t behind = now - static_cast<std::int64_t>(written) - 480 * static_cast<std::int64_t>(waiting.size());
    EXPECT_LE(std::abs(behind), static_cast<std::int64_t>(kSlack))
        << "the output drifted from the wall clock by " << behind << " frames";
}

}  // namespace
