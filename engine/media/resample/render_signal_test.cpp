#include "engine/media/resample/render_signal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/media/resample/bessel.h"
#include "engine/media/resample/resample_test_support.h"

namespace zendri {
namespace {

using namespace resample_test;
using R = RenderSignalProcessing;

TEST(RenderSignal, PeakLevel) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::vector<float> samples;
        float db;
    };
    const Case cases[] = {
        {{}, -100.0f},
        {{0.0f, -0.0f, 0.0f}, -100.0f},
        {{0.25f, -0.5f, 0.125f}, 20.0f * std::log10(0.5f)},
        {{nan, 0.25f, nan}, 20.0f * std::log10(0.25f)},  // NaN never wins
        {{nan, nan}, -100.0f},
        {{-std::numeric_limits<float>::infinity(), 0.5f}, 20.0f * std::log10(0.5f)},  // written as silence
        {{1e-6f}, -120.0f},  // quiet but not silent
        {{-1.0f}, 0.0f},
    };
    for (const Case& c : cases) EXPECT_FLOAT_EQ(R::compute_peak_db(c.samples), c.db);
}

TEST(RenderSignal, PeakNormalisation) {
    std::vector<float> v = {0.5f, -0.25f, 0.125f};
    const float peak = R::compute_peak_db(v);
    const float gain = R::apply_peak_normalize(v, peak, 0.0f);
    EXPECT_NEAR(gain, 2.0f, 2e-6f);
    EXPECT_NEAR(v[0], 1.0f, 2e-6f);
    EXPECT_NEAR(v[1], -0.5f, 1e-6f);
    EXPECT_NEAR(R::compute_peak_db(v), 0.0f, 1e-5f);

    std::vector<float> quiet = {0.0f, 0.0f};
    EXPECT_EQ(R::apply_peak_normalize(quiet, R::compute_peak_db(quiet), 0.0f), 1.0f);
    EXPECT_EQ(quiet, (std::vector<float>{0.0f, 0.0f}));

    std::vector<float> loud = {0.8f};
    EXPECT_NEAR(R::apply_peak_normalize(loud, R::compute_peak_db(loud), -6.0f), std::pow(10.0f, (-6.0f - 20.0f * std::log10(0.8f)) / 20.0f), 1e-6f);
    EXPECT_NEAR(loud[0], std::pow(10.0f, -0.3f), 1e-6f);
}

TEST(RenderSignal, MonoFold) {
    std::vector<float> stereo = {1.0f, 0.0f, 0.5f, 0.25f, -1.0f, 1.0f};
    R::apply_mono_downmix(stereo, 2);
    EXPECT_EQ(stereo, (std::vector<float>{0.5f, 0.375f, 0.0f}));

    // The writer declares one channel for a mono render whatever the render's
    // channel count, so a wider buffer is folded as well.
    std::vector<float> three = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f};
    R::apply_mono_downmix(three, 3);
    EXPECT_EQ(three, (std::vector<float>{2.0f, 5.0f}));

    const std::vector<float> mono = {1.0f, 2.0f, 3.0f};
    for (int channels : {1, 0, -2}) {
        std::vector<float> v = mono;
        R::apply_mono_downmix(v, channels);
        EXPECT_EQ(v, mono);
    }
}

