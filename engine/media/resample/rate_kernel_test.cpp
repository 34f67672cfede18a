#include "engine/media/resample/rate_kernel.h"

#include <gtest/gtest.h>

#include <xmmintrin.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "engine/media/resample/resample_test_support.h"
#include "tests/support/alloc_trap.h"

namespace zendri {
namespace {

using namespace resample_test;

// Every coefficient and difference of the table against the formulas
// recomputed in float64 with scipy's Bessel function, and the tap layout.
TEST(RateKernel, TableMatchesFloat64Reference) {
    TempDir dir;
    struct Case {
        double ratio;
        int before, after, taps;
    };
    const Case cases[] = {
        {44100.0 / 48000.0, 33, 38, 72}, {48000.0 / 44100.0, 36, 43, 80}, {2.0, 67, 68, 136},
        {0.5, 33, 38, 72},               {8.0, 255, 256, 512},
    };
    std::string args = "rate_kernel";
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        char group[256];
        std::snprintf(group, sizeof group, " %.17g %s", cases[n].ratio, dir.file(std::to_string(n)).c_str());
        args += group;
    }
    const auto layout = numbers(reference(args));
    ASSERT_EQ(layout.size(), 3 * std::size(cases));
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        const Case& c = cases[n];
        SCOPED_TRACE(c.ratio);
        const RateKernel k(c.ratio);
        EXPECT_EQ(k.taps_before, c.before);
        EXPECT_EQ(k.taps_after, c.after);
        EXPECT_EQ(k.taps, c.taps);
        EXPECT_EQ(k.taps_before + 1 + k.taps_after, k.taps);
        EXPECT_EQ(layout[3 * n], c.before);
        EXPECT_EQ(layout[3 * n + 1], c.after);
        EXPECT_EQ(layout[3 * n + 2], c.taps);
        ASSERT_EQ(k.table.size(), std::size_t(1024) * 2 * static_cast<std::size_t>(k.taps));
        const auto ref = read_raw<double>(dir.file(std::to_string(n)));
        ASSERT_EQ(ref.size(), k.table.size());
        // Within the float rounding of each value.
        double worst = 0.0;
        for (std::size_t i = 0; i < ref.size(); ++i)
            worst = std::max(worst, std::fabs(k.table[i] - ref[i]) - 6.0e-8 * std::fabs(ref[i]));
        EXPECT_LT(worst, 1e-12);
    }
}

TEST(RateKernel, RowsHaveUnitGainAndReproduceConstants) {
    for (double ratio : {44100.0 / 48000.0, 2.0, 8.0}) {
        SCOPED_TRACE(ratio);
        const RateKernel k(ratio);
        const std::size_t n = static_cast<std::size_t>(k.taps);
        for (int j = 0; j < RateKernel::kPositions; ++j) {
            double sum = 0.0;
            for (std::size_t i = 0; i < n; ++i) sum += k.table[static_cast<std::size_t>(j) * 2 * n + i];
            ASSERT_NEAR(sum, 1.0, 2e-6) << "row " << j;
        }
        const std::vector<float> constant(n, 0.37f);
        EXPECT_NEAR(k.read(constant.data(), 0.0), 0.37f, 0.37f * 4e-7f);
        for (double frac : {0.1, 0.5, 0.9999}) EXPECT_NEAR(k.read(constant.data(), frac), 0.37f, 0.37f * 2e-6f);
    }
}

TEST(RateKernel, RowSelectionAndTopRowInterpolatesTowardsTheExtraRow) {
    const RateKernel k(2.0);
    const std::size_t stride = 2 * static_cast<std::size_t>(k.taps);
    float t = -1;
    EXPECT_EQ(k.row(0.0, t), k.table.data());
    EXPECT_EQ(t, 0.0f);
    EXPECT_EQ(k.row(0.5 + 0.25 / 1024, t), k.table.data() + 512 * stride);
    EXPECT_FLOAT_EQ(t, 0.25f);
    EXPECT_EQ(k.row(1023.0 / 1024, t), k.table.data() + 1023 * stride);
    EXPECT_EQ(t, 0.0f);
    EXPECT_EQ(k.row(1023.75 / 1024, t), k.table.data() + 1023 * stride);
    EXPECT_FLOAT_EQ(t, 0.75f);
    EXPECT_EQ(k.row(-0.5, t), k.table.data());  // clamped below

    // Between rows 1023 and the unstored row 1024 the read follows the
    // difference column: an impulse under tap m gives c + t * d of that tap.
    std::vector<float> impulse(static_cast<std::size_t>(k.taps), 0.0f);
    const std::size_t m = static_cast<std::size_t>(k.taps_before);
    impulse[m] = 1.0f;
    const float* r = k.table.data() + 1023 * stride;
    EXPECT_EQ(k.read(impulse.data(), 1023.5 / 1024), std::fma(0.5f, r[k.taps + m], r[m]));
    // Just short of a whole sample the centre tap weighs what the tap before
    // the centre weighs at fraction 0: the extra row continues the table.
    EXPECT_NEAR(k.read(impulse.data(), 1.0 - 1e-9), k.table[m - 1], 1e-6);
}

