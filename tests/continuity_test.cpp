// The check the end-to-end tests hold the program's output to: where the
// played frames went. Silence between frames passes; anything else that
// befell a frame is found, at the right frames.
#include "tests/support/continuity.h"

#include <gtest/gtest.h>

#include <functional>
#include <tuple>

#include "tests/buffer_shapes.h"
#include "tests/support/reference_mix.h"

namespace {

using testing_support::continuity;
using testing_support::Continuity;
using Kind = Continuity::Kind;
using Samples = std::vector<float>;

// Noise, so that a run of samples in an output points to one place in the signal; a periodic tone
// would fit in many.
const Samples kPlayed = testing_support::noise(4800, 5);

// The range is half-open, as in the faults: leaving out 1024 to 1280 loses the 256 frames 1024 to
// 1279. Bounds are not checked, so `to` may be at most 4800.
Samples frames(std::size_t from, std::size_t to) { return Samples(kPlayed.begin() + from, kPlayed.begin() + to); }
Samples silence(std::size_t count) { return Samples(count, 0.0f); }
Samples joined(const std::vector<Samples>& parts) {
    Samples all;
    for (const Samples& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

struct Case {
    std::string name;
    Samples output;
    std::size_t first;                                               // the first frame found
    std::vector<std::tuple<Kind, std::size_t, std::size_t>> faults;  // kind, from, to
    std::size_t silence;                                             // samples between frames
};

std::vector<Case> cases() {
    const Samples other = testing_support::noise(300, 6);
    // Two neighbouring frames are changed in different ways and must come out as one fault, 2000
    // to 2002. The length stays the same, so nothing counts as lost.
    Samples altered = kPlayed;
    altered[2000] = -altered[2000];
    altered[2001] = 0.5f;
    // Only what lies between the first and the last frame found counts as silence or foreign:
    // "whole" has 1000 silent samples around it and expects 0, and the 300 other samples ahead of
    // "the end missing" are no fault. Frames missing at the start only move `first`, while those
    // missing at the end are a loss. A foreign fault has from equal to to, since no played frame
    // is gone. Frames overwritten with silence count twice, as 256 lost and as 256 silent samples.
    return {
        {"whole", joined({silence(700), kPlayed, silence(300)}), 0, {}, 0},
        {"silence between frames", joined({frames(0, 1000), silence(256), frames(1000, 4800)}), 0, {}, 256},
        {"the first frames missing", joined({silence(50), frames(120, 4800)}), 120, {}, 0},
        {"a run lost", joined({frames(0, 1024), frames(1280, 4800)}), 0, {{Kind::lost, 1024, 1280}}, 0},
        {"frames written over with silence",
         joined({frames(0, 1024), silence(256), frames(1280, 4800)}),
         0,
         {{Kind::lost, 1024, 1280}},
         256},
        {"a run again", joined({frames(0, 2000), frames(1520, 4800)}), 0, {{Kind::repeated, 1520, 2000}}, 0},
        {"samples altered", altered, 0, {{Kind::altered, 2000, 2002}}, 0},
        {"other samples among the frames",
         joined({frames(0, 3000), other, frames(3000, 4800)}),
         0,
         {{Kind::foreign, 3000, 3000}},
         0},
        {"the end missing", joined({other, frames(0, 4000), silence(900)}), 0, {{Kind::lost, 4000, 4800}}, 0},
        {"a pause of the output mid-frame", joined({frames(0, 10), silence(3), frames(10, 4800)}), 0, {}, 3},
    };
}

class ContinuityOf : public ::testing::TestWithParam<Case> {};

TEST_P(ContinuityOf, FindsWhatBefellTheFrames) {
    const Case& c = GetParam();
    const Continuity found = continuity(testing_support::bytesOf(c.output), kPlayed);
    SCOPED_TRACE(found.describe());
    // The remaining values describe where the signal lies, so they are compared only once it was
    // found.
    ASSERT_TRUE(found.found);
    EXPECT_EQ(found.first, c.first);
    // Reduced to kind and range, the fields a row states; a Fault carries more than these.
    std::vector<std::tuple<Kind, std::size_t, std::size_t>> faults;
    for (const Continuity::Fault& f : found.faults) faults.emplace_back(f.kind, f.from, f.to);
    EXPECT_EQ(faults, c.faults);
    EXPECT_EQ(found.silence, c.silence);
    // Neither silence nor a late start breaks the output: the row that begins at frame 120 still
    // has to be unbroken.
    EXPECT_EQ(found.unbroken(), c.faults.empty());
}

INSTANTIATE_TEST_SUITE_P(Outputs, ContinuityOf, ::testing::ValuesIn(cases()), [](const auto& info) {
    std::string name = info.param.name;
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
});

// A signal that is nowhere in the output must not pass as unbroken.
TEST(Continuity, FindsNoneInOtherSamples) {
    const Continuity found =
        continuity(testing_support::bytesOf(joined({silence(100), testing_support::noise(4800, 7)})), kPlayed);
    EXPECT_FALSE(found.found) << found.describe();
    EXPECT_FALSE(found.unbroken());
}

// Which faults of the program's output a recorder beside it excuses: only
// those it shows came from a stall of the machine. Frames of a two-second
// signal; the recorder's faults and the program's as kind, from, to.
struct StallCase {
    std::string name;
    // The recorder comes first in a row, but onlyStallsTheRecorderHadToo takes the program first.
    // Both have the same type, so a swap would compile.
    std::vector<std::tuple<Kind, std::size_t, std::size_t>> recorder, program;
    // Whether altered frames beside a stall are excused as well as lost ones: the same altered run
    // is excused with true and not with false.
    bool garblingExcused;
    bool excused;
};

// Makes a finding by hand, without any audio, so the rule for excusing faults is tested apart from
// the search that finds them.
Continuity heard(const std::vector<std::tuple<Kind, std::size_t, std::size_t>>& faults, std::size_t first = 0) {
    Continuity result;
    // Two seconds at 48 000 frames per second.
    result.frames = 96000;
    result.found = true;
    result.first = first;
    for (const auto& [kind, from, to] : faults)
        result.faults.push_back({kind, from, to, 0, kind == Kind::foreign ? to - from : 0, 0});
    return result;
}

class StallsExcused : public ::testing::TestWithParam<StallCase> {};

TEST_P(StallsExcused, OnlyWhereTheRecorderShowsTheSameStall) {
    const StallCase& c = GetParam();
    EXPECT_EQ(testing_support::onlyStallsTheRecorderHadToo(heard(c.program), heard(c.recorder), 480, c.garblingExcused),
              c.excused);
}

std::vector<StallCase> stallCases() {
    const auto lost = [](std::size_t from, std::size_t to) { return std::make_tuple(Kind::lost, from, to); };
    const auto altered = [](std::size_t from, std::size_t to) { return std::make_tuple(Kind::altered, from, to); };
    const auto repeated = [](std::size_t from, std::size_t to) { return std::make_tuple(Kind::repeated, from, to); };
    // Ten losses of 512 frames, each near the one stall, 5120 frames in all.
    std::vector<std::tuple<Kind, std::size_t, std::size_t>> manyLosses;
    // A step of 520 leaves 8 heard frames between losses, which keeps them separate faults. The
    // last runs from 14680 to 15192, nearer to a stall at 14000 than to one at 10000.
    for (std::size_t at = 10000; at < 10000 + 10 * 520; at += 520) manyLosses.push_back(lost(at, at + 512));
    // The rows close in on the rule from both sides. A loss starting 2304 frames after the
    // recorder's ended is excused, one starting 9744 after is not, nor is a single loss of 6000
    // frames. The guard's row loses 1024 frames for the recorder's 256: the missed cycle and the
    // three buffers CycleGuard then drops, 4 * 256. A recorder that lost the whole second half
    // excuses nothing, although its loss covers the program's.
    return {
        {"TheRecorderHeardEverything", {}, {lost(40000, 40512)}, true, false},
        {"TheSameCycleLost", {lost(40000, 40256)}, {lost(40000, 40256)}, true, true},
        {"TheGuardsCyclesAfterAMissedOne", {lost(40000, 40256)}, {lost(40000, 41024)}, false, true},
        {"AMissedCycleOfTheSameStallALittleApart", {lost(40000, 40256)}, {lost(42560, 43584)}, false, true},
        {"ALossFarFromTheRecordersOwn", {lost(40000, 40256)}, {lost(50000, 50256)}, true, false},
        {"ALossLongerThanAStall", {lost(40000, 40256)}, {lost(40000, 46000)}, true, false},
        {"ARecorderThatStoppedHearingExcusesNothing", {lost(48000, 96000)}, {lost(50000, 50256)}, true, false},
        {"ManyLossesAroundOneStall", {lost(10000, 10256)}, manyLosses, true, false},
        {"ManyLossesAroundTwoStalls", {lost(10000, 10256), lost(14000, 14256)}, manyLosses, true, true},
        {"AGarbledCycleThroughPipeWiresPulseServer", {lost(40000, 40256)}, {altered(40256, 40512)}, true, true},
        {"AGarbledCycleWhereItMustBeDropped", {lost(40000, 40256)}, {altered(40256, 40512)}, false, false},
        {"AudioAgainWhereItMustBeDropped", {lost(40000, 40256)}, {repeated(39744, 40000)}, false, false},
        {"AGarbledCycleTheRecorderHeardWhole", {}, {altered(40256, 40512)}, true, false},
    };
}

// These names are used unchanged, so a row's name must be letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Recorders, StallsExcused, ::testing::ValuesIn(stallCases()),
                         [](const auto& info) { return info.param.name; });

TEST(StallsExcused, AStartNoLaterThanTheRecordersOrWithinTheLeadIn) {
    // With a lead-in of 480 frames, a start at 400 passes on its own. A start at 900 is past it
    // and passes only beside a recorder that began later still, at 1000.
    EXPECT_TRUE(testing_support::onlyStallsTheRecorderHadToo(heard({}, 400), heard({}, 0), 480, true));
    EXPECT_TRUE(testing_support::onlyStallsTheRecorderHadToo(heard({}, 900), heard({}, 1000), 480, true));
    EXPECT_FALSE(testing_support::onlyStallsTheRecorderHadToo(heard({}, 900), heard({}, 0), 480, true));
}

}  // namespace
