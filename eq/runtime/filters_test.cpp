/*
 * Checks the filter designs, their responses and the sample processing against each other and
 * against reference values from scipy. The first three tests build text requests, get one row of
 * numbers back for each, and compare coefficients, responses or output samples row by row. The
 * others need no reference: they test the rules that keep or drop a band, compare a bank's
 * response matrix with its measured impulse response, and follow bypass, trim, NaN input, channel
 * resets and out-of-range values through a whole bank.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "eq/runtime/dsp.h"
#include "eq/runtime/test_support.h"

namespace zendri::eq::dsp {
namespace {

using test::number;

// One reference case. cookbook is the name under which the reference side knows the filter type,
// so it has to agree with type.
struct Design {
    FilterType type;
    const char* cookbook;
    double rate, frequency, q, gain;
};

// Covers boosts and cuts, low and high Q, and frequencies close to both ends of the range, such as
// 20000 Hz at a rate of 44100, where half the rate is 22050. Types without a gain carry 0 there.
const Design kDesigns[] = {
    {FilterType::Bell, "peaking", 48000, 1000, 0.7071067811865476, 6},
    {FilterType::Bell, "peaking", 44100, 80, 4, -12.5},
    {FilterType::Bell, "peaking", 192000, 18000, 30, 24},
    {FilterType::LowShelf, "lowshelf", 48000, 200, 0.7071067811865476, 9},
    {FilterType::LowShelf, "lowshelf", 96000, 3000, 2, -18},
    {FilterType::HighShelf, "highshelf", 48000, 6000, 0.5, -6},
    {FilterType::HighShelf, "highshelf", 88200, 12000, 1.5, 12},
    {FilterType::HighPass, "highpass", 48000, 100, 0.7071067811865476, 0},
    {FilterType::HighPass, "highpass", 176400, 15000, 5, 0},
    {FilterType::LowPass, "lowpass", 44100, 20000, 0.7071067811865476, 0},
    {FilterType::LowPass, "lowpass", 48000, 30, 0.3, 0},
    {FilterType::Notch, "notch", 48000, 60, 10, 0},
    {FilterType::BandPass, "bandpass", 48000, 2500, 2, 0},
};

// The fields are separated by spaces and have no labels, so their order is part of the contract
// with the reference side.
std::string request(const char* verb, const Design& d) {
    return std::string(verb) + " " + d.cookbook + " " + number(d.rate) + " " + number(d.frequency) + " " +
           number(d.q) + " " + number(d.gain);
}

// The state-variable sections are the cookbook biquads: coefficients and
// responses against the formulas evaluated by scipy.
TEST(EqFilters, SectionsMatchTheCookbookBiquads) {
    std::vector<std::string> requests;
    for (const Design& d : kDesigns) requests.push_back(request("cookbook", d));
    // Row n of the result answers request n, which in turn comes from kDesigns[n]; the loop below
    // relies on this pairing.
    const auto ref = test::scipy_reference(requests, "cookbook");
    for (size_t n = 0; n < std::size(kDesigns); ++n) {
        const Design& d = kDesigns[n];
        SCOPED_TRACE(requests[n]);
        // Each row holds five coefficients, then seven complex values as pairs of real and
        // imaginary part. This has to be an ASSERT, since a shorter row would be read past its end
        // below.
        ASSERT_EQ(ref[n].size(), 5u + 14u);
        const Section s = design_section(d.type, d.rate, d.frequency, d.q, d.gain);
        const Biquad q = s.biquad();
        const double mine[5] = {q.b0, q.b1, q.b2, q.a1, q.a2};
        // The tolerance is absolute for values up to 1 and relative above that, so large
        // coefficients are not held to an unreachable precision.
        for (int i = 0; i < 5; ++i) EXPECT_NEAR(mine[i], ref[n][i], 1e-10 * std::max(1.0, std::fabs(ref[n][i])));
        // The first and last entries hit the two early returns of Section::response; the others go
        // through the general formula. The order has to match that of the reference rows.
        const double freqs[7] = {0, 50, 500, d.frequency, 5000, 15000, d.rate / 2};
        for (int i = 0; i < 7; ++i) {
            const Complex h = s.response(freqs[i], d.rate);
            // Real parts sit at 5, 7, 9 and so on, each with its imaginary part right behind: i =
            // 6 reads 17 and 18, the last two of 19.
            const Complex want(ref[n][5 + 2 * i], ref[n][6 + 2 * i]);
            EXPECT_LT(std::abs(h - want), 1e-8 * std::max(1.0, std::abs(want))) << "at " << freqs[i] << " Hz";
        }
    }
}

// Sample by sample, a section's output equals scipy's lfilter of the
// cookbook biquad over the same noise.
TEST(EqFilters, SectionOutputMatchesLfilter) {
    const auto input = test::noise(3000, 7);
    const auto path = test::scratch_dir() / "noise.f64";
    // The reference reads the same samples from this file, so both sides filter identical input.
    // The file has to exist before the requests that name it are run.
    test::write_raw(path, input);
    std::vector<std::string> requests;
    for (const Design& d : kDesigns) requests.push_back(request("filter", d) + " " + path.string());
    const auto ref = test::scipy_reference(requests, "lfilter");
    for (size_t n = 0; n < std::size(kDesigns); ++n) {
        const Design& d = kDesigns[n];
        SCOPED_TRACE(requests[n]);
        ASSERT_EQ(ref[n].size(), input.size());
        const Section s = design_section(d.type, d.rate, d.frequency, d.q, d.gain);
        // Fresh states for each design, so nothing carries over from the previous filter.
        Integrators st;
        double worst = 0;
        for (size_t i = 0; i < input.size(); ++i) {
            double y;
            ASSERT_TRUE(run_section(s, st, input[i], y));
            // Keeps only the largest error, which gives one check per design instead of 3000.
            worst = std::max(worst, std::fabs(y - ref[n][i]));
        }
        EXPECT_LT(worst, 1e-9);
    }
}

// High- and low-pass bands at every slope are the Butterworth designs.
TEST(EqFilters, PassBandsAreButterworthCascades) {
    struct Case {
        FilterType type;
        uint32_t slope;
        double rate, frequency;
    };
    std::vector<Case> cases;
    // Slopes 0 to 4 stand for orders 1, 2, 4, 8 and 16, sent to the reference as 1 << slope.
    for (uint32_t slope = 0; slope <= 4; ++slope) {
        cases.push_back({FilterType::HighPass, slope, 48000, 1000});
        cases.push_back({FilterType::LowPass, slope, 48000, 1000});
    }
    // Steep or extreme cases where rounding shows most: close to half the rate, and far below it,
    // as with 20 Hz at 192000.
    cases.push_back({FilterType::LowPass, 4, 44100, 18000});
    cases.push_back({FilterType::HighPass, 3, 96000, 40});
    cases.push_back({FilterType::LowPass, 2, 192000, 20});
    constexpr uint32_t kLength = 2048;
    std::vector<std::string> requests;
    for (const Case& c : cases)
        requests.push_back("butter " + std::to_string(1u << c.slope) + " " +
                           (c.type == FilterType::HighPass ? "high " : "low ") + number(c.rate) + " " +
                           number(c.frequency) + " " + std::to_string(kLength));
    const auto ref = test::scipy_reference(requests, "butter");
    for (size_t n = 0; n < cases.size(); ++n) {
        const Case& c = cases[n];
        SCOPED_TRACE(requests[n]);
        ASSERT_EQ(ref[n].size(), kLength);
        const Sound s = test::one_band(c.type, c.frequency, 0, 3 /* ignored */, 0, 0, c.slope);
        Band band = design_band(s.band_values(0), 2, false, c.rate);
        // Slope 0 needs its own branch: (1 << 0) / 2 would be 0, yet a first-order band still
        // takes one section.
        ASSERT_EQ(band.count, c.slope == 0 ? 1u : (1u << c.slope) / 2);
        uint64_t faults = 0;
        double worst = 0;
        // Feeds a single 1 followed by zeros, so the output is the impulse response of the whole
        // cascade.
        for (uint32_t i = 0; i < kLength; ++i)
            worst = std::max(worst, std::fabs(band.tick(i == 0 ? 1.0 : 0.0, 0, faults) - ref[n][i]));
        EXPECT_LT(worst, 1e-9);
        EXPECT_EQ(faults, 0u);
    }
}

