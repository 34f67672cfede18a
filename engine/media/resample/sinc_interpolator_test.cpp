#include "engine/media/resample/sinc_interpolator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/media/resample/resample_test_support.h"
#include "tests/support/alloc_trap.h"

namespace zendri {
namespace {

using namespace resample_test;

TEST(SincInterpolator, TableMatchesFloat64Reference) {
    TempDir dir;
    reference("sinc_table " + dir.file("t.f64"));
    const auto ref = read_raw<double>(dir.file("t.f64"));
    const SincInterpolator s;
    ASSERT_EQ(ref.size(), 1026u);
    ASSERT_EQ(s.table().size(), 1026u);
    for (std::size_t i = 0; i < ref.size(); ++i)
        ASSERT_NEAR(s.table()[i], ref[i], 6e-8 * std::fabs(ref[i]) + 1e-12) << "entry " << i;
    EXPECT_EQ(s.table()[0], 1.0f);
}

// Reads of a random stereo buffer at fractional positions, across rates and
// both ends, against the read recomputed by numpy over the reference table.
TEST(SincInterpolator, ReadsMatchReference) {
    TempDir dir;
    constexpr int64_t kFrames = 300;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> data(2 * kFrames);
    for (float& v : data) v = u(rng);

    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> q;  // channel, position, ratio
    for (double ratio : {0.25, 1.0, 44100.0 / 48000.0, 1.5, 2.0, 7.3, 16.0, 100.0, 0.0, -2.0, nan, 0.01})
        for (double pos : {-20.0, -10.0, -0.4, 0.0, 3.25, 150.0, 150.5, 151.123, 290.9, 299.0, 305.0, 320.0})
            for (int ch : {0, 1}) q.insert(q.end(), {static_cast<double>(ch), pos, ratio});
    write_raw(dir.file("data.f32"), data);
    write_raw(dir.file("q.f64"), q);
    reference("sinc_read " + dir.file("data.f32") + " 300 2 " + dir.file("q.f64") + " " + dir.file("out.f64"));
    const auto ref = read_raw<double>(dir.file("out.f64"));
    ASSERT_EQ(ref.size(), q.size() / 3);

    const SincInterpolator s;
    for (std::size_t i = 0; i < ref.size(); ++i) {
        const int ch = static_cast<int>(q[3 * i]);
        const double pos = q[3 * i + 1], ratio = q[3 * i + 2];
        const float got = s.read(data.data(), kFrames, 2, ch, pos, ratio);
        ASSERT_NEAR(got, ref[i], 2e-6) << "channel " << ch << " position " << pos << " ratio " << ratio;
    }
}

TEST(SincInterpolator, EdgeCases) {
    const SincInterpolator s;
    std::vector<float> ramp(200);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = std::sin(0.37 * static_cast<double>(i)) * 0.8f;

    // Integer positions at rates up to 1 land every other tap on a zero.
    for (double ratio : {1.0, 0.5, 0.0625})
        for (int f : {0, 17, 100, 199}) EXPECT_NEAR(s.read(ramp.data(), 200, 1, 0, f, ratio), ramp[f], 1e-6);

    // A constant reads back unchanged anywhere inside, at any rate.
    const std::vector<float> flat(400, -0.625f);
    for (double ratio : {0.1, 1.0, 2.0, 16.0})
        for (double pos : {0.0, 0.3, 55.55, 399.0}) EXPECT_NEAR(s.read(flat.data(), 400, 1, 0, pos, ratio), -0.625f, 1e-6);

    // All taps before frame 0; past the end likewise.
    EXPECT_EQ(s.read(ramp.data(), 200, 1, 0, -20.0, 1.0), 0.0f);
    EXPECT_EQ(s.read(ramp.data(), 200, 1, 0, 216.5, 1.0), 0.0f);

    // Ratio 2 reaches 32 frames: an impulse 31.5 frames away is heard,
    // 32.5 frames away is not.
    std::vector<float> impulse(300, 0.0f);
    impulse[100] = 1.0f;
    EXPECT_NE(s.read(impulse.data(), 300, 1, 0, 131.5, 2.0), 0.0f);
    EXPECT_EQ(s.read(impulse.data(), 300, 1, 0, 132.5, 2.0), 0.0f);

    // Out-of-range rates: above 16 reads as 16, nothing positive and finite
    // as 1.
    EXPECT_EQ(s.read(ramp.data(), 200, 1, 0, 99.3, 100.0), s.read(ramp.data(), 200, 1, 0, 99.3, 16.0));
    for (double bad : {0.0, -3.0, std::nan(""), std::numeric_limits<double>::infinity()})
        EXPECT_EQ(s.read(ramp.data(), 200, 1, 0, 99.3, bad), s.read(ramp.data(), 200, 1, 0, 99.3, 1.0));

    // Nothing to read.
    const std::vector<float> stereo(20, 1.0f);
    EXPECT_EQ(s.read(stereo.data(), 10, 2, 2, 3.0, 1.0), 0.0f);
    EXPECT_EQ(s.read(stereo.data(), 10, 2, -1, 3.0, 1.0), 0.0f);
    EXPECT_EQ(s.read(nullptr, 10, 2, 0, 3.0, 1.0), 0.0f);
    EXPECT_EQ(s.read(stereo.data(), 0, 2, 0, 0.0, 1.0), 0.0f);
    EXPECT_EQ(s.read(stereo.data(), 10, 0, 0, 3.0, 1.0), 0.0f);
    // Positions no frame can reach, including ones beyond any integer.
    for (double pos : {std::nan(""), std::numeric_limits<double>::infinity(), -1e300, 1e300})
        EXPECT_EQ(s.read(stereo.data(), 10, 2, 0, pos, 1.0), 0.0f);

    test::AllocTrap trap;
    float sum = 0.0f;
    for (int i = 0; i < 100; ++i) sum += s.read(ramp.data(), 200, 1, 0, i * 1.7, 3.0);
    EXPECT_EQ(trap.count(), 0u);
    EXPECT_NE(sum, 0.0f);
}

// Tape-style reads of sines, measured by numpy: clean in the passband when
// reading slower or a little faster, and a tone above the new Nyquist is
// removed when reading at twice the speed.
TEST(SincInterpolator, ReadSinesAreCleanAndBandLimited) {
    TempDir dir;
    struct Tone {
        double ratio, freq;  // freq in cycles per source frame
        bool stop;
    };
    const Tone tones[] = {
        {44100.0 / 48000.0, 0.02, false}, {44100.0 / 48000.0, 0.3, false}, {48000.0 / 44100.0, 0.2, false},
        {1.9, 0.05, false},               {1.9, 0.2, false},               {1.9, 0.35, true},
        {4.0, 0.2, true},
    };
    constexpr std::size_t kIn = 16384, kEdge = 200;
    constexpr double kAmp = 0.5;
    const SincInterpolator s;
    ToneBatch batch(dir);
    for (const Tone& t : tones) {
        const auto in = sine(kIn, t.freq, 1.0, kAmp);
        std::vector<float> out(static_cast<std::size_t>(kIn / t.ratio));
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = s.read(in.data(), kIn, 1, 0, static_cast<double>(i) * t.ratio, t.ratio);
        batch.add(out, static_cast<std::size_t>(kEdge / std::min(t.ratio, 1.0)), t.freq * t.ratio, kAmp);
    }
    const auto m = batch.measure();
    ASSERT_EQ(m.size(), std::size(tones));
    for (std::size_t i = 0; i < std::size(tones); ++i) {
        const Tone& t = tones[i];
        SCOPED_TRACE(std::to_string(t.ratio) + " at " + std::to_string(t.freq));
        std::printf("ratio %.5f, %.3f cycles/frame: level %.5f dB, THD+N %.1f dB, rms %.1f dB\n", t.ratio, t.freq,
                    m[i].level, m[i].thdn, m[i].rms);
        if (t.stop) {
            EXPECT_LT(m[i].rms, -65.0);
        } else {
            EXPECT_NEAR(m[i].level, 0.0, 0.01);
            EXPECT_LT(m[i].thdn, -70.0);
        }
    }
}

}  // namespace
}  // namespace zendri
