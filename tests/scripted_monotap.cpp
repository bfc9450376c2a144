// The real program over the scripted backend, for process-level tests:
//   scripted_monotap SCENARIO [DESCRIPTION]
// The scenario picks how the platform behaves; the startup, the receiver, the
// status lines and the lifetime line are the program's own.
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <unistd.h>

#include "app/startup.h"
#include "capture/scripted/scripted_backend.h"
#include "tests/buffer_shapes.h"
#include "tests/scripted_scenarios.h"

using namespace monotap::capture;
using namespace monotap::capture::scripted;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: scripted_monotap SCENARIO [DESCRIPTION]\n");
        return 2;
    }
    const std::string scenario = argv[1];
    const std::string description = argc > 2 ? argv[2] : "";

    Script script;
    script.displays = {{"speakers", "speakers.monitor"}};
    // Like the sound server's client library: a wake-up pipe of its own,
    // with a byte waiting in it, open for good. Should it get descriptor 0,
    // 1 or 2, the program would read or write the wrong thing.
    script.duringContentQuery = [] {
        int ends[2];
        if (pipe(ends) == 0) (void)!write(ends[1], "x", 1);
    };
    if (scenario == "capture") {
        script.afterStart = [](ScriptedStream& stream) {
            for (const auto& shape : testing_support::bufferShapes()) stream.deliver(shape.buffer, shape.type);
            for (const auto& buffer : testing_support::countingBuffers()) stream.deliver(buffer, OutputType::audio);
        };
    } else if (scenario == "endless") {
        // Audio for as long as the process lives, a buffer every 5 ms.
        script.afterStart = [](ScriptedStream& stream) {
            const auto buffer = testing_support::countingBuffers().front();
            for (;;) {
                stream.deliver(buffer, OutputType::audio);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        };
    } else if (scenario == "no-display") {
        script.displays.clear();
    } else if (scenario == "query-error") {
        script.contentQuery = Outcome::failWith(description);
    } else if (scenario == "audio-output-error") {
        script.addAudioOutput = Outcome::failWith(description);
    } else if (scenario == "screen-output-error") {
        script.addScreenOutput = Outcome::failWith(description);
    } else if (scenario == "start-error") {
        script.start = Outcome::failWith(description);
    } else if (scenario == "stop") {
        script.afterStart = [description](ScriptedStream& stream) { stream.stop(description); };
    } else if (scenario == "capture-stop") {
        // The counting buffers, then the stream stops with DESCRIPTION.
        script.afterStart = [description](ScriptedStream& stream) {
            for (const auto& buffer : testing_support::countingBuffers()) stream.deliver(buffer, OutputType::audio);
            stream.stop(description);
        };
    } else if (scenario == "hold-query") {
        script.contentQuery = Outcome::hold();
    } else if (scenario == "hold-start") {
        script.start = Outcome::hold();
    } else {
        std::fprintf(stderr, "unknown scenario %s\n", scenario.c_str());
        return 2;
    }
    setScript(std::move(script));
    monotap::runProgram();
}
