#include "capture/audio_out.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "app/process_objects.h"
#include "tests/buffer_shapes.h"
#include "tests/support/reference_mix.h"

namespace {

using monotap::capture::ContentFilter;
using monotap::capture::StreamConfiguration;
using monotap::capture::scripted::ScriptedStream;
using testing_support::BufferShape;

class AudioOutShapes : public ::testing::TestWithParam<BufferShape> {
protected:
    void SetUp() override {
        ASSERT_EQ(pipe2(pipe_, O_NONBLOCK), 0);
        fcntl(pipe_[1], F_SETPIPE_SZ, 1 << 20);
        monotap::out = pipe_[1];
    }
    void TearDown() override {
        close(pipe_[0]);
        close(pipe_[1]);
    }
    std::string written() {
        std::string bytes;
        char chunk[4096];
        for (ssize_t n; (n = read(pipe_[0], chunk, sizeof chunk)) > 0;)
            bytes.append(chunk, static_cast<std::size_t>(n));
        return bytes;
    }
    int pipe_[2];
};

TEST_P(AudioOutShapes, WritesExactlyTheBlockTheShapeCallsFor) {
    const BufferShape& shape = GetParam();
    monotap::AudioOut receiver;
    ScriptedStream stream(ContentFilter({"speakers", "speakers.monitor"}, {}), StreamConfiguration{}, receiver);
    receiver.didOutputSampleBuffer(stream, *shape.buffer, shape.type);
    EXPECT_EQ(written(), testing_support::bytesOf(shape.expected));
}

INSTANTIATE_TEST_SUITE_P(Receiver, AudioOutShapes, ::testing::ValuesIn(testing_support::bufferShapes()),
                         [](const auto& info) {
                             std::string name;
                             for (char c : info.param.name)
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

}  // namespace
