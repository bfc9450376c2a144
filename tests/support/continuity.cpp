/*
 * Matches a program's output against the signal played, as raw 32-bit patterns, and turns each
 * departure into a classified fault. continuity() walks the output once while tracking the frame
 * due next; samples that don't fit are tallied as silence or strangers until a known frame turns
 * up again, and that tally then becomes faults. onlyStallsTheRecorderHadToo() weighs two such
 * results against each other, and describe() puts one into words. Fault ranges are half-open and
 * count frames of the signal, while `at` counts samples of the output.
 */
#include "tests/support/continuity.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <sstream>
#include <utility>

namespace testing_support {

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);
// Samples that must agree before the output is taken to continue at some
// frame: a single binary32 value recurs now and then in 96 000 random ones.
constexpr std::size_t kConfirm = 8;

bool silent(std::uint32_t bits) { return (bits & 0x7fffffffu) == 0; }  // +0 or -0

// Copies the bytes out, so the source needs no particular alignment, and comparing integers keeps
// equality bitwise: +0 differs from -0, and a NaN equals itself. The zero check keeps a possibly
// null data() away from memcpy.
std::vector<std::uint32_t> words(const void* data, std::size_t count) {
    std::vector<std::uint32_t> result(count);
    if (count > 0) std::memcpy(result.data(), data, count * sizeof(std::uint32_t));
    return result;
}

}  // namespace

