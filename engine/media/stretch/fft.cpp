/*
 * Computes complex FFTs and, on top of them, a transform of real signals whose bins sit at
 * half-integer frequencies. A length is split into a power of two P and an odd factor Q; resize
 * builds the tables and buffers for that split, and the steps then de-interleave into Q columns,
 * transform each and combine them with small DFTs. The real transform packs sample pairs into
 * complex values, uses the complex FFT at half length and separates the mixed spectra. Steps pass
 * data through buffers in the object, so they run once each, in order, one transform at a time.
 */
#include "engine/media/stretch/fft.h"

#include <atomic>
#include <cmath>
#include <cstring>

namespace zendri {
namespace {

// Vectors through the compiler's generic vector extension. Every kernel is
// written once for a vector type V: four lanes (SSE on x86-64, plain scalar
// code where no vector unit exists) or eight lanes (AVX, chosen at run time).
// The arithmetic per element is the same in both, and nothing is contracted
// into fused operations, so the results do not depend on the path taken.
typedef float v4 __attribute__((vector_size(16)));
typedef float v8 __attribute__((vector_size(32)));
// The integer vectors serve only as shuffle masks, whose lanes have to match the float lanes in
// count and width.
typedef int v4i __attribute__((vector_size(16)));
typedef int v8i __attribute__((vector_size(32)));

// Forced inlining puts a kernel's body inside its caller, so one source takes on the instruction
// set of the entry point it expands into: the baseline in the base functions, AVX in those with a
// target attribute. A kernel left as a separate function would be compiled for the baseline.
#define ZS_INLINE inline __attribute__((always_inline))

#if defined(__clang__)
// Indices below the lane count pick from a, the rest from b: ZS_SHUF4(a, b, 0, 4, 1, 5) yields
// a[0], b[0], a[1], b[1]. One compiler takes the indices as arguments, the other as an integer
// mask vector.
#define ZS_SHUF4(a, b, ...) __builtin_shufflevector(a, b, __VA_ARGS__)
#define ZS_SHUF8(a, b, ...) __builtin_shufflevector(a, b, __VA_ARGS__)
#else
#define ZS_SHUF4(a, b, ...) __builtin_shuffle(a, b, v4i{__VA_ARGS__})
#define ZS_SHUF8(a, b, ...) __builtin_shuffle(a, b, v8i{__VA_ARGS__})
#endif

template <class V>
constexpr std::size_t kLanes = sizeof(V) / sizeof(float);

// Going through memcpy puts no alignment demand on p, so kernels can load at any float offset,
// such as a column start c * P. Dereferencing a V* would require the full alignment of the vector
// type.
template <class V>
ZS_INLINE V ld(const float* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <class V>
ZS_INLINE void st(float* p, V v) {
    std::memcpy(p, &v, sizeof v);
}
// The vector extension applies a scalar operand to every lane, so adding x to a zero vector fills
// all lanes with x.
template <class V>
ZS_INLINE V splat(float x) {
    V v = {};
    return v + x;
}

// Lane reversal; even and odd lanes of a pair (de-interleave); the pair
// interleaved, first and second half.
ZS_INLINE v4 rev(v4 a) { return ZS_SHUF4(a, a, 3, 2, 1, 0); }
ZS_INLINE v8 rev(v8 a) { return ZS_SHUF8(a, a, 7, 6, 5, 4, 3, 2, 1, 0); }
ZS_INLINE v4 evens(v4 a, v4 b) { return ZS_SHUF4(a, b, 0, 2, 4, 6); }
ZS_INLINE v8 evens(v8 a, v8 b) { return ZS_SHUF8(a, b, 0, 2, 4, 6, 8, 10, 12, 14); }
ZS_INLINE v4 odds(v4 a, v4 b) { return ZS_SHUF4(a, b, 1, 3, 5, 7); }
ZS_INLINE v8 odds(v8 a, v8 b) { return ZS_SHUF8(a, b, 1, 3, 5, 7, 9, 11, 13, 15); }
ZS_INLINE v4 zip_lo(v4 a, v4 b) { return ZS_SHUF4(a, b, 0, 4, 1, 5); }
ZS_INLINE v8 zip_lo(v8 a, v8 b) { return ZS_SHUF8(a, b, 0, 8, 1, 9, 2, 10, 3, 11); }
ZS_INLINE v4 zip_hi(v4 a, v4 b) { return ZS_SHUF4(a, b, 2, 6, 3, 7); }
ZS_INLINE v8 zip_hi(v8 a, v8 b) { return ZS_SHUF8(a, b, 4, 12, 5, 13, 6, 14, 7, 15); }

// Works in two rounds: the first interleaves rows 0 with 1 and 2 with 3, the second joins the half
// rows. t0 holds r0[0], r1[0], r0[1], r1[1], so the new r0 is lane 0 of all four rows. The
// temporaries are needed because the rows are inputs and outputs at once.
ZS_INLINE void transpose4(v4& r0, v4& r1, v4& r2, v4& r3) {
    v4 t0 = ZS_SHUF4(r0, r1, 0, 4, 1, 5);
    v4 t1 = ZS_SHUF4(r2, r3, 0, 4, 1, 5);
    v4 t2 = ZS_SHUF4(r0, r1, 2, 6, 3, 7);
    v4 t3 = ZS_SHUF4(r2, r3, 2, 6, 3, 7);
    r0 = ZS_SHUF4(t0, t1, 0, 1, 4, 5);
    r1 = ZS_SHUF4(t0, t1, 2, 3, 6, 7);
    r2 = ZS_SHUF4(t2, t3, 0, 1, 4, 5);
    r3 = ZS_SHUF4(t2, t3, 2, 3, 6, 7);
}

// One radix-4 butterfly on values of type T (float or a vector) in split
// form. Forward rotates the odd difference by -i, inverse by +i; the twiddles
// come already conjugated for the inverse.
template <bool Inv, typename T>
ZS_INLINE void butterfly4(T ar, T ai, T br, T bi, T cr, T ci, T dr, T di, T w1r, T w1i, T w2r, T w2i, T w3r,
                          T w3i, T& y0r, T& y0i, T& y1r, T& y1i, T& y2r, T& y2i, T& y3r, T& y3i) {
    // Sums and differences of the opposite inputs a, c and b, d are shared by all four outputs.
    // With real inputs 1, 2, 3, 4 and unit twiddles they are 4, -2, 6, -2, and the forward outputs
    // come to 10, -2+2i, -2 and -2-2i.
    T apcr = ar + cr, apci = ai + ci, amcr = ar - cr, amci = ai - ci;
    T bpdr = br + dr, bpdi = bi + di, bmdr = br - dr, bmdi = bi - di;
    T t1r, t1i, t3r, t3i;
    // Multiplying x + iy by -i gives y - ix, so the rotation costs only a swap and a sign. The
    // direction is a template parameter, which keeps this choice out of the inner loops.
    if constexpr (!Inv) {
        t1r = amcr + bmdi; t1i = amci - bmdr;
        t3r = amcr - bmdi; t3i = amci + bmdr;
    } else {
        t1r = amcr - bmdi; t1i = amci + bmdr;
        t3r = amcr + bmdi; t3i = amci - bmdr;
    }
    T t2r = apcr - bpdr, t2i = apci - bpdi;
    y0r = apcr + bpdr; y0i = apci + bpdi;
    // The twiddles multiply the outputs, not the inputs; output 0 has twiddle 1 and skips the
    // product.
    y1r = w1r * t1r - w1i * t1i; y1i = w1r * t1i + w1i * t1r;
    y2r = w2r * t2r - w2i * t2i; y2i = w2r * t2i + w2i * t2r;
    y3r = w3r * t3r - w3i * t3i; y3i = w3r * t3i + w3i * t3r;
}

// Stockham radix-4 stage of sub-length n and stride s >= lanes of W: the
// inner loop runs over q with whole vectors.
template <class W, bool Inv>
ZS_INLINE void radix4_columns(std::size_t n, std::size_t s, const float* xr, const float* xi, float* yr, float* yi,
                              const float* twr, const float* twi) {
    // There is no remainder loop, so s has to be a multiple of the lane count. Strides are powers
    // of 4, which makes this hold whenever s >= lanes: 16 is the first stride for eight lanes, 4
    // for four.
    constexpr std::size_t L = kLanes<W>;
    const std::size_t n1 = n / 4;
    const float sg = Inv ? -1.0f : 1.0f;
    for (std::size_t p = 0; p < n1; ++p) {
        // A stage's table is three blocks of n1 entries holding w^p, w^2p and w^3p, with w =
        // exp(-2 pi i / n). Only forward values are stored; flipping the sign of the imaginary
        // part conjugates them for the inverse.
        const W w1r = splat<W>(twr[p]), w1i = splat<W>(sg * twi[p]);
        const W w2r = splat<W>(twr[n1 + p]), w2i = splat<W>(sg * twi[n1 + p]);
        const W w3r = splat<W>(twr[2 * n1 + p]), w3i = splat<W>(sg * twi[2 * n1 + p]);
        // The four inputs of a butterfly lie s * n1 apart, a quarter of the whole array, while its
        // outputs go to consecutive blocks of s values. This regrouping puts the final stage's
        // results in natural order with no bit reversal, but it also means that a stage cannot run
        // in place.
        const float* ar = xr + s * p; const float* ai = xi + s * p;
        const float* br = ar + s * n1; const float* bi = ai + s * n1;
        const float* cr = br + s * n1; const float* ci = bi + s * n1;
        const float* dr = cr + s * n1; const float* di = ci + s * n1;
        float* y0r = yr + s * 4 * p; float* y0i = yi + s * 4 * p;
        for (std::size_t q = 0; q < s; q += L) {
            W o0r, o0i, o1r, o1i, o2r, o2i, o3r, o3i;
            butterfly4<Inv>(ld<W>(ar + q), ld<W>(ai + q), ld<W>(br + q), ld<W>(bi + q), ld<W>(cr + q),
                            ld<W>(ci + q), ld<W>(dr + q), ld<W>(di + q), w1r, w1i, w2r, w2i, w3r, w3i, o0r, o0i,
                            o1r, o1i, o2r, o2i, o3r, o3i);
            st(y0r + q, o0r); st(y0i + q, o0i);
            st(y0r + s + q, o1r); st(y0i + s + q, o1i);
            st(y0r + 2 * s + q, o2r); st(y0i + 2 * s + q, o2i);
            st(y0r + 3 * s + q, o3r); st(y0i + 3 * s + q, o3i);
        }
    }
}

ZS_INLINE void store_halves(float* lo_dst, float* hi_dst, v8 v) {
    std::memcpy(lo_dst, &v, 4 * sizeof(float));
    std::memcpy(hi_dst, reinterpret_cast<const char*>(&v) + 4 * sizeof(float), 4 * sizeof(float));
}

// Eight lanes at stride 4: butterfly groups p and p + 1 share one vector.
template <bool Inv>
ZS_INLINE void radix4_stride4_wide(std::size_t n, const float* xr, const float* xi, float* yr, float* yi,
                                   const float* twr, const float* twi) {
    // Needs an even n1, since p advances by two and the twiddles of p + 1 are read each time. A
    // length of 32 reaches this with n = 8, n1 = 2, so one pass of the loop does the entire stage.
    const std::size_t n1 = n / 4;
    const float sg = Inv ? -1.0f : 1.0f;
    // The lower four lanes carry group p and the upper four group p + 1, so each half gets its own
    // twiddle.
    auto pair = [](float a, float b) { return v8{a, a, a, a, b, b, b, b}; };
    for (std::size_t p = 0; p < n1; p += 2) {
        const v8 w1r = pair(twr[p], twr[p + 1]), w1i = pair(sg * twi[p], sg * twi[p + 1]);
        const v8 w2r = pair(twr[n1 + p], twr[n1 + p + 1]), w2i = pair(sg * twi[n1 + p], sg * twi[n1 + p + 1]);
        const v8 w3r = pair(twr[2 * n1 + p], twr[2 * n1 + p + 1]);
        const v8 w3i = pair(sg * twi[2 * n1 + p], sg * twi[2 * n1 + p + 1]);
        const std::size_t a = 4 * p, k = 4 * n1;
        v8 o0r, o0i, o1r, o1i, o2r, o2i, o3r, o3i;
        butterfly4<Inv>(ld<v8>(xr + a), ld<v8>(xi + a), ld<v8>(xr + a + k), ld<v8>(xi + a + k),
                        ld<v8>(xr + a + 2 * k), ld<v8>(xi + a + 2 * k), ld<v8>(xr + a + 3 * k),
                        ld<v8>(xi + a + 3 * k), w1r, w1i, w2r, w2i, w3r, w3i, o0r, o0i, o1r, o1i, o2r, o2i, o3r,
                        o3i);
        // A group fills 16 consecutive outputs, four results of four values. The lower halves
        // therefore go to group p and the upper halves 16 floats further on, where group p + 1
        // starts.
        float* r = yr + 16 * p;
        float* i = yi + 16 * p;
        store_halves(r, r + 16, o0r); store_halves(i, i + 16, o0i);
        store_halves(r + 4, r + 20, o1r); store_halves(i + 4, i + 20, o1i);
        store_halves(r + 8, r + 24, o2r); store_halves(i + 8, i + 24, o2i);
        store_halves(r + 12, r + 28, o3r); store_halves(i + 12, i + 28, o3i);
    }
}

// Four rows of eight lanes into 4-value groups: row l of the result holds
// the four values of butterflies l and l + 4 (one per 128-bit half).
ZS_INLINE void transpose4x8_store(float* out, v8 o0, v8 o1, v8 o2, v8 o3) {
    // The shuffles up to r3 stay within the 128-bit halves, which leaves r0 with butterflies 0 and
    // 4, r1 with 1 and 5, and so on. The four stores then join matching halves, so that butterfly
    // l ends at out + 4 * l: the first store writes 0 and 1, the third 4 and 5.
    const v8 t0 = ZS_SHUF8(o0, o1, 0, 8, 1, 9, 4, 12, 5, 13);
    const v8 t1 = ZS_SHUF8(o2, o3, 0, 8, 1, 9, 4, 12, 5, 13);
    const v8 t2 = ZS_SHUF8(o0, o1, 2, 10, 3, 11, 6, 14, 7, 15);
    const v8 t3 = ZS_SHUF8(o2, o3, 2, 10, 3, 11, 6, 14, 7, 15);
    const v8 r0 = ZS_SHUF8(t0, t1, 0, 1, 8, 9, 4, 5, 12, 13);
    const v8 r1 = ZS_SHUF8(t0, t1, 2, 3, 10, 11, 6, 7, 14, 15);
    const v8 r2 = ZS_SHUF8(t2, t3, 0, 1, 8, 9, 4, 5, 12, 13);
    const v8 r3 = ZS_SHUF8(t2, t3, 2, 3, 10, 11, 6, 7, 14, 15);
    st(out, ZS_SHUF8(r0, r1, 0, 1, 2, 3, 8, 9, 10, 11));
    st(out + 8, ZS_SHUF8(r2, r3, 0, 1, 2, 3, 8, 9, 10, 11));
    st(out + 16, ZS_SHUF8(r0, r1, 4, 5, 6, 7, 12, 13, 14, 15));
    st(out + 24, ZS_SHUF8(r2, r3, 4, 5, 6, 7, 12, 13, 14, 15));
}

// Eight lanes at stride 1: eight butterflies side by side.
template <bool Inv>
ZS_INLINE void radix4_stride1_wide(std::size_t n, const float* xr, const float* xi, float* yr, float* yi,
                                   const float* twr, const float* twi) {
    // Needs n1 to be a multiple of 8. At stride 1 each lane is a different p, so the twiddles are
    // loaded as vectors from the table, not spread from one value.
    const std::size_t n1 = n / 4;
    const v8 sv = splat<v8>(Inv ? -1.0f : 1.0f);
    for (std::size_t p = 0; p < n1; p += 8) {
        v8 o0r, o0i, o1r, o1i, o2r, o2i, o3r, o3i;
        butterfly4<Inv>(ld<v8>(xr + p), ld<v8>(xi + p), ld<v8>(xr + n1 + p), ld<v8>(xi + n1 + p),
                        ld<v8>(xr + 2 * n1 + p), ld<v8>(xi + 2 * n1 + p), ld<v8>(xr + 3 * n1 + p),
                        ld<v8>(xi + 3 * n1 + p), ld<v8>(twr + p), sv * ld<v8>(twi + p), ld<v8>(twr + n1 + p),
                        sv * ld<v8>(twi + n1 + p), ld<v8>(twr + 2 * n1 + p), sv * ld<v8>(twi + 2 * n1 + p), o0r,
                        o0i, o1r, o1i, o2r, o2i, o3r, o3i);
        transpose4x8_store(yr + 4 * p, o0r, o1r, o2r, o3r);
        transpose4x8_store(yi + 4 * p, o0i, o1i, o2i, o3i);
    }
}

template <class V, bool Inv>
ZS_INLINE void radix4_stage(std::size_t n, std::size_t s, const float* xr, const float* xi, float* yr, float* yi,
                            const float* twr, const float* twi) {
    const std::size_t n1 = n / 4;
    const float sg = Inv ? -1.0f : 1.0f;
    // The two eight-lane forms cover strides shorter than a vector. When n1 does not divide evenly
    // they are passed over: n = 4 at s = 4 has n1 = 1 and drops to the four-lane columns below,
    // and n = 16 at s = 1 has n1 = 4 and takes the four-lane transposing loop.
    if constexpr (kLanes<V> == 8) {
        if (s == 4 && n1 % 2 == 0) return radix4_stride4_wide<Inv>(n, xr, xi, yr, yi, twr, twi);
        if (s == 1 && n1 % 8 == 0) return radix4_stride1_wide<Inv>(n, xr, xi, yr, yi, twr, twi);
    }
    if (s >= kLanes<V>) {
        radix4_columns<V, Inv>(n, s, xr, xi, yr, yi, twr, twi);
    } else if (s >= 4) {
        radix4_columns<v4, Inv>(n, s, xr, xi, yr, yi, twr, twi);
    } else if (n1 >= 4) {
        // s == 1: four butterflies side by side, outputs transposed so that
        // each butterfly's four results land next to each other.
        const v4 sv = splat<v4>(sg);
        // n1 is a power of two here, so n1 >= 4 makes it a multiple of 4 and no butterflies remain
        // after the loop.
        for (std::size_t p = 0; p < n1; p += 4) {
            v4 o0r, o0i, o1r, o1i, o2r, o2i, o3r, o3i;
            butterfly4<Inv>(ld<v4>(xr + p), ld<v4>(xi + p), ld<v4>(xr + n1 + p), ld<v4>(xi + n1 + p),
                            ld<v4>(xr + 2 * n1 + p), ld<v4>(xi + 2 * n1 + p), ld<v4>(xr + 3 * n1 + p),
                            ld<v4>(xi + 3 * n1 + p), ld<v4>(twr + p), sv * ld<v4>(twi + p), ld<v4>(twr + n1 + p),
                            sv * ld<v4>(twi + n1 + p), ld<v4>(twr + 2 * n1 + p), sv * ld<v4>(twi + 2 * n1 + p),
                            o0r, o0i, o1r, o1i, o2r, o2i, o3r, o3i);
            transpose4(o0r, o1r, o2r, o3r);
            transpose4(o0i, o1i, o2i, o3i);
            float* r = yr + 4 * p; float* i = yi + 4 * p;
            st(r, o0r); st(r + 4, o1r); st(r + 8, o2r); st(r + 12, o3r);
            st(i, o0i); st(i + 4, o1i); st(i + 8, o2i); st(i + 12, o3i);
        }
    } else {
        // Reached for stage lengths 4 and 8 at stride 1, where n1 is 1 or 2 and too small to fill
        // a vector.
        for (std::size_t p = 0; p < n1; ++p) {
            for (std::size_t q = 0; q < s; ++q) {
                const std::size_t a = q + s * p, k = s * n1;
                float o0r, o0i, o1r, o1i, o2r, o2i, o3r, o3i;
                butterfly4<Inv>(xr[a], xi[a], xr[a + k], xi[a + k], xr[a + 2 * k], xi[a + 2 * k], xr[a + 3 * k],
                                xi[a + 3 * k], twr[p], sg * twi[p], twr[n1 + p], sg * twi[n1 + p],
                                twr[2 * n1 + p], sg * twi[2 * n1 + p], o0r, o0i, o1r, o1i, o2r, o2i, o3r, o3i);
                const std::size_t y = q + s * 4 * p;
                yr[y] = o0r; yi[y] = o0i;
                yr[y + s] = o1r; yi[y + s] = o1i;
                yr[y + 2 * s] = o2r; yi[y + 2 * s] = o2i;
                yr[y + 3 * s] = o3r; yi[y + 3 * s] = o3i;
            }
        }
    }
}

// Final stage of lengths 2 x 4^k: radix-2 butterflies without twiddles.
template <class V>
ZS_INLINE void radix2_stage(std::size_t s, const float* xr, const float* xi, float* yr, float* yi) {
    constexpr std::size_t L = kLanes<V>;
    // Here s is half of P, which can be less than a vector: P = 2 gives s = 1 and runs only the
    // scalar loop, as does P = 8 with eight lanes. The two-point DFT uses only the factors 1 and
    // -1, so it is the same in both directions.
    std::size_t q = 0;
    for (; q + L <= s; q += L) {
        V ar = ld<V>(xr + q), ai = ld<V>(xi + q), br = ld<V>(xr + s + q), bi = ld<V>(xi + s + q);
        st(yr + q, ar + br); st(yi + q, ai + bi);
        st(yr + s + q, ar - br); st(yi + s + q, ai - bi);
    }
    for (; q < s; ++q) {
        float ar = xr[q], ai = xi[q], br = xr[s + q], bi = xi[s + q];
        yr[q] = ar + br; yi[q] = ai + bi;
        yr[s + q] = ar - br; yi[s + q] = ai - bi;
    }
}

// Small DFTs across the columns for Q = 3 and Q = 5, on a vector of rows (or
// one row, with T = float).
template <bool Inv, typename T>
ZS_INLINE void dft3(T* r, T* i) {
    // The factor is sin(2 pi / 3); the matching cosine is -0.5. For real inputs 1, 2, 3 the sum t1
    // is 5, t2 is -1.5 and d is -0.866, so the forward outputs are 6, -1.5+0.866i and -1.5-0.866i.
    // t2 and d have to be formed before the inputs are overwritten.
    const float s = Inv ? -0.8660254f : 0.8660254f;
    T t1r = r[1] + r[2], t1i = i[1] + i[2];
    T t2r = r[0] - 0.5f * t1r, t2i = i[0] - 0.5f * t1i;
    T dr = s * (r[1] - r[2]), di = s * (i[1] - i[2]);
    r[0] = r[0] + t1r; i[0] = i[0] + t1i;
    // X1 = t2 - i d, X2 = t2 + i d (d already carries the direction's sign).
    r[1] = t2r + di; i[1] = t2i - dr;
    r[2] = t2r - di; i[2] = t2i + dr;
}

template <bool Inv, typename T>
ZS_INLINE void dft5(T* r, T* i) {
    // c1, c2 and s1, s2 are the cosines and sines of one and two fifths of a turn. Inputs 1, 4 and
    // 2, 3 are conjugate partners, so their sums go only with the cosines and their differences
    // only with the sines.
    const float c1 = 0.309017f, c2 = -0.809017f;
    const float s1 = Inv ? -0.95105654f : 0.95105654f;
    const float s2 = Inv ? -0.58778524f : 0.58778524f;
    T a1r = r[1] + r[4], a1i = i[1] + i[4], b1r = r[1] - r[4], b1i = i[1] - i[4];
    T a2r = r[2] + r[3], a2i = i[2] + i[3], b2r = r[2] - r[3], b2i = i[2] - i[3];
    T x0r = r[0], x0i = i[0];
    T p1r = x0r + c1 * a1r + c2 * a2r, p1i = x0i + c1 * a1i + c2 * a2i;
    T p2r = x0r + c2 * a1r + c1 * a2r, p2i = x0i + c2 * a1i + c1 * a2i;
    T q1r = s1 * b1r + s2 * b2r, q1i = s1 * b1i + s2 * b2i;
    // For output 2 the angles double: four fifths of a turn has cosine c1 and sine -s1, which is
    // why c1 and c2 change places in p2 and why b2 enters with a minus here.
    T q2r = s2 * b1r - s1 * b2r, q2i = s2 * b1i - s1 * b2i;
    r[0] = x0r + a1r + a2r; i[0] = x0i + a1i + a2i;
    // -i q = (q.im, -q.re)
    r[1] = p1r + q1i; i[1] = p1i - q1r;
    r[4] = p1r - q1i; i[4] = p1i + q1r;
    r[2] = p2r + q2i; i[2] = p2i - q2r;
    r[3] = p2r - q2i; i[3] = p2i + q2r;
}

// Q has to be 3 or 5; the else branch takes any other value as 5.
template <bool Inv, int Q, typename T>
ZS_INLINE void small_dft(T* r, T* i) {
    if constexpr (Q == 3) dft3<Inv>(r, i);
    else dft5<Inv>(r, i);
}

constexpr double kTwoPi = 6.283185307179586476925286766559;

// A relaxed atomic is enough because the flag stands alone and publishes no other data.
std::atomic<bool> g_wide_vectors{true};

// Guards the AVX entry points: running them on a processor without AVX would raise an illegal
// instruction. Where the check is not available the answer is false, which selects the four-lane
// path.
bool cpu_has_wide_vectors() {
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
    return __builtin_cpu_supports("avx");
#else
    return false;
#endif
}

}  // namespace

// Takes effect at the next resize, which copies the decision into the object. An FFT already sized
// keeps its path, so a transform cannot change vector width between two of its steps.
void set_fft_wide_vectors(bool enabled) { g_wide_vectors.store(enabled, std::memory_order_relaxed); }

// The kernels behind both transforms, written once for a vector type V.
struct FftKernels {
    // Runs one transform of length P, reading the tables of f and writing its scratch. The input
    // must not overlap the output: with an odd number of stages the first one already writes the
    // output while it still reads the input.
    template <class V, bool Inv>
    static ZS_INLINE void pow2_fft(MixedRadixFft& f, const float* in_re, const float* in_im, float* out_re,
                                   float* out_im) {
        const std::size_t k = f.stages_.size() + (f.radix2_tail_ ? 1 : 0);
        // P = 1 has no stages, and a one-point transform is a copy.
        if (k == 0) {
            out_re[0] = in_re[0];
            out_im[0] = in_im[0];
            return;
        }
        // Ping-pong between the output and the scratch so that the last
        // stage writes the output; the input is only read.
        const float* xr = in_re;
        const float* xi = in_im;
        for (std::size_t i = 1; i <= k; ++i) {
            // Counting back from the last stage fixes the target. P = 32 has stages of 32, 8 and a
            // radix-2 tail, so the targets are output, scratch, output; P = 16 has two stages and
            // starts in the scratch.
            const bool to_out = ((k - i) % 2) == 0;
            float* yr = to_out ? out_re : f.scratch_re_.data();
            float* yi = to_out ? out_im : f.scratch_im_.data();
            if (i <= f.stages_.size()) {
                const MixedRadixFft::Stage& sg = f.stages_[i - 1];
                radix4_stage<V, Inv>(sg.n, sg.s, xr, xi, yr, yi, f.tw_re_.data() + sg.tw, f.tw_im_.data() + sg.tw);
            } else {
                radix2_stage<V>(f.p_ / 2, xr, xi, yr, yi);
            }
            xr = yr;
            xi = yi;
        }
    }

