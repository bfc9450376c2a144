// The sound-server backend: the capture layer over the PulseAudio client
// library (served by PulseAudio and by PipeWire's pipewire-pulse).
//
// What can be captured are the server's outputs (sinks), the default first.
// A stream records the default output's monitor source as interleaved
// float32 in small fragments; each chunk read becomes one sample buffer with
// one record per channel, handed to the audio output on its queue. Which
// output to record as the default moves, and when to give up, is decided by
// DefaultFollower; this file only carries its decisions out.
//
// A filter that keeps only some applications' audio (or all but theirs)
// still records the default output's monitor, as its clock, and records
// each playback stream (sink input) on that output whose player the filter
// keeps on a record stream of its own (a monitor of that stream alone, as
// the server offers it; through pipewire-pulse each on a connection of its
// own), mixed onto the clock by TapMix. Whether a player is kept is read
// from its ancestry when its stream first appears.
//
// Threads: all libpulse callbacks run on the threaded main loop's thread (the
// "server thread"); the only other entry, startCapture, holds the main loop's
// lock. The audio queue runs there too, so one push costs one wake-up.
// Nothing on the server thread blocks: completions only hand results over,
// a chunk is written out only as far as standard output takes it now (the
// rest waits for it as an event of the loop), and a stop is reported from a
// thread of its own, since reporting it ends the process through a write
// that may block.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "capture/capture.h"
#include "capture/default_follower.h"
#include "capture/following_stream.h"
#include "capture/linux/descriptor_room.h"
#include "capture/linux/process_table.h"
#include "capture/linux/pulse/pulse_api.h"
#include "capture/linux/sound_server_backends.h"
#include "capture/process_trees.h"
#include "capture/tap_mix.h"

namespace monotap::capture {

namespace {

Error serverError(const PulseApi& lib, pa_context* context) {
    const char* text = lib.pa_strerror(lib.pa_context_errno(context));
    return Error{text != nullptr ? text : "unknown error"};
}

// What libpulse could not make, and the system's reason where it left one
// in errno (cleared before the call): libpulse says why only on standard
// error, which leads nowhere here.
Error cannotMake(const std::string& what, int error) {
    return Error{"cannot " + what + (error != 0 ? std::string(": ") + std::strerror(error) : std::string())};
}

// About how many descriptors a connection takes beside the main loop's: the
// socket, and the shared memory and events the server hands over as
// descriptors.
constexpr int kConnectionDescriptors = 4;

// A connection that failed where the process has no room for another one:
// libpulse says only "Connection refused" (it could not make the socket) or
// "Protocol error" (the kernel dropped the server's descriptors from its
// message). The error names the limit.
Error withDescriptorLimit(Error error) {
    if (roomForDescriptors(kConnectionDescriptors)) return error;
    return Error{tooFewDescriptors("to connect to the server") + " (" + error.description + ")"};
}

// Hears that the connection failed or ended after the content was answered.
// Server thread.
class ConnectionListener {
public:
    virtual ~ConnectionListener() = default;
    virtual void connectionLost(Error error) = 0;
};

// Runs work on the main loop's thread: the audio queue runs there, where the
// server's pushes arrive, so a chunk becomes PCM on standard output without
// waking another thread. Every hand-over and wait is an event of the loop.
class LoopExecutor final : public Executor {
public:
    LoopExecutor(const PulseApi& lib, pa_threaded_mainloop* loop) : lib(lib), loop_(loop) {}

    // Any thread; with the loop locked (or on its thread) for the event.
    // libpulse's main loop allocates its events as it allocates everything,
    // ending the process where memory runs out, and needs no descriptor
    // for them: they are never null.
    void execute(std::function<void()> work) override {
        const bool here = runningHere();
        if (!here) lib.pa_threaded_mainloop_lock(loop_);
        api()->defer_new(api(), onWork, new std::function<void()>(std::move(work)));
        if (!here) lib.pa_threaded_mainloop_unlock(loop_);
    }
    bool runningHere() const override { return lib.pa_threaded_mainloop_in_thread(loop_) != 0; }
    // The loop's thread.
    void whenWritable(int fd, std::function<void()> ready) override {
        api()->io_new(api(), fd, PA_IO_EVENT_OUTPUT, onWritable, new std::function<void()>(std::move(ready)));
    }

private:
    pa_mainloop_api* api() const { return lib.pa_threaded_mainloop_get_api(loop_); }

    // The loop's thread.
    static void onWork(pa_mainloop_api* api, pa_defer_event* event, void* data) {
        api->defer_free(event);
        std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(data));
        (*work)();
    }
    static void onWritable(pa_mainloop_api* api, pa_io_event* event, int, pa_io_event_flags_t, void* data) {
        api->io_free(event);
        std::unique_ptr<std::function<void()>> ready(static_cast<std::function<void()>*>(data));
        (*ready)();
    }

    const PulseApi& lib;
    pa_threaded_mainloop* loop_;
};

// The one connection to the sound server; it lives until the process exits.
class PulseSession final : public Session {
public:
    // Connects without ever starting a server; `done` runs once, on the
    // server thread or (when connecting fails at once) on the caller's.
    static void open(std::function<void(pulse::Answer)> done);

    pa_threaded_mainloop* loop() const { return loop_; }
    Executor& executor() { return *executor_; }
    pa_context* context() const { return context_; }

    // From now on `listener` hears of a lost connection, at once if it is
    // lost already. With the main loop locked.
    void listen(ConnectionListener& listener);
    // Whether pipewire-pulse answers (PipeWire's session manager picks the
    // default), not PulseAudio. Set before the session is handed out.
    bool servedByPipeWire() const { return servedByPipeWire_; }

    std::shared_ptr<Stream> makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                       StreamDelegate& delegate) override;

    const PulseApi& lib;  // the library's functions

private:
    PulseSession(const PulseApi& lib, std::function<void(pulse::Answer)> done) : lib(lib), done_(std::move(done)) {}