// Bytes after the last whole sample are ignored. If no frame is found, `found` stays false and the
// fault list stays empty, so callers must test `found` before reading an empty list as success.
Continuity continuity(const std::string& output, const std::vector<float>& played) {
    Continuity result;
    result.frames = played.size();
    const std::vector<std::uint32_t> out = words(output.data(), output.size() / 4);
    const std::vector<std::uint32_t> frames = words(played.data(), played.size());
    result.outputSamples = out.size();
    result.sounding =
        static_cast<std::size_t>(std::count_if(out.begin(), out.end(), [](auto s) { return !silent(s); }));

    // Sorting by bits puts equal values side by side, so locate() finds its candidates by binary
    // search instead of scanning the whole signal for each stray sample.
    std::vector<std::pair<std::uint32_t, std::size_t>> index;  // (bits, frame), sorted
    index.reserve(frames.size());
    for (std::size_t j = 0; j < frames.size(); ++j) index.emplace_back(frames[j], j);
    std::sort(index.begin(), index.end());

    // Whether the output from sample `i` on goes on with the frames from `j`.
    const auto agree = [&](std::size_t i, std::size_t j) {
        // Near the end of the signal or of the output fewer than kConfirm samples remain, and
        // those that do are enough; otherwise a resumption on the last few frames would go
        // unrecognised.
        const std::size_t length = std::min({kConfirm, frames.size() - j, out.size() - i});
        return length > 0 && std::equal(out.begin() + i, out.begin() + i + length, frames.begin() + j);
    };
    // The frame the output at `i` goes on with, the nearest to `next`.
    const auto locate = [&](std::size_t i, std::size_t next) {
        std::size_t best = kNone;
        const auto distance = [&](std::size_t j) {
            // Doubling the distance leaves room to break ties in favour of going forward: with 100
            // due, frame 103 scores 6 and frame 97 scores 7, so a loss is preferred to an equally
            // long repeat. Before the first match the earliest frame wins.
            return next == kNone ? j : j >= next ? 2 * (j - next) : 2 * (next - j) + 1;
        };
        // The comparison looks at the bits alone, so the frame number 0 in the key has no effect.
        auto [lo, hi] = std::equal_range(index.begin(), index.end(), std::make_pair(out[i], std::size_t{0}),
                                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto it = lo; it != hi; ++it)
            if (agree(i, it->second) && (best == kNone || distance(it->second) < distance(best))) best = it->second;
        return best;
    };

    std::size_t next = kNone;  // the frame due next; kNone until the first is found
    std::size_t silence = 0;   // samples of silence since the last frame
    std::size_t other = 0;     // samples since then that are neither silence nor the frames due
    std::size_t otherAt = 0;   // where they began
    const auto inside = [&] { return next != kNone && next < frames.size(); };
    std::size_t gap = 0;  // the silence before the next fault
    const auto fault = [&](Continuity::Kind kind, std::size_t from, std::size_t to, std::size_t at,
                           std::size_t count = 0) {
        result.faults.push_back({kind, from, to, at, count, std::exchange(gap, 0)});
    };
    // The output goes on with frame `j` at sample `i`: what became of those
    // between, and of the samples that came in their place.
    const auto resume = [&](std::size_t j, std::size_t i) {
        // Silence broken up by stray samples is summed and counted as one place. The first fault
        // recorded below takes the amount as its silenceBefore, and fault() clears it so that a
        // second one doesn't report it again.
        if (silence > 0) {
            result.silence += silence;
            ++result.silences;
            gap = std::exchange(silence, 0);
        }
        const std::size_t at = other > 0 ? otherAt : i;
        // Stray samples are paired one to one with the frames skipped. With frame 10 due and the
        // output resuming at 15, 3 strays give 10..12 altered and 13..14 lost; 7 strays give
        // 10..14 altered and 2 foreign. When j equals next, all strays are foreign.
        if (j >= next) {
            const std::size_t replaced = std::min(other, j - next);
            if (replaced > 0) fault(Continuity::Kind::altered, next, next + replaced, at, replaced);
            if (next + replaced < j) fault(Continuity::Kind::lost, next + replaced, j, at + replaced);
            if (other > replaced) fault(Continuity::Kind::foreign, j, j, at + replaced, other - replaced);
        } else {
            if (other > 0) fault(Continuity::Kind::foreign, next, next, at, other);
            fault(Continuity::Kind::repeated, j, next, i);
        }
        // Silence alone, with the due frame following it, records no fault, so the amount must be
        // dropped here or it would be attached to a later one.
        gap = 0;
        other = 0;
        next = j;
    };

    for (std::size_t i = 0; i < out.size();) {
        // The due frame is tested before silence, so a frame that is itself zero counts as played
        // when it comes in its turn. One equal sample suffices here; the longer confirmation
        // applies to jumps.
        if (inside() && out[i] == frames[next]) {
            if (silence > 0 || other > 0) resume(next, i);
            ++next;
            ++result.inOrder;
            ++i;
            continue;
        }
        if (silent(out[i])) {
            // Silence before the first frame or after the last is not between frames and stays
            // uncounted.
            if (inside()) ++silence;
            ++i;
            continue;
        }
        if (const std::size_t j = locate(i, next); j != kNone) {
            if (next == kNone) {
                result.found = true;
                result.first = j;
                result.firstAt = i;
                next = j;
            } else {
                resume(j, i);
            }
            continue;  // out[i] is frames[j]: taken in order on the next turn
        }
        // Only the first stray of a run sets otherAt; later ones just raise the count.
        if (inside() && other++ == 0) otherAt = i;
        ++i;
    }
    if (inside()) {  // the rest never came out: the output ends, or goes on with other samples
        fault(Continuity::Kind::lost, next, frames.size(), other > 0 ? otherAt : out.size());
    }
    return result;
}

// Works on frame numbers of the shared signal, which makes the two results comparable although
// their outputs start at different moments. A program without faults passes once the checks on the
// recorder and the starting frame hold.
bool onlyStallsTheRecorderHadToo(const Continuity& program, const Continuity& recorder, std::size_t leadIn,
                                 bool garblingExcused) {
    // A foreign fault has an empty frame range, so its length comes from `count`.
    const auto length = [](const Continuity::Fault& fault) { return std::max(fault.to - fault.from, fault.count); };
    if (!program.found || !recorder.found || recorder.first > kSameStall) return false;
    for (const Continuity::Fault& theirs : recorder.faults)
        if (length(theirs) > kSameStall) return false;
    if (program.first > std::max(leadIn, recorder.first)) return false;
    std::size_t excused = 0;
    for (const Continuity::Fault& fault : program.faults) {
        if (length(fault) > kSameStall) return false;
        if (fault.kind != Continuity::Kind::lost && !garblingExcused) return false;
        // Both ranges must overlap once widened by kSameStall. For a recorder fault over frames
        // 10000..10099, a program fault starting at 14000 is near, while one starting at 14900 is
        // not.
        const bool near = std::any_of(recorder.faults.begin(), recorder.faults.end(), [&](const auto& theirs) {
            return theirs.from < fault.to + kSameStall && fault.from < theirs.to + kSameStall;
        });
        if (!near) return false;
        excused += length(fault);
    }
    // Caps the total, so that many small faults can't all shelter behind one of the recorder's:
    // two recorder faults excuse at most 9600 frames.
    return excused <= kSameStall * recorder.faults.size();
}

