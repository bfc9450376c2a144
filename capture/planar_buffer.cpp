#include "capture/planar_buffer.h"

#include <algorithm>
#include <cstring>

namespace monotap::capture {

PlanarBuffer::PlanarBuffer(std::size_t channels, std::size_t frames) : frames_(frames), samples_(channels * frames) {
    records_.reserve(channels);
    for (std::size_t c = 0; c < channels; ++c)
        records_.push_back({1, static_cast<std::uint32_t>(frames * sizeof(float)), samples_.data() + c * frames});
}

void PlanarBuffer::fill(std::size_t at, const unsigned char* interleaved, std::size_t frames) {
    const std::size_t channels = records_.size();
    for (std::size_t c = 0; c < channels; ++c) {
        float* plane = samples_.data() + c * frames_ + at;
        for (std::size_t i = 0; i < frames; ++i)
            std::memcpy(&plane[i], interleaved + (i * channels + c) * sizeof(float), sizeof(float));
    }
}

std::optional<Error> PlanarBuffer::withAudioBufferList(FunctionRef<void(const AudioBufferList&)> body) const {
    body(AudioBufferList{records_});
    return std::nullopt;
}

std::shared_ptr<PlanarBuffer> FrameSplitter::split(const void* data, std::size_t bytes) {
    const auto* next = static_cast<const unsigned char*>(data);
    const std::size_t frameSize = frameBytes();
    auto take = [&](std::size_t count) {  // appends the next `count` bytes, or silence, to partial_
        if (next != nullptr) {
            partial_.insert(partial_.end(), next, next + count);
            next += count;
        } else {
            partial_.resize(partial_.size() + count, 0);
        }
        bytes -= count;
    };

    std::size_t head = 0;  // 1 if this chunk completes a frame begun earlier
    if (!partial_.empty()) {
        take(std::min(bytes, frameSize - partial_.size()));
        if (partial_.size() < frameSize) return nullptr;
        head = 1;
    }
    const std::size_t whole = bytes / frameSize;
    std::shared_ptr<PlanarBuffer> buffer;
    if (head + whole > 0) {
        buffer = std::make_shared<PlanarBuffer>(channels_, head + whole);
        if (head > 0) buffer->fill(0, partial_.data(), 1);
        if (next != nullptr) buffer->fill(head, next, whole);
        if (next != nullptr) next += whole * frameSize;
        bytes -= whole * frameSize;
    }
    partial_.clear();
    take(bytes);  // less than a frame is left
    return buffer;
}

}  // namespace monotap::capture
