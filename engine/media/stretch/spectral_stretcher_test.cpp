#include "engine/media/stretch/spectral_stretcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "engine/media/stretch/stretch_test_support.h"
#include "tests/support/alloc_trap.h"

namespace zendri {
namespace {

constexpr double kRate = 48000.0;
constexpr int kBlock = 5760;  // 48 kHz default preset
constexpr int kHop = 1440;

// Transposition as the owner sets it: m = 2^(semitones / 12), limit 8000 Hz.
void transpose(SpectralStretcher& st, double semitones) {
    if (semitones == 0.0) return;
    const float m = std::pow(2.0f, static_cast<float>(semitones) / 12.0f);
    st.set_frequency_multiplier(m);
    st.set_transpose_limit(static_cast<float>(8000.0 / kRate) / std::sqrt(m));
}

std::vector<float> stretch(const std::vector<float>& in, int channels, double ratio, double semitones) {
    SpectralStretcher st;
    st.configure(channels, kBlock, kHop);
    transpose(st, semitones);
    const int frames = static_cast<int>(in.size()) / channels;
    const int out_frames = static_cast<int>(std::lround(frames * ratio));
    std::vector<float> out(static_cast<std::size_t>(out_frames) * channels, 0.0f);
    stretch_whole_buffer(st, in.data(), frames, out.data(), out_frames);
    return out;
}

using stretch_test::db;
using stretch_test::Measure;
using stretch_test::Measurer;
using stretch_test::Segment;
using stretch_test::text;

TEST(SpectralStretcher, LatenciesOfThePresets) {
    struct Case {
        int block, hop, in, out;
    } cases[] = {{5760, 1440, 2880, 2880}, {5292, 1323, 2646, 2646}, {4800, 1920, 2400, 2400},
                 {4410, 1764, 2205, 2205}, {11520, 2880, 5760, 5760}};
    for (const Case& c : cases) {
        SpectralStretcher st;
        st.configure(2, c.block, c.hop);
        EXPECT_EQ(st.input_latency(), c.in);
        EXPECT_EQ(st.output_latency(), c.out);
    }
}

// Frame scheduling: the first frame, frames at equal input and output rates,
// and frames whose input has not advanced.
TEST(SpectralStretcher, FrameScheduling) {
    SpectralStretcher st;
    st.configure(2, kBlock, kHop);
    std::vector<float> a(kHop * 8, 0.25f), b(kHop * 8, 0.0f);
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = 0.25f * std::sin(0.05f * static_cast<float>(i));
    const float* in[2] = {a.data(), a.data()};
    float* out[2] = {b.data(), b.data() + kHop * 4};

    st.process(in, kHop, out, kHop);  // one frame, at output 0: t = 0, u = -1
    EXPECT_TRUE(st.block_state().new_spectrum);
    EXPECT_TRUE(st.block_state().reanalyse_previous);
    EXPECT_EQ(st.block_state().stretch_factor, static_cast<float>(kHop));
    EXPECT_EQ(st.processing_step_count(), 14u);  // stereo, unmapped, new spectrum
    EXPECT_EQ(st.block_state().steps, 2u * 3 + 2 + 14 + 1);
    EXPECT_EQ(st.previous_input_offset(), -kHop);

    for (int k = 0; k < 3; ++k) {
        st.process(in, kHop, out, kHop);
        EXPECT_TRUE(st.block_state().new_spectrum);
        EXPECT_FALSE(st.block_state().reanalyse_previous);
        EXPECT_EQ(st.block_state().stretch_factor, 1.0f);
    }

    // One input frame spread over four hops of output: the later frames see
    // no new input, run no analysis and carry the hop as stretch factor.
    st.process(in, 1, out, 4 * kHop);
    EXPECT_FALSE(st.block_state().new_spectrum);
    EXPECT_EQ(st.block_state().stretch_factor, static_cast<float>(kHop));
    EXPECT_EQ(st.processing_step_count(), 11u);

    // Transposition takes effect at the next frame: mapped steps are added
    // (4 + 2 + 9 here, as the input has not advanced since the last frame).
    st.set_frequency_multiplier(1.5f);
    st.process(in, kHop, out, kHop);
    EXPECT_TRUE(st.block_state().mapped_frequencies);
    EXPECT_FALSE(st.block_state().new_spectrum);
    EXPECT_EQ(st.processing_step_count(), 15u);
    st.process(in, kHop, out, kHop);
    EXPECT_TRUE(st.block_state().new_spectrum);
    EXPECT_EQ(st.processing_step_count(), 18u);
}

TEST(SpectralStretcher, LongSilencePassesInputThrough) {
    SpectralStretcher st;
    st.configure(2, kBlock, kHop);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> d(-1e-10f, 1e-10f);  // below the noise floor
    std::vector<float> l(1000), r(1000), ol(1000), orr(1000);
    const float* in[2] = {l.data(), r.data()};
    float* out[2] = {ol.data(), orr.data()};
    auto refill = [&] {
        for (float& v : l) v = d(rng);
        for (float& v : r) v = d(rng);
    };
    // Counted silence: processed normally until 2 x block frames were seen.
    for (int seen = 0; seen < 2 * kBlock; seen += 1000) {
        refill();
        st.process(in, 1000, out, 1000);
    }
    refill();
    st.process(in, 1000, out, 700);
    EXPECT_EQ(std::memcmp(ol.data(), l.data(), 700 * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(orr.data(), r.data(), 700 * sizeof(float)), 0);
    EXPECT_EQ(st.band(0, 100).input, std::complex<float>());
    EXPECT_EQ(st.band(1, 2000).output, std::complex<float>());
    // Longer output than input repeats the input.
    st.process(in, 500, out, 1000);
    EXPECT_EQ(ol[750], l[250]);
    // No input frames at all during silence: zeros.
    std::fill(ol.begin(), ol.end(), 1.0f);
    st.process(in, 0, out, 1000);
    for (float v : ol) ASSERT_EQ(v, 0.0f);
    // Audible input resumes processing.
    for (std::size_t i = 0; i < l.size(); ++i) l[i] = r[i] = 0.3f * std::sin(0.01f * static_cast<float>(i));
    st.process(in, 1000, out, 1000);
    EXPECT_EQ(st.silence_counter(), 0);
    EXPECT_NE(std::memcmp(ol.data(), l.data(), 1000 * sizeof(float)), 0);
}

// Inner spectral steps: where peaks land when transposing, the band map
// around them, and the random spread of strong stretches.
TEST(SpectralStretcher, PeakMappingAndRandomSpread) {
    SpectralStretcher st;
    st.configure(1, kBlock, kHop);
    const int N = 6144;
    auto run_map_steps = [&](int peak_band) {
        for (int b = 0; b < st.bands(); ++b) st.band(0, b).input = {};
        st.band(0, peak_band).input = {3.0f, 4.0f};
        auto& bs = st.block_state();
        bs.new_spectrum = false;
        bs.mapped_frequencies = true;
        for (std::uint64_t s = 0; s < 5; ++s) st.process_spectrum_step(s);
    };
    st.set_frequency_multiplier(2.0f);
    st.set_transpose_limit(1.0f);
    run_map_steps(100);
    ASSERT_EQ(st.peaks().size(), 1u);
    EXPECT_FLOAT_EQ(st.peaks()[0].input_band, 100.0f);
    EXPECT_FLOAT_EQ(st.peaks()[0].output_band, 200.5f);
    EXPECT_FLOAT_EQ(st.output_map()[10].input_band, 10.0f - 100.5f);
    EXPECT_FLOAT_EQ(st.output_map()[200].input_band, 200.0f - 100.5f);
    EXPECT_FLOAT_EQ(st.output_map()[3000].input_band, 3000.0f - 100.5f);
    EXPECT_EQ(st.output_map()[3000].gradient, 1.0f);

    // Above the limit a partial is shifted by (m - 1) x limit, not scaled.
    st.set_transpose_limit(0.1f);
    run_map_steps(1228);
    ASSERT_EQ(st.peaks().size(), 1u);
    const double f = 1228.5 / N;
    EXPECT_NEAR(st.peaks()[0].output_band, (f + 0.1) * N - 0.5, 0.01);

    // Two peaks: the map between them is a smooth step with matching slope.
    st.set_transpose_limit(1.0f);
    for (int b = 0; b < st.bands(); ++b) st.band(0, b).input = {};
    st.band(0, 100).input = {1.0f, 0.0f};
    st.band(0, 300).input = {1.0f, 0.0f};
    for (std::uint64_t s = 0; s < 5; ++s) st.process_spectrum_step(s);
    ASSERT_EQ(st.peaks().size(), 2u);
    EXPECT_NEAR(st.output_map()[201].input_band, 100.5f, 0.01f);  // just past the first peak: offset kept
    EXPECT_NEAR(st.output_map()[600].input_band, 299.5f, 0.01f);  // just before the second: its offset
    EXPECT_NEAR(st.output_map()[400].input_band, 200.0f, 0.5f);   // halfway: halfway

    // Random draws: none up to a stretch factor of 2; above it two per band
    // except the lowest and highest band.
    st.set_frequency_multiplier(1.0f);
    auto run_predictions = [&](float stretch_factor) {
        auto& bs = st.block_state();
        bs.new_spectrum = false;
        bs.mapped_frequencies = false;
        bs.stretch_factor = stretch_factor;
        for (std::uint64_t s = 0; s < 1 + 1 + 8; ++s) st.process_spectrum_step(s);
    };
    std::mt19937 copy = st.random_generator();
    run_predictions(1.5f);
    EXPECT_TRUE(copy == st.random_generator());
    run_predictions(3.0f);
    copy.discard(2 * static_cast<unsigned long long>(st.bands()) - 2);
    EXPECT_TRUE(copy == st.random_generator());

    // An all-zero frame yields all-zero output bands.
    for (int b = 0; b < st.bands(); ++b) {
        st.band(0, b).input = {};
        st.band(0, b).previous_input = {};
        st.band(0, b).output = {1.0f, 1.0f};
    }
    run_predictions(1.0f);
    for (int b = 0; b < st.bands(); ++b) ASSERT_EQ(st.band(0, b).output, std::complex<float>()) << b;
}

TEST(SpectralStretcher, SameCallsGiveIdenticalOutput) {
    std::vector<float> in(2 * 30000);
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> d(-0.5f, 0.5f);
    for (float& v : in) v = d(rng);
    const std::vector<float> a = stretch(in, 2, 3.0, 5.0);
    const std::vector<float> b = stretch(in, 2, 3.0, 5.0);
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
}

// Sines stretched at 0.5 to 4 with and without transposition: exact length,
// pitch times the multiplier, level kept; measured by numpy.
TEST(SpectralStretcher, SinesKeepPitchAndLevel) {
    stretch_test::TempDir dir;
    Measurer meter(dir);
    const int frames = 96000;
    const double f0 = 440.0, amp = 0.5;
    std::vector<float> in(frames);
    for (int i = 0; i < frames; ++i) in[i] = static_cast<float>(amp * std::sin(2.0 * M_PI * f0 * i / kRate));
    struct Case {
        double ratio, semis, want;
        std::size_t at;
    };
    std::vector<Case> cases;
    for (double ratio : {0.5, 1.25, 2.0, 4.0}) {
        for (double semis : {0.0, 7.0, -5.0}) {
            const std::vector<float> out = stretch(in, 1, ratio, semis);
            const long n = std::lround(frames * ratio);
            ASSERT_EQ(static_cast<long>(out.size()), n);
            const double want = f0 * std::pow(2.0, semis / 12.0);
            cases.push_back({ratio, semis, want, meter.add(out, 1, {{n / 4, n / 2, 0.8 * want, 1.25 * want}})});
        }
    }
    const std::vector<Measure> m = meter.run();
    for (const Case& c : cases) {
        EXPECT_NEAR(m[c.at].centroid, c.want, c.want * 0.005) << "ratio " << c.ratio << " semitones " << c.semis;
        // Above a stretch of 2 the phases are spread at random (so that
        // stretched noise stays noise), which costs a pure tone some level.
        EXPECT_NEAR(db(m[c.at].rms, amp / std::sqrt(2.0)), 0.0, c.ratio > 2.0 ? 1.5 : 0.5)
            << "ratio " << c.ratio << " semitones " << c.semis;
    }
}

// A slow chirp: the frequency at output time tau is the input's at tau / ratio
// (times the multiplier).
TEST(SpectralStretcher, ChirpFollowsTheTimeMap) {
    stretch_test::TempDir dir;
    Measurer meter(dir);
    const int frames = 144000;  // 3 s, 300 Hz to 1200 Hz
    const double T = frames / kRate, fa = 300.0, fb = 1200.0;
    std::vector<float> in(frames);
    for (int i = 0; i < frames; ++i) {
        const double t = i / kRate;
        in[i] = static_cast<float>(0.4 * std::sin(2.0 * M_PI * (fa * t + 0.5 * (fb - fa) / T * t * t)));
    }
    struct Case {
        double ratio, want;
        std::size_t at;
    };
    std::vector<Case> cases;
    const long w = 4096;
    for (double ratio : {0.5, 2.0}) {
        for (double semis : {0.0, 4.0}) {
            const std::vector<float> out = stretch(in, 1, ratio, semis);
            const long n = static_cast<long>(out.size());
            for (double pos : {0.25, 0.5, 0.75}) {
                const long start = static_cast<long>(pos * n) - w / 2;
                const double t_in = static_cast<double>(start + w / 2) / kRate / ratio;
                const double want = (fa + (fb - fa) * t_in / T) * std::pow(2.0, semis / 12.0);
                cases.push_back({ratio, want, meter.add(out, 1, {{start, w}})});
            }
        }
    }
    const std::vector<Measure> m = meter.run();
    for (const Case& c : cases) EXPECT_NEAR(m[c.at].peak, c.want, c.want * 0.03) << "ratio " << c.ratio;
}

// A music-like stereo file made by sox (plucked strings, a different note on
// each side): each side keeps its own pitch and the whole-file level.
TEST(SpectralStretcher, SoxPluckedNotes) {
    stretch_test::TempDir dir;
    Measurer meter(dir);
    const std::string raw = dir.file("pluck.raw");
    std::string said;
    ASSERT_EQ(stretch_test::run_command("sox -q -n -r 48000 -c 2 -b 32 -e floating-point -t raw " + raw +
                                            " synth 1.5 pluck 220 pluck 329.63 tremolo 4 30 gain -3 2>&1",
                                        said),
              0)
        << said;
    const std::vector<float> in = stretch_test::read_raw<float>(raw);
    ASSERT_EQ(in.size(), 2u * 72000);
    // The fundamental of each side, searched around its note; then the level.
    auto segments = [](long at, long n, double k) {
        return std::vector<Segment>{{at, 16384, 180.0 * k, 270.0 * k}, {at, 16384, 280.0 * k, 400.0 * k},
                                    stretch_test::level_only(0, n)};
    };
    const std::size_t ref = meter.add(in, 2, segments(4800, 72000, 1.0));
    struct Case {
        double ratio, semis;
        std::size_t at;
    };
    std::vector<Case> cases;
    for (double ratio : {0.5, 1.25, 2.0, 4.0}) {
        for (double semis : {0.0, 3.0}) {
            const std::vector<float> out = stretch(in, 2, ratio, semis);
            const long n = std::lround(72000 * ratio);
            ASSERT_EQ(static_cast<long>(out.size()), 2 * n);
            const double k = std::pow(2.0, semis / 12.0);
            cases.push_back({ratio, semis, meter.add(out, 2, segments(std::lround(4800 * ratio), n, k))});
        }
    }
    const std::vector<Measure> m = meter.run();
    EXPECT_NEAR(m[ref].peak, 220.0, 2.0);
    EXPECT_NEAR(m[ref + 3].peak, 329.63, 3.0);
    for (const Case& c : cases) {
        const double k = std::pow(2.0, c.semis / 12.0);
        for (std::size_t side : {0u, 3u}) {
            const double want = m[ref + side].peak * k;
            EXPECT_NEAR(m[c.at + side].peak, want, want * 0.01) << "ratio " << c.ratio << " semitones " << c.semis;
        }
        for (std::size_t ch : {4u, 5u})
            EXPECT_NEAR(db(m[c.at + ch].rms, m[ref + ch].rms), 0.0, 1.5)
                << "ratio " << c.ratio << " semitones " << c.semis << " channel " << ch - 4;
    }
}

// The whole-buffer stretch has no latency at either end: a tone burst from
// input time s to e sounds from output time ratio x s to ratio x e.
TEST(SpectralStretcher, WholeBufferIsAligned) {
    stretch_test::TempDir dir;
    const int frames = 96000, start = 24000, stop = 72000;
    std::vector<float> in(frames, 0.0f);
    for (int i = start; i < stop; ++i) in[i] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * 500.0 * i / kRate));
    std::string cmd = stretch_test::reference_script() + " onset 0.25";
    const double ratios[] = {0.5, 2.0};
    for (double ratio : ratios) {
        const std::vector<float> out = stretch(in, 1, ratio, 0.0);
        const std::string path = dir.file("burst" + text(ratio) + ".raw");
        stretch_test::write_bytes(path, out.data(), out.size() * sizeof(float));
        cmd += " " + path + ":1";
    }
    const auto v = stretch_test::numbers(stretch_test::command_output(cmd));
    ASSERT_EQ(v.size(), 4u);
    for (std::size_t k = 0; k < 2; ++k) {
        EXPECT_NEAR(v[2 * k], ratios[k] * start, 0.02 * kRate) << ratios[k];
        EXPECT_NEAR(v[2 * k + 1], ratios[k] * stop, 0.02 * kRate) << ratios[k];
    }
    // Input shorter than the seek length: silence of the right length.
    std::vector<float> shortin(3000, 0.5f);
    const std::vector<float> out = stretch(shortin, 1, 1.0, 0.0);
    ASSERT_EQ(out.size(), 3000u);
    for (float v : out) ASSERT_EQ(v, 0.0f);
}

// Flushing ends the output smoothly: it continues the waveform without a
// jump and comes to rest at zero on the last sample, whether the flush is
// shorter than a hop or longer.
TEST(SpectralStretcher, FlushContinuesAndEndsAtRest) {
    for (int n : {1000, 4000}) {
        SpectralStretcher st;
        st.configure(1, kBlock, kHop);
        std::vector<float> in(512), out(512), tail(static_cast<std::size_t>(n));
        const float* ip[1] = {in.data()};
        float* op[1] = {out.data()};
        long t = 0;
        for (int k = 0; k < 60; ++k) {
            for (float& v : in) v = static_cast<float>(0.5 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(t++) / kRate));
            st.process(ip, 512, op, 512);
        }
        float* tp[1] = {tail.data()};
        st.flush(tp, n, 1.0f);
        const float step = static_cast<float>(0.5 * 2.0 * M_PI * 440.0 / kRate);  // largest sample-to-sample change
        EXPECT_LT(std::abs(tail[0] - out[511]), 2.0f * step) << n;
        float worst = 0.0f;
        for (int i = 1; i < n; ++i) worst = std::max(worst, std::abs(tail[i] - tail[i - 1]));
        EXPECT_LT(worst, 3.0f * step) << n;
        EXPECT_LT(std::abs(tail[n - 1]), 2.0f * step) << n;
    }
}

