// Drives the sound server as an adversarial user would, for the end-to-end
// tests: requests go out on ONE connection, one after another without
// waiting for the replies, unless a step says to pause.
//
//   server_actions STEP...
//     sink NAME        make NAME the default output
//     source NAME      make NAME the default input
//     kill APP         end every recording of the client APP (found before the first step)
//     unload INDEX     unload a module
//     load NAME        add a float32 stereo null output NAME
//     await NAME       once every reply so far has come, wait until the output NAME is listed
//                      (PipeWire lists an output some time after it answers the load)
//     pause USEC       sleep; replies keep arriving meanwhile
//     signal SIG PID   once every reply so far has come, send SIG (a number) to PID
//   server_actions recordings APP
//     prints "default SINK MONITOR", then "recording SOURCE" for each of APP's recordings
//
// Exit status 0 when every request succeeded (requests cut off by a server
// the steps themselves signalled do not count), 1 otherwise.
#include <pulse/pulseaudio.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

pa_threaded_mainloop* loop;
pa_context* context;
int pending = 0;  // requests sent and not answered
bool failed = false;

void onState(pa_context*, void*) { pa_threaded_mainloop_signal(loop, 0); }

bool connectionUp() { return pa_context_get_state(context) == PA_CONTEXT_READY; }

// With the loop locked: until every request sent has its answer, or the
// connection is gone.
void awaitReplies() {
    while (pending > 0 && connectionUp()) pa_threaded_mainloop_wait(loop);
}

void onDone(pa_context*, int success, void* what) {
    if (!success) {
        std::fprintf(stderr, "server_actions: %s: %s\n", static_cast<const char*>(what),
                     pa_strerror(pa_context_errno(context)));
        failed = true;
    }
    --pending;
    pa_threaded_mainloop_signal(loop, 0);
}

void onLoaded(pa_context* c, uint32_t index, void* what) { onDone(c, index != PA_INVALID_INDEX, what); }

void sent(pa_operation* operation) {
    if (operation == nullptr) {
        std::fprintf(stderr, "server_actions: %s\n", pa_strerror(pa_context_errno(context)));
        failed = true;
        return;
    }
    ++pending;
    pa_operation_unref(operation);
}

// The lists these steps need, each read in one round trip.
struct Lists {
    std::map<uint32_t, std::string> sources;  // index -> name
    std::vector<std::pair<uint32_t, uint32_t>> recordings;  // (index, source) of the client asked for
    std::string app, defaultSink, defaultMonitor;
};

void onRecording(pa_context*, const pa_source_output_info* info, int eol, void* data) {
    auto* lists = static_cast<Lists*>(data);
    if (eol != 0) return onDone(context, eol > 0, const_cast<char*>("source outputs"));
    const char* app = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_NAME);
    if (app != nullptr && lists->app == app) lists->recordings.emplace_back(info->index, info->source);
}

void onSource(pa_context*, const pa_source_info* info, int eol, void* data) {
    if (eol != 0) return onDone(context, eol > 0, const_cast<char*>("sources"));
    static_cast<Lists*>(data)->sources[info->index] = info->name;
}

void onServer(pa_context*, const pa_server_info* info, void* data) {
    if (info != nullptr && info->default_sink_name != nullptr)
        static_cast<Lists*>(data)->defaultSink = info->default_sink_name;
    onDone(context, info != nullptr, const_cast<char*>("server info"));
}

void onSink(pa_context*, const pa_sink_info* info, int eol, void* data) {
    auto* lists = static_cast<Lists*>(data);
    if (eol != 0) return onDone(context, eol > 0, const_cast<char*>("sinks"));
    if (lists->defaultSink == info->name && info->monitor_source_name != nullptr)
        lists->defaultMonitor = info->monitor_source_name;
}

void onListed(pa_context*, const pa_sink_info* info, int eol, void* listed) {
    if (eol == 0 && info != nullptr) *static_cast<bool*>(listed) = true;
    if (eol == 0) return;
    --pending;
    pa_threaded_mainloop_signal(loop, 0);
}

// With the loop locked: whether the output comes to be listed within 30 s.
bool awaitSink(const char* name) {
    for (int tries = 0; tries < 1500 && connectionUp(); ++tries) {
        bool listed = false;
        pa_operation* operation = pa_context_get_sink_info_by_name(context, name, onListed, &listed);
        if (operation == nullptr) return false;
        ++pending;
        pa_operation_unref(operation);
        awaitReplies();
        if (listed) return true;
        pa_threaded_mainloop_unlock(loop);
        usleep(20000);
        pa_threaded_mainloop_lock(loop);
    }
    return false;
}