    // Server thread.
    static void onContextState(pa_context* context, void* self);
    static void onServerInfo(pa_context* context, const pa_server_info* info, void* self);
    static void onSinkInfo(pa_context* context, const pa_sink_info* info, int eol, void* self);
    void finish(std::optional<Error> error);
    // Where the loop's thread does not run (never started): everything
    // made so far goes at once, its descriptors with it.
    void tearDown();
    // Any thread: the connection goes down, from a thread of its own.
    void release();

    std::shared_ptr<PulseSession> self_;  // the session keeps itself for good
    pa_threaded_mainloop* loop_ = nullptr;
    std::unique_ptr<LoopExecutor> executor_;
    pa_context* context_ = nullptr;
    std::function<void(pulse::Answer)> done_;  // emptied once it has run
    bool connecting_ = false;  // inside pa_context_connect, on the caller's thread
    std::string defaultSink_;
    bool servedByPipeWire_ = false;  // pipewire-pulse answers, not PulseAudio
    std::vector<Display> sinks_;
    ConnectionListener* listener_ = nullptr;
    std::optional<Error> lost_;  // why the connection ended, once it has
};

// Issues a request; a null operation means the connection is no longer
// usable (libpulse then calls nothing back).
bool issued(const PulseApi& lib, pa_operation* operation) {
    if (operation == nullptr) return false;
    lib.pa_operation_unref(operation);
    return true;
}

// A connection of monotap's on `loop`, not yet connected; null where
// libpulse cannot make one, errno then saying why if the system did.
pa_context* newConnection(const PulseApi& lib, pa_threaded_mainloop* loop, const char* name) {
    pa_proplist* properties = lib.pa_proplist_new();  // allocated as libpulse allocates everything: never null
    lib.pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "monotap");
    lib.pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, "monotap");
    errno = 0;
    pa_context* connection = lib.pa_context_new_with_proplist(lib.pa_threaded_mainloop_get_api(loop), name, properties);
    const int error = errno;
    lib.pa_proplist_free(properties);
    errno = error;
    return connection;
}

