#include "pcm/mono_mix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include "tests/support/output_pipe.h"
#include "tests/support/reference_mix.h"

namespace {

using testing_support::bitsOf;
using testing_support::referenceMix;
using testing_support::sameSample;

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float maxFloat = std::numeric_limits<float>::max();
constexpr float minSubnormal = std::numeric_limits<float>::denorm_min();

using monotap::MixFunction;

struct MixPath {
    std::string name;
    MixFunction function;
    // When false, the tests skip the path, because calling it could execute instructions this CPU
    // does not have.
    bool available;
};

// Every form of the mix this build has (each held to the definition even
// where the CPU would not choose it, so the baseline form is tested on a CPU
// that has more), and the one this CPU gets.
std::vector<MixPath> mixPaths() {
    std::vector<MixPath> paths = {{"chosen", monotap::mixMono, true}};
    for (const monotap::MixForm& form : monotap::mixForms()) paths.push_back({form.name, form.function, form.runs});
    return paths;
}

TEST(MixMono, ChoosesTheFirstFormTheCpuRunsAndTheLastRunsEverywhere) {
    const auto forms = monotap::mixForms();
    ASSERT_FALSE(forms.empty());
    EXPECT_TRUE(forms.back().runs) << forms.back().name << " is the baseline and must run on every CPU";
    const monotap::MixForm& chosen = monotap::chosenMixForm();
    for (const monotap::MixForm& form : forms) {
        if (&form == &chosen) break;
        EXPECT_FALSE(form.runs) << "chose " << chosen.name << " over " << form.name << ", which this CPU runs";
    }
#if defined(__x86_64__) && !defined(__APPLE__)  // (macOS's toolchain here has no CPU model to ask)
    EXPECT_EQ(std::string(chosen.name), __builtin_cpu_supports("avx2") ? "avx2" : "sse2");
#elif defined(__aarch64__)
    EXPECT_EQ(std::string(chosen.name), "neon");
#endif
    // A run on an emulated CPU names the form it must meet there, so that a
    // CPU model that turns out to have more cannot pass for one without.
    if (const char* expected = std::getenv("MONOTAP_TEST_EXPECTED_MIX_FORM")) {
        EXPECT_EQ(std::string(chosen.name), expected);
    }
}

// Takes the frame count from the first channel, so there must be at least one channel and the
// others must be no shorter.
std::vector<float> mix(const std::vector<std::vector<float>>& channels, MixFunction function = monotap::mixMono) {
    std::vector<const float*> pointers;
    for (const auto& c : channels) pointers.push_back(c.data());
    std::vector<float> mono(channels.front().size());
    function(pointers, mono.size(), mono.data());
    return mono;
}

struct MixCase {
    const char* name;
    std::vector<std::vector<float>> channels;
    std::vector<float> expected;
};

TEST(MixMono, EdgeCasesGiveTheDefinedValues) {
    // The expected values pin down the order of the arithmetic. Dividing before adding keeps two
    // maxFloat channels finite, as max/2 + max/2 is max, while adding first would overflow to
    // infinity. The three-channel row spells out its grouping because float addition is not
    // associative. Half of the smallest subnormal lies midway between it and zero, and rounds to
    // the even one, zero.
    const std::vector<MixCase> cases = {
        {"one channel passes through, -0 becomes +0",
         {{0.25f, -0.0f, -1.0f, maxFloat}},
         {0.25f, 0.0f, -1.0f, maxFloat}},
        {"opposite channels cancel", {{0.5f}, {-0.5f}}, {0.0f}},
        {"largest finite value does not overflow", {{maxFloat}, {maxFloat}}, {maxFloat}},
        {"three channels divide each term by 3", {{1.0f}, {1.0f}, {1.0f}}, {1.0f / 3.0f + (1.0f / 3.0f + 1.0f / 3.0f)}},
        {"+inf and -inf give NaN", {{inf}, {-inf}}, {nan}},
        {"NaN propagates", {{nan}, {1.0f}}, {nan}},
        {"infinity survives", {{inf}, {1.0f}}, {inf}},
        {"smallest subnormal halves to zero", {{minSubnormal}, {0.0f}}, {0.0f}},
        {"-0 on both channels gives +0", {{-0.0f}, {-0.0f}}, {0.0f}},
    };
    for (const MixPath& path : mixPaths()) {
        if (!path.available) continue;
        for (const auto& c : cases) {
            // Long enough for the vector loop, with a tail: the case sits in
            // every lane and in the tail.
            std::vector<std::vector<float>> channels;
            for (const auto& channel : c.channels) {
                std::vector<float> repeated;
                // A one-frame case becomes 11 frames: 8 + 3 with eight floats to a vector, 2 x 4 +
                // 3 with four.
                for (int r = 0; r < 11; ++r) repeated.insert(repeated.end(), channel.begin(), channel.end());
                channels.push_back(repeated);
            }
            auto mono = mix(channels, path.function);
            ASSERT_EQ(mono.size(), c.expected.size() * 11) << c.name;
            // The modulo leads back from the repeated output to the frame of the case it came
            // from.
            for (std::size_t i = 0; i < mono.size(); ++i)
                EXPECT_TRUE(sameSample(mono[i], c.expected[i % c.expected.size()]))
                    << path.name << ", " << c.name << " at " << i << ": got " << mono[i] << " (0x" << std::hex
                    << bitsOf(mono[i]) << ")";
        }
    }
}

TEST(MixMono, ThreeChannelsMatchDivisionNotReciprocal) {
    // 1/3 rounded, then multiplied, differs from the correctly rounded
    // quotient for some inputs; the mix must be the quotient.
    std::mt19937 generator(7);
    // 0x7f7fffff is the bit pattern of the largest finite float, so this draws non-negative finite
    // values. Drawing bits instead of values spreads the inputs over the exponents, subnormals
    // included.
    std::uniform_int_distribution<std::uint32_t> bits(0, 0x7f7fffff);
    int differ = 0;
    for (int trial = 0; trial < 10000; ++trial) {
        std::uint32_t b = bits(generator);
        float x;
        std::memcpy(&x, &b, sizeof x);
        // Counts the inputs on which the two methods disagree; with none, a mix that multiplied by
        // the reciprocal would pass as well.
        if (x * (1.0f / 3.0f) != x / 3.0f) ++differ;
        auto mono = mix({{x}, {0.0f}, {0.0f}});
        // The silent channels add only +0, so the result must be x / 3.0f to the last bit.
        ASSERT_EQ(bitsOf(mono[0]), bitsOf(x / 3.0f + (0.0f / 3.0f + 0.0f / 3.0f))) << x;
    }
    EXPECT_GT(differ, 0) << "the inputs never told division from the reciprocal";
}

// Random samples with a sprinkling of the values where arithmetic shortcuts
// show: signed zeros, subnormals, infinities, NaN, the largest finite value.
float randomSample(std::mt19937& generator) {
    static const float specials[] = {0.0f, -0.0f, minSubnormal, -minSubnormal, 1e-40f,
                                     inf,  -inf,  nan,          maxFloat,      -maxFloat};
    std::uniform_int_distribution<int> pick(0, 99);
    int p = pick(generator);
    if (p < 5) return specials[p % std::size(specials)];
    // Five draws in a hundred take 32 raw bits as a float, so any exponent can turn up, as can NaN
    // and infinity.
    if (p < 10) {
        std::uint32_t b = generator();
        float x;
        std::memcpy(&x, &b, sizeof x);
        return x;
    }
    return std::uniform_real_distribution<float>(-1.0f, 1.0f)(generator);
}

TEST(MixMono, MatchesThePlainDefinitionOnRandomInput) {
    // The fixed seed makes a failure repeatable with the same standard library. The generator runs
    // on across paths, so each path meets different samples.
    std::mt19937 generator(42);
    for (const MixPath& path : mixPaths()) {
        if (!path.available) continue;
        for (std::size_t k = 1; k <= 8; ++k) {
            // The short lengths sit on and beside 4, 8 and 16, where a vector loop hands over to
            // its tail; the long ones spend most of their frames in the loop.
            for (std::size_t n : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 480u, 1023u, 4096u}) {
                std::vector<std::vector<float>> channels(k, std::vector<float>(n));
                for (auto& channel : channels)
                    for (float& s : channel) s = randomSample(generator);
                auto mono = mix(channels, path.function);
                auto expected = referenceMix(channels);
                for (std::size_t i = 0; i < n; ++i)
                    ASSERT_TRUE(sameSample(mono[i], expected[i]))
                        << path.name << " k=" << k << " n=" << n << " i=" << i;
            }
        }
    }
}