// Any mix of call sizes (zero included), transpositions, seeks, output seeks,
// flushes and resets stays within the buffers and yields finite output.
TEST(SpectralStretcher, RandomCallsStayFinite) {
    std::mt19937 rng(2024);
    std::uniform_int_distribution<int> size(0, 3000), op(0, 19);
    std::uniform_real_distribution<float> sample(-1.0f, 1.0f), semis(-24.0f, 24.0f);
    SpectralStretcher st;
    st.configure(2, 4800, 1920);  // the cheaper preset at 48 kHz
    std::vector<float> a(3000), b(3000), x(3000), y(3000);
    const float* in[2] = {a.data(), b.data()};
    float* out[2] = {x.data(), y.data()};
    for (int k = 0; k < 400; ++k) {
        for (std::size_t i = 0; i < a.size(); ++i) {
            a[i] = k % 7 == 3 ? 0.0f : sample(rng);
            b[i] = 0.5f * a[i];
        }
        const int ni = size(rng), no = size(rng);
        switch (op(rng)) {
            case 0: st.set_frequency_multiplier(std::pow(2.0f, semis(rng) / 12.0f)); break;
            case 1: st.set_frequency_multiplier(1.0f); break;
            case 2: st.seek(in, ni, 0.25 + 3.0 * sample(rng) * sample(rng)); break;
            case 3: st.output_seek(in, ni); break;
            case 4: st.flush(out, no, std::abs(sample(rng)) * 2.0f); break;
            case 5: st.reset(); break;
            default: st.process(in, ni, out, no); break;
        }
        for (int i = 0; i < no; ++i) ASSERT_TRUE(std::isfinite(x[i]) && std::isfinite(y[i])) << k;
    }
}

