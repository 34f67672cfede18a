#pragma once
// The per-voice inner loops: four-point Hermite reads along a stepped read
// position and the envelope-and-pan mix. Each has a portable form and
// AVX2/AVX-512 forms chosen once per process; all of them do the same
// operations in the same order per frame, so they give the same bits.
namespace zendri::sfz::kernels {

// Four-point Hermite interpolation between x0 and x1 at t in [0, 1), on
// floats or lane-wise on the compiler's float vectors (the vector forms use
// it too). Each operation rounds on its own (no fused multiply-add), in this
// order, on every path. The vector forms take and give their values by
// reference: clang refuses vector values passed into or out of a function
// compiled without the vector target.
template <class F>
[[gnu::always_inline]] inline void hermite_to(F& out, const F& xm1, const F& x0, const F& x1, const F& x2,
                                              const F& t) {
    const F c1 = 0.5f * (x1 - xm1);
    const F c2 = xm1 - 2.5f * x0 + 2.0f * x1 - 0.5f * x2;
    const F c3 = 0.5f * (x2 - xm1) + 1.5f * (x0 - x1);
    out = ((c3 * t + c2) * t + c1) * t + x0;
}

template <class F>
[[gnu::always_inline]] inline F hermite(F xm1, F x0, F x1, F x2, F t) {
    F out;
    hermite_to(out, xm1, x0, x1, x2, t);
    return out;
}

enum class Level { Portable, Avx2, Avx512 };
// The best form this processor runs.
Level best_level() noexcept;

// For i in 0..n: out_a[i] (and out_b[i] for two channels) = the Hermite
// interpolation of channel 0 (1) of `frames` (interleaved, `channels` 1 or 2)
// at position pos, then pos += step. Returns the position after the last
// frame. Every position read lies in [1, 2^29) and frames holds two frames
// past the last one.
double hermite_read(const float* frames, int channels, double pos, double step, int n, float* out_a,
                    float* out_b) noexcept;

// out_l[i] += a[i] * gain[i] * gain_l; out_r[i] += b[i] * gain[i] * gain_r;
// gain may be null for a gain of `level` on every frame.
void mix_voice(float* out_l, float* out_r, const float* a, const float* b, const float* gain, float level,
               float gain_l, float gain_r, int n) noexcept;

// The same at a chosen form (at most best_level()), for comparing forms.
double hermite_read_at(Level level, const float* frames, int channels, double pos, double step, int n, float* out_a,
                       float* out_b) noexcept;
void mix_voice_at(Level level, float* out_l, float* out_r, const float* a, const float* b, const float* gain,
                  float constant, float gain_l, float gain_r, int n) noexcept;

}  // namespace zendri::sfz::kernels