// Both converters against the numpy recomputation, in mono and stereo,
// down, up and across the usual ratios.
TEST(RenderSignal, ResamplersMatchReference) {
    TempDir dir;
    struct Case {
        const char* kind;
        int channels;
        double source, target;
    };
    const Case cases[] = {
        {"linear", 2, 48000, 44100}, {"linear", 1, 44100, 96000}, {"sinc", 2, 48000, 44100},
        {"sinc", 2, 44100, 48000},   {"sinc", 1, 96000, 44100},   {"sinc", 3, 22050, 48000},
    };
    std::vector<std::vector<float>> outs;
    std::string args = "convert";
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        const Case& c = cases[n];
        const std::size_t frames = 1001;
        std::vector<float> in(frames * static_cast<std::size_t>(c.channels));
        for (std::size_t i = 0; i < in.size(); ++i)
            in[i] = static_cast<float>(0.6 * std::sin(0.05 * static_cast<double>(i)) +
                                       0.3 * std::sin(1.9 * static_cast<double>(i)));
        const bool sinc = std::string(c.kind) == "sinc";
        outs.push_back(sinc ? R::resample_sinc(in, c.channels, c.source, c.target)
                            : R::resample(in, c.channels, c.source, c.target));
        const std::size_t out_frames = static_cast<std::size_t>(std::ceil(frames * c.target / c.source));
        EXPECT_EQ(outs.back().size(), out_frames * static_cast<std::size_t>(c.channels));

        const std::string stem = dir.file(std::to_string(n));
        write_raw(stem + ".f32", in);
        char group[512];
        std::snprintf(group, sizeof group, " %s %s.f32 %d %.17g %.17g %s.f64", c.kind, stem.c_str(), c.channels,
                      c.source, c.target, stem.c_str());
        args += group;
    }
    reference(args);
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        const Case& c = cases[n];
        SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.source) + " -> " + std::to_string(c.target));
        const auto ref = read_raw<double>(dir.file(std::to_string(n)) + ".f64");
        const auto& out = outs[n];
        ASSERT_EQ(ref.size(), out.size());
        for (std::size_t i = 0; i < ref.size(); ++i) ASSERT_NEAR(out[i], ref[i], 1e-6) << "sample " << i;
    }
}

TEST(RenderSignal, ResamplerEdges) {
    // The last output frame of a 48 kHz -> 44.1 kHz linear pass interpolates
    // towards the last input frame and never past it.
    std::vector<float> ramp(1000);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i);
    const auto down = R::resample(ramp, 1, 48000, 44100);
    ASSERT_EQ(down.size(), static_cast<std::size_t>(std::ceil(1000 * 0.91875)));
    EXPECT_EQ(down.back(), 999.0f);  // position 999.18 holds on the last frame
    EXPECT_NEAR(down[down.size() - 2], 917.0 * 48000.0 / 44100.0, 1e-4);
    // Upsampling holds the last frame once past it.
    const auto up = R::resample(std::vector<float>{1.0f, 3.0f}, 1, 22050, 88200);
    EXPECT_EQ(up, (std::vector<float>{1.0f, 1.5f, 2.0f, 2.5f, 3.0f, 3.0f, 3.0f, 3.0f}));

    // Equal rates: the sinc centre tap has weight 1 and the rest sit on zeros.
    std::vector<float> noise(257);
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<float>(std::sin(12.9898 * i) * 0.9);
    const auto same = R::resample_sinc(noise, 1, 48000, 48000);
    ASSERT_EQ(same.size(), noise.size());
    for (std::size_t i = 0; i < noise.size(); ++i) ASSERT_NEAR(same[i], noise[i], 1e-6);

    // Unusable rates or channel counts give a copy; nothing gives nothing.
    const std::vector<float> two = {0.25f, -0.5f};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (auto* fn : {&R::resample, &R::resample_sinc}) {
        EXPECT_EQ(fn(two, 1, 0.0, 48000), two);
        EXPECT_EQ(fn(two, 1, 48000, -1.0), two);
        EXPECT_EQ(fn(two, 1, nan, 48000), two);
        EXPECT_EQ(fn(two, 1, 48000, std::numeric_limits<double>::infinity()), two);
        EXPECT_EQ(fn(two, 0, 44100, 48000), two);
        EXPECT_TRUE(fn({}, 2, 44100, 48000).empty());
        EXPECT_TRUE(fn({0.5f}, 2, 44100, 48000).empty());  // less than one frame
    }
}

