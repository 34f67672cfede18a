#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zendri {

// Block mixing kernels of the graph run. dst[i] += src[i], and
// dst[i] = fma(src[i], gain, dst[i]); the vector path (AVX2 with FMA, chosen
// at run time) gives the same bits as the scalar path, since every element is
// one independent rounding.
void mix_add(float* dst, const float* src, size_t n) noexcept;
void mix_add_gain(float* dst, const float* src, size_t n, float gain) noexcept;

// The same sums into a block that would have been zeroed first:
// dst[i] = 0.0f + src[i] and dst[i] = fma(src[i], gain, 0.0f). One pass instead
// of a clear and a mix, with the bits of the two (a -0 source gives +0).
// `dst` and `src` must not overlap.
void mix_set(float* dst, const float* src, size_t n) noexcept;
void mix_set_gain(float* dst, const float* src, size_t n, float gain) noexcept;

// Sums `count` sources into dst in one pass, with the bits of mix_set (when
// `set`) or mix_add of src[0], then mix_add of each further source in order:
// a fan-in then loads and stores dst once per group of sources instead of once
// per source. A source that overlaps dst falls back to those calls one by one.
void mix_add_many(float* dst, const float* const* src, size_t count, size_t n, bool set) noexcept;

// The mean and the half difference of two samples (a mono fold, mid and
// side): each is halved before they combine, so two finite samples never sum
// past float range and leave as an infinity.
inline float half_sum(float a, float b) noexcept { return 0.5f * a + 0.5f * b; }
inline float half_difference(float a, float b) noexcept { return 0.5f * a - 0.5f * b; }

// Replaces every NaN and infinity in s[0, n) with 0 and returns how many it
// replaced: the last guard of an output, where finite values that combined
// past float range would otherwise leave as infinities.
size_t zero_non_finite(float* s, size_t n) noexcept;

// The guard of every stage where finite values combine (a gain, a sum of
// sources, a rate conversion) and may leave past float range: the master and
// the device block, a clip, a channel strip and a bus all pass it. What it
// replaces is counted in `count` when there is one: the engine's nodes share
// the master's guarded_samples, the count the host reads.
struct SampleGuard {
    std::atomic<std::uint64_t>* count = nullptr;
    void operator()(float* s, size_t n) const noexcept {
        if (const size_t replaced = zero_non_finite(s, n); replaced && count)
            count->fetch_add(replaced, std::memory_order_relaxed);
    }
};

}  // namespace zendri
