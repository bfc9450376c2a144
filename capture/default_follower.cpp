#include "capture/default_follower.h"

#include <utility>

namespace monotap::capture {

using namespace follow;

Actions DefaultFollower::start() {
    if (phase_ != Phase::starting || lastGeneration_ != 0) return {};
    successor_ = {next(), first_};
    return {Open{successor_.generation, first_}};
}

Actions DefaultFollower::defaultChanged() {
    if (phase_ == Phase::stopped) return {};
    // Each change gets its own look-up; only the newest answer counts, and
    // answers come back in the order asked, so it sees the latest change.
    lookUp_ = next();
    return {LookUpDefault{lookUp_}};
}

Actions DefaultFollower::defaultLookedUp(Generation generation, std::optional<Output> output, bool anyOutputLeft) {
    if (generation != lookUp_) return {};
    switch (phase_) {
        case Phase::starting:
        case Phase::replacing:
            if (!output || *output == successor_.output) return {};
            return openInstead(*output);
        case Phase::recording:
        case Phase::retrying: {
            if (!output) return {};
            if (*output == current_.output) {  // the default is the one recorded again
                refusals_ = 0;
                return {};
            }
            Actions actions;
            if (phase_ == Phase::retrying) actions.push_back(CancelSettleTimer{});
            successor_ = {next(), *output};
            phase_ = Phase::switching;
            actions.push_back(Open{successor_.generation, *output});
            return actions;
        }
        case Phase::switching:
            if (!output || *output == successor_.output) return {};
            if (*output == current_.output) {  // back where it was: keep it
                phase_ = Phase::recording;
                refusals_ = 0;
                return {Close{successor_.generation}};
            }
            return openInstead(*output);
        case Phase::waitingToSettle:
        case Phase::checkingOutput: {
            // A new default appears: follow it now. The old one still named
            // as the default decides nothing yet.
            if (!output || lostRecordingsOutput(*output)) return {};
            Actions actions;
            if (phase_ == Phase::waitingToSettle) actions.push_back(CancelSettleTimer{});
            successor_ = {next(), *output};
            phase_ = Phase::replacing;
            actions.push_back(Open{successor_.generation, *output});
            return actions;
        }
        case Phase::findingSuccessor:
            if (output && *output == ended_ && !endedRan_) {
                // The server refused a recording of the output it still
                // names: ask again.
                successor_ = {next(), *output};
                phase_ = Phase::replacing;
                return {Open{successor_.generation, *output}};
            }
            if (!output || lostRecordingsOutput(*output)) {
                // The server may not have picked a new default yet (its
                // session manager does that, a while after the output went,
                // later still on a busy machine): wait for it a few more
                // rounds before giving up.
                if (++roundsWithoutDefault_ >= (anyOutputLeft ? roundsAllowed_ : kRoundsWithoutDefault))
                    return stop(endedBecause_);
                waitFor_ = next();
                phase_ = Phase::waitingToSettle;
                return {ArmSettleTimer{waitFor_}};
            }
            successor_ = {next(), *output};
            phase_ = Phase::replacing;
            return {Open{successor_.generation, *output}};
        case Phase::stopped:
            return {};
    }
    return {};
}

Actions DefaultFollower::openInstead(const Output& output) {
    Actions actions{Close{successor_.generation}};
    successor_ = {next(), output};
    actions.push_back(Open{successor_.generation, output});
    return actions;
}

Actions DefaultFollower::recordingReady(Generation generation) {
    switch (phase_) {
        case Phase::starting:
            if (generation != successor_.generation) return {};
            current_ = successor_;
            phase_ = Phase::recording;
            refusals_ = 0;
            return {CompleteStart{}};
        case Phase::switching:
            if (generation != successor_.generation) return {};
            phase_ = Phase::recording;
            refusals_ = 0;
            return {Close{std::exchange(current_, successor_).generation}};
        case Phase::replacing:
            if (generation != successor_.generation) return {};
            current_ = successor_;
            phase_ = Phase::recording;
            refusals_ = 0;
            return {};
        default:
            return {};
    }
}

Actions DefaultFollower::recordingEnded(Generation generation, std::string description) {
    switch (phase_) {
        case Phase::starting:
            if (generation != successor_.generation) return {};
            phase_ = Phase::stopped;
            return {FailStart{std::move(description)}};
        case Phase::recording:
        case Phase::retrying:
            if (generation != current_.generation) return {};
            return settle(current_.output, true, std::move(description));
        case Phase::switching:
            if (generation == successor_.generation) {
                // The new one was refused: keep the old, and ask again in a
                // while (a server busy rearranging its outputs refuses now
                // and then), a few times in a row.
                phase_ = Phase::recording;
                if (refusedOnceMore(successor_.output)) return {};
                waitFor_ = next();
                phase_ = Phase::retrying;
                return {ArmSettleTimer{waitFor_}};
            }
            if (generation != current_.generation) return {};
            // Its successor is on the way already.
            ended_ = current_.output;
            endedRan_ = true;
            endedBecause_ = std::move(description);
            phase_ = Phase::replacing;
            return {};
        case Phase::replacing:
            // Its output may have gone too, with the server's news of the
            // next default still on the way: that is for the settling to see.
            if (generation != successor_.generation) return {};
            return settle(successor_.output, false, std::move(description));
        default:
            return {};
    }
}

// Whether the output went away or the recording was ended on purpose shows
// only later: servers remove an output some time after they end its
// recordings, and pick a new default later still.
Actions DefaultFollower::settle(const Output& ended, bool ran, std::string description) {
    ended_ = ended;
    endedRan_ = ran;
    if (ran) refusals_ = 0;  // a recording that ran: what was refused before is past
    endedBecause_ = std::move(description);
    roundsWithoutDefault_ = 0;
    waitFor_ = next();
    phase_ = Phase::waitingToSettle;
    return {ArmSettleTimer{waitFor_}};
}

Actions DefaultFollower::settleTimePassed(Generation generation) {
    if (phase_ == Phase::retrying && generation == waitFor_) {
        phase_ = Phase::recording;
        lookUp_ = next();
        return {LookUpDefault{lookUp_}};
    }
    if (phase_ != Phase::waitingToSettle || generation != waitFor_) return {};
    waitFor_ = next();
    phase_ = Phase::checkingOutput;
    return {CheckOutput{waitFor_, ended_}};
}

Actions DefaultFollower::outputChecked(Generation generation, bool exists) {
    if (phase_ != Phase::checkingOutput || generation != waitFor_) return {};
    if (exists) {
        // A recording that ran was ended on purpose. One the server refused
        // to make while the output stays (a server busy rearranging its
        // outputs refuses now and then) is asked for again, a few times.
        if (endedRan_ || refusedOnceMore(ended_)) return stop(endedBecause_);
    }
    phase_ = Phase::findingSuccessor;
    lookUp_ = next();
    return {LookUpDefault{lookUp_}};
}

Actions DefaultFollower::connectionLost(std::string description) {
    switch (phase_) {
        case Phase::stopped:
            return {};
        case Phase::starting:
            phase_ = Phase::stopped;
            return {FailStart{std::move(description)}};
        default:
            return stop(std::move(description));
    }
}

bool DefaultFollower::refusedOnceMore(const Output& output) {
    if (!(output == refused_)) {
        refused_ = output;
        refusals_ = 0;
    }
    return ++refusals_ >= kRefusals;
}

Actions DefaultFollower::stop(std::string description) {
    phase_ = Phase::stopped;
    return {Stop{std::move(description)}};
}

std::optional<Generation> DefaultFollower::recordingNow() const {
    if (phase_ == Phase::recording || phase_ == Phase::switching || phase_ == Phase::retrying)
        return current_.generation;
    return std::nullopt;
}

}  // namespace monotap::capture