TEST(EqFilters, BandDesignRules) {
    const double rate = 48000;
    // Designs band 0 directly, without a bank, so the force flag and the channel count can be
    // chosen freely.
    auto design = [&](const Sound& s, uint32_t channels = 2, bool force = false) {
        return design_band(s.band_values(0), channels, force, rate);
    };
    // Exactly 0 dB drops a bell or tilt, while 0.01 dB or force keeps the bell. A notch has no
    // gain to be flat at, so it stays.
    EXPECT_EQ(design(test::one_band(FilterType::Bell, 1000, 0)).count, 0u);
    EXPECT_EQ(design(test::one_band(FilterType::Bell, 1000, 0.01)).count, 1u);
    EXPECT_EQ(design(test::one_band(FilterType::Bell, 1000, 0), 2, true).count, 1u);
    EXPECT_EQ(design(test::one_band(FilterType::Tilt, 1000, 0)).count, 0u);
    EXPECT_EQ(design(test::one_band(FilterType::Notch, 1000, 0)).count, 1u);
    // Enabled dynamics keep a band at 0 dB.
    Sound dynamic = test::one_band(FilterType::LowShelf, 1000, 0);
    dynamic.band(0, kDynamicEnabled) = 1;
    EXPECT_EQ(design(dynamic).count, 1u);
    Sound disabled = test::one_band(FilterType::Bell, 1000, 6);
    disabled.band(0, kEnabled) = 0;
    EXPECT_EQ(design(disabled).count, 0u);
    // Mid is not available in a mono bank.
    const Band mid = design(test::one_band(FilterType::Bell, 1000, 6, 1, 0, 3), 1);
    EXPECT_EQ(mid.count, 0u);
    EXPECT_EQ(mid.placement, 3u);

    // First-order high pass: -3 dB at its frequency, then 6 dB per octave.
    const Band hp1 = design(test::one_band(FilterType::HighPass, 1000, 0, 1, 0, 0, 0));
    // At its own frequency a first-order filter has magnitude 1 / sqrt(2), which is -3.0103 dB.
    EXPECT_NEAR(20 * std::log10(std::abs(hp1.transfer(1000, rate))), -3.0103, 1e-3);
    // Both frequencies lie far below 1000 Hz, where the magnitude is nearly proportional to
    // frequency: half the frequency is half the magnitude, or -6.02 dB.
    const double octave = 20 * std::log10(std::abs(hp1.transfer(20, rate)) / std::abs(hp1.transfer(40, rate)));
    EXPECT_NEAR(octave, -6.02, 0.01);

    // Steepest slope: eight sections with Q = 1 / (2 cos((2i + 1) pi / 32)).
    const Band hp4 = design(test::one_band(FilterType::HighPass, 1000, 0, 1, 0, 0, 4));
    ASSERT_EQ(hp4.count, 8u);
    for (uint32_t i = 0; i < 8; ++i) {
        const double q = 1 / (2 * std::cos((2 * i + 1) * std::numbers::pi / 32));
        EXPECT_DOUBLE_EQ(hp4.sections[i].k, 1 / q) << i;
    }

    // Tilt +6 dB: a -3 dB low shelf then a +3 dB high shelf at Q 1/sqrt(2).
    const Band tilt = design(test::one_band(FilterType::Tilt, 700, 6, 5));
    ASSERT_EQ(tilt.count, 2u);
    const Section low = design_section(FilterType::LowShelf, rate, 700, kDefaultQ, -3);
    const Section high = design_section(FilterType::HighShelf, rate, 700, kDefaultQ, 3);
    // A byte comparison leaves no tolerance: the band has to hold exactly what design_section
    // returns for the halved gains.
    EXPECT_EQ(std::memcmp(&tilt.sections[0], &low, sizeof low), 0);
    EXPECT_EQ(std::memcmp(&tilt.sections[1], &high, sizeof high), 0);
    // At 0 Hz the high shelf has gain 1, so only the -3 dB low shelf is left; at half the rate it
    // is the other way round.
    EXPECT_NEAR(std::abs(tilt.transfer(0, rate)), std::pow(10, -3 / 20.0), 1e-12);
    EXPECT_NEAR(std::abs(tilt.transfer(rate / 2, rate)), std::pow(10, 3 / 20.0), 1e-12);

    // Responses at the edges.
    const Section lp = design_section(FilterType::LowPass, rate, 1000, 0.7, 0);
    // Exact equality holds because both frequencies return plain sums of the mix values: 0 + 1 at
    // 0 Hz and 0 at half the rate.
    EXPECT_EQ(lp.response(0, rate), Complex(1));
    EXPECT_EQ(lp.response(rate / 2, rate), Complex(0));
    const Section bell = design_section(FilterType::Bell, rate, 1234, 2, 7.5);
    EXPECT_NEAR(std::abs(bell.response(1234, rate)), std::pow(10, 7.5 / 20), 1e-12);

    // A Tilt section on its own passes its input.
    const Section tilt_section = design_section(FilterType::Tilt, rate, 100, 1, 12);
    Integrators st;
    double y;
    for (double x : {0.5, -0.25, 1.0}) {
        ASSERT_TRUE(run_section(tilt_section, st, x, y));
        EXPECT_EQ(y, x);
    }
}

