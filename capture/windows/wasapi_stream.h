// Records the default endpoint through WASAPI and follows it as it moves.
//
// Each recording is a shared-mode, event-driven capture client on one
// endpoint (loopback on a render endpoint in the program), asked for float32
// at the configured rate and channels, which the engine converts to
// (AUTOCONVERTPCM). Its packets are read out together, all that are there,
// so that the later ones bound when the earlier ones were recorded, then
// placed on the output's timeline (PacketTimeline) and cut into planar
// buffers, as on Linux: the time for which no packet comes is silence, so
// the output keeps to the wall clock.
// Which endpoint to record, and when to give up, is the follower's choice;
// this class carries its decisions out.
//
// Threads: everything here runs on the session's capture thread (the
// follower's events, WASAPI's calls, the packets), except the constructor
// and startCapture, which only hand over to it. The buffers go to the audio
// queue, which runs on the session's audio worker; a stop is reported from a
// thread of its own.
#pragma once

#include <windows.h>
#include <audioclient.h>

#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/following_stream.h"
#include "capture/planar_buffer.h"
#include "capture/windows/capture_thread.h"
#include "capture/windows/com_ptr.h"
#include "capture/windows/packet_timeline.h"
#include "capture/windows/wasapi_session.h"

namespace monotap::capture::windows {

class WasapiStream final : public FollowingStream, public CaptureThreadClient {
public:
    WasapiStream(const ContentFilter& filter, const StreamConfiguration& configuration, StreamDelegate& delegate,
                 std::shared_ptr<WasapiSession> session);

    // Any thread: the start is handed to the capture thread.
    void startCapture(StartCompletion completion) override;

    // Capture thread: Windows names another default endpoint.
    void defaultChanged() { run(follower_.defaultChanged()); }

    // Capture thread.
    void addEvents(std::vector<HANDLE>& events) override;
    DWORD serve() override;

private:
    struct Recording {
        follow::Generation generation = 0;
        std::string name;  // the endpoint's, for the error texts
        ComPtr<IAudioClient> client;
        ComPtr<IAudioCaptureClient> capture;
        HANDLE packets = nullptr;  // set by WASAPI when a packet is ready
        Recording() = default;
        Recording(const Recording&) = delete;
        Recording& operator=(const Recording&) = delete;
        ~Recording();
    };

    // The follower's actions. Capture thread.
    void lookUpDefault(follow::Generation generation) override;
    void open(follow::Generation generation, const Output& output) override;
    void close(follow::Generation generation) override;
    void armTimer(follow::Generation generation) override;
    void cancelTimer() override { settleAt_.reset(); }
    void checkOutput(follow::Generation generation, const Output& output) override;
    void writingChanged() override;

    Recording* find(follow::Generation generation);
    void discard(follow::Generation generation);
    // Reads every packet the recording holds. A failure ends the recording
    // and tells the follower, unless `quietly` (it is being closed anyway).
    // Returns whether the recording is still there.
    bool read(follow::Generation generation, bool quietly);
    void failed(follow::Generation generation, const std::string& step, HRESULT result);
    // Places the packets read (held_) on the timeline and writes them.
    void placeHeld();
    void writeSilence(std::uint64_t frames);
    void write(const BYTE* data, std::uint64_t frames);
    // The wall clock in frames at the stream's rate.
    std::int64_t now() const;

    // A packet read and released, waiting for the rest of its read.
    struct Held {
        std::uint64_t position = 0;
        std::uint64_t frames = 0;
        DWORD flags = 0;
        std::size_t offset = 0;  // of its frames in heldData_
    };

    std::shared_ptr<WasapiSession> session_;
    std::list<Recording> recordings_;
    FrameSplitter splitter_;
    PacketTimeline timeline_;
    std::vector<Held> held_;
    std::vector<ReadPacket> heldTimes_;
    std::vector<BYTE> heldData_;
    bool timing_ = false;  // the output has started: its time is kept from then on
    std::optional<ULONGLONG> settleAt_;  // GetTickCount64's time of the settle timer
    follow::Generation settleGeneration_ = 0;
    LARGE_INTEGER frequency_{};
};

}  // namespace monotap::capture::windows