    template <class V, bool Inv>
    static ZS_INLINE void outer_twiddle(MixedRadixFft& f, float* out_re, float* out_im) {
        constexpr std::size_t L = kLanes<V>;
        const float sg = Inv ? -1.0f : 1.0f;
        const std::size_t P = f.p_;
        // Column 0 would be multiplied by 1, so it is skipped and the tables hold only Q - 1
        // columns, column c starting at (c - 1) * P.
        for (std::size_t c = 1; c < f.q_; ++c) {
            float* r = out_re + c * P;
            float* i = out_im + c * P;
            const float* wr = f.outer_re_.data() + (c - 1) * P;
            const float* wi = f.outer_im_.data() + (c - 1) * P;
            std::size_t j = 0;
            for (; j + L <= P; j += L) {
                V xr = ld<V>(r + j), xi = ld<V>(i + j), tr = ld<V>(wr + j), ti = splat<V>(sg) * ld<V>(wi + j);
                st(r + j, xr * tr - xi * ti);
                st(i + j, xr * ti + xi * tr);
            }
            for (; j < P; ++j) {
                float xr = r[j], xi = i[j], tr = wr[j], ti = sg * wi[j];
                r[j] = xr * tr - xi * ti;
                i[j] = xr * ti + xi * tr;
            }
        }
    }