// The converter computes its window once per call; the result must be the
// same bits as evaluating the Bessel series afresh for every tap.
TEST(RenderSignal, SincEqualsPerTapEvaluationBitForBit) {
    std::vector<float> in(2 * 400);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(std::sin(0.21 * static_cast<double>(i)));
    for (auto [source, target] : {std::pair{48000.0, 44100.0}, std::pair{44100.0, 48000.0}, std::pair{96000.0, 32000.0}}) {
        const auto out = R::resample_sinc(in, 2, source, target);
        const std::size_t frames = 400;
        const auto out_frames = static_cast<std::size_t>(std::ceil(frames * target / source));
        ASSERT_EQ(out.size(), 2 * out_frames);
        const double cutoff = target < source ? target / source : 1.0;
        const double norm = bessel_i0_series(6.0, 1e-12, 24);
        for (std::size_t i = 0; i < out_frames; ++i) {
            const double position = (source / target) * static_cast<double>(i);
            const auto centre = static_cast<int64_t>(std::floor(position));
            for (std::size_t c = 0; c < 2; ++c) {
                double sum = 0.0, acc = 0.0;
                for (int k = -15; k <= 16; ++k) {
                    const int64_t h = centre + k;
                    if (h < 0 || h >= static_cast<int64_t>(frames)) continue;
                    const double x = cutoff * (position - static_cast<double>(h));
                    const double sinc = std::fabs(x) < 1e-9 ? cutoff : cutoff * std::sin(M_PI * x) / (M_PI * x);
                    const double u = k / 16.0;
                    const double window = bessel_i0_series(6.0 * std::sqrt(std::max(1.0 - u * u, 0.0)), 1e-12, 24) / norm;
                    const double weight = sinc * window;
                    sum += weight;
                    acc += static_cast<double>(in[static_cast<std::size_t>(h) * 2 + c]) * weight;
                }
                const float want = sum > 0.0 ? static_cast<float>(acc / sum) : 0.0f;
                ASSERT_EQ(out[i * 2 + c], want) << "frame " << i << " channel " << c;
            }
        }
    }
}

// TPDF dither against MT19937 seeded with 42 computed by numpy, with the
// noise's spread and distribution checked by scipy.
TEST(RenderSignal, DitherMatchesReferenceNoise) {
    TempDir dir;
    constexpr std::size_t kN = 100000;
    std::vector<float> in(kN);
    for (std::size_t i = 0; i < kN; ++i) in[i] = static_cast<float>(0.5 * std::sin(0.001 * static_cast<double>(i)));
    write_raw(dir.file("in.f32"), in);

    for (RenderBitDepth depth : {RenderBitDepth::PCM16, RenderBitDepth::PCM24}) {
        const int bits = static_cast<int>(depth);
        SCOPED_TRACE(bits);
        std::vector<float> a = in, b = in;
        R::apply_dither(a, depth);
        R::apply_dither(b, depth);
        EXPECT_EQ(0, std::memcmp(a.data(), b.data(), kN * sizeof(float)));  // same noise every call

        write_raw(dir.file("ours.f32"), a);
        const auto m = numbers(reference("dither " + std::to_string(bits) + " " + dir.file("in.f32") + " " +
                                         dir.file("ours.f32")));
        ASSERT_EQ(m.size(), 5u);
        EXPECT_EQ(m[0], 0.0) << "samples differing from the reference noise";
        // Within one LSB (plus the rounding of adding it to the sample).
        EXPECT_LT(m[1], 1.01);
        EXPECT_NEAR(m[2], 0.0, 0.01);
        EXPECT_NEAR(m[3], 1.0 / 6.0, 0.01);
        // At 24 bits the float sum quantises the noise of larger samples to
        // quarter steps, which a distribution test would see.
        if (depth == RenderBitDepth::PCM16) {
            EXPECT_GT(m[4], 1e-3);
        }
    }

    std::vector<float> silent(1000, 0.0f);
    R::apply_dither(silent, RenderBitDepth::PCM24);
    for (float s : silent) ASSERT_LT(std::fabs(s), 0x1p-23f);
    std::vector<float> f32 = in;
    R::apply_dither(f32, RenderBitDepth::Float32);
    EXPECT_EQ(f32, in);
}

}  // namespace
}  // namespace zendri
