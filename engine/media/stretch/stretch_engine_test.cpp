/*
 * Checks StretchEngine and stretch_buffer_offline against three kinds of reference: fixed tables,
 * numpy run through the shell, and the input signal itself. The streaming tests share one call
 * order: configure, then transpose if wanted, output_seek with output_seek_length(rate) frames,
 * then for each block input_for_output followed by process. The caller owns the input position and
 * moves it on by the count input_for_output returned, so a wrong count or a lost fraction shows up
 * as misaligned audio. The numpy comparisons need /usr/bin/python3 with numpy installed.
 */
#include "engine/media/stretch/stretch_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <iterator>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/media/stretch/stretch_test_support.h"
#include "tests/support/alloc_trap.h"

namespace zendri {
namespace {

using stretch_test::db;
using stretch_test::Measure;
using stretch_test::Measurer;
using stretch_test::text;

// Comparisons with NaN are false, so a guard written as rate <= 0 would let it through; infinity
// is positive and needs its own refusal.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The phase is computed from the sample index instead of being accumulated, so long signals do not
// drift and x[0] is exactly 0.
std::vector<float> sine(int frames, double hz, double amp, double rate = 48000.0) {
    std::vector<float> x(static_cast<std::size_t>(frames));
    for (int i = 0; i < frames; ++i) x[i] = static_cast<float>(amp * std::sin(2.0 * M_PI * hz * i / rate));
    return x;
}

// Preset sizes and the latencies and transform sizes that follow from them, at
// the common rates.
TEST(StretchEngine, PresetsAtCommonRates) {
    // In each row both latencies are half the block, and twice the band count is at least the
    // block: 48000 Hz by default gives 5760, 2880 and 2 x 3072 = 6144.
    struct Case {
        double rate;
        StretchQuality q;
        int block, interval, bands, in, out;
    } cases[] = {
        {44100, StretchQuality::Default, 5292, 1323, 3072, 2646, 2646},
        {44100, StretchQuality::Cheaper, 4410, 1764, 2560, 2205, 2205},
        {48000, StretchQuality::Default, 5760, 1440, 3072, 2880, 2880},
        {48000, StretchQuality::Cheaper, 4800, 1920, 2560, 2400, 2400},
        {96000, StretchQuality::Default, 11520, 2880, 6144, 5760, 5760},
        {96000, StretchQuality::Cheaper, 9600, 3840, 5120, 4800, 4800},
    };
    for (const Case& c : cases) {
        StretchEngine e;
        e.configure(2, c.rate, c.q);
        ASSERT_TRUE(e.is_configured());
        EXPECT_EQ(e.stretcher().block(), c.block) << c.rate;
        EXPECT_EQ(e.stretcher().hop(), c.interval) << c.rate;
        EXPECT_EQ(e.stretcher().bands(), c.bands) << c.rate;
        EXPECT_EQ(e.input_latency(), c.in) << c.rate;
        EXPECT_EQ(e.output_latency(), c.out) << c.rate;
    }
    // Any value other than Cheaper is the default preset.
    EXPECT_EQ(stretch_preset(static_cast<StretchQuality>(7), 48000.0).block, 5760);
}

// Odd rates: the rate rounded to single precision, the fraction applied in
// double precision, truncated; numpy computes the same independently.
TEST(StretchEngine, PresetLengthsMatchNumpy) {
    // 44100.7 and 176400.3 have no exact single-precision value. 22050 x 0.03 = 661.5 must give
    // 661, which tells truncation from rounding.
    const double rates[] = {8000.0, 22050.0, 44100.7, 88200.0, 176400.3, 192000.0};
    // The \n escapes become real line breaks inside the shell's single quotes, which the Python
    // loop needs. Each rate prints four integers: block and interval of the default preset, then
    // of the cheaper one.
    std::string cmd =
        "/usr/bin/python3 -c 'import numpy as np, sys\nfor r in sys.argv[1:]:\n f = "
        "float(np.float32(float(r)))\n print(int(f*0.12), int(f*0.03), int(f*0.10), int(f*0.04))' ";
    // text() writes the shortest form that reads back as the same double, so Python starts from
    // the identical rate.
    for (double r : rates) cmd += " " + text(r);
    const std::vector<double> v = stretch_test::numbers(stretch_test::command_output(cmd));
    // Must stay an ASSERT: a failed command yields too few numbers, and the loop below indexes up
    // to v[4 * k + 3].
    ASSERT_EQ(v.size(), 4 * std::size(rates));
    for (std::size_t k = 0; k < std::size(rates); ++k) {
        const StretchPreset d = stretch_preset(StretchQuality::Default, rates[k]);
        const StretchPreset c = stretch_preset(StretchQuality::Cheaper, rates[k]);
        EXPECT_EQ(d.block, v[4 * k]) << rates[k];
        EXPECT_EQ(d.interval, v[4 * k + 1]) << rates[k];
        EXPECT_EQ(c.block, v[4 * k + 2]) << rates[k];
        EXPECT_EQ(c.interval, v[4 * k + 3]) << rates[k];
    }
}

// Until configured every audio call is refused; invalid configurations change
// nothing, whether the engine was configured or not.
TEST(StretchEngine, RefusalsUntilConfigured) {
    StretchEngine e;
    // Only the first element names std::pair, and the braced ones take their type from it. The
    // last two rates are positive yet refused, so a positive rate alone is not enough.
    for (auto [ch, rate] :
         {std::pair{0, 48000.0}, {2, 0.0}, {-1, 48000.0}, {2, -48000.0}, {2, kNaN}, {2, kInf}, {2, 1e12}}) {
        e.configure(ch, rate, StretchQuality::Default);
        EXPECT_FALSE(e.is_configured()) << ch << " " << rate;
    }
    EXPECT_EQ(e.channels(), 0);
    EXPECT_EQ(e.sample_rate(), 0.0);
    EXPECT_EQ(e.input_latency(), 0);
    EXPECT_EQ(e.output_latency(), 0);
    EXPECT_EQ(e.output_seek_length(1.0), 0);

    // The outputs start at 7 and not 0, so an engine that wrote silence would be caught as well as
    // one that wrote audio.
    std::vector<float> in(1000, 0.5f), out(1000, 7.0f);
    const float* ip[1] = {in.data()};
    float* op[1] = {out.data()};
    e.output_seek(ip, 1000);
    e.seek(ip, 1000, 1.0);
    e.process(ip, 1000, op, 1000);
    e.flush(op, 1000);
    e.set_transpose_semitones(7.0, 8000.0);
    // The stretcher can be inspected before configuration, and the 7 semitones just requested must
    // have left no trace in it.
    EXPECT_EQ(e.stretcher().frequency_multiplier(), 1.0f);
    for (float v : out) ASSERT_EQ(v, 7.0f);

    // The fraction works without configuration; reset of an unconfigured
    // engine leaves it alone.
    EXPECT_EQ(e.input_for_output(100, 0.25), 25);
    // 10 x 0.25 = 2.5 returns 2 and carries 0.5. The call before came out whole at 25, so nothing
    // else is in the carry.
    EXPECT_EQ(e.input_for_output(10, 0.25), 2);
    e.reset();
    EXPECT_DOUBLE_EQ(e.input_fraction, 0.5);
    e.reset_input_fraction();
    EXPECT_EQ(e.input_fraction, 0.0);

    e.configure(2, 44100.0, StretchQuality::Cheaper);
    ASSERT_TRUE(e.is_configured());
    // These calls ask for the default preset, whose latency at 44100 Hz would be 2646. Still
    // reading 2205 shows that the cheaper stretcher was not rebuilt.
    for (auto [ch, rate] : {std::pair{0, 48000.0}, {2, 0.0}, {2, kNaN}}) {
        e.configure(ch, rate, StretchQuality::Default);
        EXPECT_TRUE(e.is_configured());
        EXPECT_EQ(e.channels(), 2);
        EXPECT_EQ(e.sample_rate(), 44100.0);
        EXPECT_EQ(e.input_latency(), 2205);
    }
    // The unrounded rate is kept.
    e.configure(1, 44100.7, StretchQuality::Default);
    // Compared exactly, because the single-precision rounding used for the preset sizes must not
    // leak into the stored rate.
    EXPECT_EQ(e.sample_rate(), 44100.7);
    EXPECT_EQ(e.channels(), 1);
}

// Transposition against numpy's single-precision arithmetic: multiplier
// 2^(s/12), limit (hz / rate) / sqrt(m), 1 without a limit.
TEST(StretchEngine, TransposeMultiplierAndLimit) {
    // For 7 semitones and 8000 Hz at 48000 the multiplier is about 1.4983, and the limit is
    // 0.16667 / sqrt(1.4983), about 0.1362. The rows with limits 0 and -100 both expect a limit of
    // 1.
    struct Case {
        double rate, semis, limit;
    } cases[] = {{48000, 7, 8000},   {48000, -5, 8000}, {44100, 12, 8000}, {96000, 0.5, 8000},
                 {48000, -24, 8000}, {44100, 3, 0},     {44100, 3, -100},  {48000, 0, 8000}};
    // The float32 casts fix where rounding happens, so moving one can change the last bits.
    // Arguments are read three at a time and two numbers printed for each case. Python hands
    // everything after the -c program to the script, so values such as -5 are not taken for
    // options.
    std::string cmd =
        "/usr/bin/python3 -c 'import numpy as np, sys\na = sys.argv[1:]\nfor i in range(0, len(a), 3):\n r, s, l = "
        "(float(x) for x in a[i:i+3])\n m = np.float32(2.0 ** float(np.float32(s) / np.float32(12)))\n rel = "
        "np.float32(l / float(np.float32(r))) if l > 0 else np.float32(0)\n lim = np.float32(rel / np.sqrt(m)) if "
        "rel > 0 else np.float32(1)\n print(repr(float(m)), repr(float(lim)))' ";
    for (const Case& c : cases) cmd += " " + text(c.rate) + " " + text(c.semis) + " " + text(c.limit);
    const std::vector<double> v = stretch_test::numbers(stretch_test::command_output(cmd));
    ASSERT_EQ(v.size(), 2 * std::size(cases));
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        StretchEngine e;
        e.configure(2, cases[k].rate);
        e.set_transpose_semitones(cases[k].semis, cases[k].limit);
        // EXPECT_FLOAT_EQ allows 4 units in the last place, enough for small differences between
        // math libraries.
        EXPECT_FLOAT_EQ(e.stretcher().frequency_multiplier(), static_cast<float>(v[2 * k])) << k;
        EXPECT_FLOAT_EQ(e.stretcher().transpose_limit(), static_cast<float>(v[2 * k + 1])) << k;
        // A fresh configuration starts untransposed again.
        e.configure(2, cases[k].rate);
        // The untouched limit is 0.5, half the sample rate, and differs from the 1 that an
        // explicit call without a limit sets.
        EXPECT_EQ(e.stretcher().frequency_multiplier(), 1.0f);
        EXPECT_EQ(e.stretcher().transpose_limit(), 0.5f);
    }
    // Semitones that make no usable multiplier mean no transposition.
    StretchEngine e;
    e.configure(1, 48000.0);
    // 1e6 semitones overflows, since 2^(1e6 / 12) is far beyond a float. The multiplier falls back
    // to 1 but the limit is still applied, here 8000 / 48000 undivided.
    for (double s : {kNaN, kInf, 1e6}) {
        e.set_transpose_semitones(s, 8000.0);
        EXPECT_EQ(e.stretcher().frequency_multiplier(), 1.0f) << s;
        EXPECT_FLOAT_EQ(e.stretcher().transpose_limit(), static_cast<float>(8000.0 / 48000.0)) << s;
    }
}

TEST(StretchEngine, SeekLengthAndInputForOutput) {
    StretchEngine e;
    e.configure(2, 48000.0);
    // The length is the input latency plus rate times the output latency, both 2880 here: 0.5
    // gives 2880 + 1440 = 4320 and 16 gives 2880 + 46080 = 48960. Zero, negative and non-finite
    // rates count as 1. The tiny 1e-310 is still a valid rate and adds nothing after truncation.
    struct Case {
        double rate;
        int want;
    } cases[] = {{1.0, 5760},  {0.5, 4320}, {0.0, 5760},   {-2.0, 5760},  {kNaN, 5760},
                 {kInf, 5760}, {2.0, 8640}, {16.0, 48960}, {1e-310, 2880}};
    for (const Case& c : cases) EXPECT_EQ(e.output_seek_length(c.rate), c.want) << c.rate;
    // A length beyond the int range saturates instead of overflowing in the conversion.
    EXPECT_EQ(e.output_seek_length(1e300), std::numeric_limits<int>::max());

    EXPECT_EQ(e.input_for_output(256, 1.5), 384);
    EXPECT_EQ(e.input_fraction, 0.0);
    // Each call needs 33.3 frames, returns 33 and carries 0.3 more. The fourth has 0.9 + 33.3 =
    // 34.2 and so returns 34.
    const double fractions[] = {0.3, 0.6, 0.9};
    for (double f : fractions) {
        EXPECT_EQ(e.input_for_output(100, 0.333), 33);
        EXPECT_NEAR(e.input_fraction, f, 1e-9);
    }
    EXPECT_EQ(e.input_for_output(100, 0.333), 34);
    // A zero or negative frame count asks for no input and must not disturb the remainder already
    // carried.
    const double kept = e.input_fraction;
    EXPECT_EQ(e.input_for_output(0, 2.0), 0);
    EXPECT_EQ(e.input_for_output(-5, 2.0), 0);
    EXPECT_EQ(e.input_fraction, kept);
    e.reset_input_fraction();
    EXPECT_EQ(e.input_for_output(10, kNaN), 10);  // invalid rates count as 1
    EXPECT_EQ(e.input_for_output(10, -1.0), 10);
    // Reset and output seek both restart the fraction.
    e.input_for_output(3, 0.5);
    // 3 x 0.5 = 1.5 has just left 0.5 behind, so the reset has something to clear; the same call
    // is repeated before the output seek.
    e.reset();
    EXPECT_EQ(e.input_fraction, 0.0);
    e.input_for_output(3, 0.5);
    std::vector<float> in(6000, 0.0f);
    const float* ip[2] = {in.data(), in.data()};
    // 6000 frames cover the 5760 needed at rate 1. Both channel pointers may share one buffer
    // because inputs are only read.
    e.output_seek(ip, 6000);
    EXPECT_EQ(e.input_fraction, 0.0);
}

// At rate 1 the output after an output seek is the input from the seek
// position on, from its very first sample, and block-by-block processing
// continues it exactly as one long call of the same input does.
TEST(StretchEngine, OutputSeekContinuesSeamlessly) {
    // The furthest input frame read is below 20000 + 5760 + 120 x 256 = 56480, inside the 96000
    // generated.
    const int frames = 96000, start = 20000, block = 256, blocks = 120;
    const std::vector<float> x = sine(frames, 440.0, 0.5);
    // Returns the position of the first input frame not yet handed over, 25760 here. process() has
    // to go on from there, since the seek has already consumed everything before it.
    auto prime = [&](StretchEngine& e) {
        e.configure(1, 48000.0);
        const float* ip[1] = {x.data() + start};
        e.output_seek(ip, e.output_seek_length(1.0));
        return start + e.output_seek_length(1.0);
    };
    StretchEngine a, b;
    int pos = prime(a);
    std::vector<float> blocked(static_cast<std::size_t>(block) * blocks);
    for (int k = 0; k < blocks; ++k) {
        const int n = a.input_for_output(block, 1.0);
        const float* ip[1] = {x.data() + pos};
        float* op[1] = {blocked.data() + k * block};
        a.process(ip, n, op, block);
        pos += n;
    }
    // The second engine takes the same 30720 frames in a single call, so any dependence on block
    // boundaries shows as a difference.
    std::vector<float> whole(blocked.size());
    const int pb = prime(b);
    const float* ip[1] = {x.data() + pb};
    float* op[1] = {whole.data()};
    b.process(ip, static_cast<int>(whole.size()), op, static_cast<int>(whole.size()));

    float worst_source = 0.0f, worst_whole = 0.0f;
    for (std::size_t i = 0; i < blocked.size(); ++i) {
        // Output sample i is compared with input frame start + i, without any latency offset,
        // because the output seek is meant to absorb it.
        worst_source = std::max(worst_source, std::abs(blocked[i] - x[start + i]));
        worst_whole = std::max(worst_whole, std::abs(blocked[i] - whole[i]));
    }
    EXPECT_LT(worst_source, 0.01f);  // -34 dB below the signal, from sample 0 on
    EXPECT_LT(worst_whole, 1e-5f);
    EXPECT_NEAR(blocked[0], x[start], 0.01f);
}

// Two engines configured and driven alike give identical output; an engine
// that has played before and then output-seeks gives the same output as a
// fresh one (the random phase spread restarts with the seek).
TEST(StretchEngine, OutputSeekIsReproducible) {
    // Planar layout: channel 0 fills the first 60000 samples and channel 1 the rest. The fixed
    // seed gives the same noise on every run.
    std::vector<float> x(2 * 60000);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> d(-0.5f, 0.5f);
    for (float& v : x) v = d(rng);
    const float* planes[2] = {x.data(), x.data() + 60000};
    const double rate = 0.3;  // a stretch beyond 2 draws random phases
    // Seeks to `from` and renders 8 blocks of 512 frames into two planes of 4096. At rate 0.3 it
    // reads about 3744 + 1229 input frames, so even from 30000 channel 0 stays clear of channel
    // 1's samples.
    auto play = [&](StretchEngine& e, int from) {
        const int n = e.output_seek_length(rate);
        const float* ip[2] = {planes[0] + from, planes[1] + from};
        e.output_seek(ip, n);
        std::vector<float> out(2 * 4096);
        int pos = from + n;
        for (int k = 0; k < 8; ++k) {
            const int m = e.input_for_output(512, rate);
            const float* bp[2] = {planes[0] + pos, planes[1] + pos};
            float* op[2] = {out.data() + k * 512, out.data() + 4096 + k * 512};
            e.process(bp, m, op, 512);
            pos += m;
        }
        return out;
    };
    StretchEngine a, b, c;
    for (StretchEngine* e : {&a, &b, &c}) {
        // Configuration has to come first: it discards transposition, and an unconfigured engine
        // ignores the semitones.
        e->configure(2, 48000.0);
        e->set_transpose_semitones(3.0, 8000.0);
    }
    const std::vector<float> oa = play(a, 10000);
    const std::vector<float> ob = play(b, 10000);
    // Dirties c with other audio and drops the result, with no reset afterwards. Its 8 x 153.6 =
    // 1228.8 input frames leave a fraction near 0.8, which the next output seek must clear for the
    // block sizes to match.
    play(c, 30000);
    const std::vector<float> oc = play(c, 10000);
    // Bitwise comparison with no tolerance: a single different random phase or rounding step would
    // fail it.
    EXPECT_EQ(std::memcmp(oa.data(), ob.data(), oa.size() * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(oa.data(), oc.data(), oa.size() * sizeof(float)), 0);
}

// Nothing on the audio path allocates once the engine is configured.
TEST(StretchEngine, AudioPathDoesNotAllocate) {
    const std::vector<float> x = sine(100000, 300.0, 0.4);
    std::vector<float> out(2 * 512);
    StretchEngine e;
    e.configure(2, 48000.0, StretchQuality::Cheaper);
    // The vectors and the engine are built before the trap starts. The count is copied out and
    // checked after the trap's scope, which keeps the assertion's own allocations out of it.
    std::size_t allocations = 0;
    {
        test::AllocTrap trap;
        e.set_transpose_semitones(-3.0, 8000.0);
        const float* ip[2] = {x.data(), x.data()};
        float* op[2] = {out.data(), out.data() + 512};
        // At 0.8 the cheaper preset seeks with 2400 + 1920 = 4320 frames, and 100 blocks take
        // 40960 more, well inside the 100000 available.
        const int n = e.output_seek_length(0.8);
        e.output_seek(ip, n);
        int pos = n;
        for (int k = 0; k < 100; ++k) {
            const int m = e.input_for_output(512, 0.8);
            const float* bp[2] = {x.data() + pos, x.data() + pos};
            e.process(bp, m, op, 512);
            pos += m;
        }
        e.seek(ip, 8000, 0.8);
        e.flush(op, 512);
        e.reset();
        allocations = trap.count();
    }
    EXPECT_EQ(allocations, 0u);
}

// Sizes are in samples: 2000 stereo samples are 1000 frames, so ratio 1.5 gives 1500 frames or
// 3000 samples. Ratio 100 is clamped to 16 and 0.001 to 1/16, while unusable ratios keep the
// original length.
TEST(StretchEngine, OfflineLengthsAndInvalidArguments) {
    const std::vector<float> stereo(2000, 0.0f);
    EXPECT_EQ(stretch_buffer_offline(stereo, 2, 48000.0, 1.5, 0.0).size(), 3000u);
    EXPECT_EQ(stretch_buffer_offline(stereo, 2, 48000.0, 100.0, 0.0).size(), 2u * 16000u);
    EXPECT_EQ(stretch_buffer_offline(stereo, 2, 48000.0, 0.001, 0.0).size(), 2u * 63u);  // 1000 / 16 = 62.5
    for (double bad : {0.0, -3.0, kNaN, kInf})
        EXPECT_EQ(stretch_buffer_offline(stereo, 2, 48000.0, bad, 0.0).size(), 2000u) << bad;
    EXPECT_TRUE(stretch_buffer_offline(stereo, 0, 48000.0, 1.0, 0.0).empty());
    EXPECT_TRUE(stretch_buffer_offline(stereo, 2, 0.0, 1.0, 0.0).empty());
    EXPECT_TRUE(stretch_buffer_offline(stereo, 2, kInf, 1.0, 0.0).empty());
    EXPECT_TRUE(stretch_buffer_offline({}, 2, 48000.0, 1.0, 0.0).empty());
    EXPECT_TRUE(stretch_buffer_offline({0.5f}, 2, 48000.0, 1.0, 0.0).empty());  // no whole frame
    // A trailing partial frame is ignored; 3 frames are shorter than the seek
    // length, so the result is silent.
    const std::vector<float> seven(7, 0.5f);
    const std::vector<float> r = stretch_buffer_offline(seven, 2, 48000.0, 1.0, 0.0);
    ASSERT_EQ(r.size(), 6u);
    for (float v : r) EXPECT_EQ(v, 0.0f);
    // Ratio 2 consumes half an input frame per output frame, and rate 0.5 needs 4320 frames to
    // seek. 3000 are too few, so the result is silent but still has its full 6000 frames.
    const std::vector<float> short_in(2 * 3000, 0.5f);
    const std::vector<float> rs = stretch_buffer_offline(short_in, 2, 48000.0, 2.0, 4.0);
    ASSERT_EQ(rs.size(), 2u * 6000u);
    EXPECT_TRUE(std::all_of(rs.begin(), rs.end(), [](float v) { return v == 0.0f; }));
}

// Stretched and transposed sines measured by numpy: exact length, the
// frequency kept (or moved by the semitones), the level kept, both presets.
TEST(StretchEngine, OfflineSinesKeepFrequency) {
    // The folder must be declared before the meter, which keeps a reference to it and writes its
    // signal files there.
    stretch_test::TempDir dir;
    Measurer meter(dir);
    const int frames = 72000;
    const double f0 = 523.25, amp = 0.5;
    const std::vector<float> mono = sine(frames, f0, amp);
    std::vector<float> stereo(2 * frames);
    for (int i = 0; i < frames; ++i) stereo[2 * i] = stereo[2 * i + 1] = mono[i];
    // `at` is the index of the case's first result; the second channel follows directly after it.
    struct Case {
        double ratio, semis;
        StretchQuality q;
        double want;
        std::size_t at;
    };
    // All signals are queued first and measured together, so Python starts once and not once per
    // case.
    std::vector<Case> cases;
    for (auto [ratio, semis, q] : {std::tuple{1.5, 0.0, StretchQuality::Default},
                                   {0.75, 7.0, StretchQuality::Default},
                                   {2.0, -12.0, StretchQuality::Cheaper},
                                   {1.0, 5.0, StretchQuality::Cheaper}}) {
        const std::vector<float> out = stretch_buffer_offline(stereo, 2, 48000.0, ratio, semis, q);
        const long n = std::lround(frames * ratio);
        ASSERT_EQ(static_cast<long>(out.size()), 2 * n);
        const double want = f0 * std::pow(2.0, semis / 12.0);
        // Measures the middle half, away from both ends: at ratio 1.5 that is 54000 frames from
        // 27000 of 108000. The search range of 0.8 to 1.25 times the wanted pitch leaves out the
        // original 523.25 Hz in each transposed case.
        cases.push_back({ratio, semis, q, want, meter.add(out, 2, {{n / 4, n / 2, 0.8 * want, 1.25 * want}})});
    }
    // run() pads its result to the expected count, so the indexing below stays in range even if
    // the script fails.
    const std::vector<Measure> m = meter.run();
    for (const Case& c : cases) {
        for (std::size_t ch = 0; ch < 2; ++ch) {
            // Within 0.5 % (9 cents): the transposed partials land on the
            // coarser band grid of the cheaper preset.
            EXPECT_NEAR(m[c.at + ch].peak, c.want, c.want * 0.005) << c.ratio << " " << c.semis;
            // A sine's RMS is its amplitude over sqrt(2), about 0.354 here; 0.75 dB allows roughly
            // 9 % either way.
            EXPECT_NEAR(db(m[c.at + ch].rms, amp / std::sqrt(2.0)), 0.0, 0.75) << c.ratio << " " << c.semis;
        }
    }
}

}  // namespace
}  // namespace zendri
