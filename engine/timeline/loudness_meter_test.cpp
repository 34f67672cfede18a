/*
 * Checks LoudnessMeter in two ways: against readings worked out by hand for generated signals, and
 * against ffmpeg's measurement of the same audio. The direct tests build interleaved stereo
 * vectors, set the rate with prepare, push frames through process and then read the meter's public
 * fields. The fixture tests render a signal to a temporary raw file, parse the log ffmpeg writes
 * for it, and step the meter through the samples 100 ms at a time. Readings move only when a 100
 * ms hop completes, so the frame counts here are chosen around hop boundaries.
 */
#include <gtest/gtest.h>

#include "engine/timeline/loudness_meter.h"

#include <charconv>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace zendri {
namespace {

// At this rate a hop is 4800 frames, the momentary window 19200 and the short-term window 144000.
// Those counts, and the 48000 in the sox and ffmpeg commands, are written out below and must
// change with it.
constexpr double kRate = 48000.0;

// Interleaved left and right, so the vector holds two floats per frame; phase is in radians.
std::vector<float> sine(double seconds, double hz, float left_amp, float right_amp, double phase = 0.0) {
    const size_t n = size_t(seconds * kRate);
    std::vector<float> v(2 * n);
    for (size_t i = 0; i < n; ++i) {
        const double s = std::sin(2.0 * M_PI * hz * double(i) / kRate + phase);
        v[2 * i] = float(left_amp * s);
        v[2 * i + 1] = float(right_amp * s);
    }
    return v;
}

// The block is counted in frames, hence the factor of 2 on the pointer; the last block is cut to
// what remains.
void feed(LoudnessMeter& m, const std::vector<float>& v, size_t block = 256) {
    const size_t frames = v.size() / 2;
    for (size_t f = 0; f < frames; f += block) m.process(v.data() + 2 * f, std::min(block, frames - f));
}

TEST(LoudnessMeter, FullScaleSineReadings) {
    struct Case {
        float left, right;
        double lufs;
    };
    // A full-scale sine has a mean square of 0.5, about -3 dB. The meter adds the channels'
    // energies, so the same tone in both gives 1.0, or 0 dB. Near 1 kHz the weighting's gain
    // cancels the -0.691 offset, leaving these figures as LUFS.
    for (const Case& c : {Case{1.0f, 0.0f, -3.0}, Case{1.0f, 1.0f, 0.0}}) {
        LoudnessMeter m;
        m.prepare(kRate);
        const auto v = sine(3.0, 997.0, c.left, c.right);
        // One frame short of four 4800-frame hops: the fourth hop is still open, so no momentary
        // value has been computed.
        m.process(v.data(), 19199);
        EXPECT_EQ(m.momentary_lufs, -120.0f);  // 400 ms not complete yet
        m.process(v.data() + 2 * 19199, 1);
        EXPECT_NEAR(m.momentary_lufs, c.lufs, 0.05);
        EXPECT_EQ(m.short_term_lufs, -120.0f);
        feed(m, std::vector<float>(v.begin() + 2 * 19200, v.end()));
        // Three seconds are exactly 30 hops, so the short-term ring fills on the very last frame.
        EXPECT_NEAR(m.short_term_lufs, c.lufs, 0.05);
        EXPECT_NEAR(m.integrated_lufs, c.lufs, 0.05);
        EXPECT_NEAR(m.true_peak, 1.0f, 0.01f);
    }
}

// Every rate the engine runs at gives readings, the lowest included, where
// the weighting's corners lie past Nyquist.
TEST(LoudnessMeter, EveryRateReadsFinite) {
    // The shelf's tangent argument is about 5284 / rate. At 3363 that is 1.5712, just past pi/2,
    // where an unheld tangent would turn negative; at 3500 it is 1.51, still above the 0.45 pi
    // limit. At 50 and below the high-pass corner is held too.
    for (const double rate : {1.0, 50.0, 100.0, 3000.0, 3363.0, 3500.0}) {
        SCOPED_TRACE(rate);
        LoudnessMeter m;
        m.prepare(rate);
        // At a rate of 1 a hop is one frame, and five seconds would give only 5 hops; 64 frames
        // fill the 30-hop ring.
        const size_t frames = std::max<size_t>(size_t(rate * 5.0), 64);
        std::vector<float> v(2 * frames);
        for (size_t i = 0; i < frames; ++i) v[2 * i] = v[2 * i + 1] = float(0.1 * std::sin(1.3 * double(i)));
        feed(m, v);
        for (const float lufs : {m.momentary_lufs, m.short_term_lufs, m.integrated_lufs}) {
            EXPECT_TRUE(std::isfinite(lufs));
            EXPECT_GT(lufs, -70.0f);
            EXPECT_LT(lufs, 0.0f);
        }
    }
}

TEST(LoudnessMeter, SilenceAndNonFiniteSamplesMeasureNothing) {
    LoudnessMeter m;
    m.prepare(kRate);
    // Four seconds make 40 hops, so the short-term value is really computed from a full ring of
    // zeros, not just left at its initial value.
    feed(m, std::vector<float>(2 * 48000 * 4, 0.0f));
    EXPECT_EQ(m.momentary_lufs, -120.0f);
    EXPECT_EQ(m.short_term_lufs, -120.0f);
    EXPECT_EQ(m.integrated_lufs, -120.0f);
    for (std::uint32_t c : m.gate_count) ASSERT_EQ(c, 0u);

    // Non-finite samples count as silence: a meter fed them ends where one
    // fed zeros does, and the true peak does not move.
    const auto tone = sine(1.0, 1000.0, 0.5f, 0.5f);
    feed(m, tone);
    // The copy carries filter state, hop ring and histogram, so both meters go on from the same
    // point and differ only in what they are fed next.
    LoudnessMeter zeros = m;
    const float peak = m.true_peak;
    std::vector<float> bad(2 * 48000, std::numeric_limits<float>::quiet_NaN());
    bad[0] = std::numeric_limits<float>::infinity();
    bad[3] = -std::numeric_limits<float>::infinity();
    feed(m, bad);
    feed(zeros, std::vector<float>(bad.size(), 0.0f));
    EXPECT_EQ(m.true_peak, peak);
    EXPECT_EQ(m.integrated_lufs, zeros.integrated_lufs);
    EXPECT_EQ(m.short_term_lufs, zeros.short_term_lufs);
    // After a second of silence the last four hops hold none of the tone, while the short-term
    // window still does; that one is compared with the copy instead.
    EXPECT_EQ(m.momentary_lufs, -120.0f);

    m.reset();
    EXPECT_EQ(m.integrated_lufs, -120.0f);
    EXPECT_EQ(m.true_peak, 0.0f);
}

TEST(LoudnessMeter, TruePeakSeesBetweenTheSamples) {
    // A quarter-rate sine sampled at +-45 degrees: samples peak at 0.707.
    LoudnessMeter m;
    m.prepare(kRate);
    // Four samples per cycle starting at pi/4 land on +-0.7071 and never on the crest, so only the
    // interpolated phases can read close to 1.0 (0 dB).
    const auto v = sine(0.1, kRate / 4.0, 1.0f, 1.0f, M_PI / 4.0);
    float sample_peak = 0.0f;
    for (float s : v) sample_peak = std::max(sample_peak, std::fabs(s));
    ASSERT_NEAR(sample_peak, 0.7071f, 1e-3f);
    feed(m, v);
    EXPECT_NEAR(20.0 * std::log10(m.true_peak), 0.0, 0.2);
}

// --- Against ffmpeg's ebur128 filter, on signals rendered by sox ---

struct Reference {
    std::vector<double> momentary, short_term, integrated;  // one per 100 ms
    double true_peak = 0.0;
};

bool run_command(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// Text that does not parse as a number leaves the result at 0.
double parse_value(const std::string& line) {
    const auto eq = line.find('=');
    double v = 0.0;
    std::from_chars(line.data() + eq + 1, line.data() + line.size(), v);
    return v;
}

// Each prefix ends in '=', so longer keys that start the same way do not match. The loudness
// values keep one entry per report, while the true peak keeps the highest seen.
Reference read_reference(const std::filesystem::path& file) {
    Reference r;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("lavfi.r128.M=", 0) == 0) r.momentary.push_back(parse_value(line));
        if (line.rfind("lavfi.r128.S=", 0) == 0) r.short_term.push_back(parse_value(line));
        if (line.rfind("lavfi.r128.I=", 0) == 0) r.integrated.push_back(parse_value(line));
        if (line.rfind("lavfi.r128.true_peak=", 0) == 0) r.true_peak = std::max(r.true_peak, parse_value(line));
    }
    return r;
}

