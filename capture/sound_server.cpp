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
    // The server that speaks PulseAudio's protocol is asked first: on most
    // machines it answers, and says whose it is. Where it is PipeWire's
    // (pipewire-pulse), PipeWire manages the sound and is spoken to natively;
    // where none answers, PipeWire natively may still. Elsewhere (PulseAudio,
    // even beside a PipeWire that only shares screens) PulseAudio it is, and
    // nothing of PipeWire is set up. Which servers run decides, as the client
    // libraries find them; the program has no setting of its own.
    pulse::query([completion = std::move(completion)](pulse::Answer pulse) mutable {
        if (!pulse.error && !pulse.onPipeWire) {
            completion(std::move(pulse.content), std::nullopt);
            return;
        }
        auto kept = std::make_shared<pulse::Answer>(std::move(pulse));
        auto answer = std::make_shared<ContentCompletion>(std::move(completion));
        pipewire::getShareableContent(
            [kept, answer](ShareableContent content, std::optional<Error> error) {
                kept->content = {};
                if (kept->release) kept->release();  // PipeWire answered: the other connection goes
                (*answer)(std::move(content), std::move(error));
            },
            // PipeWire natively is not there after all: the first answer stands.
            [kept, answer](ContentCompletion) { (*answer)(std::move(kept->content), std::move(kept->error)); });
    });
}

std::shared_ptr<Stream> makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                   StreamDelegate& delegate) {
    if (const auto& session = filter.display().session) return session->makeStream(filter, configuration, delegate);
    return std::make_shared<UnconnectedStream>();
}

}  // namespace monotap::capture