// A seek loads new history: after it the output carries the new material at
// its own pitch and level, without waiting for the old frames to fade.
TEST(SpectralStretcher, SeekRestartsFromNewMaterial) {
    stretch_test::TempDir dir;
    auto tone = [](double f, long first, int n) {
        std::vector<float> v(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) v[i] = static_cast<float>(0.4 * std::sin(2.0 * M_PI * f * static_cast<double>(first + i) / kRate));
        return v;
    };
    SpectralStretcher st;
    st.configure(1, kBlock, kHop);
    std::vector<float> out(512), collected;
    float* op[1] = {out.data()};
    long t = 0;
    for (int k = 0; k < 40; ++k) {  // 440 Hz at ratio 1
        const std::vector<float> in = tone(440.0, t, 512);
        const float* ip[1] = {in.data()};
        st.process(ip, 512, op, 512);
        t += 512;
    }
    const std::vector<float> history = tone(660.0, 0, 8000);
    const float* hp[1] = {history.data()};
    st.seek(hp, 8000, 1.0);
    t = 8000;
    for (int k = 0; k < 60; ++k) {  // 660 Hz at ratio 1.5
        const std::vector<float> in = tone(660.0, t, 341);
        const float* ip[1] = {in.data()};
        st.process(ip, 341, op, 512);
        t += 341;
        collected.insert(collected.end(), out.begin(), out.end());
    }
    // From one block length after the seek on, only the new tone remains.
    Measurer meter(dir);
    meter.add(collected, 1, {{kBlock, 16384, 300.0, 1000.0}});
    const auto m = meter.run();
    EXPECT_NEAR(m[0].peak, 660.0, 660.0 * 0.003);
    EXPECT_NEAR(m[0].centroid, 660.0, 660.0 * 0.01);  // no 440 Hz left over
    EXPECT_NEAR(db(m[0].rms, 0.4 / std::sqrt(2.0)), 0.0, 0.5);
}