    // The small DFTs for Q = 3 or 5, with Q fixed so that the rows stay in
    // registers.
    // The outer twiddles are applied here too (their own plan step then has
    // nothing left to do), saving a pass over the data.
    template <class V, bool Inv, int Q>
    static ZS_INLINE void column_dft_fixed(const MixedRadixFft& f, float* out_re, float* out_im) {
        constexpr std::size_t L = kLanes<V>;
        const std::size_t P = f.p_;
        const float* twr = f.outer_re_.data();
        const float* twi = f.outer_im_.data();
        const V sg = splat<V>(Inv ? -1.0f : 1.0f);
        std::size_t j = 0;
        // Works in place on rows: element j of every column is loaded and twiddled before any
        // result is stored, so the stores cannot disturb inputs still to be read. Result t of row
        // j lands at t * P + j, which is its final bin.
        for (; j + L <= P; j += L) {
            V r[Q], i[Q];
            r[0] = ld<V>(out_re + j);
            i[0] = ld<V>(out_im + j);
            for (int c = 1; c < Q; ++c) {
                const V xr = ld<V>(out_re + c * P + j), xi = ld<V>(out_im + c * P + j);
                const V tr = ld<V>(twr + (c - 1) * P + j), ti = sg * ld<V>(twi + (c - 1) * P + j);
                r[c] = xr * tr - xi * ti;
                i[c] = xr * ti + xi * tr;
            }
            small_dft<Inv, Q>(r, i);
            for (int c = 0; c < Q; ++c) {
                st(out_re + c * P + j, r[c]);
                st(out_im + c * P + j, i[c]);
            }
        }
        // Takes the rows that do not fill a vector. When P is smaller than the lane count, as with
        // m = 3 where P = 1, this loop does all the work.
        for (; j < P; ++j) {
            float r[Q], i[Q];
            r[0] = out_re[j];
            i[0] = out_im[j];
            for (int c = 1; c < Q; ++c) {
                const float xr = out_re[c * P + j], xi = out_im[c * P + j];
                const float tr = twr[(c - 1) * P + j], ti = (Inv ? -1.0f : 1.0f) * twi[(c - 1) * P + j];
                r[c] = xr * tr - xi * ti;
                i[c] = xr * ti + xi * tr;
            }
            small_dft<Inv, Q>(r, i);
            for (int c = 0; c < Q; ++c) {
                out_re[c * P + j] = r[c];
                out_im[c * P + j] = i[c];
            }
        }
    }

