// The Windows backend's connection to the audio service: COM's device
// enumerator, the notification client, the capture thread and the audio
// queue's worker. Opened by a content query; every display it answers with
// carries it, and it lives until the process exits.
#pragma once

#include <windows.h>
#include <mmdeviceapi.h>

#include <memory>
#include <optional>
#include <vector>

#include "base/dispatch.h"
#include "capture/capture.h"
#include "capture/default_follower.h"
#include "capture/windows/capture_thread.h"
#include "capture/windows/com_ptr.h"

namespace monotap::capture::windows {

class WasapiStream;

class WasapiSession final : public Session {
public:
    // Opens a session and answers the query from its capture thread.
    static void query(ContentCompletion completion);

    std::shared_ptr<Stream> makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                       StreamDelegate& delegate) override;

    CaptureThread& thread() { return thread_; }
    // The audio queue's worker: writing to standard output may block (a
    // pipe has no readiness to wait for), and only this thread may be held
    // up by it, never the capture thread.
    Executor& audioExecutor() { return audio_; }
    // Capture thread only: the enumerator (null if it could not be had).
    IMMDeviceEnumerator* enumerator() const { return enumerator_.get(); }
    // Capture thread: `stream` hears of a new default from now on.
    void listen(WasapiStream& stream) { listeners_.push_back(&stream); }

private:
    WasapiSession() = default;
    // Capture thread.
    void answer(ContentCompletion& completion);
    void defaultChanged();

    std::shared_ptr<WasapiSession> self_;  // the session keeps itself for good
    CaptureThread thread_;
    WorkerThread audio_{"monotap-audio"};
    ComPtr<IMMDeviceEnumerator> enumerator_;
    std::vector<WasapiStream*> listeners_;  // capture thread only
};

// An endpoint as the follower knows it: its friendly name (the ID where it
// has none), its ID as where to record it. IDs are stable for an endpoint
// and never reused by another, so no serial is needed. Capture thread.
Output describeEndpoint(IMMDevice* device);

}  // namespace monotap::capture::windows
