// AVX2 kernels of the LFO shapes over a run of samples, lane i for sample i,
// each lane the portable code's double operations in its order, so that
// both give the same bits. Call them only where `avx2_path()` holds.
#pragma once

namespace zendri_synth::dsp {

// The sine shape at phase[i] - origin cycles for i < count (a multiple of
// four), read from the 2049-point sine table T with linear interpolation and
// rounded to float.
void lfo_sine_avx2(const double* phase, double origin, const float* T, unsigned count, float* out);

}  // namespace zendri_synth::dsp
