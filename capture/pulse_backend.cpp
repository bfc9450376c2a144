// The sound-server backend: the capture layer over the PulseAudio client
// library (served by PulseAudio and by PipeWire's pipewire-pulse).
//
// What can be captured are the server's outputs (sinks), the default first.
// A stream records the chosen output's monitor source as interleaved float32
// in small fragments; each chunk read becomes one sample buffer with one
// record per channel, handed to the audio output on its queue.
//
// Threads: all libpulse callbacks run on the threaded main loop's thread (the
// "server thread"). Nothing there blocks: completions only hand results over,
// chunks are copied and queued, and a stop is reported from a thread of its
// own, since reporting it ends the process through a write that may block.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "capture/capture.h"
#include "capture/planar_buffer.h"

namespace monotap::capture {

namespace {

Error serverError(pa_context* context) { return Error{pa_strerror(pa_context_errno(context))}; }

// The one connection to the sound server; it lives until the process exits.
class Connection {
public:
    // Connects without ever starting a server; the completion runs once, on
    // the server thread or (when connecting fails at once) on the caller's.
    static void open(ContentCompletion completion);

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }

private:
    explicit Connection(ContentCompletion completion) : completion_(std::move(completion)) {}

    // Server thread.
    static void onContextState(pa_context* context, void* self);
    static void onServerInfo(pa_context* context, const pa_server_info* info, void* self);
    static void onSinkInfo(pa_context* context, const pa_sink_info* info, int eol, void* self);
    void finish(std::optional<Error> error);

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    ContentCompletion completion_;  // emptied once it has run
    std::string defaultSink_;
    std::vector<Display> sinks_;
};

Connection* connection = nullptr;

void Connection::open(ContentCompletion completion) {
    auto* self = new Connection(std::move(completion));  // lives for good
    connection = self;
    self->loop_ = pa_threaded_mainloop_new();
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "monotap");
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, "monotap");
    self->context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(self->loop_), "monotap", properties);
    pa_proplist_free(properties);
    pa_context_set_state_callback(self->context_, onContextState, self);
    // The server named by the library's own settings; never spawn one.
    if (pa_context_connect(self->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        self->finish(serverError(self->context_));
        return;
    }
    pa_threaded_mainloop_start(self->loop_);
}

void Connection::onContextState(pa_context* context, void* data) {
    auto* self = static_cast<Connection*>(data);
    switch (pa_context_get_state(context)) {
        case PA_CONTEXT_READY:
            // Both questions at once: the answers come back in order, one
            // round trip for the two.
            pa_operation_unref(pa_context_get_server_info(context, onServerInfo, self));
            pa_operation_unref(pa_context_get_sink_info_list(context, onSinkInfo, self));
            break;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            // Before the content is known this ends the query; afterwards the
            // stream hears of it through its own state.
            self->finish(serverError(context));
            break;
        default:
            break;
    }
}

void Connection::onServerInfo(pa_context* context, const pa_server_info* info, void* data) {
    auto* self = static_cast<Connection*>(data);
    if (info == nullptr) {
        self->finish(serverError(context));
        return;
    }
    if (info->default_sink_name != nullptr) self->defaultSink_ = info->default_sink_name;
}

void Connection::onSinkInfo(pa_context* context, const pa_sink_info* info, int eol, void* data) {
    auto* self = static_cast<Connection*>(data);
    if (eol < 0) {
        self->finish(serverError(context));
        return;
    }
    if (eol > 0) {
        // The default output first, the others in the server's order.
        auto isDefault = [self](const Display& sink) { return sink.name == self->defaultSink_; };
        std::stable_partition(self->sinks_.begin(), self->sinks_.end(), isDefault);
        self->finish(std::nullopt);
        return;
    }
    self->sinks_.push_back({info->name, info->monitor_source_name != nullptr ? info->monitor_source_name : ""});
}

void Connection::finish(std::optional<Error> error) {
    if (!completion_) return;
    ContentCompletion completion = std::move(completion_);
    completion_ = nullptr;
    completion(error ? ShareableContent{} : ShareableContent{std::move(sinks_)}, std::move(error));
}