// The dispatched (vector) reads give the same bits as the portable form.
TEST(RateKernel, VectorReadsMatchPortablePathBitForBit) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (double ratio : {44100.0 / 48000.0, 48000.0 / 44100.0, 3.3}) {
        const RateKernel k(ratio);
        std::vector<float> l(static_cast<std::size_t>(k.taps)), r(l.size());
        for (int trial = 0; trial < 200; ++trial) {
            for (std::size_t i = 0; i < l.size(); ++i) {
                l[i] = u(rng);
                r[i] = u(rng);
            }
            const double frac = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
            float t;
            const float* co = k.row(frac, t);
            float c, e;
            rate_kernel_detail::dot2_portable(l.data(), co, co + k.taps, k.taps, c, e);
            const float want_l = std::fma(t, e, c);
            rate_kernel_detail::dot2_portable(r.data(), co, co + k.taps, k.taps, c, e);
            const float want_r = std::fma(t, e, c);
            float got_l, got_r;
            k.read2(l.data(), r.data(), frac, got_l, got_r);
            ASSERT_EQ(k.read(l.data(), frac), want_l);
            ASSERT_EQ(got_l, want_l);
            ASSERT_EQ(got_r, want_r);
        }
    }
}

// A run gives, frame for frame, the bits of read2 on every instruction set
// this processor has: at the rate pairs the engine meets, for run lengths
// around the vector widths, with windows touching both ends of planes that
// hold exactly the frames read (so the sanitizer build sees any read past
// them), and at the fractions where the row lookup turns: whole positions,
// just below them, the top row, and a position just below a whole number
// whose fraction rounds up to 1. Any change of summation order shows here.
TEST(RateKernel, RunsGiveTheBitsOfPerFrameReads) {
    using rate_kernel_detail::RunPath;
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const RunPath paths[] = {RunPath::portable, RunPath::avx2, RunPath::avx512};
    for (RunPath path : paths)
        if (!rate_kernel_detail::run_path_available(path)) std::printf("path %d not on this processor\n", int(path));
    for (const auto& [in_rate, out_rate] : {std::pair{44100, 48000.0}, std::pair{48000, 44100.0},
                                            std::pair{48000, 96000.0}, std::pair{96000, 48000.0}}) {
        const auto k = rate_kernel_for(in_rate, out_rate);
        ASSERT_NE(k, nullptr);
        for (std::size_t count : {0, 1, 2, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 31, 33, 256, 257}) {
            SCOPED_TRACE(std::to_string(in_rate) + " -> " + std::to_string(out_rate) + ", " + std::to_string(count) +
                         " frames");
            // Positions as a clip computes them, starting anywhere in a frame;
            // a few replaced by the turning points of the row lookup.
            const double first = std::uniform_real_distribution<double>(-0.99, 3000.0)(rng);
            std::vector<double> positions(count);
            for (std::size_t n = 0; n < count; ++n)
                positions[n] = std::fma(static_cast<double>(n), k->ratio, first);
            const double turning[] = {0.0, 1023.0 / 1024, 1023.75 / 1024, 1.0 - 1e-16, 0.5, 1.0 / 1024};
            for (std::size_t n = 1; n < count; n += 3) {
                const double base = std::floor(positions[n]);
                positions[n] = base + turning[n % std::size(turning)];
                if (n % 5 == 0) positions[n] = std::nextafter(base + 1.0, base);
            }
            if (count > 0 && positions[0] < 0.0) positions[0] = -1e-20;  // its fraction rounds to 1
            std::sort(positions.begin(), positions.end());
            // Planes holding exactly the frames the run reads.
            int64_t lo = 0, hi = 1;
            if (count > 0) {
                lo = static_cast<int64_t>(std::floor(positions.front())) - k->taps_before;
                hi = static_cast<int64_t>(std::floor(positions.back())) + k->taps_after + 1;
            }
            std::vector<float> left(static_cast<std::size_t>(hi - lo)), right(left.size());
            for (std::size_t i = 0; i < left.size(); ++i) {
                left[i] = u(rng);
                right[i] = u(rng);
            }
            std::vector<float> want(2 * count);
            for (std::size_t n = 0; n < count; ++n) {
                const double whole = std::floor(positions[n]);
                const std::size_t at = static_cast<std::size_t>(static_cast<int64_t>(whole) - k->taps_before - lo);
                k->read2(left.data() + at, right.data() + at, positions[n] - whole, want[2 * n], want[2 * n + 1]);
            }
            for (RunPath path : paths) {
                if (!rate_kernel_detail::run_path_available(path)) continue;
                SCOPED_TRACE(int(path));
                std::vector<float> got(2 * count + 3, 7.0f);  // what lies past the run stays
                rate_kernel_detail::read2_run_with(path, *k, left.data(), right.data(), lo, positions.data(), count,
                                                   got.data());
                for (std::size_t i = 0; i < 2 * count; ++i)
                    ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i])) << "value " << i;
                for (std::size_t i = 2 * count; i < got.size(); ++i) ASSERT_EQ(got[i], 7.0f);
            }
        }
    }
}

