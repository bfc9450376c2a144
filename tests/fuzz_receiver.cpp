// libFuzzer target: the receiver and the downmix, handed arbitrary sample
// buffers (output types, validity, sample counts, records with any channel
// counts, byte sizes and null pointers). Every accepted buffer's block must
// equal the plain definition of the mix, bit for bit, on every form of it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/process_objects.h"
#include "capture/audio_out.h"
#include "capture/scripted/scripted_backend.h"
#include "pcm/mono_mix.h"
#include "tests/support/reference_mix.h"

using monotap::capture::ContentFilter;
using monotap::capture::OutputType;
using monotap::capture::StreamConfiguration;
using monotap::capture::scripted::ScriptedSampleBuffer;
using monotap::capture::scripted::ScriptedStream;

namespace {

struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    std::uint8_t byte() {
        if (size == 0) return 0;
        --size;
        return *data++;
    }
    std::uint32_t word() { return byte() | byte() << 8 | byte() << 16 | static_cast<std::uint32_t>(byte()) << 24; }
};

void checkMix(const std::vector<const float*>& channels, std::size_t frames) {
    const auto expected = testing_support::referenceMix(channels, frames);
    std::vector<float> mono(frames);
    for (const monotap::MixForm& form : monotap::mixForms()) {
        if (!form.runs) continue;
        form.function(channels, frames, mono.data());
        for (std::size_t i = 0; i < frames; ++i)
            if (!testing_support::sameSample(mono[i], expected[i])) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static monotap::AudioOut receiver;
    static ScriptedStream stream(ContentFilter({"speakers", "speakers.monitor"}, {}), StreamConfiguration{}, receiver);
    if (monotap::out < 0) monotap::out = open("/dev/null", O_WRONLY);

    Reader in{data, size};
    const auto type = static_cast<OutputType>(static_cast<std::int8_t>(in.byte()));
    const std::uint8_t flags = in.byte();
    const auto frames = static_cast<std::int64_t>(static_cast<std::int16_t>(in.word() & 0xffff));  // -32768..32767
    const std::size_t recordCount = in.byte() % 10;

    auto buffer = std::make_shared<ScriptedSampleBuffer>();
    buffer->valid = (flags & 1) == 0;
    if (flags & 2) buffer->openError = "cannot open";
    buffer->sampleCount = frames;
    buffer->storage.resize(recordCount);
    for (std::size_t r = 0; r < recordCount; ++r) {
        const std::uint8_t shape = in.byte();
        const std::size_t samples = in.word() % 5000;
        auto& storage = buffer->storage[r];
        storage.resize(samples);
        for (float& sample : storage) {
            std::uint32_t bits = in.word();
            std::memcpy(&sample, &bits, sizeof sample);
        }
        // The byte size tells the truth or less, never more than is there.
        const std::uint32_t bytes = (shape & 1) ? static_cast<std::uint32_t>(samples * sizeof(float))
                                                : in.word() % static_cast<std::uint32_t>(samples * sizeof(float) + 1);
        buffer->records.push_back(
            {static_cast<std::uint32_t>(shape >> 4), bytes, (shape & 2) ? nullptr : storage.data()});
    }

    receiver.didOutputSampleBuffer(stream, *buffer, type);

    // What the receiver accepted, mixed by every form against the definition.
    if (frames > 0) {
        std::vector<const float*> channels;
        bool whole = true;
        for (const auto& record : buffer->records) {
            if (record.data == nullptr) continue;
            whole &= record.dataByteSize / sizeof(float) >= static_cast<std::uint64_t>(frames);
            channels.push_back(static_cast<const float*>(record.data));
        }
        if (whole && !channels.empty()) checkMix(channels, static_cast<std::size_t>(frames));
    }
    return 0;
}
