/*
 * Checks the varispeed reader against a numpy script run as a child process, against lengths
 * worked out by hand, for identity at ratio 1, and against a closed-form sine. The numpy check
 * writes its inputs to a temporary directory, names them all in one command and reads the results
 * back in the same order. Inputs are constants, noise from a fixed seed or a computed tone, so a
 * failure can be repeated.
 */
#include "engine/media/offline_varispeed.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "engine/media/stretch/stretch_test_support.h"

namespace zendri {
namespace {

using stretch_test::TempDir;

constexpr double kPi = 3.14159265358979323846;

std::vector<float> noise(std::size_t samples, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(samples);
    for (float& s : v) s = d(gen);
    return v;
}

std::vector<float> tone(std::size_t frames, double freq, double rate) {
    std::vector<float> v(frames);
    for (std::size_t i = 0; i < frames; ++i) v[i] = static_cast<float>(0.5 * std::sin(2.0 * kPi * freq * i / rate));
    return v;
}

// A reading to compare with numpy's.
struct Reading {
    std::vector<float> in;
    int channels;
    double ratio;
};

// numpy's readings of the same definition, in one run of the reference.
std::vector<std::vector<double>> reference(const TempDir& dir, const std::vector<Reading>& readings) {
    // The script gets four arguments per reading: input file, channel count, ratio and output
    // file. Position k names both files, which ties a result to its reading.
    std::string command = "/usr/bin/python3 " + test::shell_source_path("engine/media/offline_varispeed_reference.py");
    for (std::size_t k = 0; k < readings.size(); ++k) {
        const std::string data = dir.file("in" + std::to_string(k) + ".f32");
        std::remove(data.c_str());
        stretch_test::write_bytes(data, readings[k].in.data(), readings[k].in.size() * sizeof(float));
        command += " " + data + " " + std::to_string(readings[k].channels) + " " + stretch_test::text(readings[k].ratio) +
                   " " + dir.file("out" + std::to_string(k) + ".f64");
    }
    // Starts at a failing value, so the check below cannot pass on a status that was left unset.
    int status = -1;
    stretch_test::run(command, &status);
    EXPECT_EQ(status, 0);
    std::vector<std::vector<double>> outs;
    for (std::size_t k = 0; k < readings.size(); ++k)
        outs.push_back(stretch_test::read_raw<double>(dir.file("out" + std::to_string(k) + ".f64")));
    return outs;
}

TEST(OfflineVarispeed, MatchesNumpyReading) {
    TempDir dir;
    struct Case {
        int channels;
        std::size_t frames;
        double ratio;
    };
    // Slower and faster reads, widened kernels, a ratio that leaves a
    // fractional phase, and ratios beyond the clamp in both directions.
    const Case cases[] = {{1, 700, 1.0}, {2, 600, 2.0}, {2, 900, 0.5}, {1, 800, 0.37},
                          {3, 300, 3.3}, {1, 50, 100.0}, {2, 1000, 0.001}, {1, 611, 1.7}};
    std::vector<Reading> readings;
    // The frame count doubles as the seed; the counts all differ, so each case has its own noise,
    // the same on a later run.
    for (const Case& c : cases)
        readings.push_back({noise(c.frames * c.channels, static_cast<unsigned>(c.frames)), c.channels, c.ratio});
    const auto refs = reference(dir, readings);
    ASSERT_EQ(refs.size(), readings.size());
    for (std::size_t k = 0; k < readings.size(); ++k) {
        const Reading& r = readings[k];
        SCOPED_TRACE(testing::Message() << r.channels << " channels, ratio " << r.ratio);
        const auto ours = varispeed_buffer_offline(r.in, r.channels, r.ratio);
        const auto& ref = refs[k];
        // A fatal check, because the loop below indexes ref by positions taken from ours.
        ASSERT_EQ(ours.size(), ref.size());
        double worst = 0.0;
        for (std::size_t i = 0; i < ours.size(); ++i) worst = std::max(worst, std::fabs(ours[i] - ref[i]));
        EXPECT_LT(worst, 2e-6);
    }
}

TEST(OfflineVarispeed, LengthFollowsClampedRoundedRatio) {
    // Seven valid stereo frames, used with a channel count of 0 so that the channel check alone
    // must give the empty result.
    const std::vector<float> stereo_seven(14, 0.25f);
    struct Case {
        std::size_t frames;
        double ratio;
        std::size_t out_frames;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Zero, negative, NaN and infinite ratios play at 1. 100 is held to 16, so 10 frames become
    // 160. 1e-9 is held to 1/16: 8 frames give 0.5, which rounds up to 1, while 7 give 0.4375 and
    // so none. 10 at 1.25 is 12.5, rounded to 13, and 3 at 0.5 is 1.5, rounded to 2.
    const Case cases[] = {
        {10, 1.0, 10},   {10, 0.0, 10},     {10, -2.0, 10},  {10, nan, 10},  {10, inf, 10},
        {10, 100.0, 160}, {8, 1e-9, 1},     {7, 1.0 / 16, 0}, {10, 1.25, 13}, {3, 0.5, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frames << " frames at " << c.ratio);
        const std::vector<float> in(c.frames * 2, 0.25f);
        const auto out = varispeed_buffer_offline(in, 2, c.ratio);
        ASSERT_EQ(out.size(), c.out_frames * 2);
        // Weights are normalised by their own sum, up to the cut ends too.
        for (float s : out) EXPECT_NEAR(s, 0.25f, 1e-6f);
    }
    EXPECT_TRUE(varispeed_buffer_offline({}, 1, 1.0).empty());
    EXPECT_TRUE(varispeed_buffer_offline(stereo_seven, 0, 1.0).empty());
    EXPECT_TRUE(varispeed_buffer_offline({0.5f, 0.5f}, 3, 1.0).empty());  // no whole frame
    EXPECT_EQ(varispeed_buffer_offline({1, 2, 3, 4, 5}, 2, 1.0).size(), 4u);  // partial frame dropped
}

TEST(OfflineVarispeed, RatioOneReturnsTheInput) {
    // Independent noise in three channels makes a swapped channel or a shift by one frame show up
    // as a large difference.
    const auto in = noise(3 * 500, 7);
    const auto out = varispeed_buffer_offline(in, 3, 1.0);
    ASSERT_EQ(out.size(), in.size());
    for (std::size_t i = 0; i < in.size(); ++i) ASSERT_NEAR(out[i], in[i], 1e-6f) << i;
}

TEST(OfflineVarispeed, ToneMovesByTheInverseRatio) {
    // A 1 kHz tone at 48 kHz read at ratio r is a tone of 1000 / r Hz and r
    // times as long; away from the ends it matches the closed form.
    const double rate = 48000.0;
    const auto in = tone(4800, 1000.0, rate);
    for (double r : {2.0, 0.5, 1.5}) {
        SCOPED_TRACE(r);
        const auto out = varispeed_buffer_offline(in, 1, r);
        ASSERT_EQ(out.size(), static_cast<std::size_t>(std::lround(4800 * r)));
        // The margin has a part that scales with r, because a stretch of source near an end covers
        // r times as many output frames: 120 frames at 2, 60 at 0.5 and 100 at 1.5.
        const std::size_t edge = static_cast<std::size_t>(40 * r) + 40;
        double worst = 0.0;
        // Adding edge to n, rather than subtracting it from the unsigned size, cannot wrap round
        // if the output is shorter than the margin.
        for (std::size_t n = edge; n + edge < out.size(); ++n)
            worst = std::max(worst, std::fabs(out[n] - 0.5 * std::sin(2.0 * kPi * (1000.0 / r) * n / rate)));
        EXPECT_LT(worst, 1e-3);
    }
}

}  // namespace
}  // namespace zendri