    // Column c receives inputs c, c + Q, c + 2Q, ...: four rows at a time
    // by shuffles for Q = 3 and 5, the rest one by one.
    template <int Q>
    static ZS_INLINE void deinterleave_fixed(std::size_t P, const float* in, float* out) {
        // Four rows are 4 * Q consecutive floats, exactly Q vectors of four, so nothing beyond the
        // input is read. Four lanes are used whatever the vector width of the other kernels.
        std::size_t j = 0;
        for (; j + 4 <= P; j += 4) {
            const float* e = in + Q * j;
            v4 col[Q];
            if constexpr (Q == 3) {
                const v4 a = ld<v4>(e), b = ld<v4>(e + 4), c = ld<v4>(e + 8);
                // Column 0 needs inputs 0, 3, 6, 9. The inner shuffle takes 0, 3 from a and 6 from
                // b, and the outer one adds c[1], which is input 9. The trailing 0 indices in the
                // inner masks are fillers whose lanes are not picked up.
                col[0] = ZS_SHUF4(ZS_SHUF4(a, b, 0, 3, 6, 0), c, 0, 1, 2, 5);
                col[1] = ZS_SHUF4(ZS_SHUF4(a, b, 1, 4, 7, 0), c, 0, 1, 2, 6);
                col[2] = ZS_SHUF4(ZS_SHUF4(a, b, 2, 5, 0, 0), c, 0, 1, 4, 7);
            } else {
                const v4 a = ld<v4>(e), b = ld<v4>(e + 4), c = ld<v4>(e + 8), d = ld<v4>(e + 12),
                         g = ld<v4>(e + 16);
                // Each column is built from two pairs. Column 0 takes 0 and 5 from a and b, then
                // 10 and 15 from c and d; column 4 takes 4 and 9, then 14 and 19.
                col[0] = ZS_SHUF4(ZS_SHUF4(a, b, 0, 5, 0, 0), ZS_SHUF4(c, d, 2, 7, 0, 0), 0, 1, 4, 5);
                col[1] = ZS_SHUF4(ZS_SHUF4(a, b, 1, 6, 0, 0), ZS_SHUF4(c, g, 3, 4, 0, 0), 0, 1, 4, 5);
                col[2] = ZS_SHUF4(ZS_SHUF4(a, b, 2, 7, 0, 0), ZS_SHUF4(d, g, 0, 5, 0, 0), 0, 1, 4, 5);
                col[3] = ZS_SHUF4(ZS_SHUF4(a, c, 3, 4, 0, 0), ZS_SHUF4(d, g, 1, 6, 0, 0), 0, 1, 4, 5);
                col[4] = ZS_SHUF4(ZS_SHUF4(b, c, 0, 5, 0, 0), ZS_SHUF4(d, g, 2, 7, 0, 0), 0, 1, 4, 5);
            }
            for (int k = 0; k < Q; ++k) st(out + k * P + j, col[k]);
        }
        for (; j < P; ++j)
            for (int k = 0; k < Q; ++k) out[k * P + j] = in[k + Q * j];
    }