// At 1:2 and 2:1 the positions fall on whole rows (t = 0), where runs leave
// out the difference sums. The bits must stay those of read2 on every path
// and in every denormal mode the audio thread may run in, for every run
// length up to 257, with positions multiplied, accumulated or reversed, and
// inputs holding signed zeros, subnormals, sums that flush to -0, values at
// the input limit, and infinities, NaN or values near FLT_MAX (which must send
// the run through the whole form).
TEST(RateKernel, RunsOnWholeRowsGiveTheBitsOfPerFrameReads) {
    using rate_kernel_detail::RunPath;
    constexpr unsigned kFlush = 0x8040;  // flush-to-zero and denormals-are-zero
    struct Mode {
        const char* name;
        unsigned bits;
    };
    const Mode modes[] = {{"IEEE", 0}, {"FTZ+DAZ", kFlush}, {"FTZ", 0x8000}, {"DAZ", 0x0040}};
    enum Input { signal, flushing, limit, inf_first, inf_last, nan, huge };
    const char* input_names[] = {"signal", "flushing", "limit", "inf first", "inf last", "nan", "huge"};
    enum Form { multiplied, accumulated, reversed };
    const unsigned csr = _mm_getcsr();
    std::size_t unkept_seen = 0;

    for (const auto& [in_rate, out_rate] : {std::pair{48000, 96000.0}, std::pair{96000, 48000.0}}) {
        const auto k = rate_kernel_for(in_rate, out_rate);
        ASSERT_NE(k, nullptr);
        const float at_limit = std::bit_cast<float>(k->finite_input_bits);
        const double firsts[] = {0.0, 3000001.0, in_rate < out_rate ? 3000001.5 : 17.0};
        std::mt19937 rng(23);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        auto sample = [&](Input input, std::size_t i) -> float {
            const float v = u(rng);
            switch (input) {
                case signal:
                    return i % 7 == 0 ? std::copysign(0.0f, v) : i % 11 == 0 ? v * 1e-40f : v;
                case flushing: return v * 4 * FLT_MIN;
                case limit: return i % 3 == 0 ? std::copysign(at_limit, v) : v * at_limit;
                case inf_first:
                case inf_last: return v;  // one sample at an end of the span read, below
                case nan: return i % 89 == 40 ? std::nanf("") : v;
                case huge: return v * FLT_MAX;
            }
            return v;
        };
        for (const Mode& mode : modes)
            for (Input input : {signal, flushing, limit, inf_first, inf_last, nan, huge})
                for (double first : firsts)
                    for (Form form : {multiplied, accumulated, reversed})
                        for (std::size_t count = 0; count <= 257; ++count) {
                            // Every length once; the rest at lengths around the vector widths.
                            if ((mode.bits != 0 || input != signal || form != multiplied) && count % 8 > 1 &&
                                count != 257 && count != 15)
                                continue;
                            SCOPED_TRACE(std::to_string(in_rate) + " -> " + std::to_string(out_rate) + ", " +
                                         mode.name + ", " + input_names[input] + ", first " + std::to_string(first) +
                                         ", form " + std::to_string(form) + ", " + std::to_string(count) + " frames");
                            std::vector<double> positions(count);
                            double p = first;
                            for (std::size_t n = 0; n < count; ++n) {
                                positions[n] = form == accumulated ? p : first + static_cast<double>(n) * k->ratio;
                                p += k->ratio;
                            }
                            if (form == reversed) std::reverse(positions.begin(), positions.end());
                            int64_t lo = 0, hi = 1;
                            if (count > 0) {
                                const auto [mn, mx] = std::minmax_element(positions.begin(), positions.end());
                                lo = static_cast<int64_t>(std::floor(*mn)) - k->taps_before;
                                hi = static_cast<int64_t>(std::floor(*mx)) + k->taps_after + 1;
                            }
                            std::vector<float> left(static_cast<std::size_t>(hi - lo)), right(left.size());
                            for (std::size_t i = 0; i < left.size(); ++i) {
                                left[i] = sample(input, i);
                                right[i] = sample(input, i + 5);
                            }
                            // At the first sample read, or at the last with a weight
                            // (the rows end in zeros).
                            if (input == inf_first && count > 0) left.front() = -INFINITY;
                            if (input == inf_last && count > 0) right[right.size() - 6] = INFINITY;
                            _mm_setcsr((csr & ~kFlush) | mode.bits);
                            std::vector<float> want(2 * count);
                            for (std::size_t n = 0; n < count; ++n) {
                                const double whole = std::floor(positions[n]);
                                float t = -1;
                                const float* row = k->row(positions[n] - whole, t);
                                ASSERT_EQ(std::bit_cast<uint32_t>(t), 0u);
                                const auto at =
                                    static_cast<std::size_t>(static_cast<int64_t>(whole) - k->taps_before - lo);
                                k->read2(left.data() + at, right.data() + at, positions[n] - whole, want[2 * n],
                                         want[2 * n + 1]);
                                for (const float* plane : {left.data(), right.data()}) {
                                    float c, e;
                                    rate_kernel_detail::dot2_portable(plane + at, row, row + k->taps, k->taps, c, e);
                                    const uint32_t b = std::bit_cast<uint32_t>(c);
                                    if (std::isfinite(e) && b != 0 && (b & 0x7f800000u) == 0) ++unkept_seen;
                                }
                            }
                            for (RunPath path : {RunPath::portable, RunPath::avx2, RunPath::avx512}) {
                                if (!rate_kernel_detail::run_path_available(path)) continue;
                                SCOPED_TRACE(int(path));
                                std::vector<float> got(2 * count + 3, 7.0f);
                                rate_kernel_detail::read2_run_with(path, *k, left.data(), right.data(), lo,
                                                                   positions.data(), count, got.data());
                                for (std::size_t i = 0; i < 2 * count; ++i) {
                                    if (std::bit_cast<uint32_t>(got[i]) == std::bit_cast<uint32_t>(want[i])) continue;
                                    _mm_setcsr(csr);
                                    FAIL() << "value " << i << ": " << got[i] << " instead of " << want[i];
                                }
                                for (std::size_t i = 2 * count; i < got.size(); ++i) ASSERT_EQ(got[i], 7.0f);
                            }
                            _mm_setcsr(csr);
                        }
    }
    // The flushing input reaches sums that are -0 or subnormal on whole rows,
    // which only the whole form gives right.
    EXPECT_GT(unkept_seen, 0u);
}

