// The follow logic, as sequences of events and the actions each must bring.
//
// Each row is a story: events as the server (and the backend's timer) might
// send them, early, late, twice or out of order, with the exact actions each
// event must produce, and the phase at the end. Events and actions are
// written as short texts so a row reads like a log:
//   events:  start | changed | answer G OUT | ready G | ended G WHY |
//            timer G | checked G yes|no | lost WHY
//            (OUT: A, B, C, - for none, none-left for none with no output left)
//   actions: lookup G | open G OUT | close G | arm G | cancel | check G OUT |
//            complete | fail-start WHY | stop WHY         (joined by "; ")
// An output written A' is another object named A (A removed and added again).
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

#include "capture/default_follower.h"

namespace {

using monotap::capture::DefaultFollower;
using monotap::capture::Output;
using Phase = DefaultFollower::Phase;
namespace follow = monotap::capture::follow;

// "A" is output A; "A'" is another output object of the same name (A removed
// and added again).
Output output(std::string name) {
    const std::uint64_t serial = name.back() == '\'' ? 1 : 0;
    if (serial != 0) name.pop_back();
    return {name, name + ".monitor", serial};
}

std::string describe(const follow::Actions& actions) {
    std::string text;
    for (const follow::Action& action : actions) {
        if (!text.empty()) text += "; ";
        std::visit(
            [&text](const auto& a) {
                using A = std::decay_t<decltype(a)>;
                if constexpr (std::is_same_v<A, follow::LookUpDefault>) text += "lookup " + std::to_string(a.generation);
                if constexpr (std::is_same_v<A, follow::Open>)
                    text += "open " + std::to_string(a.generation) + " " + a.output.sink + (a.output.serial ? "'" : "");
                if constexpr (std::is_same_v<A, follow::Close>) text += "close " + std::to_string(a.generation);
                if constexpr (std::is_same_v<A, follow::ArmSettleTimer>) text += "arm " + std::to_string(a.generation);
                if constexpr (std::is_same_v<A, follow::CancelSettleTimer>) text += "cancel";
                if constexpr (std::is_same_v<A, follow::CheckOutput>)
                    text += "check " + std::to_string(a.generation) + " " + a.output.sink + (a.output.serial ? "'" : "");
                if constexpr (std::is_same_v<A, follow::CompleteStart>) text += "complete";
                if constexpr (std::is_same_v<A, follow::FailStart>) text += "fail-start " + a.description;
                if constexpr (std::is_same_v<A, follow::Stop>) text += "stop " + a.description;
            },
            action);
    }
    return text;
}

follow::Actions feed(DefaultFollower& follower, const std::string& event) {
    std::istringstream in(event);
    std::string kind, rest;
    follow::Generation generation = 0;
    in >> kind;
    if (kind != "start" && kind != "changed" && kind != "lost") in >> generation;
    std::getline(in >> std::ws, rest);
    if (kind == "start") return follower.start();
    if (kind == "changed") return follower.defaultChanged();
    if (kind == "answer" && rest == "none-left") return follower.defaultLookedUp(generation, std::nullopt, false);
    if (kind == "answer") return follower.defaultLookedUp(generation, rest == "-" ? std::nullopt : std::optional(output(rest)));
    if (kind == "ready") return follower.recordingReady(generation);
    if (kind == "ended") return follower.recordingEnded(generation, rest);
    if (kind == "timer") return follower.settleTimePassed(generation);
    if (kind == "checked") return follower.outputChecked(generation, rest == "yes");
    if (kind == "lost") return follower.connectionLost(rest);
    ADD_FAILURE() << "unknown event " << event;
    return {};
}

struct Step {
    std::string event;
    std::string actions;
};

struct Story {
    std::string name;
    std::vector<Step> steps;
    Phase end;
    std::optional<follow::Generation> recordingAtEnd;  // whose audio is written out at the end
    int roundsWithoutDefault = DefaultFollower::kRoundsWithoutDefault;
};

// Every story starts from the same running capture of A (generation 1).
const std::vector<Step> kRunningOnA = {{"start", "open 1 A"}, {"ready 1", "complete"}};

std::vector<Step> afterRunningOnA(std::vector<Step> steps) {
    steps.insert(steps.begin(), kRunningOnA.begin(), kRunningOnA.end());
    return steps;
}

std::vector<Step> joined(std::vector<Step> steps, const std::vector<Step>& more) {
    steps.insert(steps.end(), more.begin(), more.end());
    return steps;
}

// The recorded output `ended` is gone and look-up `lookUp` is on its way:
// the server names `named` ("-" for none, or the gone output itself) for
// every one of the `rounds` settle rounds the follower waits, and then it
// stops with `why`.
std::vector<Step> neverANewDefault(follow::Generation lookUp, const std::string& ended, const std::string& named,
                                   const std::string& why, int rounds = DefaultFollower::kRoundsWithoutDefault) {
    std::vector<Step> steps;
    const auto g = [](follow::Generation generation) { return std::to_string(generation); };
    for (int round = 1; round < rounds; ++round, lookUp += 3) {
        steps.push_back({"answer " + g(lookUp) + " " + named, "arm " + g(lookUp + 1)});
        steps.push_back({"timer " + g(lookUp + 1), "check " + g(lookUp + 2) + " " + ended});
        steps.push_back({"checked " + g(lookUp + 2) + " no", "lookup " + g(lookUp + 3)});
    }
    steps.push_back({"answer " + g(lookUp) + " " + named, "stop " + why});
    return steps;
}

// The server refuses recording `opened` of `output`, which stays and stays
// the default: the follower settles, finds it there, and asks again, `rounds`
// times (the last recording asked for is `opened` + 4 * `rounds`).
std::vector<Step> refusedThenAskedAgain(follow::Generation opened, const std::string& output, const std::string& why,
                                        int rounds) {
    std::vector<Step> steps;
    const auto g = [](follow::Generation generation) { return std::to_string(generation); };
    for (int round = 0; round < rounds; ++round, opened += 4) {
        steps.push_back({"ended " + g(opened) + " " + why, "arm " + g(opened + 1)});
        steps.push_back({"timer " + g(opened + 1), "check " + g(opened + 2) + " " + output});
        steps.push_back({"checked " + g(opened + 2) + " yes", "lookup " + g(opened + 3)});
        steps.push_back({"answer " + g(opened + 3) + " " + output, "open " + g(opened + 4) + " " + output});
    }
    return steps;
}

// While A records, the server refuses B, the new default, four times: the
// capture stays on A (generations up to 12).
std::vector<Step> successorRefusedFourTimes() {
    return {{"changed", "lookup 2"}, {"answer 2 B", "open 3 B"}, {"ended 3 No such entity", "arm 4"},
            {"timer 4", "lookup 5"}, {"answer 5 B", "open 6 B"}, {"ended 6 No such entity", "arm 7"},
            {"timer 7", "lookup 8"}, {"answer 8 B", "open 9 B"}, {"ended 9 No such entity", "arm 10"},
            {"timer 10", "lookup 11"}, {"answer 11 B", "open 12 B"}, {"ended 12 No such entity", ""}};
}

// A headset plugged in and out before its recording is made: its successor
// is refused (its output went), and the default is A again (generations g
// to g + 4).
std::vector<Step> headsetFlicker(follow::Generation g) {
    const auto s = [](follow::Generation x) { return std::to_string(x); };
    return {{"changed", "lookup " + s(g)}, {"answer " + s(g) + " B", "open " + s(g + 1) + " B"},
            {"ended " + s(g + 1) + " No such entity", "arm " + s(g + 2)}, {"changed", "lookup " + s(g + 3)},
            {"answer " + s(g + 3) + " A", ""}, {"timer " + s(g + 2), "lookup " + s(g + 4)},
            {"answer " + s(g + 4) + " A", ""}};
}

const std::vector<Story> kStories = {
    // Starting.
    {"StartFails", {{"start", "open 1 A"}, {"ended 1 No such entity", "fail-start No such entity"}}, Phase::stopped, {}},
    {"ConnectionLostWhileStarting",
     {{"start", "open 1 A"}, {"lost Connection refused", "fail-start Connection refused"}, {"ready 1", ""}},
     Phase::stopped,
     {}},
    {"DefaultChangesWhileStarting",
     {{"start", "open 1 A"}, {"changed", "lookup 2"}, {"answer 2 B", "close 1; open 3 B"}, {"ready 1", ""},
      {"ready 3", "complete"}},
     Phase::recording,
     3},
    {"SameDefaultWhileStarting",
     {{"start", "open 1 A"}, {"changed", "lookup 2"}, {"answer 2 A", ""}, {"ready 1", "complete"}},
     Phase::recording,
     1},

    // Following a new default.
    {"NewDefaultIsFollowed",
     afterRunningOnA({{"changed", "lookup 2"}, {"answer 2 B", "open 3 B"}, {"ready 3", "close 1"}}),
     Phase::recording,
     3},
    {"UntilTheSuccessorRunsTheOldOneIsWrittenOut",
     afterRunningOnA({{"changed", "lookup 2"}, {"answer 2 B", "open 3 B"}}),
     Phase::switching,
     1},
    {"AChangeThatLeavesTheDefaultChangesNothing",
     afterRunningOnA({{"changed", "lookup 2"}, {"answer 2 A", ""}, {"changed", "lookup 3"}, {"answer 3 -", ""}}),
     Phase::recording,
     1},
    {"HeadsetPluggedInSinkThenSourceOneSuccessor",
     afterRunningOnA({{"changed", "lookup 2"}, {"changed", "lookup 3"}, {"answer 2 B", ""}, {"answer 3 B", "open 4 B"},
                      {"ready 4", "close 1"}}),
     Phase::recording,
     4},
    {"HeadsetEventsAnsweredOneByOne",
     afterRunningOnA({{"changed", "lookup 2"}, {"answer 2 B", "open 3 B"}, {"changed", "lookup 4"},
                      {"answer 4 B", ""}, {"ready 3", "close 1"}}),
     Phase::recording,
     3},
    {"BackToTheOldDefaultBeforeTheSuccessorRuns",
     afterRunningOnA({{"changed", "lookup 2"}, {"answer 2 B", "open 3 B"}, {"changed", "lookup 4"},
                      {"answer 4 A", "close 3"}, {"ready 3", ""}}),
     Phase::recording,
     1},
    {"BackAndForthBeforeAnyAnswer",
     afterRunningOnA({{"changed", "lookup 2"}, {"changed", "lookup 3"}, {"answer 2 B", ""}, {"answer 3 A", ""}}),
     Phase::recording,
     1},
    {"ThirdDefaultBeforeTheSecondRuns",
     afterRunningOnA({{"changed", "lookup 2"}, {"answer 2 B", "open 3 B"}, {"changed", "lookup 4"},
                      {"answer 4 C", "close 3; open 5 C"}, {"ready 3", ""}, {"ended 3 Entity killed", ""},
                      {"ready 5", "close 1"}}),
     Phase::recording,
     5},
    // A successor the server refuses: the old one goes on, and the default
    // is asked for again a while later, a few times in a row.
    {"ARefusedSuccessorIsAskedForAgainWhileTheOldOneGoesOn",
     afterRunningOnA({{"changed", "lookup 2"}, {"answer 2 B", "open 3 B"}, {"ended 3 No such entity", "arm 4"},
                      {"timer 4", "lookup 5"}, {"answer 5 B", "open 6 B"}, {"ready 6", "close 1"}}),
     Phase::recording,
     6},
    {"ASuccessorRefusedEveryTimeLeavesTheOldOne", afterRunningOnA(successorRefusedFourTimes()), Phase::recording, 1},
    // Each episode gets its own tries: another output refused, or the
    // same one after the capture had settled back on the old one.
    {"AnotherOutputRefusedAfterOneGivenUpGetsItsOwnTries",
     afterRunningOnA(joined(successorRefusedFourTimes(), {{"changed", "lookup 13"}, {"answer 13 C", "open 14 C"},
                                                          {"ended 14 No such entity", "arm 15"}})),
     Phase::retrying,
     1},
    {"AReplacementAfterAnOutputGivenUpGetsItsOwnTries",
     afterRunningOnA(joined(successorRefusedFourTimes(),
                            {{"ended 1 Entity killed", "arm 13"}, {"changed", "lookup 14"},
                             {"answer 14 C", "cancel; open 15 C"}, {"ended 15 Input/Output error", "arm 16"},
                             {"timer 16", "check 17 C"}, {"checked 17 yes", "lookup 18"}})),
     Phase::findingSuccessor,
     {}},
    {"AHeadsetFlickeringBeforeItsRecordingRunsCostsALaterSwitchNothing",
     afterRunningOnA(joined(joined(joined(headsetFlicker(2), headsetFlicker(7)), headsetFlicker(12)),
                            {{"changed", "lookup 17"}, {"answer 17 B", "open 18 B"},
                             {"ended 18 No such entity", "arm 19"}})),
     Phase::retrying,
     1},
    {"ANewDefaultWhileWaitingToAskAgainIsFollowedAtOnce",
     afterRunningOnA({{"changed", "lookup 2"}, {"answer 2 B", "open 3 B"}, {"ended 3 No such entity", "arm 4"},
                      {"changed", "lookup 5"}, {"answer 5 C", "cancel; open 6 C"}, {"timer 4", ""},
                      {"ready 6", "close 1"}}),
     Phase::recording,
     6},
    {"TheOldOneEndedWhileWaitingToAskAgainIsSettled",
     afterRunningOnA({{"changed", "lookup 2"}, {"answer 2 B", "open 3 B"}, {"ended 3 No such entity", "arm 4"},
                      {"ended 1 Entity killed", "arm 5"}, {"timer 4", ""}, {"timer 5", "check 6 A"}}),
     Phase::checkingOutput,
     {}},
    {"AnAnswerOvertakenByANewerLookUpIsIgnored",
     afterRunningOnA({{"changed", "lookup 2"}, {"changed", "lookup 3"}, {"answer 2 C", ""}, {"answer 3 B", "open 4 B"},
                      {"ready 4", "close 1"}}),
     Phase::recording,
     4},

    // The server ends the recording.
    {"EndedOnPurposeIsAStop",
     afterRunningOnA({{"ended 1 Entity killed", "arm 2"}, {"timer 2", "check 3 A"},
                      {"checked 3 yes", "stop Entity killed"}}),
     Phase::stopped,
     {}},
    {"OutputGoneWithAnotherLeftIsFollowed",
     afterRunningOnA({{"ended 1 Entity killed", "arm 2"}, {"timer 2", "check 3 A"},
                      {"checked 3 no", "lookup 4"}, {"answer 4 B", "open 5 B"}, {"ready 5", ""}}),
     Phase::recording,
     5},
    {"OutputGoneWithNoneLeftIsAStop",
     afterRunningOnA(joined({{"ended 1 Entity killed", "arm 2"}, {"timer 2", "check 3 A"}, {"checked 3 no", "lookup 4"}},
                            neverANewDefault(4, "A", "-", "Entity killed"))),
     Phase::stopped,
     {}},
    {"OutputGoneButStillNamedDefaultIsAStop",
     afterRunningOnA(joined({{"ended 1 Entity killed", "arm 2"}, {"timer 2", "check 3 A"}, {"checked 3 no", "lookup 4"}},
                            neverANewDefault(4, "A", "A", "Entity killed"))),
     Phase::stopped,
     {}},
    // The session manager names the next default a while after the output
    // went (PipeWire's, on a busy machine, more than a settle time later):
    // meanwhile the server names none, or one that no longer exists.
    {"ANewDefaultNamedOnlyAfterAnotherRoundIsFollowed",
     afterRunningOnA({{"changed", "lookup 2"}, {"ended 1 Entity killed", "arm 3"}, {"answer 2 -", ""},
                      {"timer 3", "check 4 A"}, {"checked 4 no", "lookup 5"}, {"answer 5 -", "arm 6"},
                      {"timer 6", "check 7 A"}, {"checked 7 no", "lookup 8"}, {"answer 8 C", "open 9 C"},
                      {"ready 9", ""}}),
     Phase::recording,
     9},
    {"ANewDefaultAnnouncedWhileWaitingAnotherRoundIsFollowedAtOnce",
     afterRunningOnA({{"ended 1 Entity killed", "arm 2"}, {"timer 2", "check 3 A"}, {"checked 3 no", "lookup 4"},
                      {"answer 4 A", "arm 5"}, {"changed", "lookup 6"}, {"answer 6 C", "cancel; open 7 C"},
                      {"timer 5", ""}, {"ready 7", ""}}),
     Phase::recording,
     7},
    // A server whose session manager names the default waits longer for it.
    {"TheSessionManagersServerIsWaitedForLonger",
     afterRunningOnA(joined({{"ended 1 Entity killed", "arm 2"}, {"timer 2", "check 3 A"}, {"checked 3 no", "lookup 4"}},
                            neverANewDefault(4, "A", "-", "Entity killed", 7))),
     Phase::stopped,
     {},
     7},
    // ... but only while the server has an output left to name.
    {"WithNoOutputLeftTheShortWaitHolds",
     afterRunningOnA(joined({{"ended 1 Entity killed", "arm 2"}, {"timer 2", "check 3 A"}, {"checked 3 no", "lookup 4"}},
                            neverANewDefault(4, "A", "none-left", "Entity killed"))),
     Phase::stopped,
     {},
     7},
    // Each output that goes gets its own rounds of waiting.
    {"TheRoundsStartAfreshForTheNextOutputGone",
     afterRunningOnA(joined({{"ended 1 Entity killed", "arm 2"}, {"timer 2", "check 3 A"}, {"checked 3 no", "lookup 4"},
                             {"answer 4 -", "arm 5"}, {"timer 5", "check 6 A"}, {"checked 6 no", "lookup 7"},
                             {"answer 7 -", "arm 8"}, {"timer 8", "check 9 A"}, {"checked 9 no", "lookup 10"},
                             {"answer 10 B", "open 11 B"}, {"ready 11", ""}, {"ended 11 Entity killed", "arm 12"},
                             {"timer 12", "check 13 B"}, {"checked 13 no", "lookup 14"}},
                            neverANewDefault(14, "B", "-", "Entity killed"))),
     Phase::stopped,
     {}},
    {"ANewDefaultWhileSettlingIsFollowedAtOnce",
     afterRunningOnA({{"ended 1 Entity killed", "arm 2"}, {"changed", "lookup 3"}, {"answer 3 B", "cancel; open 4 B"},
                      {"timer 2", ""}, {"ready 4", ""}}),
     Phase::recording,
     4},
    {"ANewDefaultWhileCheckingIsFollowed",
     afterRunningOnA({{"ended 1 Entity killed", "arm 2"}, {"timer 2", "check 3 A"}, {"changed", "lookup 4"},
                      {"answer 4 B", "open 5 B"}, {"checked 3 yes", ""}, {"ready 5", ""}}),
     Phase::recording,
     5},
    {"TheOldDefaultNamedWhileSettlingDecidesNothing",
     afterRunningOnA({{"ended 1 Entity killed", "arm 2"}, {"changed", "lookup 3"}, {"answer 3 A", ""},
                      {"timer 2", "check 4 A"}}),
     Phase::checkingOutput,
     {}},
    {"AStaleTimerIsIgnored",
     afterRunningOnA({{"ended 1 Entity killed", "arm 2"}, {"changed", "lookup 3"}, {"answer 3 B", "cancel; open 4 B"},
                      {"ready 4", ""}, {"ended 4 Entity killed", "arm 5"}, {"timer 2", ""},
                      {"timer 5", "check 6 B"}}),
     Phase::checkingOutput,
     {}},
    // A server busy rearranging its outputs may refuse a recording of an
    // output it keeps: it is asked again, a few times in a row.
    {"AReplacementRefusedWhileItsOutputStaysIsAskedForAgain",
     afterRunningOnA(joined({{"ended 1 Entity killed", "arm 2"}, {"changed", "lookup 3"},
                             {"answer 3 B", "cancel; open 4 B"}},
                            joined(refusedThenAskedAgain(4, "B", "Input/Output error", 1), {{"ready 8", ""}}))),
     Phase::recording,
     8},
    {"AReplacementRefusedEveryTimeIsAStop",
     afterRunningOnA(joined(joined({{"ended 1 Entity killed", "arm 2"}, {"changed", "lookup 3"},
                                    {"answer 3 B", "cancel; open 4 B"}},
                                   refusedThenAskedAgain(4, "B", "Input/Output error", 3)),
                            {{"ended 16 Input/Output error", "arm 17"}, {"timer 17", "check 18 B"},
                             {"checked 18 yes", "stop Input/Output error"}})),
     Phase::stopped,
     {}},
    {"TheRefusalsAreCountedAfreshOnceARecordingRuns",
     afterRunningOnA(joined(joined(joined({{"ended 1 Entity killed", "arm 2"}, {"changed", "lookup 3"},
                                           {"answer 3 B", "cancel; open 4 B"}},
                                          refusedThenAskedAgain(4, "B", "Input/Output error", 3)),
                                   {{"ready 16", ""}, {"ended 16 Entity killed", "arm 17"}, {"changed", "lookup 18"},
                                    {"answer 18 C", "cancel; open 19 C"}}),
                            refusedThenAskedAgain(19, "C", "Input/Output error", 3))),
     Phase::replacing,
     {}},
    {"ARefusedReplacementGivesWayToANewerDefault",
     afterRunningOnA({{"ended 1 Entity killed", "arm 2"}, {"changed", "lookup 3"}, {"answer 3 B", "cancel; open 4 B"},
                      {"ended 4 Input/Output error", "arm 5"}, {"timer 5", "check 6 B"}, {"checked 6 yes", "lookup 7"},
                      {"answer 7 C", "open 8 C"}, {"ready 8", ""}}),
     Phase::recording,
     8},
    // Two outputs go in quick succession (a dock unplugged, a headset
    // changing profile): the successor cannot start because its output went
    // too, while the server names a third default.
    {"SuccessorOutputGoneWhileSwitchingWithANewerDefaultOnTheWay",
     afterRunningOnA({{"changed", "lookup 2"}, {"answer 2 B", "open 3 B"}, {"ended 1 Entity killed", ""},
                      {"changed", "lookup 4"}, {"ended 3 No such entity", "arm 5"}, {"answer 4 C", "cancel; open 6 C"},
                      {"ready 6", ""}}),
     Phase::recording,
     6},
    {"ReplacementOutputGoneWithANewerDefaultOnTheWay",
     afterRunningOnA({{"ended 1 Entity killed", "arm 2"}, {"changed", "lookup 3"}, {"answer 3 B", "cancel; open 4 B"},
                      {"changed", "lookup 5"}, {"ended 4 No such entity", "arm 6"}, {"answer 5 C", "cancel; open 7 C"},
                      {"ready 7", ""}}),
     Phase::recording,
     7},
    {"ReplacementOutputGoneAndNoOtherIsAStop",
     afterRunningOnA(joined({{"ended 1 Entity killed", "arm 2"}, {"changed", "lookup 3"},
                             {"answer 3 B", "cancel; open 4 B"}, {"ended 4 No such entity", "arm 5"},
                             {"timer 5", "check 6 B"}, {"checked 6 no", "lookup 7"}},
                            neverANewDefault(7, "B", "-", "No such entity"))),
     Phase::stopped,
     {}},
    // The captured output removed and added again under its name (a device
    // plugged back in, a driver reloaded) is a new output to follow, not one
    // whose recording was ended on purpose.
    {"TheOutputBackUnderItsNameIsFollowedWhileSettling",
     afterRunningOnA({{"ended 1 Entity killed", "arm 2"}, {"changed", "lookup 3"}, {"answer 3 A'", "cancel; open 4 A'"},
                      {"ready 4", ""}}),
     Phase::recording,
     4},
    {"TheOutputBackUnderItsNameIsFollowedAfterTheCheck",
     afterRunningOnA({{"ended 1 Entity killed", "arm 2"}, {"timer 2", "check 3 A"}, {"checked 3 no", "lookup 4"},
                      {"answer 4 A'", "open 5 A'"}, {"ready 5", ""}}),
     Phase::recording,
     5},
    {"RecordingEndsWhileItsSuccessorIsCreated",
     afterRunningOnA({{"changed", "lookup 2"}, {"answer 2 B", "open 3 B"}, {"ended 1 Entity killed", ""},
                      {"ready 3", ""}}),
     Phase::recording,
     3},
    {"ANewerDefaultWhileReplacing",
     afterRunningOnA({{"ended 1 Entity killed", "arm 2"}, {"changed", "lookup 3"}, {"answer 3 B", "cancel; open 4 B"},
                      {"changed", "lookup 5"}, {"answer 5 C", "close 4; open 6 C"}, {"ready 4", ""}, {"ready 6", ""}}),
     Phase::recording,
     6},

    // The connection is lost, in every phase after the start.
    {"LostWhileRecording", afterRunningOnA({{"lost Connection terminated", "stop Connection terminated"}}),
     Phase::stopped, {}},
    {"LostWhileSwitching",
     afterRunningOnA({{"changed", "lookup 2"}, {"answer 2 B", "open 3 B"},
                      {"lost Connection terminated", "stop Connection terminated"}, {"ready 3", ""}}),
     Phase::stopped,
     {}},
    {"LostWhileWaitingToAskAgain",
     afterRunningOnA({{"changed", "lookup 2"}, {"answer 2 B", "open 3 B"}, {"ended 3 No such entity", "arm 4"},
                      {"lost Connection terminated", "stop Connection terminated"}, {"timer 4", ""}}),
     Phase::stopped,
     {}},
    {"LostWhileSettling",
     afterRunningOnA({{"ended 1 Entity killed", "arm 2"}, {"lost Connection terminated", "stop Connection terminated"},
                      {"timer 2", ""}}),
     Phase::stopped,
     {}},
    {"LostWhileChecking",
     afterRunningOnA({{"ended 1 Entity killed", "arm 2"}, {"timer 2", "check 3 A"},
                      {"lost Connection terminated", "stop Connection terminated"}, {"checked 3 no", ""}}),
     Phase::stopped,
     {}},
    {"LostWhileFindingASuccessor",
     afterRunningOnA({{"ended 1 Entity killed", "arm 2"}, {"timer 2", "check 3 A"}, {"checked 3 no", "lookup 4"},
                      {"lost Connection terminated", "stop Connection terminated"}, {"answer 4 B", ""}}),
     Phase::stopped,
     {}},
    {"LostWhileReplacing",
     afterRunningOnA({{"ended 1 Entity killed", "arm 2"}, {"changed", "lookup 3"}, {"answer 3 B", "cancel; open 4 B"},
                      {"lost Connection terminated", "stop Connection terminated"}, {"changed", ""}}),
     Phase::stopped,
     {}},
    {"OneStopOnly",
     afterRunningOnA({{"ended 1 Entity killed", "arm 2"}, {"timer 2", "check 3 A"},
                      {"checked 3 yes", "stop Entity killed"}, {"lost Connection terminated", ""}}),
     Phase::stopped,
     {}},
};

class Follow : public ::testing::TestWithParam<Story> {};

TEST_P(Follow, EachEventBringsExactlyItsActions) {
    const Story& story = GetParam();
    DefaultFollower follower(output("A"), story.roundsWithoutDefault);
    for (std::size_t i = 0; i < story.steps.size(); ++i) {
        const Step& step = story.steps[i];
        EXPECT_EQ(describe(feed(follower, step.event)), step.actions) << "step " << i + 1 << ": " << step.event;
    }
    EXPECT_EQ(follower.phase(), story.end);
    EXPECT_EQ(follower.recordingNow(), story.recordingAtEnd);
}

INSTANTIATE_TEST_SUITE_P(Stories, Follow, ::testing::ValuesIn(kStories),
                         [](const auto& info) { return info.param.name; });

// Many changes at random gaps, answered in order: however the events
// interleave, once the answers are in and the newest recording runs, exactly
// one recording is open, it records the last default, and every other one
// opened was closed.
TEST(FollowInvariants, OneRecordingOfTheLastDefaultRemains) {
    const std::vector<std::string> names = {"A", "B", "C"};
    for (unsigned seed = 1; seed <= 300; ++seed) {
        std::srand(seed);
        DefaultFollower follower(output("A"));
        std::set<follow::Generation> open;
        std::map<follow::Generation, std::string> recordings;
        std::vector<follow::Generation> lookUps, creating;
        std::string defaultNow = "A";
        auto apply = [&](const follow::Actions& actions) {
            for (const auto& action : actions) {
                if (auto* o = std::get_if<follow::Open>(&action)) {
                    open.insert(o->generation);
                    recordings[o->generation] = o->output.sink;
                    creating.push_back(o->generation);
                }
                if (auto* c = std::get_if<follow::Close>(&action)) {
                    ASSERT_TRUE(open.erase(c->generation)) << "closed twice or never opened: " << c->generation;
                }
                if (auto* l = std::get_if<follow::LookUpDefault>(&action)) lookUps.push_back(l->generation);
            }
        };
        apply(follower.start());
        for (int step = 0; step < 30; ++step) {
            switch (std::rand() % 3) {
                case 0:  // the user picks a default
                    defaultNow = names[std::rand() % names.size()];
                    apply(follower.defaultChanged());
                    break;
                case 1:  // the oldest look-up is answered with the state of now
                    if (!lookUps.empty()) {
                        apply(follower.defaultLookedUp(lookUps.front(), output(defaultNow)));
                        lookUps.erase(lookUps.begin());
                    }
                    break;
                case 2:  // the oldest recording being created runs
                    if (!creating.empty()) {
                        apply(follower.recordingReady(creating.front()));
                        creating.erase(creating.begin());
                    }
                    break;
            }
        }
        while (!lookUps.empty() || !creating.empty()) {
            for (auto l : std::exchange(lookUps, {})) apply(follower.defaultLookedUp(l, output(defaultNow)));
            for (auto c : std::exchange(creating, {})) apply(follower.recordingReady(c));
        }
        ASSERT_EQ(follower.phase(), Phase::recording) << "seed " << seed;
        ASSERT_EQ(open.size(), 1u) << "seed " << seed;
        EXPECT_EQ(*open.begin(), follower.recordingNow()) << "seed " << seed;
        EXPECT_EQ(recordings[*open.begin()], defaultNow) << "seed " << seed;
    }
}

}  // namespace