// Block-by-block streaming as a clip plays: output seek, then fixed output
// blocks with the input count following the ratio; nothing on this path
// allocates, and the pitch comes out transposed.
TEST(SpectralStretcher, StreamingDoesNotAllocate) {
    stretch_test::TempDir dir;
    const double ratio = 1.5, semis = 5.0, f0 = 330.0;
    std::vector<float> src(2 * 200000);
    for (int i = 0; i < 200000; ++i)
        src[i] = src[200000 + i] = static_cast<float>(0.4 * std::sin(2.0 * M_PI * f0 * i / kRate));
    SpectralStretcher st;
    st.configure(2, kBlock, kHop);
    transpose(st, semis);
    const int block = 512, outs = 300;
    std::vector<float> out(2 * block * outs), tail(2 * 2000);
    std::size_t allocations = 0;
    {
        test::AllocTrap trap;
        const double rate = 1.0 / ratio;
        const int seek_len = static_cast<int>(static_cast<float>(rate) * st.output_latency() + st.input_latency());
        const float* sp[2] = {src.data(), src.data() + 200000};
        st.output_seek(sp, seek_len);
        long pos = seek_len;
        double frac = 0.0;
        for (int k = 0; k < outs; ++k) {
            const double want = block * rate + frac;
            const int n = static_cast<int>(want);
            frac = want - n;
            const float* ip[2] = {src.data() + pos, src.data() + 200000 + pos};
            float* op[2] = {out.data() + k * block, out.data() + (outs + k) * block};
            st.process(ip, n, op, block);
            pos += n;
        }
        st.seek(sp, 8000, rate);
        float* tp[2] = {tail.data(), tail.data() + 2000};
        st.flush(tp, 2000, static_cast<float>(rate));
        allocations = trap.count();
    }
    EXPECT_EQ(allocations, 0u);
    std::vector<float> left(out.begin(), out.begin() + outs * block);
    Measurer meter(dir);
    const double want = f0 * std::pow(2.0, semis / 12.0);
    meter.add(left, 1, {{50000, 65536, 0.8 * want, 1.25 * want}});
    const auto m = meter.run();
    EXPECT_NEAR(m[0].centroid, want, want * 0.005);
    EXPECT_NEAR(db(m[0].rms, 0.4 / std::sqrt(2.0)), 0.0, 0.5);
}

}  // namespace
}  // namespace zendri