std::vector<float> read_raw(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    in.seekg(0, std::ios::end);
    std::vector<float> v(size_t(in.tellg()) / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(v.data()), std::streamsize(v.size() * sizeof(float)));
    return v;
}

class LoudnessReference : public ::testing::Test {
protected:
    void SetUp() override {
        if (!run_command("command -v sox >/dev/null && command -v ffmpeg >/dev/null")) {
            GTEST_SKIP() << "sox and ffmpeg are needed for the reference measurement";
        }
        // mkdtemp writes the unique name over the X's, so this has to be a writable array.
        char tmpl[] = "/tmp/zendri-loudness-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        // The path is still empty when SetUp skipped the test before making a directory.
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }

    // Renders `synth` with sox as 48 kHz stereo float, measures it with
    // ffmpeg and with our meter (fed in odd-sized blocks), and compares every
    // 100 ms step within the EBU Tech 3341 tolerances.
    void compare(const std::string& synth) {
        const auto raw = dir / "signal.raw", log = dir / "r128.txt";
        // -R keeps sox's random numbers the same on each run, so the noise signals are repeatable.
        ASSERT_TRUE(run_command("sox -R -n -r 48000 -c 2 -b 32 -e floating-point -t raw '" + raw.string() + "' " + synth +
                                " 2>/dev/null"));
        ASSERT_TRUE(run_command("ffmpeg -nostdin -hide_banner -loglevel error -f f32le -ar 48000 -ac 2 -i '" +
                                raw.string() + "' -af ebur128=metadata=1:peak=true,ametadata=print:file='" +
                                log.string() + "' -f null -"));
        const Reference ref = read_reference(log);
        const auto samples = read_raw(raw);
        // More than 30 steps reach past index 29, the first with a full three-second window.
        ASSERT_GT(ref.momentary.size(), 30u);

        LoudnessMeter m;
        m.prepare(kRate);
        const size_t hop = 4800, frames = samples.size() / 2;
        size_t compared = 0;
        // Only whole hops are fed. Blocks of 333 do not divide 4800: each hop is 14 of them and
        // one of 138, so hops end on the reference's steps while the blocks stay uneven.
        for (size_t k = 0; k < ref.momentary.size() && (k + 1) * hop <= frames; ++k) {
            // ffmpeg reports each 100 ms step after it has consumed it.
            for (size_t f = k * hop; f < (k + 1) * hop; f += 333)
                m.process(samples.data() + 2 * f, std::min<size_t>(333, (k + 1) * hop - f));
            const double t = double(k + 1) / 10.0;
            // Index 3 is the fourth hop, the first with a full 400 ms window. Steps the reference
            // puts at or below -70 are left out, as near silence the two may bottom out
            // differently.
            if (ref.momentary[k] > -70.0 && k >= 3) {
                ASSERT_NEAR(m.momentary_lufs, ref.momentary[k], 0.1) << "momentary at " << t << " s";
                ++compared;
            }
            if (ref.short_term[k] > -70.0 && k >= 29) {
                ASSERT_NEAR(m.short_term_lufs, ref.short_term[k], 0.1) << "short-term at " << t << " s";
            }
        }
        // Guards against a pass in which nearly every step was skipped.
        EXPECT_GT(compared, 10u);
        EXPECT_NEAR(m.integrated_lufs, ref.integrated.back(), 0.1);
        // True peak: +0.2 / -0.4 dB.
        const double ours = 20.0 * std::log10(m.true_peak), theirs = 20.0 * std::log10(ref.true_peak);
        EXPECT_LE(ours - theirs, 0.2);
        EXPECT_GE(ours - theirs, -0.4);
    }

    std::filesystem::path dir;
};

// Left carries 1000 Hz and right 60 Hz, close to the high-pass corner. One second of tone and one
// of silence, played five times, make 10 s in which the windows keep filling and draining.
TEST_F(LoudnessReference, SineBursts) { compare("synth 1 sine 1000 sine 60 gain -9 pad 0 1 repeat 4"); }

TEST_F(LoudnessReference, PinkNoise) { compare("synth 8 pinknoise pinknoise gain -18"); }

// Programme-like: a sweeping sawtooth and noise with a deep slow tremolo and
// silence around it, so both gates matter.
TEST_F(LoudnessReference, ProgrammeLikeMaterial) {
    // A depth of 95 percent takes the level down to about a twentieth, some 26 dB, well below the
    // relative gate's 10 LU; at 0.4 Hz that happens every 2.5 s.
    compare("synth 10 sawtooth 110:1760 brownnoise tremolo 0.4 95 gain -14 pad 2 2");
}

}  // namespace
}  // namespace zendri
