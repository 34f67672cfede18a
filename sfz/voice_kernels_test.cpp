/*
 * Checks that the read and mix kernels give identical bits at each level this processor runs. Each
 * test works out its expected output with a plain scalar loop, then calls the _at entry points
 * once per level and compares the buffers with memcmp, so even a last-bit rounding difference
 * fails. The inputs come from fixed formulas, which makes a failure repeatable.
 */
#include "sfz/voice_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace zendri::sfz::kernels {
namespace {

// Relies on Level being declared from least to most capable; the list stays at or below
// best_level(), as the _at functions demand.
std::vector<Level> levels() {
    std::vector<Level> out{Level::Portable};
    if (best_level() >= Level::Avx2) out.push_back(Level::Avx2);
    if (best_level() >= Level::Avx512) out.push_back(Level::Avx512);
    return out;
}

// Every form against the plain per-frame loop, bit for bit: mono and stereo,
// steps that keep a group's taps in one short run and steps that spread
// them past it, lengths that leave a partial group. The frames end exactly
// two past the last tap, so a read past them shows under a sanitizer.
TEST(SfzVoiceKernels, EveryFormReadsTheSameBitsAsThePlainLoop) {
    const double steps[] = {0.1234567, 0.5, 1.0, 1.0594630943592953, 1.87, 2.5, 3.9, 6.7, 17.3};
    for (int ch : {1, 2}) {
        for (double step : steps) {
            for (int n : {1, 15, 16, 17, 255, 256}) {
                const double start = 3.25;
                std::vector<double> expect_pos(static_cast<size_t>(n));
                double p = start;
                // The positions come from repeated addition because start + i * step can round
                // differently. p ends one step past the last frame, which is the value
                // hermite_read_at must return.
                for (int i = 0; i < n; ++i, p += step) expect_pos[size_t(i)] = p;
                // The last read uses frames i0 - 1 to i0 + 2, so i0 + 3 frames are just enough:
                // for n = 1 at 3.25, frames 2 to 5 are read out of 6.
                const int64_t frames = int64_t(expect_pos.back()) + 3;
                std::vector<float> data(size_t(frames * ch));
                uint32_t x = 7;
                for (float& v : data) {
                    // Unsigned wraparound keeps the sequence well defined; scaling the signed
                    // value by 2^-31 puts the samples in [-1, 1].
                    x = x * 1664525u + 1013904223u;
                    v = float(int32_t(x)) * 0x1p-31f;
                }
                std::vector<float> a(static_cast<size_t>(n)), b(static_cast<size_t>(n));
                for (int i = 0; i < n; ++i) {
                    const double q = expect_pos[size_t(i)];
                    const int64_t i0 = int64_t(q);
                    const float t = float(q - double(i0));
                    for (int c = 0; c < ch; ++c) {
                        const float* s = data.data() + (i0 - 1) * ch + c;
                        (c ? b : a)[size_t(i)] = hermite(s[0], s[ch], s[2 * ch], s[3 * ch], t);
                    }
                }
                for (Level level : levels()) {
                    SCOPED_TRACE(testing::Message() << "level " << int(level) << " ch " << ch << " step " << step
                                                    << " n " << n);
                    std::vector<float> oa(static_cast<size_t>(n), -9.0f), ob(static_cast<size_t>(n), -9.0f);
                    const double end = hermite_read_at(level, data.data(), ch, start, step, n, oa.data(), ob.data());
                    EXPECT_EQ(end, p);
                    EXPECT_EQ(std::memcmp(oa.data(), a.data(), a.size() * 4), 0);
                    if (ch == 2) EXPECT_EQ(std::memcmp(ob.data(), b.data(), b.size() * 4), 0);
                    else EXPECT_EQ(ob, std::vector<float>(size_t(n), -9.0f));  // the second output is untouched
                }
            }
        }
    }
}

TEST(SfzVoiceKernels, EveryFormMixesTheSameBits) {
    // 77 leaves a remainder for both eight and sixteen lanes: 9 * 8 + 5 and 4 * 16 + 13.
    const int n = 77;
    std::vector<float> a(n), b(n), g(n);
    for (int i = 0; i < n; ++i) {
        a[size_t(i)] = std::sin(0.37f * float(i));
        b[size_t(i)] = std::cos(0.11f * float(i)) * 1e-3f;
        g[size_t(i)] = 1.0f / float(i + 3);
    }
    for (const bool constant : {false, true}) {
        // Non-zero starting values show that the kernels add to the output instead of overwriting
        // it.
        std::vector<float> want_l(n, 0.25f), want_r(n, -0.5f);
        for (int i = 0; i < n; ++i) {
            const float gi = constant ? 0.7f : g[size_t(i)];
            // The product is grouped as (sample * gain) * side gain; another grouping may round
            // differently and fail the comparison.
            want_l[size_t(i)] += a[size_t(i)] * gi * 0.3f;
            want_r[size_t(i)] += b[size_t(i)] * gi * 1.3f;
        }
        for (Level level : levels()) {
            std::vector<float> l(n, 0.25f), r(n, -0.5f);
            mix_voice_at(level, l.data(), r.data(), a.data(), b.data(), constant ? nullptr : g.data(), 0.7f, 0.3f,
                         1.3f, n);
            EXPECT_EQ(std::memcmp(l.data(), want_l.data(), size_t(n) * 4), 0) << int(level) << constant;
            EXPECT_EQ(std::memcmp(r.data(), want_r.data(), size_t(n) * 4), 0) << int(level) << constant;
        }
    }
}

}  // namespace
}  // namespace zendri::sfz::kernels
