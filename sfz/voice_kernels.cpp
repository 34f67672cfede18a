/*
 * Reads interleaved audio frames at a fractional position that advances by a constant step,
 * interpolates each output sample from four neighbouring frames, and adds such samples into a left
 * and a right output under gain. Both jobs have a portable, an AVX2 and an AVX-512 form. The
 * vector forms work through whole groups and hand the remainder to the portable loop, which
 * carries on from the index, and for reading also the position, that they reached. The entry
 * points without a level argument use the widest form the CPU supports, probed once and cached.
 * Reading returns the position after its last sample, so passing it back in continues the same
 * run.
 */
#include "sfz/voice_kernels.h"

#include <immintrin.h>

#include <cstdint>
#include <cstring>

namespace zendri::sfz::kernels {
namespace {

// Reads frames i0 - 1 to i0 + 2, so the caller must keep one frame before and two after the
// position readable. The cast equals floor only for positions of zero or more. At pos 10.25 in
// stereo, i0 is 10, t is 0.25, and the left taps are floats 18, 20, 22 and 24. With one channel, b
// is left unwritten.
inline void hermite_one(const float* frames, int ch, double pos, float* a, float* b) {
    const int64_t i0 = int64_t(pos);
    const float t = float(pos - double(i0));
    const float* p = frames + (i0 - 1) * ch;
    *a = hermite(p[0], p[ch], p[2 * ch], p[3 * ch], t);
    if (ch == 2) *b = hermite(p[1], p[ch + 1], p[2 * ch + 1], p[3 * ch + 1], t);
}

// Here pos belongs to sample `from`, not to sample 0: the vector loops pass a position they have
// already advanced.
double hermite_portable(const float* frames, int ch, double pos, double step, int from, int n, float* out_a,
                        float* out_b) {
    for (int i = from; i < n; ++i) {
        hermite_one(frames, ch, pos, out_a + i, out_b + i);
        pos += step;
    }
    return pos;
}

// The position is one chain of additions, rounded one by one as the portable
// loop rounds them. The vector loops run it a group ahead into a small array,
// so its latency overlaps the interpolation of the group before.
constexpr int kGroup = 16;

// Returns the position of the first sample after the group. Computing pos + k * step instead would
// round differently and drift from the portable loop.
inline double fill_group(double* group, double pos, double step) {
    for (int k = 0; k < kGroup; ++k) {
        group[k] = pos;
        pos += step;
    }
    return pos;
}

#define ZS_AVX2 __attribute__((target("avx2,fma")))
#define ZS_AVX512 __attribute__((target("avx512f,avx512dq,avx512vl,avx2,fma")))

ZS_AVX2 double hermite_avx2(const float* frames, int ch, double pos, double step, int n, float* out_a,
                            float* out_b) {
    const __m256i chv = _mm256_set1_epi32(ch);
    alignas(32) double group[8];
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        for (int k = 0; k < 8; ++k) {
            group[k] = pos;
            pos += step;
        }
        const __m256d p0 = _mm256_load_pd(group), p1 = _mm256_load_pd(group + 4);
        // Frame numbers and the float indices built from them are 32-bit here, so frame times
        // channel count must stay below 2^31; hermite_one works in 64 bits.
        const __m128i i0 = _mm256_cvttpd_epi32(p0), i1 = _mm256_cvttpd_epi32(p1);
        // The whole part is subtracted in double before narrowing. A float has 24 significant
        // bits, so narrowing first would leave no fraction at all from frame 16777216 on.
        const __m128 t0 = _mm256_cvtpd_ps(_mm256_sub_pd(p0, _mm256_cvtepi32_pd(i0)));
        const __m128 t1 = _mm256_cvtpd_ps(_mm256_sub_pd(p1, _mm256_cvtepi32_pd(i1)));
        const __m256 t = _mm256_insertf128_ps(_mm256_castps128_ps256(t0), t1, 1);
        // Float index of each lane's earliest tap: frame 10 in stereo gives (10 - 1) * 2 = 18. The
        // later taps reuse it by moving the base pointer one frame at a time.
        const __m256i idx = _mm256_mullo_epi32(
            _mm256_sub_epi32(_mm256_inserti128_si256(_mm256_castsi128_si256(i0), i1, 1), _mm256_set1_epi32(1)), chv);
        for (int c = 0; c < ch; ++c) {
            const float* base = frames + c;
            const __m256 xm1 = _mm256_i32gather_ps(base, idx, 4);
            const __m256 x0 = _mm256_i32gather_ps(base + ch, idx, 4);
            const __m256 x1 = _mm256_i32gather_ps(base + 2 * ch, idx, 4);
            const __m256 x2 = _mm256_i32gather_ps(base + 3 * ch, idx, 4);
            __m256 h;
            hermite_to(h, xm1, x0, x1, x2, t);
            _mm256_storeu_ps((c == 0 ? out_a : out_b) + i, h);
        }
    }
    return hermite_portable(frames, ch, pos, step, i, n, out_a, out_b);
}

// Sixteen lanes' taps. Positions only grow, so a group's taps usually lie in
// a short run of frames: that run is loaded whole (masked, so nothing past it
// is touched) and each tap is picked out of it by a permute; a longer run,
// from a steep pitch, is gathered.
struct Window {
    // Consecutive runs of 16 floats; lanes at or beyond `floats` hold zero.
    __m512 r[4];
    int floats;
};

ZS_AVX512 inline Window load_window(const float* start, int floats) {
    Window w;
    w.floats = floats;
    for (int q = 0; q < 4; ++q) {
        const int left = floats - 16 * q;
        // Full and empty registers are split off because shifting by a negative count or by 32 and
        // more is undefined. For 40 floats the masks cover 16, 16, 8 and 0 lanes.
        const __mmask16 m = left >= 16 ? __mmask16(0xffff) : left > 0 ? __mmask16((1u << left) - 1) : __mmask16(0);
        w.r[q] = _mm512_maskz_loadu_ps(m, start + 16 * q);
    }
    return w;
}

// The permute looks only at the low five bits of an index, enough for two registers. Index 37
// therefore fetches float 5 in lo and float 37 in hi, and the comparison with 32 selects hi.
ZS_AVX512 inline __m512 pick(const Window& w, __m512i rel) {
    const __m512 lo = _mm512_permutex2var_ps(w.r[0], rel, w.r[1]);
    if (w.floats <= 32) return lo;
    const __m512 hi = _mm512_permutex2var_ps(w.r[2], rel, w.r[3]);
    return _mm512_mask_blend_ps(_mm512_cmpge_epi32_mask(rel, _mm512_set1_epi32(32)), lo, hi);
}

ZS_AVX512 double hermite_avx512(const float* frames, int ch, double pos, double step, int n, float* out_a,
                                float* out_b) {
    // Two groups of positions: the next one is written while this one is
    // read, so the wide loads never wait on the narrow stores before them.
    alignas(64) double groups[2][kGroup];
    const int full = n / kGroup;
    // With fewer than 16 samples no group is filled, since that would advance pos past samples the
    // tail loop still has to produce.
    if (full > 0) pos = fill_group(groups[0], pos, step);
    int i = 0;
    for (int g = 0; g < full; ++g, i += kGroup) {
        const double* group = groups[g & 1];
        // The last group fills no successor, so pos ends on the first tail sample. For n = 40, two
        // groups are filled and the tail starts at sample 32.
        if (g + 1 < full) pos = fill_group(groups[(g + 1) & 1], pos, step);
        const __m512d p0 = _mm512_load_pd(group), p1 = _mm512_load_pd(group + 8);
        const __m256i i0 = _mm512_cvttpd_epi32(p0), i1 = _mm512_cvttpd_epi32(p1);
        const __m256 t0 = _mm512_cvtpd_ps(_mm512_sub_pd(p0, _mm512_cvtepi32_pd(i0)));
        const __m256 t1 = _mm512_cvtpd_ps(_mm512_sub_pd(p1, _mm512_cvtepi32_pd(i1)));
        const __m512 t = _mm512_insertf32x8(_mm512_castps256_ps512(t0), t1, 1);
        const __m512i first = _mm512_inserti32x8(_mm512_castsi256_si512(i0), i1, 1);
        const int lo_frame = int(group[0]) - 1;
        // Span from the frame before the first position to two frames after the last, which holds
        // only while step is not negative. From pos 10.25 in stereo, step 1 ends at 25.25 and
        // needs (25 + 3 - 9) * 2 = 38 floats, so the window is used; step 2 ends at 40.25, needs
        // 68 and is gathered.
        const int floats = (int(group[kGroup - 1]) + 3 - lo_frame) * ch;
        const __m512i chv = _mm512_set1_epi32(ch);
        if (floats <= 64) {
            const Window w = load_window(frames + int64_t(lo_frame) * ch, floats);
            // Indices relative to the window's start. In the 38-float case the last lane has 15 *
            // 2 = 30, and its furthest right-channel tap is 30 + 6 + 1 = 37, the last float
            // loaded.
            const __m512i rel = _mm512_mullo_epi32(_mm512_sub_epi32(first, _mm512_set1_epi32(lo_frame + 1)), chv);
            for (int c = 0; c < ch; ++c) {
                const __m512i r0 = _mm512_add_epi32(rel, _mm512_set1_epi32(c));
                const __m512 xm1 = pick(w, r0);
                const __m512 x0 = pick(w, _mm512_add_epi32(r0, chv));
                const __m512 x1 = pick(w, _mm512_add_epi32(r0, _mm512_set1_epi32(2 * ch)));
                const __m512 x2 = pick(w, _mm512_add_epi32(r0, _mm512_set1_epi32(3 * ch)));
                __m512 h;
                hermite_to(h, xm1, x0, x1, x2, t);
                _mm512_storeu_ps((c == 0 ? out_a : out_b) + i, h);
            }
            continue;
        }
        const __m512i idx = _mm512_mullo_epi32(_mm512_sub_epi32(first, _mm512_set1_epi32(1)), chv);
        for (int c = 0; c < ch; ++c) {
            const float* base = frames + c;
            const __m512 xm1 = _mm512_i32gather_ps(idx, base, 4);
            const __m512 x0 = _mm512_i32gather_ps(idx, base + ch, 4);
            const __m512 x1 = _mm512_i32gather_ps(idx, base + 2 * ch, 4);
            const __m512 x2 = _mm512_i32gather_ps(idx, base + 3 * ch, 4);
            __m512 h;
            hermite_to(h, xm1, x0, x1, x2, t);
            _mm512_storeu_ps((c == 0 ? out_a : out_b) + i, h);
        }
    }
    return hermite_portable(frames, ch, pos, step, i, n, out_a, out_b);
}

inline float gain_at(const float* gain, float constant, int i) { return gain ? gain[i] : constant; }

// Adds to what the outputs already hold, so voices can be summed by repeated calls.
void mix_portable(float* out_l, float* out_r, const float* a, const float* b, const float* gain, float constant,
                  float gl, float gr, int from, int n) {
    for (int i = from; i < n; ++i) {
        const float g = gain_at(gain, constant, i);
        out_l[i] += a[i] * g * gl;
        out_r[i] += b[i] * g * gr;
    }
}

// The mix over whole vectors of V (the compiler's float vectors, whose
// operators round each step as the scalar loop does); returns where the
// scalar loop takes over.
template <class V>
[[gnu::always_inline]] inline int mix_lanes(float* out_l, float* out_r, const float* a, const float* b,
                                            const float* gain, float constant, float gl, float gr, int n) {
    constexpr int lanes = int(sizeof(V) / sizeof(float));
    V vc;
    for (int k = 0; k < lanes; ++k) vc[k] = constant;
    int i = 0;
    for (; i + lanes <= n; i += lanes) {
        V g = vc, x, y, l, r;
        // Without a gain array g keeps the constant. The copies go through memcpy because the
        // arrays need not be aligned to the vector size.
        if (gain) std::memcpy(&g, gain + i, sizeof g);
        std::memcpy(&x, a + i, sizeof x);
        std::memcpy(&y, b + i, sizeof y);
        std::memcpy(&l, out_l + i, sizeof l);
        std::memcpy(&r, out_r + i, sizeof r);
        // Same grouping as the scalar loop, sample times gain and then the side gain; regrouping
        // would change the rounding.
        l += x * g * gl;
        r += y * g * gr;
        std::memcpy(out_l + i, &l, sizeof l);
        std::memcpy(out_r + i, &r, sizeof r);
    }
    return i;
}

ZS_AVX2 void mix_avx2(float* out_l, float* out_r, const float* a, const float* b, const float* gain, float constant,
                      float gl, float gr, int n) {
    // mix_lanes carries no target attribute of its own; forced inlining is what compiles its
    // vector arithmetic under this function's target.
    const int i = mix_lanes<__m256>(out_l, out_r, a, b, gain, constant, gl, gr, n);
    mix_portable(out_l, out_r, a, b, gain, constant, gl, gr, i, n);
}

ZS_AVX512 void mix_avx512(float* out_l, float* out_r, const float* a, const float* b, const float* gain,
                          float constant, float gl, float gr, int n) {
    const int i = mix_lanes<__m512>(out_l, out_r, a, b, gain, constant, gl, gr, n);
    mix_portable(out_l, out_r, a, b, gain, constant, gl, gr, i, n);
}

}  // namespace

