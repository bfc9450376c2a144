/*
 * Hands each buffer of bufferShapes() straight to an AudioOut on the test's own thread and
 * compares the bytes that reached the output pipe with the row's expected block. The stream only
 * fills the callback's argument and is not started here.
 */
#include "capture/audio_out.h"

#include <gtest/gtest.h>

#include "tests/buffer_shapes.h"
#include "tests/support/output_pipe.h"
#include "tests/support/reference_mix.h"

namespace {

using monotap::capture::ContentFilter;
using monotap::capture::StreamConfiguration;
using monotap::capture::scripted::ScriptedStream;
using testing_support::BufferShape;

class AudioOutShapes : public ::testing::TestWithParam<BufferShape> {
protected:
    std::string written() { return output_.written(); }
    testing_support::OutputPipe output_;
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
                             // GoogleTest takes only letters, digits and underscores in these
                             // names, so "sample count -1" becomes sample_count__1. Rows must
                             // still differ after this replacement.
                             for (char c : info.param.name)
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

}  // namespace
