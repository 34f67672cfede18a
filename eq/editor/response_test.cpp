/*
 * Checks the graph mapping and the response curves, first against numbers worked out by hand and
 * then against the running filters. Most tests build a sound with bell, wrap it in a zeroed
 * observation, pass that to Response::update and read the matrices back from sample. The last test
 * patches a live instance instead, lets it settle and compares its observed curve with gains
 * fitted to processed sines. That one needs /usr/bin/python3 and the script under tools, and it
 * exchanges data with the script through files in a temporary folder.
 */
#include "eq/editor/response.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>

#include "eq/editor/test_instance.h"
#include "eq/runtime/test_support.h"
#include "tests/support/alloc_trap.h"
#include "tests/support/source_dir.h"
#include "tests/support/temp_dir.h"

namespace zendri::eq::editor {
namespace {

using test::field;

// Zeroing leaves every dynamic gain and topology_frames at 0, so heard equals authored and nothing
// is in transition until a test says otherwise.
std::unique_ptr<ZEQ_Observation> observation_of(const Sound& sound, uint32_t channels = 2, double rate = 48000) {
    auto o = std::make_unique<ZEQ_Observation>();
    std::memset(o.get(), 0, sizeof *o);
    std::memcpy(o->base, sound.values.data(), sizeof o->base);
    std::memcpy(o->applied, sound.values.data(), sizeof o->applied);
    o->main_channels = channels;
    o->sample_rate = rate;
    return o;
}

// Only four fields change; the others keep their defaults, so a test that wants dynamics or
// another type sets them on the result.
Sound bell(uint32_t band, double frequency, double gain, double q = 1) {
    Sound s = Sound::defaults();
    s.band(band, kEnabled) = 1;
    s.band(band, kFrequency) = frequency;
    s.band(band, kGain) = gain;
    s.band(band, kQ) = q;
    return s;
}

// The magnitude of the complex difference catches phase errors too, and a tolerance of 0 demands
// exact equality.
void expect_near(const dsp::Matrix& a, const dsp::Matrix& b, double tolerance, const std::string& what) {
    for (int i = 0; i < 4; ++i) EXPECT_LE(std::abs(a[i] - b[i]), tolerance) << what << " entry " << i;
}

TEST(EqPlot, MapsFrequencyAndGainBothWays) {
    // The right edge is 48 + 878 = 926, the bottom 130 + 262 = 392, and 0 dB lies halfway down at
    // 130 + 131 = 261. The 5 Hz and 30000 Hz cases test the clamps.
    const Plot p{48, 130, 878, 262};
    struct Case {
        double f, g, x, y;
    } cases[] = {
        {5, 0, 48, 261},      {10, 24, 48, 130},       {20000, -24, 926, 392},
        {30000, 30, 926, 130}, {1000, 0, 48 + std::log(100.0) / std::log(2000.0) * 878, 261},
    };
    for (const Case& c : cases) {
        const Point at = p.point(c.f, c.g);
        EXPECT_NEAR(at.x, c.x, 1e-9) << c.f;
        EXPECT_NEAR(at.y, c.y, 1e-9) << c.g;
    }
    EXPECT_NEAR((p.point(1000, 0).x - 48) / 878, 0.606, 1e-3);
    // Outside the rectangle the values stick to its edges.
    EXPECT_DOUBLE_EQ(p.values({0, 0}).x, 10);
    EXPECT_DOUBLE_EQ(p.values({0, 0}).y, 24);
    EXPECT_NEAR(p.values({2000, 1000}).x, 20000, 1e-9);
    EXPECT_DOUBLE_EQ(p.values({2000, 1000}).y, -24);
    // The round trip goes through log and pow, so it returns the input only to within rounding.
    const Point back = p.values(p.point(1234.5, -7.25));
    EXPECT_NEAR(back.x, 1234.5, 1e-9);
    EXPECT_NEAR(back.y, -7.25, 1e-12);
    // A collapsed rectangle divides by 1.
    const Plot flat{10, 10, 0, 0};
    // Half a point across a width taken as 1 gives t = 0.5, about 447 Hz; a quarter point down
    // gives (0.5 - 0.25) * 48 = 12 dB.
    EXPECT_NEAR(flat.values({10.5, 10}).x, 10 * std::pow(2000.0, 0.5), 1e-9);
    EXPECT_DOUBLE_EQ(flat.values({10, 10.25}).y, 12);
}

TEST(EqResponse, DefaultsAndDecibels) {
    Response r;
    EXPECT_EQ(r.rate(), 48000);
    EXPECT_FALSE(r.transitioning);
    for (const auto& m : r.sample(1000)) expect_near(m, dsp::kIdentityMatrix, 0, "default");
    expect_near(r.combined(50), dsp::kIdentityMatrix, 0, "default bank");
    EXPECT_EQ(Response::db(0), -180);
    EXPECT_EQ(Response::db(1), 0);
    // Only the magnitude counts: 2i reads as about 6.02 dB, the same as 2.
    EXPECT_NEAR(Response::db({0, 2}), 20 * std::log10(2.0), 1e-12);
    EXPECT_EQ(Response::db(1e-12), -180);
    EXPECT_NEAR(Response::db({1e300, 1e300}), 20 * std::log10(std::sqrt(2.0)) + 6000, 1e-9);  // no overflow
    // Mid/side of a plain stereo gain g is g on mid and side and nothing across.
    const auto ms = Response::mid_side({2.0, 0.0, 0.0, 2.0});
    expect_near(ms, {2.0, 0.0, 0.0, 2.0}, 1e-15, "mid/side");
    // A left-only gain: (L + R) / 2 terms.
    const auto left = Response::mid_side({0.0, 0.0, 0.0, 1.0});
    expect_near(left, {0.5, -0.5, -0.5, 0.5}, 1e-15, "right only");
}

TEST(EqResponse, RateChannelsTrimAndBypass) {
    Sound s = bell(2, 1000, 6);
    s.output_db() = -6;
    auto o = observation_of(s, 1, 0);
    o->topology_frames = 10;
    Response r;
    r.update(*o, 2);
    EXPECT_EQ(r.rate(), 48000);  // a zero rate reads as 48 kHz
    EXPECT_TRUE(r.transitioning);
    const auto at = r.sample(1000);
    // trim is about 0.501 and six about 1.995, so at the centre of the bell they cancel and the
    // combined gain is 1.
    const double trim = std::pow(10.0, -6 / 20.0), six = std::pow(10.0, 6 / 20.0);
    // A mono bank trims only its first row.
    EXPECT_NEAR(std::abs(at[0][0]), six * trim, 1e-9);
    // With a single active band and no trim on the second row, the combined entry must equal the
    // band's own.
    EXPECT_NEAR(std::abs(at[0][3]), std::abs(at[2][3]), 1e-12);
    EXPECT_NEAR(std::abs(at[2][0]), six, 1e-9);  // the individual band is never trimmed
    expect_near(at[0], r.combined(1000), 1e-12, "combined");
    expect_near(at[1], r.authored(1000), 1e-12, "authored");
    expect_near(at[3], r.limit(1000), 1e-12, "limit");

    s.bypass() = 1;
    o = observation_of(s, 2, 96000);
    r.update(*o, 2);
    EXPECT_EQ(r.rate(), 96000);
    const auto bypassed = r.sample(1000);
    expect_near(bypassed[0], dsp::kIdentityMatrix, 0, "bypassed combined");
    expect_near(bypassed[1], dsp::kIdentityMatrix, 0, "bypassed authored");
    expect_near(bypassed[3], dsp::kIdentityMatrix, 0, "bypassed limit");
    // Bypass flattens the other curves but the selected band is still drawn: 10^0.3 is its +6 dB
    // at the centre frequency.
    EXPECT_NEAR(std::abs(bypassed[2][0]), std::pow(10.0, 0.3), 1e-9);
    // The observation is still the bypassed one, so this covers the early return in sample.
    r.update(*o, 24);  // no band selected: the individual curve is flat
    expect_near(r.sample(1000)[2], dsp::kIdentityMatrix, 0, "no selection");
}

TEST(EqResponse, DynamicsFoldIntoTheHeardCurveAndTheLimit) {
    Sound s = bell(5, 2000, 3);
    s.band(5, kDynamicEnabled) = 1;
    s.band(5, kRange) = -6;
    auto o = observation_of(s);
    o->dynamic_gain[5] = -2;
    Response r;
    r.update(*o, 5);
    // Both flags must be false, since the three gains differ: 1 dB heard, 3 dB authored and -3 dB
    // at the limit. A true flag would make sample reuse the wrong matrix.
    EXPECT_FALSE(r.same_base(5));
    EXPECT_FALSE(r.same_limit(5));
    const auto at = r.sample(2000);
    EXPECT_NEAR(Response::db(at[0][0]), 1, 1e-6);   // heard: +3 - 2
    EXPECT_NEAR(Response::db(at[1][0]), 3, 1e-6);   // authored
    EXPECT_NEAR(Response::db(at[3][0]), -3, 1e-6);  // limit: +3 - 6
    EXPECT_NEAR(Response::db(at[2][0]), 1, 1e-6);   // the band alone, as heard

    // Dynamics off: the limit is the authored curve.
    s.band(5, kDynamicEnabled) = 0;
    // A fresh observation also puts the dynamic gain back to 0, without which same_base would stay
    // false. The range of -6 remains set but is ignored while dynamics are off.
    o = observation_of(s);
    r.update(*o, 5);
    for (uint32_t b = 0; b < kBandCount; ++b) {
        EXPECT_TRUE(r.same_limit(b));
        EXPECT_TRUE(r.same_base(b));
    }
    const auto flat = r.sample(2000);
    // Exact equality holds because sample reuses the authored matrix for each band whose limit
    // gain is the same.
    expect_near(flat[3], flat[1], 0, "limit equals authored");
    // The clamp holds the heard gain inside +-24 dB.
    s = bell(0, 500, 23);
    o = observation_of(s);
    // 23 + 5 = 28 dB, which update clamps to 24.
    o->dynamic_gain[0] = 5;
    r.update(*o, 0);
    EXPECT_NEAR(Response::db(r.sample(500)[0][0]), 24, 1e-6);
}

TEST(EqResponse, SamplingAllocatesNothing) {
    Sound s = bell(0, 100, 4);
    s.band(1, kEnabled) = 1;
    s.band(1, kType) = 3;
    auto o = observation_of(s);
    Response r;
    r.update(*o, 1);
    // The trap starts after the observation and the banks are built, so only the sampling loop is
    // counted.
    zendri::test::AllocTrap trap;
    double sum = 0;
    // 361 points spaced evenly in log frequency from 10 Hz to 20 kHz; l = 180 falls at about 447
    // Hz.
    for (int l = 0; l <= 360; ++l) sum += std::abs(r.sample(10 * std::pow(2000.0, l / 360.0))[0][0]);
    EXPECT_EQ(trap.count(), 0u);
    EXPECT_GT(sum, 0);
}

// The drawn curve against what the runtime does to sines: a sound of every
// kind of band (shelf, pass, bell, a band on the left only and one on mid) is
// set through the runtime's table, its observation turned into curves, and
// sines on each input measured at both outputs by an independent numpy fit.
TEST(EqResponse, CurveMatchesTheRuntimeOnSines) {
    test::Instance in;
    in.start();
    const std::vector<ZEQ_Value> sound{
        field(0, kEnabled, 1),   field(0, kType, 1),      field(0, kFrequency, 180), field(0, kGain, -4),
        field(1, kEnabled, 1),   field(1, kType, 3),      field(1, kFrequency, 40),  field(1, kSlope, 2),
        field(2, kEnabled, 1),   field(2, kFrequency, 1200), field(2, kGain, 7),     field(2, kQ, 1.5),
        field(3, kEnabled, 1),   field(3, kFrequency, 5000), field(3, kGain, -9),    field(3, kPlacement, 1),
        field(4, kEnabled, 1),   field(4, kFrequency, 2500), field(4, kGain, 5),     field(4, kPlacement, 3),
        field(5, kEnabled, 1),   field(5, kType, 7),      field(5, kFrequency, 800),  field(5, kGain, 3),
        {kOutputId, 0, -1.5},
    };
    ASSERT_LE(in.patch(sound), 1u);
    // The patch is only queued until audio blocks run; 4800 silent frames, a tenth of a second,
    // let it apply before the observation is taken.
    in.settle();
    auto o = in.observe();
    // Proves the patch has reached the applied values; otherwise the curves would describe some
    // other sound than the one intended.
    ASSERT_EQ(o->applied[2 + 4 * kBandFieldCount + kPlacement], 3);
    Response r;
    r.update(*o, 2);

    const zendri::test::TempDir scratch;
    const std::filesystem::path& folder = scratch.path();
    const double frequencies[] = {30, 90, 400, 1200, 2500, 5000, 11000};
    // Half a second per run. The script is told to skip the first half, where the start-up of the
    // filters and the tail of the previous sine, left in the same instance, would disturb the fit.
    const size_t frames = 24000, skip = 12000;
    std::string arguments;
    for (int channel = 0; channel < 2; ++channel)
        for (double f : frequencies) {
            // The other input stays silent, so each run measures one column of the matrix.
            std::vector<std::vector<double>> input(2, std::vector<double>(frames, 0.0));
            for (size_t n = 0; n < frames; ++n)
                input[channel][n] = 0.25 * std::sin(2 * std::numbers::pi * f * double(n) / 48000 + 0.3);
            const auto output = in.process(input);
            std::vector<double> interleaved;
            // Three doubles per frame: the driven input, then left and right output, so the fit
            // can take gain and phase relative to the input.
            for (size_t n = 0; n < frames; ++n) interleaved.insert(interleaved.end(), {input[channel][n], output[0][n], output[1][n]});
            const auto path = folder / ("run" + std::to_string(channel) + "_" + std::to_string(int(f)) + ".f64");
            // The temporary stream closes at the end of this statement, so the file is complete
            // before the script opens it.
            std::ofstream(path, std::ios::binary)
                .write(reinterpret_cast<const char*>(interleaved.data()), std::streamsize(interleaved.size() * 8));
            arguments += " '" + path.string() + ":" + std::to_string(f) + "'";
        }
    const std::string out = zendri::eq::test::command_output("/usr/bin/python3 " + zendri::test::shell_source_path("tools/eq_sine_response.py") +
                                " 48000 " + std::to_string(skip) + arguments);
    // The script's answers are read in the order its arguments were built, so these loops must
    // nest exactly like the ones above.
    std::istringstream lines(out);
    double worst = 0;
    for (int channel = 0; channel < 2; ++channel)
        for (double f : frequencies) {
            double lr, li, rr, ri;
            ASSERT_TRUE(lines >> lr >> li >> rr >> ri) << out;
            const auto curve = r.sample(f)[0];
            // Input `channel` reaches left through m[channel] and right through m[2 + channel].
            const std::complex<double> left(lr, li), right(rr, ri);
            EXPECT_LT(std::abs(curve[channel] - left), 1e-9) << f << " Hz, input " << channel << " to left";
            EXPECT_LT(std::abs(curve[2 + channel] - right), 1e-9) << f << " Hz, input " << channel << " to right";
            worst = std::max({worst, std::abs(curve[channel] - left), std::abs(curve[2 + channel] - right)});
        }
    // Printed for information only; the limits are enforced by the expectations in the loop.
    std::printf("largest difference between curve and measured gain: %.3g\n", worst);
    // The mid band couples the channels, so the curve's cross terms are real.
    EXPECT_GT(std::abs(r.sample(2500)[0][1]), 0.05);
}

}  // namespace
}  // namespace zendri::eq::editor
