// The capture layer of the shipped program: the machine's sound server.
#include "capture/sound_server_backends.h"

namespace monotap::capture {

namespace {

// A display that came with no session: nothing to capture it through.
class UnconnectedStream final : public Stream {
public:
    std::optional<Error> addStreamOutput(StreamOutput&, OutputType, SerialQueue&) override { return std::nullopt; }
    void startCapture(StartCompletion completion) override { completion(Error{"not connected to a sound server"}); }
};

}  // namespace

void getShareableContent(bool, bool, ContentCompletion completion) {
    // Desktop windows and on-screen windows have no meaning for a sound server.
    // PipeWire natively where it manages the sound; PulseAudio's protocol
    // otherwise (PulseAudio itself, or pipewire-pulse on a PipeWire with no
    // output yet). Which server runs decides, as the client libraries find
    // it; the program has no setting of its own.
    pipewire::getShareableContent(std::move(completion),
                                  [](ContentCompletion query) { pulse::getShareableContent(std::move(query)); });
}

std::shared_ptr<Stream> makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                   StreamDelegate& delegate) {
    if (const auto& session = filter.display().session) return session->makeStream(filter, configuration, delegate);
    return std::make_shared<UnconnectedStream>();
}

}  // namespace monotap::capture