    template <class V, bool Inv>
    static ZS_INLINE void column_dft(MixedRadixFft& f, float* out_re, float* out_im) {
        const std::size_t P = f.p_, Q = f.q_;
        // The fixed forms apply the outer twiddles themselves and so return before the separate
        // pass below. Running both would twiddle the data twice.
        if (Q == 3) return column_dft_fixed<V, Inv, 3>(f, out_re, out_im);
        if (Q == 5) return column_dft_fixed<V, Inv, 5>(f, out_re, out_im);
        outer_twiddle<V, Inv>(f, out_re, out_im);
        // Any other odd factor: a direct DFT per row, through the column
        // buffer (its input is no longer needed).
        const float sg = Inv ? -1.0f : 1.0f;
        for (std::size_t j = 0; j < P; ++j) {
            for (std::size_t t = 0; t < Q; ++t) {
                // The sums are kept in double so that rounding does not build up over Q terms; the
                // single products are still formed in float. The cost grows with P * Q * Q, so a
                // large odd factor is slow.
                double ar = 0.0, ai = 0.0;
                for (std::size_t c = 0; c < Q; ++c) {
                    const float wr = f.dft_re_[t * Q + c], wi = sg * f.dft_im_[t * Q + c];
                    const float xr = out_re[c * P + j], xi = out_im[c * P + j];
                    ar += static_cast<double>(xr * wr - xi * wi);
                    ai += static_cast<double>(xr * wi + xi * wr);
                }
                // Results cannot go straight back into the row, because the next t still reads all
                // Q of its values. They collect in the column buffer and are copied out once all
                // rows are finished.
                f.cols_re_[t * P + j] = static_cast<float>(ar);
                f.cols_im_[t * P + j] = static_cast<float>(ai);
            }
        }
        std::memcpy(out_re, f.cols_re_.data(), f.m_ * sizeof(float));
        std::memcpy(out_im, f.cols_im_.data(), f.m_ * sizeof(float));
    }