// How far the writer may fall behind the recording before audio is dropped.
constexpr std::size_t kBacklogMilliseconds = 300;
// How long after the server ends the recording to decide, if no new default
// output has appeared by then, whether its output is gone (then the capture
// follows the default, or stops if there is none) or still there (then the
// recording was ended on purpose: a stop). Servers remove an output some time
// after they end its recordings, and pick a new default later still.
constexpr pa_usec_t kSettleMicroseconds = 750 * PA_USEC_PER_MSEC;

// Records the monitor of one output: at first the one it was made for, then,
// as the user picks another default output or the captured one goes away
// while another remains, the new default's. Switching opens a record stream
// on the new monitor and closes the old one as soon as the new one runs, so
// the capture goes on with a gap of a few milliseconds and no status line.
class PulseStream final : public Stream, public std::enable_shared_from_this<PulseStream> {
public:
    PulseStream(const ContentFilter& filter, const StreamConfiguration& configuration, StreamDelegate& delegate)
        : sink_(filter.display().name),
          source_(filter.display().captureSource),
          rate_(static_cast<std::uint32_t>(configuration.sampleRate())),
          channels_(static_cast<std::uint8_t>(configuration.channelCount())),
          delegate_(delegate),
          splitter_(channels_),
          buffers_(channels_, rate_ * kBacklogMilliseconds / 1000) {}

    std::optional<Error> addStreamOutput(StreamOutput& output, OutputType type, SerialQueue& queue) override {
        // There is no video here: a screen output is accepted and never fed.
        if (type == OutputType::audio) {
            audioOutput_ = &output;
            audioQueue_ = &queue;
        }
        return std::nullopt;
    }

    void startCapture(StartCompletion completion) override;

private:
    // With the main loop locked, or on the server thread.
    pa_stream* open(const std::string& source);
    static void close(pa_stream* stream);

    // Server thread: libpulse's callbacks, and what they start. None blocks.
    static void onState(pa_stream* stream, void* self);
    static void onRead(pa_stream* stream, std::size_t bytes, void* self);
    static void onServerEvent(pa_context* context, pa_subscription_event_type_t event, std::uint32_t index, void* self);
    static void onDefaultSink(pa_context* context, const pa_server_info* info, void* self);
    static void onNewSink(pa_context* context, const pa_sink_info* info, int eol, void* self);
    static void onKillSettled(pa_mainloop_api* api, pa_time_event* event, const struct timeval* when, void* self);
    static void onKilledSource(pa_context* context, const pa_source_info* info, int eol, void* self);
    void followDefault();
    void switchTo(const std::string& sink, const std::string& source);
    void deliver(const void* data, std::size_t bytes);
    bool recordingOrSwitching() const { return stream_ != nullptr || next_ != nullptr; }
    // The recording ended and nothing takes its place.
    void stopForGood() { reportStop(killed_.value_or(Error{"no output to capture"})); }

    // Any thread.
    void reportStop(Error error);

    std::string sink_;    // the output captured now
    std::string source_;  // its monitor
    std::uint32_t rate_;
    std::uint8_t channels_;
    StreamDelegate& delegate_;
    StreamOutput* audioOutput_ = nullptr;
    SerialQueue* audioQueue_ = nullptr;
    pa_stream* stream_ = nullptr;  // recording now; null once killed
    pa_stream* next_ = nullptr;    // connecting to the new default's monitor
    std::string nextSink_, nextSource_;
    std::optional<Error> killed_;  // why stream_ ended, while a successor is sought
    std::string killedSource_;     // what it recorded
    bool settled_ = false;         // its output is known to be gone
    StartCompletion started_;      // emptied once the start has completed
    std::atomic_flag stopped_ = ATOMIC_FLAG_INIT;
    FrameSplitter splitter_;  // server thread only
    PlanarBufferPool buffers_;
};

