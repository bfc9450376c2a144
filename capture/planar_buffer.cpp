#include "capture/planar_buffer.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace monotap::capture {

void PlanarBuffer::reset(std::size_t frames) {
    frames_ = frames;
    samples_.assign(channels_ * frames, 0.0f);  // keeps its capacity
    records_.clear();
    for (std::size_t c = 0; c < channels_; ++c)
        records_.push_back({1, static_cast<std::uint32_t>(frames * sizeof(float)), samples_.data() + c * frames});
}

void PlanarBuffer::fill(std::size_t at, const unsigned char* interleaved, std::size_t frames) {
    for (std::size_t c = 0; c < channels_; ++c) {
        float* plane = samples_.data() + c * frames_ + at;
        for (std::size_t i = 0; i < frames; ++i)
            std::memcpy(&plane[i], interleaved + (i * channels_ + c) * sizeof(float), sizeof(float));
    }
}

std::optional<Error> PlanarBuffer::withAudioBufferList(FunctionRef<void(const AudioBufferList&)> body) const {
    body(AudioBufferList{records_});
    return std::nullopt;
}

PlanarBuffer* PlanarBufferPool::acquire(std::size_t frames) {
    std::unique_ptr<PlanarBuffer> buffer;
    {
        std::lock_guard lock(mutex_);
        if (held_ > 0 && held_ + frames > budget_) return nullptr;
        held_ += frames;
        if (!free_.empty()) {
            buffer = std::move(free_.back());
            free_.pop_back();
        }
    }
    if (!buffer) buffer = std::make_unique<PlanarBuffer>(channels_);
    buffer->reset(frames);
    return buffer.release();
}

void PlanarBufferPool::release(PlanarBuffer* buffer) {
    std::vector<std::unique_ptr<PlanarBuffer>> surplus;  // freed outside the lock
    {
        std::lock_guard lock(mutex_);
        held_ -= static_cast<std::size_t>(buffer->numSamples());
        free_.emplace_back(buffer);
        if (held_ == 0 && free_.size() > kKeptFree) {
            surplus.assign(std::make_move_iterator(free_.begin() + kKeptFree), std::make_move_iterator(free_.end()));
            free_.resize(kKeptFree);
        }
    }
    if (surplus.empty()) return;
    surplus.clear();
#if defined(__GLIBC__)
    // The buffers are small enough for the heap, which keeps freed pages
    // resident unless asked: once per backlog caught up, not per buffer.
    malloc_trim(0);
#endif
}

PlanarBuffer* FrameSplitter::split(const void* data, std::size_t bytes, PlanarBufferPool& pool) {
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
    PlanarBuffer* buffer = head + whole > 0 ? pool.acquire(head + whole) : nullptr;
    if (buffer != nullptr) {
        if (head > 0) buffer->fill(0, partial_.data(), 1);
        if (next != nullptr) buffer->fill(head, next, whole);
    }
    if (next != nullptr) next += whole * frameSize;
    bytes -= whole * frameSize;
    partial_.clear();
    take(bytes);  // less than a frame is left
    return buffer;
}

}  // namespace monotap::capture
