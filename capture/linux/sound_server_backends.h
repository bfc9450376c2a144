// The backends over the machine's sound server. Each answers a content query
// with the server's outputs, every display carrying the backend's session,
// through which the streams for it are made.
#pragma once

#include <functional>
#include <optional>

#include "capture/capture.h"

namespace monotap::capture {

namespace pulse {
// Over the PulseAudio client library: PulseAudio, or PipeWire's pipewire-pulse.
struct Answer {
    ShareableContent content;
    std::optional<Error> error;
    std::function<void()> release;  // takes the connection down, where its content goes unused
};
// Asks the server for its outputs; `done` runs once, on the library's thread.
void query(std::function<void(Answer)> done);
// Whether the environment names the server libpulse must connect to
// (PULSE_SERVER), rather than leaving it to find the local one.
bool serverNamedByEnvironment();
}  // namespace pulse

namespace pipewire {
// Where the query goes when PipeWire does not manage the machine's sound.
using Otherwise = std::function<void(ContentCompletion completion)>;
// Over libpipewire, PipeWire's native protocol: answers the query if PipeWire
// is reachable and manages the sound; otherwise runs `otherwise` with it.
void getShareableContent(ContentCompletion completion, Otherwise otherwise);
// Where a PipeWire daemon answers but the machine's libpipewire is too old to
// record it natively (Debian 11's 0.3.19), why, naming both versions;
// otherwise nothing, and getShareableContent() has the answer.
std::optional<Error> tooOld();
}  // namespace pipewire

}  // namespace monotap::capture