pa_stream* PulseStream::open(const std::string& source) {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate_, channels_};
    pa_channel_map map;
    if (!pa_sample_spec_valid(&spec) || pa_channel_map_init_auto(&map, channels_, PA_CHANNEL_MAP_DEFAULT) == nullptr)
        return nullptr;
    // About 10 ms per fragment, with latency adjustment: audio arrives at
    // once in small blocks, not in the seconds-long bursts of the defaults.
    pa_buffer_attr attributes;
    std::memset(&attributes, 0xff, sizeof attributes);  // (uint32_t)-1: the server's choice
    attributes.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10 * PA_USEC_PER_MSEC, &spec));

    pa_stream* stream = pa_stream_new(connection->context(), "monotap capture", &spec, &map);
    if (stream == nullptr) return nullptr;
    // The stream holds this object only through its callbacks; the program
    // keeps it alive for the life of the process.
    pa_stream_set_state_callback(stream, onState, this);
    pa_stream_set_read_callback(stream, onRead, this);
    // The server must not move the stream on its own (it could pick a
    // microphone): where to record is this object's choice.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream, source.c_str(), &attributes, flags) < 0) {
        pa_stream_unref(stream);
        return nullptr;
    }
    return stream;
}

void PulseStream::close(pa_stream* stream) {
    if (stream == nullptr) return;
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    if (pa_stream_get_state(stream) == PA_STREAM_READY || pa_stream_get_state(stream) == PA_STREAM_CREATING)
        pa_stream_disconnect(stream);
    pa_stream_unref(stream);
}

void PulseStream::startCapture(StartCompletion completion) {
    if (connection == nullptr) {
        completion(Error{"not connected to a sound server"});
        return;
    }
    pa_threaded_mainloop_lock(connection->loop());
    started_ = std::move(completion);
    stream_ = open(source_);
    if (stream_ == nullptr) {
        StartCompletion failed = std::move(started_);
        started_ = nullptr;
        Error error = serverError(connection->context());
        pa_threaded_mainloop_unlock(connection->loop());
        failed(std::move(error));
        return;
    }
    pa_context_set_subscribe_callback(connection->context(), onServerEvent, this);
    pa_operation_unref(pa_context_subscribe(connection->context(), PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr));
    pa_threaded_mainloop_unlock(connection->loop());
}

void PulseStream::onState(pa_stream* stream, void* data) {
    auto* self = static_cast<PulseStream*>(data);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY) {
        if (stream == self->stream_ && self->started_) {
            StartCompletion completion = std::move(self->started_);
            self->started_ = nullptr;
            completion(std::nullopt);
        } else if (stream == self->next_) {
            // The new default's monitor runs: record there from now on.
            close(self->stream_);
            self->stream_ = std::exchange(self->next_, nullptr);
            self->sink_ = std::move(self->nextSink_);
            self->source_ = std::move(self->nextSource_);
            self->splitter_ = FrameSplitter(self->channels_);
            self->killed_.reset();
            self->settled_ = false;
        }
        return;
    }
    if (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED) return;

    Error error = serverError(pa_stream_get_context(stream));
    if (self->started_) {
        StartCompletion completion = std::move(self->started_);
        self->started_ = nullptr;
        completion(std::move(error));
        return;
    }
    if (pa_context_get_state(pa_stream_get_context(stream)) != PA_CONTEXT_READY) {
        self->reportStop(std::move(error));  // the server has gone
        return;
    }
    if (stream == self->next_) {
        close(std::exchange(self->next_, nullptr));
        if (self->stream_ == nullptr) self->reportStop(std::move(error));
        return;
    }
    // The server ended the recording. A new default output, announced by a
    // server event, is followed at once; otherwise the decision waits.
    close(std::exchange(self->stream_, nullptr));
    self->killed_ = std::move(error);
    self->killedSource_ = self->source_;
    self->settled_ = false;
    pa_context_rttime_new(connection->context(), pa_rtclock_now() + kSettleMicroseconds, onKillSettled, self);
}

void PulseStream::onKillSettled(pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* data) {
    auto* self = static_cast<PulseStream*>(data);
    api->time_free(event);
    if (self->recordingOrSwitching()) return;  // already following a new default
    pa_operation_unref(
        pa_context_get_source_info_by_name(connection->context(), self->killedSource_.c_str(), onKilledSource, self));
}