TEST(RateKernel, CacheBuildsOneKernelPerRatio) {
    EXPECT_EQ(rate_kernel_for(48000, 48000.0), nullptr);
    EXPECT_EQ(rate_kernel_for(0, 48000.0), nullptr);
    EXPECT_EQ(rate_kernel_for(-44100, 48000.0), nullptr);
    EXPECT_EQ(rate_kernel_for(44100, 0.0), nullptr);
    EXPECT_EQ(rate_kernel_for(44100, -1.0), nullptr);
    EXPECT_EQ(rate_kernel_for(44100, std::nan("")), nullptr);

    const auto down = rate_kernel_for(48000, 44100.0);
    const auto up = rate_kernel_for(44100, 48000.0);
    ASSERT_NE(down, nullptr);
    ASSERT_NE(up, nullptr);
    EXPECT_NE(down, up);
    EXPECT_EQ(down->ratio, 48000.0 / 44100.0);
    EXPECT_EQ(up->ratio, 44100.0 / 48000.0);
    EXPECT_EQ(rate_kernel_for(48000, 44100.0), down);
    EXPECT_EQ(rate_kernel_for(44100, 48000.0), up);
    // 96000 / 88200 is the same ratio as 48000 / 44100.
    EXPECT_EQ(rate_kernel_for(96000, 88200.0), down);
}

