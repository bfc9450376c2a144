/*
 * Checks that interleaved float bytes, arriving in uneven pieces, come out as planar buffers of
 * whole frames, and that the pool behind them limits the frames held at once. A splitter keeps an
 * unfinished frame between calls, so the chunks of a case go through one splitter in stream order.
 * Buffers are taken from the pool and handed back with release, which makes room for later ones.
 * Sample values count upward from 1, so a lost byte or a swapped channel shows as a wrong number.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "capture/planar_buffer.h"

namespace {

using monotap::capture::FrameSplitter;
using monotap::capture::PlanarBuffer;
using monotap::capture::PlanarBufferPool;

// One chunk read from the server: a stretch of the recording's bytes, or a
// hole of that length.
struct Chunk {
    std::size_t firstByte;  // into the recording
    std::size_t bytes;
    // A hole is passed on as a null pointer; bytes still gives its length, while firstByte goes
    // unused.
    bool hole;
};

// The recording: stereo frames whose samples count 1, 2, 3, ...
std::vector<unsigned char> recording(std::size_t frames) {
    std::vector<unsigned char> bytes(frames * 8);
    for (std::size_t s = 0; s < frames * 2; ++s) {
        float value = static_cast<float>(s + 1);
        // Sample s lands at byte 4s, so frame f holds 2f + 1 on the left and 2f + 2 on the right.
        std::memcpy(&bytes[s * 4], &value, 4);
    }
    return bytes;
}

struct SplitCase {
    const char* name;
    std::vector<Chunk> chunks;
    // Per buffer put out, its frames as left, right, left, right, ...
    std::vector<std::vector<float>> frames;
};

TEST(FrameSplitter, CutsChunksAndHolesIntoWholeFrames) {
    // In the second row, 12 bytes are one frame and a left sample: the first call puts out {1, 2}
    // and keeps 4 bytes, which with the next 12 make two frames.
    const std::vector<SplitCase> cases = {
        {"aligned chunks pass through", {{0, 16, false}, {16, 8, false}}, {{1, 2, 3, 4}, {5, 6}}},
        {"a frame split across chunks is joined", {{0, 12, false}, {12, 12, false}}, {{1, 2}, {3, 4, 5, 6}}},
        {"a chunk inside one frame waits for the rest", {{0, 3, false}, {3, 2, false}, {5, 11, false}}, {{1, 2, 3, 4}}},
        {"a hole is silence of its length",
         {{0, 8, false}, {8, 16, true}, {24, 8, false}},
         {{1, 2}, {0, 0, 0, 0}, {7, 8}}},
        {"a hole that ends mid-frame", {{0, 4, true}, {4, 12, false}}, {{0, 2, 3, 4}}},
        {"less than a frame puts out nothing", {{0, 7, false}}, {}},
    };
    const auto bytes = recording(16);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameSplitter splitter(2);
        PlanarBufferPool pool(2, 1000);
        std::vector<PlanarBuffer*> out;
        for (const Chunk& chunk : c.chunks)
            if (auto* buffer = splitter.split(chunk.hole ? nullptr : bytes.data() + chunk.firstByte, chunk.bytes, pool))
                out.push_back(buffer);
        // A null return adds nothing to out, so an empty buffer put out too early fails here. The
        // case must stop on a mismatch, because the loop below indexes both lists.
        ASSERT_EQ(out.size(), c.frames.size());
        for (std::size_t b = 0; b < out.size(); ++b) {
            ASSERT_EQ(out[b]->numSamples() * 2, static_cast<std::int64_t>(c.frames[b].size()));
            for (std::size_t i = 0; i < c.frames[b].size(); ++i)
                EXPECT_EQ(out[b]->channel(i % 2)[i / 2], c.frames[b][i]) << "buffer " << b << " sample " << i;
        }
        for (PlanarBuffer* buffer : out) pool.release(buffer);
    }
}

TEST(FrameSplitter, ChunksThatFindNoRoomAreDroppedWholeAndAlignmentHolds) {
    const auto bytes = recording(16);
    FrameSplitter splitter(2);
    PlanarBufferPool pool(2, 4);                                   // four frames
    PlanarBuffer* first = splitter.split(bytes.data(), 28, pool);  // frames 0-2 and half of 3
    ASSERT_NE(first, nullptr);
    // 3 frames held and 3 asked for exceed 4. The 4 waiting bytes must go too: left behind, they
    // would shift the next samples to the other channel.
    EXPECT_EQ(splitter.split(bytes.data() + 28, 20, pool), nullptr);  // 3 (joined), 4, 5: over the budget
    pool.release(first);
    PlanarBuffer* next = splitter.split(bytes.data() + 48, 16, pool);  // 6, 7
    ASSERT_NE(next, nullptr);
    ASSERT_EQ(next->numSamples(), 2);
    EXPECT_EQ(next->channel(0)[0], 13.0f);  // frame 6, still on its own channel
    EXPECT_EQ(next->channel(1)[1], 16.0f);
    pool.release(next);
}

TEST(PlanarBufferPool, HoldsNoMoreThanItsBudgetBetweenRecordingAndWriting) {
    PlanarBufferPool pool(2, 10);
    PlanarBuffer* a = pool.acquire(6);
    PlanarBuffer* b = pool.acquire(4);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(pool.acquire(1), nullptr);
    pool.release(a);
    // With 4 frames still held, 5 more make 9 and fit.
    PlanarBuffer* c = pool.acquire(5);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->numSamples(), 5);
    for (std::size_t ch = 0; ch < 2; ++ch)
        for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(c->channel(ch)[i], 0.0f);  // reused, yet silent
    pool.release(b);
    pool.release(c);
    // With nothing held, one chunk larger than the whole budget still passes.
    PlanarBuffer* big = pool.acquire(50);
    ASSERT_NE(big, nullptr);
    pool.release(big);
}

TEST(PlanarBuffer, OpensAsOneRecordPerChannel) {
    PlanarBuffer buffer(3);
    buffer.reset(5);
    int opened = 0;
    auto error = buffer.withAudioBufferList([&](const monotap::capture::AudioBufferList& list) {
        // Counts the calls, since the checks in here would pass unnoticed if the callback never
        // ran.
        ++opened;
        ASSERT_EQ(list.buffers.size(), 3u);
        for (std::size_t c = 0; c < 3; ++c) {
            EXPECT_EQ(list.buffers[c].numberChannels, 1u);
            EXPECT_EQ(list.buffers[c].dataByteSize, 5 * sizeof(float));
            // Equal pointers mean the list refers to the buffer's own samples, not to a copy.
            EXPECT_EQ(list.buffers[c].data, buffer.channel(c));
        }
    });
    EXPECT_FALSE(error);
    EXPECT_EQ(opened, 1);
}

}  // namespace