    template <class V, bool Inv>
    static ZS_INLINE void run_step(MixedRadixFft& f, std::size_t s, const float* in_re, const float* in_im,
                                   float* out_re, float* out_im) {
        // A pure power of two is done in a single step, and s is not looked at.
        if (f.q_ == 1) {
            pow2_fft<V, Inv>(f, in_re, in_im, out_re, out_im);
            return;
        }
        const std::size_t P = f.p_, Q = f.q_;
        // For m = 12, P is 4 and Q is 3: step 0 de-interleaves, steps 1 to 3 transform one column
        // each, step 4 does nothing and step 5 combines. The caller's input is read in step 0
        // only, and the output is first written in step 1.
        if (s == 0) {
            if (Q == 3) {
                deinterleave_fixed<3>(P, in_re, f.cols_re_.data());
                deinterleave_fixed<3>(P, in_im, f.cols_im_.data());
                return;
            }
            if (Q == 5) {
                deinterleave_fixed<5>(P, in_re, f.cols_re_.data());
                deinterleave_fixed<5>(P, in_im, f.cols_im_.data());
                return;
            }
            for (std::size_t c = 0; c < Q; ++c) {
                float* r = f.cols_re_.data() + c * P;
                float* i = f.cols_im_.data() + c * P;
                for (std::size_t j = 0; j < P; ++j) {
                    r[j] = in_re[c + Q * j];
                    i[j] = in_im[c + Q * j];
                }
            }
        } else if (s <= Q) {
            // The columns go one per step and share the scratch buffer, so they cannot run at the
            // same time on one object.
            const std::size_t c = s - 1;
            pow2_fft<V, Inv>(f, f.cols_re_.data() + c * P, f.cols_im_.data() + c * P, out_re + c * P,
                             out_im + c * P);
        } else if (s == Q + 1) {
            // Outer twiddles: folded into the small DFTs of the next step.
        } else {
            // Updates the output in place, so a repeated call would transform the data again.
            column_dft<V, Inv>(f, out_re, out_im);
        }
    }

    // Half-bin real transform: packing of the input and combination of the
    // bin pairs k, M - 1 - k (forward), and their reverse (inverse).
    template <class V>
    static ZS_INLINE void pack_forward(HalfBinRealFft& h, const float* time) {
        constexpr std::size_t L = kLanes<V>;
        const std::size_t M = h.m_;
        std::size_t m = 0;
        for (; m + L <= M; m += L) {
            const V lo = ld<V>(time + 2 * m), hi = ld<V>(time + 2 * m + L);
            const V xr = evens(lo, hi), xi = odds(lo, hi);
            const V wr = ld<V>(h.in_tw_re_.data() + m), wi = ld<V>(h.in_tw_im_.data() + m);
            st(h.a_re_.data() + m, xr * wr - xi * wi);
            st(h.a_im_.data() + m, xr * wi + xi * wr);
        }
        for (; m < M; ++m) {
            const float xr = time[2 * m], xi = time[2 * m + 1];
            const float wr = h.in_tw_re_[m], wi = h.in_tw_im_[m];
            h.a_re_[m] = xr * wr - xi * wi;
            h.a_im_[m] = xr * wi + xi * wr;
        }
    }

    // The FFT output Z mixes the even-sample spectrum E and the odd-sample spectrum O as E + iO.
    // Because the samples are real, conj(Z[M-1-k]) equals E - iO, so half the sum gives E and half
    // the difference gives iO. One twiddle product then yields both bin k and bin M - 1 - k.
    template <class V>
    static ZS_INLINE void unpack_forward(HalfBinRealFft& h, std::complex<float>* bins) {
        constexpr std::size_t L = kLanes<V>;
        const std::size_t M = h.m_;
        const float* fre = h.b_re_.data();
        const float* fim = h.b_im_.data();
        float* out = reinterpret_cast<float*>(bins);
        // Whole vectors of pairs while both ends stay apart, then one by one.
        std::size_t k = 0;
        // For M = 12 and four lanes the loop runs once, pairing bins 0 to 3 with 11 down to 8. A
        // second pass would make the two ends meet, so pairs 4, 7 and 5, 6 are left to the scalar
        // loop.
        for (; k + L <= M / 2; k += L) {
            // The upper block is loaded from its lowest index and reversed, which lines up lane l
            // with bin M - 1 - k - l. The upper results are reversed again before they are stored.
            const std::size_t r = M - L - k;
            const V fr = ld<V>(fre + k), fi = ld<V>(fim + k);
            const V gr = rev(ld<V>(fre + r)), gi = -rev(ld<V>(fim + r));
            const V half = splat<V>(0.5f);
            const V ar = half * (fr + gr), ai = half * (fi + gi);
            const V br = half * (fr - gr), bi = half * (fi - gi);
            const V tr = ld<V>(h.out_tw_re_.data() + k), ti = ld<V>(h.out_tw_im_.data() + k);
            const V btr = br * tr - bi * ti, bti = br * ti + bi * tr;
            const V xr = ar + btr, xi = ai + bti;
            const V yr = rev(ar - btr), yi = rev(-(ai - bti));
            st(out + 2 * k, zip_lo(xr, xi));
            st(out + 2 * k + L, zip_hi(xr, xi));
            st(out + 2 * r, zip_lo(yr, yi));
            st(out + 2 * r + L, zip_hi(yr, yi));
        }
        // When M is odd the last k is the middle bin, its own partner, so both stores below go to
        // the same place and the one for k stands.
        for (; k <= (M - 1) / 2; ++k) {
            const std::size_t r = M - 1 - k;
            const float fr = fre[k], fi = fim[k];
            const float gr = fre[r], gi = -fim[r];
            const float ar = 0.5f * (fr + gr), ai = 0.5f * (fi + gi);
            const float br = 0.5f * (fr - gr), bi = 0.5f * (fi - gi);
            const float tr = h.out_tw_re_[k], ti = h.out_tw_im_[k];
            const float btr = br * tr - bi * ti, bti = br * ti + bi * tr;
            bins[r] = std::complex<float>(ar - btr, -(ai - bti));
            bins[k] = std::complex<float>(ar + btr, ai + bti);
        }
    }