Level best_level() noexcept {
    static const Level l = [] {
        __builtin_cpu_init();
        // The widest form is tested first, because a CPU that passes here usually passes the AVX2
        // test as well.
        if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
            __builtin_cpu_supports("avx512vl"))
            return Level::Avx512;
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return Level::Avx2;
        return Level::Portable;
    }();
    return l;
}

// The level is not checked against the CPU; one it lacks would run illegal instructions. Channels
// must be 1 or 2, and with 1 out_b is not written. When n is 0 the position comes back unchanged.
double hermite_read_at(Level level, const float* frames, int channels, double pos, double step, int n,
                       float* out_a, float* out_b) noexcept {
    switch (level) {
        case Level::Avx512: return hermite_avx512(frames, channels, pos, step, n, out_a, out_b);
        case Level::Avx2: return hermite_avx2(frames, channels, pos, step, n, out_a, out_b);
        case Level::Portable: break;
    }
    return hermite_portable(frames, channels, pos, step, 0, n, out_a, out_b);
}

double hermite_read(const float* frames, int channels, double pos, double step, int n, float* out_a,
                    float* out_b) noexcept {
    return hermite_read_at(best_level(), frames, channels, pos, step, n, out_a, out_b);
}

void mix_voice_at(Level level, float* out_l, float* out_r, const float* a, const float* b, const float* gain,
                  float constant, float gain_l, float gain_r, int n) noexcept {
    switch (level) {
        case Level::Avx512: mix_avx512(out_l, out_r, a, b, gain, constant, gain_l, gain_r, n); return;
        case Level::Avx2: mix_avx2(out_l, out_r, a, b, gain, constant, gain_l, gain_r, n); return;
        case Level::Portable: mix_portable(out_l, out_r, a, b, gain, constant, gain_l, gain_r, 0, n); return;
    }
}

// `level` here is the constant gain used when `gain` is null, not the instruction set Level that
// mix_voice_at takes first.
void mix_voice(float* out_l, float* out_r, const float* a, const float* b, const float* gain, float level,
               float gain_l, float gain_r, int n) noexcept {
    mix_voice_at(best_level(), out_l, out_r, a, b, gain, level, gain_l, gain_r, n);
}

}  // namespace zendri::sfz::kernels