Lists read(const std::string& app) {
    Lists lists;
    lists.app = app;
    // One batch: the answers come back in order, so the default sink is
    // known before the sinks are.
    sent(pa_context_get_server_info(context, onServer, &lists));
    sent(pa_context_get_sink_info_list(context, onSink, &lists));
    sent(pa_context_get_source_info_list(context, onSource, &lists));
    sent(pa_context_get_source_output_info_list(context, onRecording, &lists));
    awaitReplies();
    return lists;
}

int run(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "recordings") {
        Lists lists = read(argv[2]);
        std::printf("default %s %s\n", lists.defaultSink.c_str(), lists.defaultMonitor.c_str());
        for (auto [index, source] : lists.recordings) std::printf("recording %s\n", lists.sources[source].c_str());
        return failed ? 1 : 0;
    }
    std::vector<std::string> args(argv + 1, argv + argc);
    // Whose recordings to kill is looked up first, so the steps go out as a batch.
    std::vector<uint32_t> killable;
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "kill")
            for (auto [index, source] : read(args[i + 1]).recordings) killable.push_back(index);
    if (killable.empty() && std::find(args.begin(), args.end(), "kill") != args.end()) {
        std::fprintf(stderr, "server_actions: no recording to kill\n");
        return 1;
    }
    bool signalled = false;
    for (std::size_t i = 0; i < args.size();) {
        const std::string& step = args[i];
        auto operand = [&](std::size_t n) -> const char* { return i + n < args.size() ? args[i + n].c_str() : nullptr; };
        const char* value = operand(1);
        if (value == nullptr) break;
        auto what = static_cast<void*>(argv[i + 1]);
        std::size_t used = 2;
        if (step == "sink") {
            sent(pa_context_set_default_sink(context, value, onDone, what));
        } else if (step == "source") {
            sent(pa_context_set_default_source(context, value, onDone, what));
        } else if (step == "kill") {
            for (uint32_t index : killable) sent(pa_context_kill_source_output(context, index, onDone, what));
        } else if (step == "unload") {
            sent(pa_context_unload_module(context, static_cast<uint32_t>(std::atol(value)), onDone, what));
        } else if (step == "load") {
            const std::string arguments = std::string("sink_name=") + value + " format=float32le rate=48000 channels=2";
            sent(pa_context_load_module(context, "module-null-sink", arguments.c_str(), onLoaded, what));
        } else if (step == "await") {
            awaitReplies();
            if (!awaitSink(value)) {
                std::fprintf(stderr, "server_actions: the output %s never came\n", value);
                failed = true;
            }
        } else if (step == "pause") {
            // The loop thread goes on reading and writing meanwhile.
            pa_threaded_mainloop_unlock(loop);
            usleep(static_cast<useconds_t>(std::atol(value)));
            pa_threaded_mainloop_lock(loop);
        } else if (step == "signal" && operand(2) != nullptr) {
            awaitReplies();
            signalled = true;
            if (::kill(static_cast<pid_t>(std::atol(operand(2))), std::atoi(value)) != 0) failed = true;
            used = 3;
        } else {
            break;
        }
        i += used;
        if (i == args.size()) {
            awaitReplies();
            if (pending > 0 && !signalled) failed = true;  // the server went away by itself
            return failed ? 1 : 0;
        }
    }
    std::fprintf(stderr, "server_actions: bad steps\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    loop = pa_threaded_mainloop_new();
    context = pa_context_new(pa_threaded_mainloop_get_api(loop), "server_actions");
    pa_context_set_state_callback(context, onState, nullptr);
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return 1;
    pa_threaded_mainloop_lock(loop);
    pa_threaded_mainloop_start(loop);
    for (;;) {
        const pa_context_state_t state = pa_context_get_state(context);
        if (state == PA_CONTEXT_READY) break;
        if (!PA_CONTEXT_IS_GOOD(state)) {
            std::fprintf(stderr, "server_actions: %s\n", pa_strerror(pa_context_errno(context)));
            return 1;
        }
        pa_threaded_mainloop_wait(loop);
    }
    const int status = run(argc, argv);
    pa_threaded_mainloop_unlock(loop);
    // Ends the process without waiting on a server that may be frozen.
    std::fflush(stdout);
    _exit(status);
}
