#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/graph/mix_kernels.h"

namespace zendri {
namespace {

uint32_t bits(float x) {
    uint32_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

// Lengths around the vector widths, and values whose sums round, carry signed
// zeros, infinities and NaN, so that any lane or tail the vector paths get
// wrong shows in the bits.
std::vector<float> values(size_t n, uint32_t seed) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1664525u + 1013904223u;
        v[i] = (float(seed >> 8) / 16777216.0f - 0.5f) * 3.1f;
    }
    const float special[] = {-0.0f, 0.0f, std::numeric_limits<float>::infinity(),
                             std::numeric_limits<float>::quiet_NaN(), 1e-40f, -1e-40f};
    for (size_t i = 0; i < n && i < 6; ++i) v[(i * 7) % n] = special[i];
    return v;
}

TEST(MixKernels, SetGivesTheBitsOfAClearedBlockMixed) {
    for (size_t n : {size_t(1), size_t(7), size_t(8), size_t(15), size_t(16), size_t(17), size_t(131), size_t(512)}) {
        for (float gain : {1.0f, 0.7f, -1.3f}) {
            const std::vector<float> src = values(n, uint32_t(n));
            std::vector<float> cleared(n, 0.0f), set(n, 123.0f);
            if (gain == 1.0f) {
                mix_add(cleared.data(), src.data(), n);
                mix_set(set.data(), src.data(), n);
            } else {
                mix_add_gain(cleared.data(), src.data(), n, gain);
                mix_set_gain(set.data(), src.data(), n, gain);
            }
            for (size_t i = 0; i < n; ++i) {
                ASSERT_EQ(bits(set[i]), bits(cleared[i])) << "n " << n << " gain " << gain << " at " << i;
                // The scalar sum the graph run has always made.
                const float ref = gain == 1.0f ? 0.0f + src[i] : std::fma(src[i], gain, 0.0f);
                ASSERT_EQ(bits(set[i]), bits(ref)) << "n " << n << " at " << i;
            }
        }
    }
}

TEST(MixKernels, AddMatchesTheScalarSumAtEveryLength) {
    for (size_t n : {size_t(1), size_t(9), size_t(16), size_t(23), size_t(512)}) {
        const std::vector<float> src = values(n, 7u);
        std::vector<float> dst = values(n, 99u), ref = dst;
        mix_add(dst.data(), src.data(), n);
        for (size_t i = 0; i < n; ++i) ref[i] += src[i];
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(bits(dst[i]), bits(ref[i])) << "n " << n << " at " << i;
    }
}

TEST(MixKernels, AddIntoAnOverlappingBlockKeepsTheRunningSum) {
    // dst one float past src: each sum reads the one written just before it.
    std::vector<float> v(40, 1.0f), ref = v;
    mix_add(v.data() + 1, v.data(), 32);
    for (size_t i = 0; i < 32; ++i) ref[i + 1] += ref[i];
    for (size_t i = 0; i < v.size(); ++i) ASSERT_EQ(bits(v[i]), bits(ref[i])) << i;
}

// The one-pass sum must keep the order of the calls one by one: with rounding
// sums, NaN and infinities any reordering or dropped group shows in the bits.
TEST(MixKernels, AddManyGivesTheBitsOfTheCallsInOrder) {
    for (size_t count : {1, 2, 3, 4, 5, 7, 8, 9}) {
        for (size_t n : {size_t(1), size_t(7), size_t(8), size_t(17), size_t(512)}) {
            for (bool set : {true, false}) {
                std::vector<std::vector<float>> srcs;
                std::vector<const float*> ptrs;
                for (size_t k = 0; k < count; ++k) srcs.push_back(values(n, uint32_t(31 * k + n)));
                for (const auto& v : srcs) ptrs.push_back(v.data());
                std::vector<float> dst = values(n, 5u), ref = dst;
                mix_add_many(dst.data(), ptrs.data(), count, n, set);
                for (size_t i = 0; i < n; ++i) {
                    float a = set ? 0.0f : ref[i];
                    for (size_t k = 0; k < count; ++k) a += srcs[k][i];
                    ref[i] = a;
                }
                for (size_t i = 0; i < n; ++i)
                    ASSERT_EQ(bits(dst[i]), bits(ref[i]))
                        << "count " << count << " n " << n << " set " << set << " at " << i;
            }
        }
    }
}

TEST(MixKernels, AddManyWithASourceThatIsTheTargetSumsAsTheCallsWould) {
    // The second source is dst itself: the calls one by one read it after the
    // first source was added in, so it counts twice.
    const size_t n = 20;
    std::vector<float> a = values(n, 3u), c = values(n, 4u), dst = values(n, 6u);
    std::vector<float> ref = dst;
    const float* srcs[] = {a.data(), dst.data(), c.data()};
    mix_add_many(dst.data(), srcs, 3, n, false);
    for (size_t i = 0; i < n; ++i) {
        ref[i] += a[i];
        ref[i] += ref[i];
        ref[i] += c[i];
    }
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(bits(dst[i]), bits(ref[i])) << i;
}

}  // namespace
}  // namespace zendri