void PulseStream::onKilledSource(pa_context*, const pa_source_info* info, int eol, void* data) {
    auto* self = static_cast<PulseStream*>(data);
    if (eol > 0 || self->recordingOrSwitching()) return;
    if (info != nullptr) {
        self->stopForGood();  // the output is there: the recording was ended on purpose
        return;
    }
    self->settled_ = true;  // the output is gone: follow the default, or stop
    self->followDefault();
}

void PulseStream::onServerEvent(pa_context*, pa_subscription_event_type_t event, std::uint32_t, void* data) {
    auto* self = static_cast<PulseStream*>(data);
    if ((event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER) return;
    if (self->started_) return;  // still starting: it records the default already
    self->followDefault();
}

void PulseStream::followDefault() {
    pa_operation_unref(pa_context_get_server_info(connection->context(), onDefaultSink, this));
}

void PulseStream::onDefaultSink(pa_context* context, const pa_server_info* info, void* data) {
    auto* self = static_cast<PulseStream*>(data);
    const std::string name = info != nullptr && info->default_sink_name != nullptr ? info->default_sink_name : "";
    if (name.empty() || name == self->sink_ || (self->next_ != nullptr && name == self->nextSink_)) {
        if (self->settled_ && !self->recordingOrSwitching()) self->stopForGood();  // nothing left to follow
        return;
    }
    pa_operation_unref(pa_context_get_sink_info_by_name(context, name.c_str(), onNewSink, self));
}

void PulseStream::onNewSink(pa_context*, const pa_sink_info* info, int eol, void* data) {
    auto* self = static_cast<PulseStream*>(data);
    if (eol > 0) return;
    if (info == nullptr || info->monitor_source_name == nullptr) {
        if (self->settled_ && !self->recordingOrSwitching()) self->stopForGood();
        return;
    }
    self->switchTo(info->name, info->monitor_source_name);
}

void PulseStream::switchTo(const std::string& sink, const std::string& source) {
    close(std::exchange(next_, nullptr));
    next_ = open(source);
    if (next_ == nullptr) {
        if (stream_ == nullptr) reportStop(serverError(connection->context()));
        return;
    }
    nextSink_ = sink;
    nextSource_ = source;
}

void PulseStream::onRead(pa_stream* stream, std::size_t readable, void* data) {
    auto* self = static_cast<PulseStream*>(data);
    // Read what the server announced, fragment by fragment; no extra call
    // to find the buffer empty. Only the current stream is written out.
    while (readable > 0) {
        const void* chunk = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream, &chunk, &bytes) < 0) {
            self->reportStop(serverError(pa_stream_get_context(stream)));
            return;
        }
        if (bytes == 0) return;
        if (stream == self->stream_) self->deliver(chunk, bytes);
        pa_stream_drop(stream);
        readable -= std::min(readable, bytes);
    }
}

// `data` null: a hole of `bytes` bytes, delivered as silence of that length.
void PulseStream::deliver(const void* data, std::size_t bytes) {
    if (audioOutput_ == nullptr) return;
    PlanarBuffer* buffer = splitter_.split(data, bytes, buffers_);
    if (buffer == nullptr) return;
    // The stream lives for good (the program holds it until exit), so the
    // block can refer to it plainly; two pointers fit the block without an
    // allocation.
    audioQueue_->async([this, buffer] {
        // Audio queue.
        audioOutput_->didOutputSampleBuffer(*this, *buffer, OutputType::audio);
        buffers_.release(buffer);
    });
}

void PulseStream::reportStop(Error error) {
    if (stopped_.test_and_set()) return;
    // Reporting a stop ends the process through a write that may block: do
    // it away from the server thread.
    std::thread([self = shared_from_this(), error = std::move(error)] {
        self->delegate_.didStopWithError(*self, error);
    }).detach();
}

}  // namespace

void getShareableContent(bool, bool, ContentCompletion completion) {
    // Desktop windows and on-screen windows have no meaning for a sound server.
    Connection::open(std::move(completion));
}

std::shared_ptr<Stream> makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                   StreamDelegate& delegate) {
    return std::make_shared<PulseStream>(filter, configuration, delegate);
}

}  // namespace monotap::capture
