/*
 * Feeds packets straight into an Analyzer, with no Service, ring or thread, and checks the
 * spectrum it leaves. Feeder numbers and clocks its packets so that they follow on from each
 * other, and a test causes a discontinuity by changing Feeder's fields between feeds. The checks
 * cover calibration, agreement with a Python reference, restarts, and the handling of missing
 * signals and falling peaks.
 */
#include "eq/runtime/analysis.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <numbers>
#include <thread>
#include <vector>

#include "eq/runtime/test_support.h"
#include "tests/support/source_dir.h"

namespace zendri::eq::analysis {
namespace {

using Signal = double (*)(uint64_t frame, uint32_t channel);

// Feeds `frames` frames to an analyzer as packets of `size`, all signals on
// their own functions; returns how many spectra were computed.
struct Feeder {
    uint64_t clock = 0, sequence = 0, epoch = 7;
    double rate = 48000;
    uint32_t channels = 2, sidechain = 0, signals = 3;
    Signal input = nullptr, output = nullptr, side = nullptr;

    // Advances the clock and sequence even if the caller never feeds the packet, which then leaves
    // a gap. A signal without a function is silent.
    Packet next(uint32_t size) {
        Packet p;
        p.epoch = epoch;
        p.clock = clock;
        p.generation = 5;
        p.sequence = ++sequence;
        p.rate = rate;
        p.frames = size;
        p.channels = channels;
        p.sidechain_channels = sidechain;
        p.signals = signals;
        for (uint32_t i = 0; i < size; ++i)
            for (uint32_t c = 0; c < 2; ++c) {
                // The function gets the absolute frame number, so a tone runs on unbroken from one
                // packet to the next.
                p.samples[c][i] = input ? input(clock + i, c) : 0;
                p.samples[2 + c][i] = output ? output(clock + i, c) : 0;
                p.samples[4 + c][i] = side ? side(clock + i, c) : 0;
            }
        clock += size;
        return p;
    }
    // Packets are far shorter than the 1024-frame hop, so each gives at most one spectrum and
    // counting the true results counts the spectra. The last packet may be short: 2047 frames go
    // as 15 of 128 and one of 127.
    uint32_t feed(Analyzer& a, uint64_t frames, uint32_t size = 128) {
        uint32_t spectra = 0;
        while (frames > 0) {
            const uint32_t n = uint32_t(std::min<uint64_t>(frames, size));
            spectra += a.consume(next(n)) ? 1 : 0;
            frames -= n;
        }
        return spectra;
    }
};

// Bin 100 lies at 100 * 48000 / 2048 = 2343.75 Hz.
double sine_bin100(uint64_t n, uint32_t) { return std::sin(2 * std::numbers::pi * 2343.75 * double(n) / 48000); }
double one(uint64_t, uint32_t) { return 1.0; }

// A deterministic mixture of tones and noise, different per channel.
double mixture(uint64_t n, uint32_t c) {
    // The noise is a hash of frame and channel with no stored state, so the same samples can be
    // computed again later for the reference.
    uint64_t x = n * 6364136223846793005ULL + 1442695040888963407ULL + c * 0x9E3779B97F4A7C15ULL;
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    const double noise = double(x >> 11) / double(1ULL << 53) - 0.5;
    return 0.3 * std::sin(0.01 * double(n) * (c + 1)) + 0.2 * std::cos(0.37 * double(n)) + 0.05 * noise;
}

TEST(EqAnalyzer, CalibrationSineInTheMiddleOfABinAndDc) {
    auto a = std::make_unique<Analyzer>();
    Feeder f;
    f.input = sine_bin100;
    f.signals = 1;
    EXPECT_EQ(f.feed(*a, 2047), 0u);
    EXPECT_EQ(f.feed(*a, 1), 1u);  // the first spectrum needs a full history
    EXPECT_NEAR(a->spectrum.level_db[0][100], 0.0, 1e-4);
    EXPECT_LT(a->spectrum.level_db[0][200], -100);
    EXPECT_EQ(a->spectrum.level_db[1][100], -180.0f);  // output not carried
    EXPECT_EQ(a->spectrum.available, 1u);
    EXPECT_EQ(a->spectrum.serial, 1u);
    // The clock names the last frame in the window, here the 2048th, counted from 0.
    EXPECT_EQ(a->spectrum.clock, 2047u);
    EXPECT_EQ(a->spectrum.epoch, 7u);
    EXPECT_EQ(a->spectrum.generation, 5u);
    EXPECT_EQ(f.feed(*a, 1023), 0u);
    EXPECT_EQ(f.feed(*a, 1), 1u);  // then every 1024 frames
    EXPECT_EQ(a->spectrum.serial, 2u);

    auto dc = std::make_unique<Analyzer>();
    Feeder g;
    g.input = one;
    g.channels = 1;
    g.signals = 1;
    g.feed(*dc, 2048);
    // Bin 0 has its own scale, half that of the bins between the ends, so a constant 1.0 also
    // reads 0 dB.
    EXPECT_NEAR(dc->spectrum.level_db[0][0], 0.0, 1e-4);
}

TEST(EqAnalyzer, LevelsMatchNumpyRfft) {
    auto a = std::make_unique<Analyzer>();
    Feeder f;
    f.input = mixture;
    // Half the level and 99 frames ahead, so the output cannot pass for the input if the two are
    // mixed up.
    f.output = [](uint64_t n, uint32_t c) { return 0.5 * mixture(n + 99, c); };
    f.feed(*a, 3072, 100);  // odd packet sizes: the history wraps mid-packet
    ASSERT_EQ(a->spectrum.serial, 2u);
    const auto dir = test::scratch_dir();
    for (uint32_t signal = 0; signal < 2; ++signal) {
        // The second spectrum ends at frame 3071 and so covers frames 1024 to 3071. The window
        // holds the left channel's 2048 samples, then the right's.
        std::vector<double> window;
        for (uint32_t c = 0; c < 2; ++c)
            for (uint64_t n = 1024; n < 3072; ++n)
                window.push_back(signal == 0 ? f.input(n, c) : f.output(n, c));
        const auto in = dir / "spectrum.in", out = dir / "spectrum.out";
        test::write_raw(in, window);
        const std::string command = "/usr/bin/python3 " + zendri::test::shell_source_path("tools/eq_spectrum_reference.py") + " '" +
                                    in.string() + "' '" + out.string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
        const auto expected = test::read_raw(out);
        ASSERT_EQ(expected.size(), kBins);
        double worst = 0;
        for (uint32_t j = 0; j < kBins; ++j)
            worst = std::max(worst, std::fabs(double(a->spectrum.level_db[signal][j]) - expected[j]));
        EXPECT_LT(worst, 1e-3) << "signal " << signal;  // f32 storage of dB values
    }
}

TEST(EqAnalyzer, DiscontinuitiesRestartAndMalformedPacketsAreIgnored) {
    auto a = std::make_unique<Analyzer>();
    Feeder f;
    f.input = sine_bin100;
    f.signals = 1;
    f.feed(*a, 2048);
    ASSERT_EQ(a->spectrum.serial, 1u);
    ++f.sequence;  // a lost packet
    // The restart emptied the history, so 1024 frames fill only half of it. The packets after the
    // first follow on, which is why restarts stays at 1.
    EXPECT_EQ(f.feed(*a, 1024), 0u);
    EXPECT_EQ(a->spectrum.restarts, 1u);
    EXPECT_EQ(a->spectrum.serial, 1u);
    EXPECT_EQ(a->spectrum.level_db[0][100], -180.0f);
    EXPECT_EQ(f.feed(*a, 1023), 0u);
    EXPECT_EQ(f.feed(*a, 1), 1u);  // 2048 frames after the restart

    const uint64_t serial = a->spectrum.serial, restarts = a->spectrum.restarts;
    // Each bad packet breaks one limit: at most 128 frames, at most 2 channels, and a rate from
    // 44100 to 192000.
    Packet bad = f.next(128);
    bad.frames = 129;
    EXPECT_FALSE(a->consume(bad));
    bad = f.next(128);
    bad.channels = 3;
    EXPECT_FALSE(a->consume(bad));
    bad = f.next(128);
    bad.rate = 32000;
    EXPECT_FALSE(a->consume(bad));
    EXPECT_EQ(a->spectrum.restarts, restarts);
    EXPECT_EQ(a->spectrum.serial, serial);
    // Those packets were consumed by nobody: the next real one is a gap.
    f.feed(*a, 128);
    EXPECT_EQ(a->spectrum.restarts, restarts + 1);

    // Epoch, clock and signal-set changes restart too.
    for (int kind = 0; kind < 3; ++kind) {
        // Each change stays in force, so only the first packet after it breaks continuity and the
        // count goes up by exactly one.
        const uint64_t before = a->spectrum.restarts;
        if (kind == 0) ++f.epoch;
        if (kind == 1) f.clock += 5;
        if (kind == 2) f.signals = 3;
        f.feed(*a, 128);
        EXPECT_EQ(a->spectrum.restarts, before + 1) << kind;
    }
    a->reset();
    EXPECT_EQ(a->spectrum.serial, 0u);
    EXPECT_FALSE(a->seen);
}

TEST(EqAnalyzer, SidechainOnlyAndPeakDecay) {
    auto a = std::make_unique<Analyzer>();
    Feeder f;
    // The packets do carry input samples, but bit 0 of signals is clear, so the input must read as
    // silence.
    f.input = sine_bin100;
    f.side = sine_bin100;
    f.sidechain = 2;
    f.signals = 4;
    f.feed(*a, 2048);
    EXPECT_EQ(a->spectrum.available, 4u);
    EXPECT_EQ(a->spectrum.level_db[0][100], -180.0f);
    EXPECT_EQ(a->spectrum.level_db[1][100], -180.0f);
    EXPECT_NEAR(a->spectrum.level_db[2][100], 0.0, 1e-4);
    auto b = std::make_unique<Analyzer>();
    Feeder g;
    g.side = sine_bin100;
    // Bit 2 asks for the sidechain while its channel count is still 0, so nothing is available.
    g.signals = 4;
    g.feed(*b, 2048);
    EXPECT_EQ(b->spectrum.available, 0u);

    // The tone stops: after the history holds only silence, the peak falls
    // 24 dB per second of audio (1024 frames at 48 kHz per spectrum).
    auto c = std::make_unique<Analyzer>();
    Feeder h;
    h.input = sine_bin100;
    h.signals = 1;
    h.feed(*c, 2048);
    h.input = [](uint64_t, uint32_t) { return 0.0; };
    // Two spectra: the first still has the tone in half of its history, the second holds only
    // silence. From there the level no longer holds the peak up, and the next spectrum lowers it
    // by 24576 / 48000 = 0.512 dB.
    h.feed(*c, 2048);
    const float peak = c->spectrum.peak_db[0][100];
    h.feed(*c, 1024);
    EXPECT_NEAR(c->spectrum.peak_db[0][100], peak - 24576.0 / 48000, 1e-3);
    EXPECT_EQ(c->spectrum.level_db[0][100], -180.0f);
}

}  // namespace
}  // namespace zendri::eq::analysis
