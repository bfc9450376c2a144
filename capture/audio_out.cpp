#include "capture/audio_out.h"

#include <vector>

#include "app/status.h"
#include "pcm/held_audio.h"
#include "pcm/mono_mix.h"

namespace monotap {

void AudioOut::didOutputSampleBuffer(capture::Stream&, const capture::SampleBuffer& buffer, capture::OutputType type) {
    if (type != capture::OutputType::audio) return;
    if (!buffer.isValid()) return;
    const std::int64_t frames = buffer.numSamples();
    if (frames <= 0) return;

    // An error opening the list drops the buffer without a word; the capture
    // goes on with the next one.
    (void)buffer.withAudioBufferList([frames](const capture::AudioBufferList& list) {
        // Reused from call to call: the audio path allocates nothing once warm.
        thread_local std::vector<const float*> channels;
        channels.clear();
        for (const capture::AudioBuffer& record : list.buffers) {
            if (record.data == nullptr) continue;
            // A record too short for the sample count would be read past its
            // end: drop the whole buffer rather than write garbage or crash.
            if (record.dataByteSize / sizeof(float) < static_cast<std::uint64_t>(frames)) return;
            channels.push_back(static_cast<const float*>(record.data));
        }
        writeMonoMix(channels, frames);
    });
}

void AudioOut::didStopWithError(capture::Stream&, const capture::Error& error) {
    // The stop ends the stream, not what it already captured: a reader that
    // fell behind still gets it, and the error line comes after its audio.
    if (SerialQueue* queue = audioQueue_.load()) (void)waitForHeldAudio(*queue, kHeldAudioPatience);
    fail("stream stopped: " + error.description);
}

}  // namespace monotap