// The response matrix of a bank says what its samples do: drive Left only
// with an impulse and read the transfer to both outputs.
TEST(EqFilters, BankResponseAgreesWithItsImpulseResponse) {
    const double rate = 48000;
    for (uint32_t placement = 0; placement <= 4; ++placement) {
        SCOPED_TRACE(placement);
        // The bell takes each placement in turn, while the low pass in band 7 and the -4 dB trim
        // stay the same, so the product of band matrices and the trim are tested together.
        Sound s = test::one_band(FilterType::Bell, 500, 9, 1.5, 2, placement);
        s.band(7, kEnabled) = 1;
        s.band(7, kType) = 4;  // low pass, 24 dB/oct
        s.band(7, kSlope) = 2;
        s.band(7, kFrequency) = 6000;
        s.output_db() = -4;
        Bank bank;
        bank.configure(s, 2, rate);
        ASSERT_EQ(bank.count, 2u);
        // The sums below cut the response off here, so it must have died down well below the 1e-9
        // tolerance by then. A lower frequency or higher Q would need more samples.
        constexpr int kLength = 8192;
        std::vector<double> left(kLength), right(kLength);
        uint64_t faults = 0;
        for (int i = 0; i < kLength; ++i) {
            const Pair y = test::run(bank, i == 0 ? 1.0 : 0.0, 0, faults);
            left[i] = y.first;
            right[i] = y.second;
        }
        for (double f : {100.0, 500.0, 2000.0, 7000.0}) {
            Complex hl = 0, hr = 0;
            for (int i = 0; i < kLength; ++i) {
                // Evaluates the Fourier sum directly at f, so the test frequencies need not fall
                // on the bins of a transform of this length.
                const Complex e = std::polar(1.0, -2 * std::numbers::pi * f * i / rate);
                hl += left[i] * e;
                hr += right[i] * e;
            }
            // Only Left was driven, so the outputs match the first column: m[0] for Left to Left
            // and m[2] for Left to Right.
            const Matrix m = bank.response(f, rate);
            EXPECT_LT(std::abs(m[0] - hl), 1e-9) << f;
            EXPECT_LT(std::abs(m[2] - hr), 1e-9) << f;
        }
    }
}