// Reads allocate nothing: they run on the audio thread.
TEST(RateKernel, ReadsDoNotAllocate) {
    const auto k = rate_kernel_for(44100, 48000.0);
    ASSERT_NE(k, nullptr);
    std::vector<float> in(static_cast<std::size_t>(k->taps), 0.25f);
    std::vector<double> positions(33);
    for (std::size_t n = 0; n < positions.size(); ++n) positions[n] = static_cast<double>(n) / 33.0;
    std::vector<float> run(2 * positions.size());
    float sum = 0.0f, l = 0.0f, r = 0.0f;
    test::AllocTrap trap;
    for (int i = 0; i < 1000; ++i) {
        sum += k->read(in.data(), i / 1000.0);
        k->read2(in.data(), in.data(), i / 1000.0, l, r);
    }
    k->read2_run(in.data(), in.data(), -k->taps_before, positions.data(), positions.size(), run.data());
    EXPECT_EQ(trap.count(), 0u);
    EXPECT_GT(sum + l + r + run.back(), 0.0f);
}

// Sines converted through the kernels, measured by numpy: level across the
// passband, THD+N, and rejection of a tone above the output's Nyquist.
TEST(RateKernel, ConvertedSinesAreCleanAndFlat) {
    TempDir dir;
    struct Tone {
        double in_rate, out_rate, freq;
        bool stop;  // a tone the filter must remove
    };
    const Tone tones[] = {
        {44100, 48000, 100, false},  {44100, 48000, 1000, false},  {44100, 48000, 10000, false},
        {44100, 48000, 18000, false}, {48000, 44100, 997, false},  {48000, 44100, 18000, false},
        {96000, 48000, 1000, false},  {96000, 48000, 18000, false}, {96000, 48000, 30000, true},
        {96000, 48000, 40000, true},  {24000, 48000, 1000, false},  {24000, 48000, 9000, false},
    };
    constexpr std::size_t kIn = 16384;
    constexpr std::size_t kEdge = 400;  // the filter's run-in and run-out
    constexpr double kAmp = 0.5;
    ToneBatch batch(dir);
    for (const Tone& t : tones) {
        const RateKernel k(t.in_rate / t.out_rate);
        batch.add(convert(k, sine(kIn, t.freq, t.in_rate, kAmp), static_cast<std::size_t>(kIn * t.out_rate / t.in_rate)),
                  kEdge, t.freq / t.out_rate, kAmp);
    }
    const auto m = batch.measure();
    ASSERT_EQ(m.size(), std::size(tones));
    for (std::size_t i = 0; i < std::size(tones); ++i) {
        const Tone& t = tones[i];
        SCOPED_TRACE(std::to_string(t.in_rate) + " -> " + std::to_string(t.out_rate) + " at " + std::to_string(t.freq));
        std::printf("%g->%g %g Hz: level %.5f dB, THD+N %.1f dB, rms %.1f dB\n", t.in_rate, t.out_rate, t.freq,
                    m[i].level, m[i].thdn, m[i].rms);
        if (t.stop) {
            EXPECT_LT(m[i].rms, -100.0);
        } else {
            EXPECT_NEAR(m[i].level, 0.0, 0.001);
            EXPECT_LT(m[i].thdn, -95.0);
        }
    }
}

}  // namespace
}  // namespace zendri
