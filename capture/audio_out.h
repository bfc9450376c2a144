// The receiver of the capture stream's callbacks.
#pragma once

#include "capture/capture.h"

namespace monotap {

// Registered as the stream's delegate and as its audio and screen output.
// Holds no state: every call works only on what it is handed.
class AudioOut final : public capture::StreamOutput, public capture::StreamDelegate {
public:
    // Runs on the output's serial queue: audio on the audio queue, video on
    // the screen queue. Turns a usable audio buffer into one mono PCM block
    // on standard output; drops video frames and unusable buffers silently.
    // Blocks only in the write to standard output.
    void didOutputSampleBuffer(capture::Stream& stream, const capture::SampleBuffer& buffer,
                               capture::OutputType type) override;

    // Runs on a thread of the platform's choosing, possibly while an audio
    // callback is in progress. Ends the process: "error: stream stopped: "
    // + the description, exit status 1.
    [[noreturn]] void didStopWithError(capture::Stream& stream, const capture::Error& error) override;
};

}  // namespace monotap