    // Reverses unpack_forward but leaves out the factor 0.5, so the result is twice the packed
    // spectrum. Together with the unscaled inverse FFT, which multiplies by M, forward followed by
    // inverse returns the samples times n = 2M: 8 times for n = 8.
    template <class V>
    static ZS_INLINE void pack_inverse(HalfBinRealFft& h, const std::complex<float>* bins) {
        constexpr std::size_t L = kLanes<V>;
        const std::size_t M = h.m_;
        const float* in = reinterpret_cast<const float*>(bins);
        float* are = h.a_re_.data();
        float* aim = h.a_im_.data();
        std::size_t k = 0;
        for (; k + L <= M / 2; k += L) {
            const std::size_t r = M - L - k;
            const V p0 = ld<V>(in + 2 * k), p1 = ld<V>(in + 2 * k + L);
            const V xr = evens(p0, p1), xi = odds(p0, p1);
            const V q0 = ld<V>(in + 2 * r), q1 = ld<V>(in + 2 * r + L);
            const V yr = rev(evens(q0, q1)), yi = -rev(odds(q0, q1));
            const V ar = xr + yr, ai = xi + yi;
            const V dr = xr - yr, di = xi - yi;
            // b = d x conj(T)
            const V tr = ld<V>(h.out_tw_re_.data() + k), ti = -ld<V>(h.out_tw_im_.data() + k);
            const V br = dr * tr - di * ti, bi = dr * ti + di * tr;
            st(are + k, ar + br);
            st(aim + k, ai + bi);
            st(are + r, rev(ar - br));
            st(aim + r, rev(-(ai - bi)));
        }
        for (; k <= (M - 1) / 2; ++k) {
            const std::size_t r = M - 1 - k;
            const float xr = bins[k].real(), xi = bins[k].imag();
            const float yr = bins[r].real(), yi = -bins[r].imag();
            const float ar = xr + yr, ai = xi + yi;
            const float dr = xr - yr, di = xi - yi;
            const float tr = h.out_tw_re_[k], ti = -h.out_tw_im_[k];
            const float br = dr * tr - di * ti, bi = dr * ti + di * tr;
            are[r] = ar - br;
            aim[r] = -(ai - bi);
            are[k] = ar + br;
            aim[k] = ai + bi;
        }
    }

    // Removes the half-bin phase with the conjugate input twiddle, then writes real and imaginary
    // parts back as neighbouring samples 2m and 2m + 1.
    template <class V>
    static ZS_INLINE void unpack_inverse(HalfBinRealFft& h, float* time) {
        constexpr std::size_t L = kLanes<V>;
        const std::size_t M = h.m_;
        std::size_t m = 0;
        for (; m + L <= M; m += L) {
            const V zr = ld<V>(h.b_re_.data() + m), zi = ld<V>(h.b_im_.data() + m);
            const V wr = ld<V>(h.in_tw_re_.data() + m), wi = -ld<V>(h.in_tw_im_.data() + m);
            const V yr = zr * wr - zi * wi, yi = zr * wi + zi * wr;
            st(time + 2 * m, zip_lo(yr, yi));
            st(time + 2 * m + L, zip_hi(yr, yi));
        }
        for (; m < M; ++m) {
            const float zr = h.b_re_[m], zi = h.b_im_[m];
            const float wr = h.in_tw_re_[m], wi = -h.in_tw_im_[m];
            time[2 * m] = zr * wr - zi * wi;
            time[2 * m + 1] = zr * wi + zi * wr;
        }
    }

    template <class V>
    static ZS_INLINE void half_forward(HalfBinRealFft& h, std::size_t s, const float* time,
                                       std::complex<float>* bins) {
        // Step 0 packs, steps 1 to last - 1 are the FFT's own steps shifted by one, and step last
        // unpacks; a greater s does nothing. The input is read only in step 0 and the bins are
        // written only in the last step, with the object's buffers holding everything in between.
        const std::size_t last = h.fft_.step_count() + 1;
        if (s == 0) pack_forward<V>(h, time);
        else if (s < last)
            run_step<V, false>(h.fft_, s - 1, h.a_re_.data(), h.a_im_.data(), h.b_re_.data(), h.b_im_.data());
        else if (s == last) unpack_forward<V>(h, bins);
    }

    template <class V>
    static ZS_INLINE void half_inverse(HalfBinRealFft& h, std::size_t s, const std::complex<float>* bins,
                                       float* time) {
        const std::size_t last = h.fft_.step_count() + 1;
        if (s == 0) pack_inverse<V>(h, bins);
        else if (s < last)
            run_step<V, true>(h.fft_, s - 1, h.a_re_.data(), h.a_im_.data(), h.b_re_.data(), h.b_im_.data());
        else if (s == last) unpack_inverse<V>(h, time);
    }

