// Where the frames of a known signal went in the program's output: which
// came out in order, bit for bit, and, of those that did not, which were
// lost, repeated or altered, and where. Silence between frames is told
// apart: a player starved of CPU leaves some, and the program is not at
// fault for it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace testing_support {

struct Continuity {
    enum class Kind {
        lost,      // frames [from, to) are missing at output sample `at`
        repeated,  // frames [from, to) come again at `at`
        altered,   // frames [from, to) come out as other samples at `at`
        foreign,   // `count` samples that are none of the frames, before frame `from`, at `at`
    };
    struct Fault {
        Kind kind;
        std::size_t from, to;
        std::size_t at;
        std::size_t count;          // output samples the fault spans (foreign, altered)
        std::size_t silenceBefore;  // samples of silence just before it in the output
    };

    std::size_t frames = 0;    // played
    bool found = false;        // any of them in the output
    std::size_t first = 0;     // the first frame found; those before it never came out
    std::size_t firstAt = 0;   // its output sample
    std::size_t inOrder = 0;   // frames that came out in place, bit for bit
    std::size_t silence = 0;   // samples of silence between frames
    std::size_t silences = 0;  // the places where silence came between frames
    std::vector<Fault> faults;
    std::size_t outputSamples = 0;
    std::size_t sounding = 0;  // output samples that are not silence

    // The frames from the first found to the last all came out in order,
    // with nothing but silence between them.
    bool unbroken() const { return found && faults.empty(); }
    // What came out, in words: the counts, then each fault (the first `listed`).
    std::string describe(std::size_t listed = 12) const;
};

// `output`: the program's stdout, binary32 samples from its first byte;
// `played`: the mono frames it must hold, in order.
Continuity continuity(const std::string& output, const std::vector<float>& played);

// How far from a fault of the recorder beside the program a fault of the
// program's is the same stall, and how long either may be: 100 ms. A
// PipeWire graph waits for no client: when the machine stalls (a virtual
// machine's CPUs held by its host, every core busy) every client misses
// cycles around the same moment, each a little apart, and such stalls come
// in bursts. A server that skips a player's frames to catch up shows the
// same way.
inline constexpr std::size_t kSameStall = 4800;

// Whether the faults of `program` (what the program wrote) are stalls of
// the machine that `recorder` (the same signal as a recorder of the server's
// own heard it beside the program) shows too, so not the program's:
// - the recorder heard the signal through, its own faults each at most
//   kSameStall long (a recorder that died or stalled excuses nothing);
// - each fault of the program is at most kSameStall long and lies within
//   kSameStall of one of the recorder's, and together they are at most
//   kSameStall per fault of the recorder's;
// - the program's frames start no later than the recorder's, or within
//   `leadIn`;
// - only losses, unless `garblingExcused`: a client handed a buffer the
//   server rewrote while it took it late gets garbled audio, which
//   PipeWire's PulseAudio server passes on as it came; a route that must
//   drop what it cannot trust gets no such excuse.
bool onlyStallsTheRecorderHadToo(const Continuity& program, const Continuity& recorder, std::size_t leadIn,
                                 bool garblingExcused);

}  // namespace testing_support