void PulseSession::open(std::function<void(pulse::Answer)> done) {
    const PulseApi* library = PulseApi::load();
    if (library == nullptr) {
        // No client library, so no server this route can reach.
        done(pulse::Answer{{}, Error{PulseApi::loadError()}, nullptr});
        return;
    }
    const PulseApi& lib = *library;
    auto self = std::shared_ptr<PulseSession>(new PulseSession(lib, std::move(done)));
    self->self_ = self;
    // Each object may fail to be made where the process is short of
    // descriptors (its wake-up pipe, the shared memory): that is the answer,
    // and what was made goes at once, leaving its descriptors to PipeWire.
    errno = 0;
    self->loop_ = lib.pa_threaded_mainloop_new();
    if (self->loop_ == nullptr) {
        self->finish(cannotMake("create libpulse's main loop", errno));
        return;
    }
    self->executor_ = std::make_unique<LoopExecutor>(lib, self->loop_);
    self->context_ = newConnection(lib, self->loop_, "monotap");
    const int contextError = errno;
    if (self->context_ == nullptr) {
        self->tearDown();
        self->finish(cannotMake("create a PulseAudio connection", contextError));
        return;
    }
    lib.pa_context_set_state_callback(self->context_, onContextState, self.get());
    // The server named by the library's own settings; never spawn one.
    // Where none answers, libpulse fails the context inside the call; the
    // answer waits until the call has returned, since whoever takes it may
    // release the connection at once, from another thread, and the library
    // still uses the context on its way out.
    self->connecting_ = true;
    const int connected = lib.pa_context_connect(self->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
    self->connecting_ = false;
    if (connected < 0 || self->lost_) {
        Error error = self->lost_ ? *self->lost_ : serverError(lib, self->context_);
        self->tearDown();
        self->finish(withDescriptorLimit(std::move(error)));
        return;
    }
    errno = 0;
    if (lib.pa_threaded_mainloop_start(self->loop_) < 0) {
        const int threadError = errno;
        self->tearDown();
        self->finish(cannotMake("start libpulse's thread", threadError));
    }
}

void PulseSession::listen(ConnectionListener& listener) {
    listener_ = &listener;
    if (lost_) listener.connectionLost(*lost_);
}

void PulseSession::onContextState(pa_context* context, void* data) {
    auto* self = static_cast<PulseSession*>(data);
    const PulseApi& lib = self->lib;
    switch (lib.pa_context_get_state(context)) {
        case PA_CONTEXT_READY:
            // Both questions at once: the answers come back in order, one
            // round trip for the two.
            if (!issued(lib, lib.pa_context_get_server_info(context, onServerInfo, self)) ||
                !issued(lib, lib.pa_context_get_sink_info_list(context, onSinkInfo, self)))
                self->finish(serverError(lib, context));
            break;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            // Pending requests are dropped without a call back: this is the
            // only news of it, in whatever phase.
            self->lost_ = serverError(lib, context);
            if (self->connecting_) break;  // open() answers once the call returns
            if (self->done_) self->finish(withDescriptorLimit(*self->lost_));
            if (self->listener_ != nullptr) self->listener_->connectionLost(*self->lost_);
            break;
        default:
            break;
    }
}

void PulseSession::onServerInfo(pa_context* context, const pa_server_info* info, void* data) {
    auto* self = static_cast<PulseSession*>(data);
    const PulseApi& lib = self->lib;
    if (info == nullptr) {
        self->finish(serverError(lib, context));
        return;
    }
    if (info->default_sink_name != nullptr) self->defaultSink_ = info->default_sink_name;
    // pipewire-pulse calls itself "PulseAudio (on PipeWire 0.3.65)".
    self->servedByPipeWire_ = info->server_name != nullptr && std::strstr(info->server_name, "PipeWire") != nullptr;
}

void PulseSession::onSinkInfo(pa_context* context, const pa_sink_info* info, int eol, void* data) {
    auto* self = static_cast<PulseSession*>(data);
    const PulseApi& lib = self->lib;
    if (eol < 0) {
        self->finish(serverError(lib, context));
        return;
    }
    if (eol > 0) {
        // The default output first, the others in the server's order.
        auto isDefault = [self](const Display& sink) { return sink.name == self->defaultSink_; };
        std::stable_partition(self->sinks_.begin(), self->sinks_.end(), isDefault);
        self->finish(std::nullopt);
        return;
    }
    self->sinks_.push_back(
        {info->name, info->monitor_source_name != nullptr ? info->monitor_source_name : "", info->index, self->self_});
}

void PulseSession::finish(std::optional<Error> error) {
    if (!done_) return;
    std::function<void(pulse::Answer)> done = std::move(done_);
    done_ = nullptr;
    pulse::Answer answer;
    if (!error) answer.content.displays = std::move(sinks_);
    answer.error = std::move(error);
    answer.release = [self = self_] { self->release(); };
    done(std::move(answer));
}

void PulseSession::tearDown() {
    if (context_ != nullptr) {
        lib.pa_context_set_state_callback(context_, nullptr, nullptr);
        lib.pa_context_disconnect(context_);
        lib.pa_context_unref(context_);
        context_ = nullptr;
    }
    if (loop_ != nullptr) lib.pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
}

void PulseSession::release() {
    if (loop_ == nullptr) return;  // torn down already
    try {
        std::thread([self = self_] {
            const PulseApi& lib = self->lib;
            lib.pa_threaded_mainloop_lock(self->loop_);
            lib.pa_context_set_state_callback(self->context_, nullptr, nullptr);
            lib.pa_context_disconnect(self->context_);
            lib.pa_threaded_mainloop_unlock(self->loop_);
            lib.pa_threaded_mainloop_stop(self->loop_);
            lib.pa_context_unref(self->context_);
            lib.pa_threaded_mainloop_free(self->loop_);
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the unused connection stays, costing nothing
        // but its descriptors.
    }
}

// How long after the server ends the recording to decide, if no new default
// output has appeared by then, whether its output is gone or still there.
// Servers remove an output some time after they end its recordings, and pick
// a new default later still.
constexpr pa_usec_t kSettleMicroseconds = 750 * PA_USEC_PER_MSEC;

// Records the default output's monitor, following the default as it moves.
// Switching opens a record stream on the new monitor and closes the old one
// when the new one delivers its first audio: until then the old one's audio
// fills the time (a new monitor can take a while to deliver), so the stream
// keeps its timing, with no status line.
class PulseStream final : public FollowingStream, public ConnectionListener {
public:
    PulseStream(const ContentFilter& filter, const StreamConfiguration& configuration, StreamDelegate& delegate,
                std::shared_ptr<PulseSession> session)
        : FollowingStream(filter, configuration, delegate, session->executor(),
                          session->servedByPipeWire() ? DefaultFollower::kRoundsForTheSessionManager
                                                      : DefaultFollower::kRoundsWithoutDefault),
          lib(session->lib),
          splitter_(channels_),
          session_(std::move(session)),
          trees_(filter),
          mix_(channels_, 4 * fragmentFrames_) {}

    void startCapture(StartCompletion completion) override;

private:
    // One record stream and what the follower calls it.
    struct Recording {
        PulseStream* owner;
        follow::Generation generation;
        pa_stream* stream;
        Output output;
        // Ready, but the follower not told yet: a successor takes over with
        // its first audio, so the old recording fills the time until then
        // (a new monitor can take a while to deliver).
        bool readyUntold = false;
    };
    // The recording of one kept playback stream: what the server renders of
    // it into the output, frame for frame with the output's monitor.
    struct Tap {
        PulseStream* owner;
        TapMix::TapId id;
        std::uint32_t input;             // the sink input's index
        pa_stream* stream = nullptr;     // null while its own connection comes up
        pa_context* connection = nullptr;  // its own (pipewire-pulse), or null: the session's (PulseAudio)
        std::vector<unsigned char> partial;  // the start of an unfinished frame
        bool closing = false;                // dropped: waits for the server to end it
        bool gone = false;                   // its stream removed: dropped at the next tap check
    };
    // A request whose answer must name the generation it was asked for.
    struct Request {
        PulseStream* owner;
        follow::Generation generation;
        bool answered = false;
        int outputs = 0;                  // listed, when the default is looked for among them
        std::optional<Output> lastListed = std::nullopt;
    };

    // With the main loop locked, or on the server thread.
    void open(follow::Generation generation, const Output& output) override;
    void close(follow::Generation generation) override;
    void release(Recording* recording);
    void lookUpDefault(follow::Generation generation) override;
    void checkOutput(follow::Generation generation, const Output& output) override;
    void armTimer(follow::Generation generation) override;
    void cancelTimer() override;
    void afterActions() override;
    // A new recording's audio starts on a frame of its own.
    void writingChanged() override;

    // Chosen applications only (see the top of this file); server thread.
    bool choosing() const { return !trees_.keepsAll(); }
    void consider(const pa_sink_input_info& input);
    bool kept(const pa_sink_input_info& input) const;
    void openTap(std::uint32_t input);
    // The tap's record stream on `connection`; false where it cannot be made.
    bool recordTap(Tap& tap, pa_context* connection);
    // Its stream ended by the server: recorded again where it still plays on
    // the tapped output, a few times.
    void tapEnded(Tap* tap);
    void dropTap(Tap& tap);
    void releaseTap(Tap* tap);
    void dropEveryTap();
    // pipewire-pulse tells of no move of a stream to another output: while
    // streams are tapped there, each one is looked at again now and then.
    void armTapCheck();
    static void onTapCheck(pa_mainloop_api* api, pa_time_event* event, const struct timeval* when, void* self);
    static void onSinkInput(pa_context* context, const pa_sink_input_info* info, int eol, void* self);
    static void onTapState(pa_stream* stream, void* tap);
    static void onTapConnectionState(pa_context* connection, void* tap);
    static void onClosingTapState(pa_stream* stream, void* tap);
    static void onTapRead(pa_stream* stream, std::size_t bytes, void* tap);
    // Whole interleaved frames of `bytes` (null: a hole of silence), the
    // start of an unfinished one kept in `partial`.
    template <class Body>
    void wholeFrames(std::vector<unsigned char>& partial, const void* data, std::size_t bytes, Body body);

    // Server thread: libpulse's callbacks. None blocks.
    void connectionLost(Error error) override { run(follower_.connectionLost(std::move(error.description))); }
    static void onState(pa_stream* stream, void* recording);
    static void onClosingState(pa_stream* stream, void* recording);
    static void onRead(pa_stream* stream, std::size_t bytes, void* recording);
    static void onServerEvent(pa_context* context, pa_subscription_event_type_t event, std::uint32_t index, void* self);
    static void onDefaultSinkName(pa_context* context, const pa_server_info* info, void* request);
    static void onDefaultSink(pa_context* context, const pa_sink_info* info, int eol, void* request);
    static void onOutputListed(pa_context* context, const pa_sink_info* info, int eol, void* request);
    static void onOutputChecked(pa_context* context, const pa_sink_info* info, int eol, void* request);
    static void onTimer(pa_mainloop_api* api, pa_time_event* event, const struct timeval* when, void* self);
    void deliverChunk(const void* data, std::size_t bytes);

    pa_context* context() const { return session_->context(); }

    const PulseApi& lib;  // the library's functions
    FrameSplitter splitter_;  // server thread
    std::shared_ptr<PulseSession> session_;
    std::list<Recording> recordings_;  // every record stream not yet released, closing ones too
    pa_time_event* timer_ = nullptr;
    follow::Generation timerGeneration_ = 0;

    // Chosen applications only; server thread.
    const ProcessTrees trees_;
    TapMix mix_;
    std::optional<Output> tapped_;        // the output whose streams are tapped: the one whose audio goes out
    std::list<Tap> taps_;                 // every tap not yet released, closing ones too
    std::map<std::uint32_t, bool> kept_;  // each sink input seen, and whether its player is kept
    std::map<std::uint32_t, int> retaps_;  // and how many times its recording was made again
    // How many times a stream's recording that the server ended while the
    // stream plays on is made again.
    static constexpr int kRetaps = 16;
    static constexpr pa_usec_t kTapCheckMicroseconds = 250'000;
    // Taps at once, at most, each on a connection of its own (pipewire-pulse).
    static constexpr std::size_t kTapConnections = 16;
    pa_time_event* tapCheck_ = nullptr;
    bool leftOut_ = false;  // a kept stream on the tapped output has no tap for want of room
    TapMix::TapId lastTap_ = 0;
    std::vector<unsigned char> clockPartial_;
    std::vector<float> scratch_;          // a tap's frames, aligned
};

void PulseStream::startCapture(StartCompletion completion) {
    lib.pa_threaded_mainloop_lock(session_->loop());
    beginStart(std::move(completion));
    session_->listen(*this);  // a connection lost already fails the start here
    lib.pa_context_set_subscribe_callback(context(), onServerEvent, this);
    const auto mask = static_cast<pa_subscription_mask_t>(
        PA_SUBSCRIPTION_MASK_SERVER | (choosing() ? PA_SUBSCRIPTION_MASK_SINK_INPUT : PA_SUBSCRIPTION_MASK_NULL));
    if (issued(lib, lib.pa_context_subscribe(context(), mask, nullptr, nullptr)))
        run(follower_.start());
    else
        run(follower_.connectionLost(serverError(lib, context()).description));
    lib.pa_threaded_mainloop_unlock(session_->loop());
}

// A successor waiting for its first audio has nothing to wait for once no
// other recording runs.
void PulseStream::afterActions() {
    if (follower_.phase() == DefaultFollower::Phase::switching) return;
    for (Recording& recording : recordings_) {
        if (!recording.readyUntold) continue;
        recording.readyUntold = false;
        run(follower_.recordingReady(recording.generation));
        return;
    }
}

void PulseStream::open(follow::Generation generation, const Output& output) {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, rate_, static_cast<std::uint8_t>(channels_)};  // host order, as written out
    pa_channel_map map;
    if (!lib.pa_sample_spec_valid(&spec) ||
        lib.pa_channel_map_init_auto(&map, channels_, PA_CHANNEL_MAP_DEFAULT) == nullptr) {
        run(follower_.recordingEnded(generation, "unsupported sample format"));
        return;
    }
    // About 10 ms per fragment, with latency adjustment: audio arrives at
    // once in small blocks, not in the seconds-long bursts of the defaults.
    pa_buffer_attr attributes;
    std::memset(&attributes, 0xff, sizeof attributes);  // (uint32_t)-1: the server's choice
    attributes.fragsize = static_cast<std::uint32_t>(fragmentFrames_ * lib.pa_frame_size(&spec));

    pa_stream* stream = lib.pa_stream_new(context(), "monotap capture", &spec, &map);
    if (stream == nullptr) {
        run(follower_.recordingEnded(generation, serverError(lib, context()).description));
        return;
    }
    Recording& recording = recordings_.emplace_back(Recording{this, generation, stream, output});
    lib.pa_stream_set_state_callback(stream, onState, &recording);
    lib.pa_stream_set_read_callback(stream, onRead, &recording);
    // The server must not move the stream on its own (it could pick a
    // microphone): where to record is the follower's choice.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (lib.pa_stream_connect_record(stream, output.source.c_str(), &attributes, flags) < 0) {
        Error error = serverError(lib, context());
        release(&recording);
        run(follower_.recordingEnded(generation, std::move(error.description)));
    }
}

void PulseStream::close(follow::Generation generation) {
    auto it = std::find_if(recordings_.begin(), recordings_.end(),
                           [generation](const Recording& r) { return r.generation == generation; });
    if (it == recordings_.end()) return;
    pa_stream* stream = it->stream;
    lib.pa_stream_set_read_callback(stream, nullptr, nullptr);
    lib.pa_stream_set_state_callback(stream, onClosingState, &*it);
    switch (lib.pa_stream_get_state(stream)) {
        case PA_STREAM_READY:
            // Released when the server confirms (or the connection ends).
            if (lib.pa_stream_disconnect(stream) < 0) release(&*it);
            break;
        case PA_STREAM_CREATING:
            // The server is still creating it: it cannot be disconnected
            // before it exists, so it is as soon as it does.
            break;
        default:
            release(&*it);
            break;
    }
}

void PulseStream::onClosingState(pa_stream* stream, void* data) {
    auto* recording = static_cast<Recording*>(data);
    const PulseApi& lib = recording->owner->lib;
    switch (lib.pa_stream_get_state(stream)) {
        case PA_STREAM_READY:
            if (lib.pa_stream_disconnect(stream) < 0) recording->owner->release(recording);
            break;
        case PA_STREAM_FAILED:
        case PA_STREAM_TERMINATED:
            recording->owner->release(recording);
            break;
        default:
            break;
    }
}

void PulseStream::release(Recording* recording) {
    lib.pa_stream_set_state_callback(recording->stream, nullptr, nullptr);
    lib.pa_stream_set_read_callback(recording->stream, nullptr, nullptr);
    lib.pa_stream_unref(recording->stream);
    recordings_.remove_if([recording](const Recording& r) { return &r == recording; });
}

void PulseStream::onState(pa_stream* stream, void* data) {
    auto* recording = static_cast<Recording*>(data);
    PulseStream* self = recording->owner;
    const PulseApi& lib = self->lib;
    const follow::Generation generation = recording->generation;
    switch (lib.pa_stream_get_state(stream)) {
        case PA_STREAM_READY:
            if (self->follower_.phase() == DefaultFollower::Phase::switching)
                recording->readyUntold = true;
            else
                self->run(self->follower_.recordingReady(generation));
            break;
        case PA_STREAM_FAILED:
        case PA_STREAM_TERMINATED: {
            pa_context* context = lib.pa_stream_get_context(stream);
            const bool connected = context != nullptr && lib.pa_context_get_state(context) == PA_CONTEXT_READY;
            Error error = serverError(lib, self->context());
            self->release(recording);
            if (connected)
                self->run(self->follower_.recordingEnded(generation, std::move(error.description)));
            else
                self->run(self->follower_.connectionLost(std::move(error.description)));
            break;
        }
        default:
            break;
    }
}

void PulseStream::onServerEvent(pa_context* context, pa_subscription_event_type_t event, std::uint32_t index,
                                void* data) {
    auto* self = static_cast<PulseStream*>(data);
    const PulseApi& lib = self->lib;
    switch (event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) {
        case PA_SUBSCRIPTION_EVENT_SERVER:
            self->run(self->follower_.defaultChanged());
            return;
        case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
            if ((event & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
                // Its tap ends with it (the server ends it too); an index
                // seen again is another stream, decided afresh. A tap on a
                // connection of its own may still have audio on its way
                // there: the server's end of it, or the next tap check,
                // ends it.
                self->kept_.erase(index);
                self->retaps_.erase(index);
                for (auto it = self->taps_.begin(); it != self->taps_.end();) {
                    Tap& tap = *it++;  // dropping may release it
                    if (tap.input != index || tap.closing) continue;
                    if (tap.connection != nullptr) tap.gone = true;
                    else self->dropTap(tap);
                }
                return;
            }
            // New, or changed: it may have moved to or from the tapped output.
            issued(lib, lib.pa_context_get_sink_input_info(context, index, onSinkInput, self));
            return;
        default:
            return;
    }
}

// Which output is the default, and its monitor: two questions, asked one
// after the other, answered to the follower as one.
void PulseStream::lookUpDefault(follow::Generation generation) {
    auto* request = new Request{this, generation};
    if (!issued(lib, lib.pa_context_get_server_info(context(), onDefaultSinkName, request))) {
        delete request;
        run(follower_.connectionLost(serverError(lib, context()).description));
    }
}

void PulseStream::onDefaultSinkName(pa_context* context, const pa_server_info* info, void* data) {
    auto* request = static_cast<Request*>(data);
    PulseStream* self = request->owner;
    const PulseApi& lib = self->lib;
    if (info == nullptr || info->default_sink_name == nullptr || *info->default_sink_name == '\0') {
        const follow::Generation generation = request->generation;
        delete request;
        self->run(self->follower_.defaultLookedUp(generation, std::nullopt));
        return;
    }
    if (!issued(lib, lib.pa_context_get_sink_info_by_name(context, info->default_sink_name, onDefaultSink, request))) {
        delete request;
        self->run(self->follower_.connectionLost(serverError(lib, context).description));
    }
}

void PulseStream::onDefaultSink(pa_context* context, const pa_sink_info* info, int eol, void* data) {
    auto* request = static_cast<Request*>(data);
    PulseStream* self = request->owner;
    const PulseApi& lib = self->lib;
    if (eol == 0) {
        if (info == nullptr || request->answered) return;
        request->answered = true;
        std::optional<Output> output;
        if (info->monitor_source_name != nullptr) output = Output{info->name, info->monitor_source_name, info->index};
        self->run(self->follower_.defaultLookedUp(request->generation, std::move(output)));
        return;
    }
    // The end of the answer; without an entry, the output has gone meanwhile,
    // or the server names none. pipewire-pulse names none ("@DEFAULT_SINK@")
    // for a while after the default output went, until PipeWire's session
    // manager picks the next, and one connection of it may go on naming none
    // after that: where a single output is left, that one is the default in
    // all but name.
    if (!request->answered && self->session_->servedByPipeWire() &&
        issued(lib, lib.pa_context_get_sink_info_list(context, onOutputListed, request)))
        return;
    const bool answered = request->answered;
    const follow::Generation generation = request->generation;
    delete request;
    if (!answered) self->run(self->follower_.defaultLookedUp(generation, std::nullopt));
}

void PulseStream::onOutputListed(pa_context*, const pa_sink_info* info, int eol, void* data) {
    auto* request = static_cast<Request*>(data);
    if (eol == 0) {
        if (info != nullptr && info->monitor_source_name != nullptr) {
            ++request->outputs;
            request->lastListed = Output{info->name, info->monitor_source_name, info->index};
        }
        return;
    }
    PulseStream* self = request->owner;
    const follow::Generation generation = request->generation;
    std::optional<Output> only = eol > 0 && request->outputs == 1 ? request->lastListed : std::nullopt;
    delete request;
    self->run(self->follower_.defaultLookedUp(generation, std::move(only)));
}

// By its index, which the server never gives to another output while it
// runs: an output of the same name added since is not this one.
void PulseStream::checkOutput(follow::Generation generation, const Output& output) {
    auto* request = new Request{this, generation};
    const auto index = static_cast<std::uint32_t>(output.serial);
    if (!issued(lib, lib.pa_context_get_sink_info_by_index(context(), index, onOutputChecked, request))) {
        delete request;
        run(follower_.connectionLost(serverError(lib, context()).description));
    }
}

void PulseStream::onOutputChecked(pa_context*, const pa_sink_info* info, int eol, void* data) {
    auto* request = static_cast<Request*>(data);
    if (eol == 0) {
        if (info != nullptr) request->answered = true;
        return;
    }
    PulseStream* self = request->owner;
    const bool exists = request->answered;
    const follow::Generation generation = request->generation;
    delete request;
    self->run(self->follower_.outputChecked(generation, exists));
}

void PulseStream::armTimer(follow::Generation generation) {
    cancelTimer();
    timerGeneration_ = generation;
    // Allocated by the main loop as its other events are: never null.
    timer_ = lib.pa_context_rttime_new(context(), lib.pa_rtclock_now() + kSettleMicroseconds, onTimer, this);
}

void PulseStream::cancelTimer() {
    if (timer_ == nullptr) return;
    lib.pa_threaded_mainloop_get_api(session_->loop())->time_free(timer_);
    timer_ = nullptr;
}

void PulseStream::onTimer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
    auto* self = static_cast<PulseStream*>(data);
    self->cancelTimer();
    self->run(self->follower_.settleTimePassed(self->timerGeneration_));
}

void PulseStream::onRead(pa_stream* stream, std::size_t readable, void* data) {
    auto* recording = static_cast<Recording*>(data);
    PulseStream* self = recording->owner;
    const PulseApi& lib = self->lib;
    if (recording->readyUntold) {
        recording->readyUntold = false;
        self->run(self->follower_.recordingReady(recording->generation));
    }
    const bool current = self->writing(recording->generation);
    // Read what the server announced, fragment by fragment; no extra call
    // to find the buffer empty. Only the current recording is written out.
    while (readable > 0) {
        const void* chunk = nullptr;
        std::size_t bytes = 0;
        if (lib.pa_stream_peek(stream, &chunk, &bytes) < 0 || bytes == 0) return;
        if (current && self->choosing()) {
            // The output's own audio is only the clock.
            self->wholeFrames(self->clockPartial_, nullptr, bytes, [self](const float*, std::size_t frames) {
                if (PlanarBuffer* buffer = self->mix_.advance(frames, self->buffers_)) self->deliver(buffer);
            });
        } else if (current) {
            self->deliverChunk(chunk, bytes);
        }
        lib.pa_stream_drop(stream);
        readable -= std::min(readable, bytes);
    }
}

// `data` null: a hole of `bytes` bytes, delivered as silence of that length.
void PulseStream::deliverChunk(const void* data, std::size_t bytes) {
    if (PlanarBuffer* buffer = splitter_.split(data, bytes, buffers_)) deliver(buffer);
}

void PulseStream::writingChanged() {
    splitter_ = FrameSplitter(channels_);
    if (!choosing()) return;
    // The streams of the output whose audio now goes out are tapped afresh.
    clockPartial_.clear();
    dropEveryTap();
    if (PlanarBuffer* rest = mix_.clear(buffers_)) deliver(rest);
    retaps_.clear();
    tapped_.reset();
    for (const Recording& recording : recordings_)
        if (writing(recording.generation)) tapped_ = recording.output;
    if (tapped_) issued(lib, lib.pa_context_get_sink_input_info_list(context(), onSinkInput, this));
}

void PulseStream::onSinkInput(pa_context*, const pa_sink_input_info* info, int eol, void* data) {
    if (eol != 0 || info == nullptr) return;
    static_cast<PulseStream*>(data)->consider(*info);
}

// A sink input as it stands now: tapped while it plays on the tapped output
// and its player is kept. An answer asked for before the output changed
// names its old output, and so changes nothing.
void PulseStream::consider(const pa_sink_input_info& input) {
    // Decided once, at first sight, wherever the stream plays: its player's
    // ancestry as it is then, not as it is when the stream reaches the
    // captured output (its parent may have exited meanwhile).
    auto [decision, fresh] = kept_.try_emplace(input.index, false);
    if (fresh) decision->second = kept(input);
    auto tap = std::find_if(taps_.begin(), taps_.end(),
                            [&](const Tap& t) { return t.input == input.index && !t.closing && !t.gone; });
    const bool onTapped = tapped_ && input.sink == static_cast<std::uint32_t>(tapped_->serial);
    if (!onTapped) {
        // pipewire-pulse names no output for a stream a moment now and
        // then while it plays on: only another output ends its tap.
        if (tap != taps_.end() && input.sink != PA_INVALID_INDEX) dropTap(*tap);
        return;
    }
    if (tap != taps_.end()) return;
    // Not recorded again once the server has ended its recording too often.
    if (auto retaps = retaps_.find(input.index); retaps != retaps_.end() && retaps->second > kRetaps) return;
    if (decision->second) openTap(input.index);
}

// By the player's process ID and executable as the stream's properties give
// them (the ID as the player knows itself, maybe in a namespace of its own),
// read now.
bool PulseStream::kept(const pa_sink_input_info& input) const {
    std::optional<std::int64_t> pid;
    if (const char* text = lib.pa_proplist_gets(input.proplist, PA_PROP_APPLICATION_PROCESS_ID)) {
        std::int64_t value = 0;
        const char* end = text + std::strlen(text);
        if (std::from_chars(text, end, value).ptr == end && value > 0) pid = value;
    }
    if (pid) {
        const char* binary = lib.pa_proplist_gets(input.proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
        pid = linux_processes::player(*pid, binary != nullptr ? binary : "");
    }
    return trees_.keeps(pid, [](std::int64_t p) { return linux_processes::read(p); });
}

// pipewire-pulse serves a monitor of a single stream badly on a connection
// that records anything else: on 0.3.65 the second of two came up to 3 s
// late, in bursts of up to 0.5 s, or only once its stream had ended; on 1.4
// one beside the output's monitor or another tap often stops after its
// first fragment, for good. Each on a connection of its own flows, so there
// every tap has one. PulseAudio serves any number on one.
void PulseStream::openTap(std::uint32_t input) {
    if (!session_->servedByPipeWire()) {
        Tap& tap = taps_.emplace_back(Tap{this, ++lastTap_, input, nullptr, nullptr, {}});
        mix_.add(tap.id);
        if (!recordTap(tap, context())) releaseTap(&tap);
        return;
    }
    // The server takes a limited number of clients (pipewire-pulse 64, for
    // every application of the desktop); beyond these, a stream's audio is
    // missed. And room for the connection, and for a new default's
    // recording after it.
    const bool room = taps_.size() < kTapConnections && roomForDescriptors(3 * kConnectionDescriptors);
    pa_context* connection = room ? newConnection(lib, session_->loop(), "monotap application capture") : nullptr;
    if (connection == nullptr) {
        leftOut_ = true;
        return;
    }
    Tap& tap = taps_.emplace_back(Tap{this, ++lastTap_, input, nullptr, connection, {}});
    mix_.add(tap.id);
    // To the server the session reached, not the library's choice made again.
    if (lib.pa_context_connect(connection, lib.pa_context_get_server(context()), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
        !PA_CONTEXT_IS_GOOD(lib.pa_context_get_state(connection))) {
        releaseTap(&tap);  // that stream's audio is missed
        return;
    }
    // Heard only from now on: where no connection can be made, libpulse
    // fails it inside the call, and the tap was released above.
    lib.pa_context_set_state_callback(connection, onTapConnectionState, &tap);
    armTapCheck();
}

bool PulseStream::recordTap(Tap& tap, pa_context* connection) {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, rate_, static_cast<std::uint8_t>(channels_)};
    pa_channel_map map;
    lib.pa_channel_map_init_auto(&map, channels_, PA_CHANNEL_MAP_DEFAULT);  // valid: the clock's recording runs
    pa_buffer_attr attributes;
    std::memset(&attributes, 0xff, sizeof attributes);
    attributes.fragsize = static_cast<std::uint32_t>(fragmentFrames_ * lib.pa_frame_size(&spec));
    pa_stream* stream = lib.pa_stream_new(connection, "monotap application capture", &spec, &map);
    if (stream == nullptr) return false;  // that stream's audio is missed; the capture goes on
    tap.stream = stream;
    lib.pa_stream_set_state_callback(stream, onTapState, &tap);
    lib.pa_stream_set_read_callback(stream, onTapRead, &tap);
    // Never moved to record anything else. pipewire-pulse ends such a
    // stream at once when the stream it records goes, the audio of that
    // stream it had not yet sent with it (one free to move is moved to other
    // audio, and now and then while its stream plays on).
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    return lib.pa_stream_set_monitor_stream(stream, tap.input) == 0 &&
           lib.pa_stream_connect_record(stream, tapped_->source.c_str(), &attributes, flags) == 0;
}

void PulseStream::onTapConnectionState(pa_context* connection, void* data) {
    auto* tap = static_cast<Tap*>(data);
    PulseStream* self = tap->owner;
    switch (self->lib.pa_context_get_state(connection)) {
        case PA_CONTEXT_READY:
            // Its stream went while the connection came up: an index seen
            // again may be another stream's already.
            if (tap->gone) self->dropTap(*tap);
            else if (!self->recordTap(*tap, connection)) self->tapEnded(tap);
            break;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            self->tapEnded(tap);  // a dropped tap has let go of its connection already
            break;
        default:
            break;
    }
}

void PulseStream::armTapCheck() {
    if (tapCheck_ != nullptr) return;
    tapCheck_ = lib.pa_context_rttime_new(context(), lib.pa_rtclock_now() + kTapCheckMicroseconds, onTapCheck, this);
}

void PulseStream::onTapCheck(pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* data) {
    auto* self = static_cast<PulseStream*>(data);
    api->time_free(event);
    self->tapCheck_ = nullptr;
    bool any = false;
    for (auto it = self->taps_.begin(); it != self->taps_.end();) {
        Tap& tap = *it++;  // dropping may release it
        if (tap.closing) continue;
        if (tap.gone) {
            self->dropTap(tap);
            continue;
        }
        any = true;
        issued(self->lib, self->lib.pa_context_get_sink_input_info(self->context(), tap.input, onSinkInput, self));
    }
    if (any) self->armTapCheck();
}

// Its audio so far still goes out; the record stream ends.
void PulseStream::dropTap(Tap& tap) {
    tap.closing = true;
    mix_.remove(tap.id);
    if (tap.connection != nullptr) {
        releaseTap(&tap);  // its stream, or the connection still coming up, goes with the connection
        return;
    }
    pa_stream* stream = tap.stream;
    lib.pa_stream_set_read_callback(stream, nullptr, nullptr);
    lib.pa_stream_set_state_callback(stream, onClosingTapState, &tap);
    switch (lib.pa_stream_get_state(stream)) {
        case PA_STREAM_READY:
            if (lib.pa_stream_disconnect(stream) < 0) releaseTap(&tap);
            break;
        case PA_STREAM_CREATING:
            break;  // disconnected as soon as it exists
        default:
            releaseTap(&tap);
            break;
    }
}

void PulseStream::dropEveryTap() {
    for (auto it = taps_.begin(); it != taps_.end();) {
        Tap& tap = *it++;  // dropping may release it
        if (!tap.closing) dropTap(tap);
    }
}

void PulseStream::releaseTap(Tap* tap) {
    const bool recorded = tap->stream != nullptr;
    mix_.remove(tap->id);
    if (tap->stream != nullptr) {
        lib.pa_stream_set_state_callback(tap->stream, nullptr, nullptr);
        lib.pa_stream_set_read_callback(tap->stream, nullptr, nullptr);
        lib.pa_stream_unref(tap->stream);
    }
    if (pa_context* connection = tap->connection) {
        lib.pa_context_set_state_callback(connection, nullptr, nullptr);
        // Let go outside whatever callback of its own this is called from.
        session_->executor().execute([&lib = lib, connection] {
            lib.pa_context_disconnect(connection);
            lib.pa_context_unref(connection);
        });
    }
    taps_.remove_if([tap](const Tap& t) { return &t == tap; });
    // A stream left out for want of a connection or descriptors may have
    // room now; no event of the server's would offer it again. (Only after
    // a tap that recorded: one that could not even connect frees nothing.)
    if (leftOut_ && recorded) {
        leftOut_ = false;
        issued(lib, lib.pa_context_get_sink_input_info_list(context(), onSinkInput, this));
    }
}

void PulseStream::onTapState(pa_stream* stream, void* data) {
    auto* tap = static_cast<Tap*>(data);
    PulseStream* self = tap->owner;
    const PulseApi& lib = self->lib;
    const pa_stream_state_t state = lib.pa_stream_get_state(stream);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) self->tapEnded(tap);
}

// Its stream went or moved, or (pipewire-pulse, on a busy machine) was
// relinked a moment while it plays on.
void PulseStream::tapEnded(Tap* tap) {
    const std::uint32_t input = tap->input;
    releaseTap(tap);
    if (kept_.count(input) == 0 || ++retaps_[input] > kRetaps) return;
    issued(lib, lib.pa_context_get_sink_input_info(context(), input, onSinkInput, this));
}

void PulseStream::onClosingTapState(pa_stream* stream, void* data) {
    auto* tap = static_cast<Tap*>(data);
    const PulseApi& lib = tap->owner->lib;
    switch (lib.pa_stream_get_state(stream)) {
        case PA_STREAM_READY:
            if (lib.pa_stream_disconnect(stream) < 0) tap->owner->releaseTap(tap);
            break;
        case PA_STREAM_FAILED:
        case PA_STREAM_TERMINATED:
            tap->owner->releaseTap(tap);
            break;
        default:
            break;
    }
}

void PulseStream::onTapRead(pa_stream* stream, std::size_t readable, void* data) {
    auto* tap = static_cast<Tap*>(data);
    PulseStream* self = tap->owner;
    const PulseApi& lib = self->lib;
    while (readable > 0) {
        const void* chunk = nullptr;
        std::size_t bytes = 0;
        if (lib.pa_stream_peek(stream, &chunk, &bytes) < 0 || bytes == 0) return;
        self->wholeFrames(tap->partial, chunk, bytes, [self, tap](const float* frames, std::size_t count) {
            self->mix_.deliver(tap->id, frames, count);
        });
        lib.pa_stream_drop(stream);
        readable -= std::min(readable, bytes);
    }
}

template <class Body>
void PulseStream::wholeFrames(std::vector<unsigned char>& partial, const void* data, std::size_t bytes, Body body) {
    const std::size_t frameBytes = channels_ * sizeof(float);
    const auto* from = static_cast<const unsigned char*>(data);
    std::vector<unsigned char>& joined = partial;
    const std::size_t frames = (joined.size() + bytes) / frameBytes;
    const std::size_t used = frames * frameBytes - joined.size();  // bytes of this chunk in whole frames
    scratch_.resize(frames * channels_);
    if (frames > 0) {
        auto* to = reinterpret_cast<unsigned char*>(scratch_.data());
        if (!joined.empty()) std::memcpy(to, joined.data(), joined.size());
        if (from != nullptr) std::memcpy(to + joined.size(), from, used);
        else std::memset(to + joined.size(), 0, used);
        joined.clear();
    }
    const std::size_t rest = bytes - (frames > 0 ? used : 0);
    if (from != nullptr) joined.insert(joined.end(), from + (bytes - rest), from + bytes);
    else joined.insert(joined.end(), rest, 0);
    if (frames > 0) body(scratch_.data(), frames);
}

std::shared_ptr<Stream> PulseSession::makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                                 StreamDelegate& delegate) {
    return std::make_shared<PulseStream>(filter, configuration, delegate, self_);
}

}  // namespace

void pulse::query(std::function<void(Answer)> done) { PulseSession::open(std::move(done)); }

bool pulse::serverNamedByEnvironment() {
    const char* named = std::getenv("PULSE_SERVER");
    return named != nullptr && *named != '\0';
}

}  // namespace monotap::capture