    // Entry points: the same kernels compiled for the baseline and, on x86,
    // for AVX.
    template <bool Inv>
    static void step_base(MixedRadixFft& f, std::size_t s, const float* a, const float* b, float* c, float* d) {
        run_step<v4, Inv>(f, s, a, b, c, d);
    }
    static void half_forward_base(HalfBinRealFft& h, std::size_t s, const float* t, std::complex<float>* x) {
        half_forward<v4>(h, s, t, x);
    }
    static void half_inverse_base(HalfBinRealFft& h, std::size_t s, const std::complex<float>* x, float* t) {
        half_inverse<v4>(h, s, x, t);
    }
#if defined(__x86_64__) || defined(__i386__)
    // The target attribute permits AVX instructions in this body and in the kernels inlined into
    // it, without raising the requirement for the rest of the program. It may run only when
    // cpu_has_wide_vectors was true.
    template <bool Inv>
    __attribute__((target("avx"))) static void step_wide(MixedRadixFft& f, std::size_t s, const float* a,
                                                         const float* b, float* c, float* d) {
        run_step<v8, Inv>(f, s, a, b, c, d);
    }
    __attribute__((target("avx"))) static void half_forward_wide(HalfBinRealFft& h, std::size_t s, const float* t,
                                                                 std::complex<float>* x) {
        half_forward<v8>(h, s, t, x);
    }
    __attribute__((target("avx"))) static void half_inverse_wide(HalfBinRealFft& h, std::size_t s,
                                                                 const std::complex<float>* x, float* t) {
        half_inverse<v8>(h, s, x, t);
    }
#else
    // Without x86 the wide names still have to exist so that the callers compile; they forward to
    // the four-lane code.
    template <bool Inv>
    static void step_wide(MixedRadixFft& f, std::size_t s, const float* a, const float* b, float* c, float* d) {
        step_base<Inv>(f, s, a, b, c, d);
    }
    static void half_forward_wide(HalfBinRealFft& h, std::size_t s, const float* t, std::complex<float>* x) {
        half_forward_base(h, s, t, x);
    }
    static void half_inverse_wide(HalfBinRealFft& h, std::size_t s, const std::complex<float>* x, float* t) {
        half_inverse_base(h, s, x, t);
    }
#endif
};

// Splits m into P times an odd Q: 12 becomes 4 * 3, 40 becomes 8 * 5, and 16 leaves Q = 1. A
// length of 0 counts as 1. Tables and buffers are sized here, so the steps allocate nothing; a new
// length needs a new call.
void MixedRadixFft::resize(std::size_t m) {
    if (m == 0) m = 1;
    m_ = m;
    p_ = 1;
    q_ = m;
    while (q_ % 2 == 0) {
        p_ *= 2;
        q_ /= 2;
    }
    wide_ = g_wide_vectors.load(std::memory_order_relaxed) && cpu_has_wide_vectors();
    stages_.clear();
    tw_re_.clear();
    tw_im_.clear();
    std::size_t n = p_, s = 1;
    // Each pass divides the sub-length by 4 and multiplies the stride by 4, so n * s stays equal
    // to P. P = 32 gives (32, 1) and (8, 4) and leaves n = 2.
    while (n >= 4) {
        // The table size before the pushes is this stage's offset. All stages share one table, and
        // offsets stay valid when it grows, where pointers would not.
        Stage sg{n, s, tw_re_.size()};
        const std::size_t n1 = n / 4;
        for (std::size_t k = 1; k <= 3; ++k) {
            for (std::size_t p = 0; p < n1; ++p) {
                // Angles are computed in double and rounded to float once, at the end. For n = 16,
                // k = 2, p = 1 the angle is -pi / 4.
                const double a = -kTwoPi * static_cast<double>(k * p) / static_cast<double>(n);
                tw_re_.push_back(static_cast<float>(std::cos(a)));
                tw_im_.push_back(static_cast<float>(std::sin(a)));
            }
        }
        stages_.push_back(sg);
        n /= 4;
        s *= 4;
    }
    // n ends at 1 or 2, and a remaining 2 calls for one radix-2 stage.
    radix2_tail_ = (n == 2);

    outer_re_.assign(p_ * (q_ - 1), 0.0f);
    outer_im_.assign(p_ * (q_ - 1), 0.0f);
    for (std::size_t c = 1; c < q_; ++c) {
        for (std::size_t j = 0; j < p_; ++j) {
            // Reducing j * c modulo m keeps the angle within one turn, where sine and cosine lose
            // least precision. For m = 12, j = 3 and c = 2 it is -pi, a factor of -1.
            const double a = -kTwoPi * static_cast<double>((j * c) % m_) / static_cast<double>(m_);
            outer_re_[j + (c - 1) * p_] = static_cast<float>(std::cos(a));
            outer_im_[j + (c - 1) * p_] = static_cast<float>(std::sin(a));
        }
    }
    dft_re_.clear();
    dft_im_.clear();
    // Q = 3 and 5 have their own kernels, so only larger odd factors need the full Q by Q matrix.
    if (q_ > 5) {
        dft_re_.resize(q_ * q_);
        dft_im_.resize(q_ * q_);
        for (std::size_t t = 0; t < q_; ++t) {
            for (std::size_t c = 0; c < q_; ++c) {
                const double a = -kTwoPi * static_cast<double>((t * c) % q_) / static_cast<double>(q_);
                dft_re_[t * q_ + c] = static_cast<float>(std::cos(a));
                dft_im_[t * q_ + c] = static_cast<float>(std::sin(a));
            }
        }
    }
    // A pure power of two never goes through columns, so these buffers stay empty for it. The
    // scratch needs just P values because a single column is transformed at a time.
    cols_re_.assign(q_ > 1 ? m_ : 0, 0.0f);
    cols_im_.assign(q_ > 1 ? m_ : 0, 0.0f);
    scratch_re_.assign(p_, 0.0f);
    scratch_im_.assign(p_, 0.0f);
    // Q = 1: one transform. Otherwise de-interleave, Q column transforms,
    // outer twiddles and the small DFTs across the columns.
    steps_ = (q_ == 1) ? 1 : q_ + 3;
}

// Valid steps are 0 to steps_ - 1, taken in ascending order with the same buffers throughout.
// Splitting the work this way lets a caller spread one transform over several calls.
void MixedRadixFft::forward_step(std::size_t s, const float* in_re, const float* in_im, float* out_re, float* out_im) {
    if (wide_) FftKernels::step_wide<false>(*this, s, in_re, in_im, out_re, out_im);
    else FftKernels::step_base<false>(*this, s, in_re, in_im, out_re, out_im);
}

// Applies no 1 / m factor, so inverse after forward returns the input multiplied by m.
void MixedRadixFft::inverse_step(std::size_t s, const float* in_re, const float* in_im, float* out_re, float* out_im) {
    if (wide_) FftKernels::step_wide<true>(*this, s, in_re, in_im, out_re, out_im);
    else FftKernels::step_base<true>(*this, s, in_re, in_im, out_re, out_im);
}

void MixedRadixFft::forward(const float* in_re, const float* in_im, float* out_re, float* out_im) {
    for (std::size_t s = 0; s < steps_; ++s) forward_step(s, in_re, in_im, out_re, out_im);
}

void MixedRadixFft::inverse(const float* in_re, const float* in_im, float* out_re, float* out_im) {
    for (std::size_t s = 0; s < steps_; ++s) inverse_step(s, in_re, in_im, out_re, out_im);
}

// The length is at least 2 and is rounded up to an even number, so 5 becomes 6; the samples are
// packed in pairs and an odd one would have no partner. Callers have to size their buffers for the
// rounded length.
void HalfBinRealFft::resize(std::size_t n) {
    if (n < 2) n = 2;
    n += n % 2;
    n_ = n;
    m_ = n / 2;
    fft_.resize(m_);
    a_re_.assign(m_, 0.0f);
    a_im_.assign(m_, 0.0f);
    b_re_.assign(m_, 0.0f);
    b_im_.assign(m_, 0.0f);
    in_tw_re_.resize(m_);
    in_tw_im_.resize(m_);
    // A bin at k + 1/2 gives sample 2m an extra phase of -2 pi * 2m * 0.5 / n, which is -2 pi m /
    // n. For n = 8 and m = 1 that is -pi / 4.
    for (std::size_t m = 0; m < m_; ++m) {
        const double a = -kTwoPi * static_cast<double>(m) / static_cast<double>(n_);
        in_tw_re_[m] = static_cast<float>(std::cos(a));
        in_tw_im_[m] = static_cast<float>(std::sin(a));
    }
    // One twiddle serves a pair of bins, so about half of M is enough. The highest index used is
    // (M - 1) / 2, which lies within the M / 2 + 1 entries.
    out_tw_re_.resize(m_ / 2 + 1);
    out_tw_im_.resize(m_ / 2 + 1);
    for (std::size_t k = 0; k <= m_ / 2; ++k) {
        // The pair (sin t, -cos t) is -i * exp(i t). The -i cancels the i that packing put in
        // front of the odd samples, and exp(i t) is the delay of one sample at frequency k + 1/2.
        const double t = -kTwoPi * (static_cast<double>(k) + 0.5) / static_cast<double>(n_);
        out_tw_re_[k] = static_cast<float>(std::sin(t));
        out_tw_im_[k] = static_cast<float>(-std::cos(t));
    }
}

// The inner FFT decides the width for the packing kernels as well, so the whole transform runs on
// one path.
void HalfBinRealFft::forward_step(std::size_t s, const float* time, std::complex<float>* bins) {
    if (fft_.wide_vectors()) FftKernels::half_forward_wide(*this, s, time, bins);
    else FftKernels::half_forward_base(*this, s, time, bins);
}

void HalfBinRealFft::inverse_step(std::size_t s, const std::complex<float>* bins, float* time) {
    if (fft_.wide_vectors()) FftKernels::half_inverse_wide(*this, s, bins, time);
    else FftKernels::half_inverse_base(*this, s, bins, time);
}

// Runs the whole schedule at once, giving the same result as calling the steps one by one.
void HalfBinRealFft::forward(const float* time, std::complex<float>* bins) {
    const std::size_t n = step_count();
    for (std::size_t s = 0; s < n; ++s) forward_step(s, time, bins);
}

// The output carries a factor of n, which the caller has to divide out to get the samples back at
// their first level.
void HalfBinRealFft::inverse(const std::complex<float>* bins, float* time) {
    const std::size_t n = step_count();
    for (std::size_t s = 0; s < n; ++s) inverse_step(s, bins, time);
}

}  // namespace zendri