TEST(EqFilters, BypassMonoTrimAndFaults) {
    const double rate = 48000;
    uint64_t faults = 0;
    Sound s = test::one_band(FilterType::Bell, 1000, 6);
    s.output_db() = 6;
    s.bypass() = 1;
    Bank bank;
    bank.configure(s, 2, rate);
    // Bypass skips the trim as well as the band: despite 6 dB of each, the samples come back
    // exactly.
    EXPECT_EQ(test::run(bank, 0.3, -0.7, faults), Pair(0.3, -0.7));
    EXPECT_EQ(bank.response(1000, rate), kIdentityMatrix);

    s.bypass() = 0;
    Bank mono;
    mono.configure(s, 1, rate);
    const Matrix m = mono.response(1000, rate);
    // 6 dB from the band and 6 dB of trim make 12 dB, a factor of about 3.98.
    EXPECT_NEAR(std::abs(m[0]), std::pow(10, 12 / 20.0), 1e-9);  // band gain and trim
    EXPECT_EQ(m[3], Complex(1));  // only the first row carries the trim
    EXPECT_EQ(test::run(mono, 0, 0.25, faults).second, 0.25);

    // NaN on Left only: the first section that meets it clears its Left
    // states and passes 0 on; Right is untouched and one fault is counted.
    Sound three = test::one_band(FilterType::Bell, 1000, 6);
    three.band(1, kEnabled) = 1, three.band(1, kGain) = -3, three.band(1, kFrequency) = 300;
    three.band(2, kEnabled) = 1, three.band(2, kType) = 5, three.band(2, kFrequency) = 5000;
    // Twin banks with the same settings: a receives the NaN samples, and b shows what the outputs
    // should be without them.
    Bank a, b;
    a.configure(three, 2, rate);
    b.configure(three, 2, rate);
    uint64_t fa = 0, fb = 0;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(test::run(a, nan, 0.5, fa), test::run(b, 0, 0.5, fb));  // fresh states: silence on Left
    EXPECT_EQ(fa, 1u);
    const auto noise = test::noise(64, 3);
    // The first 32 noise values drive Left and the last 32 drive Right, so the states are no
    // longer zero when the second NaN arrives.
    for (int i = 0; i < 32; ++i) {
        test::run(a, noise[i], noise[i + 32], fa);
        test::run(b, noise[i], noise[i + 32], fb);
    }
    const Pair bad = test::run(a, nan, 0.5, fa);
    // Left gets an ordinary sample here, so only the Right outputs can be compared.
    const Pair good = test::run(b, 0.1, 0.5, fb);
    EXPECT_TRUE(std::isfinite(bad.first));
    EXPECT_EQ(bad.second, good.second);
    // Two NaN samples make two faults although three bands are active: the bands after the first
    // receive a clean 0.
    EXPECT_EQ(fa, 2u);
    EXPECT_EQ(fb, 0u);
    // States are indexed by channel, then section: Left of the first band is cleared while Right
    // keeps its history.
    EXPECT_EQ(a.bands[0].states[0][0].band, 0.0);
    EXPECT_EQ(a.bands[0].states[0][0].low, 0.0);
    EXPECT_NE(a.bands[0].states[1][0].low, 0.0);
}

