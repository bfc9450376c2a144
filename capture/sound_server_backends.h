// The backends over the machine's sound server. Each answers a content query
// with the server's outputs, every display carrying the backend's session,
// through which the streams for it are made.
#pragma once

#include "capture/capture.h"

namespace monotap::capture {

namespace pulse {
// Over the PulseAudio client library: PulseAudio, or PipeWire's pipewire-pulse.
void getShareableContent(ContentCompletion completion);
}  // namespace pulse

}  // namespace monotap::capture
