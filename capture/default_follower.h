// Deciding what to record while following the sound server's default output.
//
// The capture records the default output's monitor. When the user picks
// another default, the capture moves there; when the server ends the
// recording, it waits a moment to see whether a new default appears (then it
// moves there) or whether the recorded output is gone (then it follows the
// default, or stops if the server names none for a few such moments) or
// still there (then the recording was ended on purpose: a stop; one the
// server refused to make is asked for again, a few times). This class makes
// those decisions and nothing else: events go in, actions come out, and the
// backend carries them out with whatever library it speaks. It knows no
// library and no thread; the backend feeds it from one thread at a time.
//
// Every request it asks for (a look-up, a recording, a timer, a check)
// carries a generation. An answer with a generation other than the one it
// waits for is stale and changes nothing, so answers that arrive late or out
// of order cannot undo a newer decision. Only the newest wanted output is
// ever opened, a recording it gives up is always closed, and once the events
// stop, at most one recording remains.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace monotap::capture {

// An output of the sound server and the source its sound is recorded from.
// `serial` tells apart two output objects of one name: an output removed and
// added again (a device plugged back in, a driver reloaded) is another.
struct Output {
    std::string sink;
    std::string source;
    std::uint64_t serial = 0;
    bool operator==(const Output&) const = default;
};

namespace follow {

using Generation = std::uint64_t;

// Ask which output is the default now; answer with defaultLookedUp.
struct LookUpDefault {
    Generation generation;
};
// Start recording `output`; answer with recordingReady or recordingEnded.
struct Open {
    Generation generation;
    Output output;
};
// Stop recording (or stop creating) the recording of this generation, and
// deliver no more of its audio. It sends no further events.
struct Close {
    Generation generation;
};
// Call settleTimePassed with this generation after the settle time.
struct ArmSettleTimer {
    Generation generation;
};
// Forget the armed timer, if any.
struct CancelSettleTimer {};
// Ask whether `output` (that very object) still exists; answer with
// outputChecked.
struct CheckOutput {
    Generation generation;
    Output output;
};
// The first recording runs: the start has succeeded.
struct CompleteStart {};
// The start failed with this description.
struct FailStart {
    std::string description;
};
// The capture has ended for good, with this description.
struct Stop {
    std::string description;
};

using Action =
    std::variant<LookUpDefault, Open, Close, ArmSettleTimer, CancelSettleTimer, CheckOutput, CompleteStart, FailStart, Stop>;
using Actions = std::vector<Action>;

}  // namespace follow

class DefaultFollower {
public:
    enum class Phase {
        starting,          // the first recording is being created
        recording,         // one recording runs
        switching,         // one runs, its successor is being created
        retrying,          // one runs, the server refused its successor; the timer runs to ask again
        waitingToSettle,   // the server ended the recording (or refused its successor); the timer runs
        checkingOutput,    // asked whether the ended recording's output remains
        findingSuccessor,  // that output is gone; asked for the default (none named: settle again)
        replacing,         // nothing runs; a successor is being created
        stopped,           // the capture has ended; every event is ignored
    };

    // How many settle rounds the server may name no usable default after
    // the recorded output went, before the capture stops. PulseAudio names
    // the next default as it removes an output: naming none, it has none
    // left. PipeWire's session manager names it, as late as a busy machine
    // lets it run (seconds, beside busy loops): it is waited for longer,
    // while the server has outputs left to name (pipewire-pulse keeps a
    // Dummy Output when no other is left; PipeWire alone keeps none).
    static constexpr int kRoundsWithoutDefault = 4;
    static constexpr int kRoundsForTheSessionManager = 40;

    explicit DefaultFollower(Output first, int roundsWithoutDefault = kRoundsWithoutDefault)
        : first_(std::move(first)), roundsAllowed_(roundsWithoutDefault) {}

    follow::Actions start();
    follow::Actions defaultChanged();
    // `output` is empty when there is no default output, or it has no source,
    // or the look-up failed. `anyOutputLeft`: whether the server still has
    // some output (a session manager that has yet to name a default is
    // waited for only while there is one to name).
    follow::Actions defaultLookedUp(follow::Generation generation, std::optional<Output> output,
                                    bool anyOutputLeft = true);
    follow::Actions recordingReady(follow::Generation generation);
    // The server ended the recording, or could not create it.
    follow::Actions recordingEnded(follow::Generation generation, std::string description);
    follow::Actions settleTimePassed(follow::Generation generation);
    follow::Actions outputChecked(follow::Generation generation, bool exists);
    follow::Actions connectionLost(std::string description);

    Phase phase() const { return phase_; }
    // The recording whose audio is the capture's, if one runs.
    std::optional<follow::Generation> recordingNow() const;

private:
    struct Recording {
        follow::Generation generation = 0;
        Output output;
    };

    follow::Generation next() { return ++lastGeneration_; }
    follow::Actions openInstead(const Output& output);  // drops a successor being created, opens `output`
    follow::Actions stop(std::string description);
    // Counts a refusal of a recording of `output` (a refusal of another
    // output starts the count afresh); whether it is one too many.
    bool refusedOnceMore(const Output& output);
    // `ran`: whether the ended recording had run, or the server refused it.
    follow::Actions settle(const Output& ended, bool ran, std::string description);
    bool lostRecordingsOutput(const Output& output) const { return output == ended_; }

    // How many recordings in a row the server may refuse to make of an
    // output that stays, before the capture stops.
    static constexpr int kRefusals = 4;

    Output first_;
    const int roundsAllowed_;
    Phase phase_ = Phase::starting;
    follow::Generation lastGeneration_ = 0;
    follow::Generation lookUp_ = 0;  // the newest look-up asked for; older answers are stale
    follow::Generation waitFor_ = 0; // the timer (waitingToSettle) or the check (checkingOutput)
    Recording current_;              // recording, switching
    Recording successor_;            // starting, switching, replacing
    Output ended_;                   // the recording the server ended: waitingToSettle .. replacing
    std::string endedBecause_;       // and why
    bool endedRan_ = false;          // and whether it had run (or was refused)
    Output refused_;                 // the output the server last refused to record
    int refusals_ = 0;               // and how many times in a row since the capture last settled
    int roundsWithoutDefault_ = 0;   // findingSuccessor answered with no default, since the recording ended
};

}  // namespace monotap::capture