std::string Continuity::describe(std::size_t listed) const {
    std::ostringstream text;
    if (!found) {
        text << "none of the " << frames << " frames played came out, in " << outputSamples << " samples of output ("
             << sounding << " of them not silence)";
        return text.str();
    }
    std::size_t lost = 0, lostPlaces = 0, repeated = 0, altered = 0, foreign = 0, multiple = 0;
    for (const Fault& f : faults) {
        switch (f.kind) {
            case Kind::lost:
                lost += f.to - f.from;
                ++lostPlaces;
                // gcd(0, n) is n, so the first loss seeds the value; losses of 480 and 1200 frames
                // then give 240. A common factor hints that audio went missing in whole blocks.
                multiple = std::gcd(multiple, f.to - f.from);
                break;
            case Kind::repeated:
                repeated += f.to - f.from;
                break;
            case Kind::altered:
                altered += f.to - f.from;
                break;
            case Kind::foreign:
                foreign += f.count;
                break;
        }
    }
    text << inOrder << " of the " << frames << " frames played came out in order, bit for bit";
    if (first > 0) text << "; frames 0.." << first - 1 << " never did";
    if (lost > 0) {
        text << "; " << lost << " lost in " << lostPlaces << (lostPlaces == 1 ? " place" : " places");
        if (lostPlaces > 1 && multiple > 1) text << " (each a multiple of " << multiple << " frames)";
    }
    if (repeated > 0) text << "; " << repeated << " repeated";
    if (altered > 0) text << "; " << altered << " altered";
    if (foreign > 0) text << "; " << foreign << " samples that are none of the frames among them";
    if (silence > 0) text << "; " << silence << " samples of silence between frames in " << silences << " places";
    text << " (the output holds " << outputSamples << " samples; frame " << first << " is at sample " << firstAt << ")";
    std::size_t shown = 0;
    for (const Fault& f : faults) {
        // The count is tested before a fault is printed, so exactly `listed` faults appear and the
        // remainder is summed up in one line.
        if (shown++ == listed) {
            text << "\n  and " << faults.size() - listed << " more";
            break;
        }
        text << "\n  ";
        const auto frameRange = [&](std::size_t from, std::size_t to) {
            std::ostringstream range;
            range << (to - from == 1 ? "frame " : "frames ") << from;
            // `to` is exclusive but the text is inclusive: 10 to 13 prints as "frames 10..12 (3)".
            if (to - from > 1) range << ".." << to - 1 << " (" << to - from << ")";
            return range.str();
        };
        switch (f.kind) {
            case Kind::lost:
                // continuity() places a loss at outputSamples when the output stopped with no
                // stray samples pending, a position where no sample exists to point at.
                text << frameRange(f.from, f.to) << " lost, "
                     << (f.at == outputSamples ? "the output ends first" : "at output sample " + std::to_string(f.at));
                break;
            case Kind::repeated:
                text << "after frame " << f.to - 1 << " the output goes back to frame " << f.from << " ("
                     << f.to - f.from << " again), at output sample " << f.at;
                break;
            case Kind::altered:
                text << frameRange(f.from, f.to) << " altered, at output sample " << f.at;
                break;
            case Kind::foreign:
                text << f.count << " samples that are none of the frames before frame " << f.from
                     << ", at output sample " << f.at;
                break;
        }
        if (f.silenceBefore > 0) text << ", after " << f.silenceBefore << " samples of silence";
    }
    return text.str();
}

}  // namespace testing_support
