// The receiver of the capture stream's callbacks.
#pragma once

#include <atomic>

#include "capture/capture.h"

namespace monotap {

// Registered as the stream's delegate and as its audio and screen output.
// Its one piece of state is the queue its audio arrives on, so that a stop
// lets the audio still held there reach the reader first.
class AudioOut final : public capture::StreamOutput, public capture::StreamDelegate {
public:
    // Told by whoever registers it as the audio output, before the stream
    // starts: the queue its audio is delivered on.
    void audioArrivesOn(SerialQueue& queue) { audioQueue_.store(&queue); }

    // Runs on the output's serial queue: audio on the audio queue, video on
    // the screen queue. Turns a usable audio buffer into one mono PCM block
    // on standard output; drops video frames and unusable buffers silently.
    // Blocks only in the write to standard output.
    void didOutputSampleBuffer(capture::Stream& stream, const capture::SampleBuffer& buffer,
                               capture::OutputType type) override;

    // Runs on a thread of the platform's choosing (never the audio queue's),
    // possibly while an audio callback is in progress. Ends the process:
    // "error: stream stopped: " + the description, exit status 1. The audio
    // captured before the stop and still held for a slow reader is written
    // first, unless the reader takes none of it for kHeldAudioPatience.
    [[noreturn]] void didStopWithError(capture::Stream& stream, const capture::Error& error) override;

private:
    std::atomic<SerialQueue*> audioQueue_{nullptr};
};

}  // namespace monotap