TEST(EqFilters, ResetChannelClearsBothChannelsFromTheFirstMidSideBand) {
    Sound s = test::one_band(FilterType::Bell, 1000, 6, 1, 0, 0);  // Stereo
    s.band(1, kEnabled) = 1, s.band(1, kGain) = 3, s.band(1, kPlacement) = 3;  // Mid
    s.band(2, kEnabled) = 1, s.band(2, kGain) = -3, s.band(2, kPlacement) = 1;  // Left
    Bank bank;
    bank.configure(s, 2, 48000);
    uint64_t faults = 0;
    const auto noise = test::noise(200, 5);
    for (int i = 0; i < 100; ++i) test::run(bank, noise[i], noise[i + 100], faults);
    // A nonzero low state in the first section is the sign that a channel has not been cleared.
    auto live = [&](uint32_t band, uint32_t channel) { return bank.bands[band].states[channel][0].low != 0; };
    // Without this check the EXPECT_FALSE lines below could pass on states that were never filled.
    ASSERT_TRUE(live(0, 0) && live(0, 1) && live(1, 0) && live(2, 0));
    // Resets Right. Band 0 comes before the Mid band, so its Left state survives. Band 2 only
    // filters Left but comes after the Mid band, which has mixed Right into it, so it is cleared
    // too.
    bank.reset_channel(1);
    EXPECT_TRUE(live(0, 0));
    EXPECT_FALSE(live(0, 1));
    EXPECT_FALSE(live(1, 0));
    EXPECT_FALSE(live(2, 0));
}

}  // namespace
}  // namespace zendri::eq::dsp

namespace zendri::eq::dsp {
namespace {

// Stored type, slope and placement values are indexes and shift counts in the
// design: values outside their ranges leave the band (or the bank) transparent
// instead of reaching past the section array.
TEST(EqFilters, OutOfRangeBandValuesAreLeftOut) {
    const double nan = std::nan("");
    const struct {
        uint32_t field;
        // Besides values that are too large, the list has a fraction, a negative, NaN and 1e300,
        // which has no defined conversion to an unsigned integer. Q 0 is refused even though a
        // high pass takes its Q from the slope.
        double value;
    } cases[] = {{kSlope, 200}, {kSlope, 5}, {kSlope, 2.5}, {kType, 99}, {kType, -1},
                 {kPlacement, nan}, {kPlacement, 1e300}, {kFrequency, nan}, {kQ, 0}};
    for (const auto& c : cases) {
        Sound s = Sound::defaults();
        s.band(0, kEnabled) = 1;
        s.band(0, kType) = double(FilterType::HighPass);
        s.band(0, kSlope) = 4;
        s.band(0, c.field) = c.value;
        // force is set to show that it cannot bring back a band with invalid values.
        const Band band = design_band(s.band_values(0), 2, true, 48000);
        EXPECT_EQ(band.count, 0u) << c.field << " " << c.value;
        auto bank = std::make_unique<Bank>();
        // Band 1 is enabled with 6 dB of gain, yet count stays 0: configure refuses the sound as a
        // whole, not just the bad band.
        s.band(1, kEnabled) = 1;
        s.band(1, kGain) = 6;
        bank->configure(s, 2, 48000);
        EXPECT_EQ(bank->count, 0u);
        EXPECT_EQ(bank->trim, 1.0);
        // update_band does not validate the sound itself; the check inside design_band is what
        // leaves this band without sections.
        bank->update_band(0, s, 48000, true);
        EXPECT_EQ(bank->bands[0].count, 0u);
        uint64_t faults = 0;
        // With no active bands and a trim of 1, the input has to come back unchanged.
        const Pair y = bank->tick(0.5, -0.5, 0, 0, 0, faults);
        EXPECT_EQ(y.first, 0.5);
        EXPECT_EQ(y.second, -0.5);
    }
}

}  // namespace
}  // namespace zendri::eq::dsp