class WriteMonoMix : public ::testing::Test {
protected:
    std::string written() { return output_.written(); }
    // Built before the test body runs, so it is in place when writeMonoMix, which takes no
    // destination, writes. Each test gets a fresh fixture, and with it a fresh pipe.
    testing_support::OutputPipe output_;
};

TEST_F(WriteMonoMix, WritesFourBytesPerFrameInHostOrder) {
    // The channels mirror each other, so each frame averages to 2: (1 + 3) / 2, (2 + 2) / 2, (3 +
    // 1) / 2.
    std::vector<float> left = {1.0f, 2.0f, 3.0f}, right = {3.0f, 2.0f, 1.0f};
    const float* channels[] = {left.data(), right.data()};
    monotap::writeMonoMix(channels, 3);
    EXPECT_EQ(written(), testing_support::bytesOf({2.0f, 2.0f, 2.0f}));
}

TEST_F(WriteMonoMix, WritesNothingWithoutChannelsOrFrames) {
    std::vector<float> left = {1.0f};
    const float* one[] = {left.data()};
    // Frames without a channel, then a channel without frames: either lack alone must be enough to
    // write nothing. One read after both calls covers the two.
    monotap::writeMonoMix({}, 3);
    monotap::writeMonoMix(one, 0);
    EXPECT_EQ(written(), "");
}

}  // namespace
