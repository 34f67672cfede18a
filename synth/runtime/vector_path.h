// Which instruction set the voice's vector kernels use: AVX-512 (F, DQ, VL)
// for the kernels that have such a form and AVX2 with FMA for the others
// when the processor has them, AVX2 with FMA alone, or the portable SSE2
// forms. All give the same bits, lane by lane the same double operations in
// the same order.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>

namespace zendri_synth::dsp {

enum class VectorPath : uint8_t { portable = 0, avx2 = 1, avx512 = 2 };

namespace vector_path_detail {
extern std::atomic<VectorPath> path;
}

// Decided when the library loads; inline, as the voices ask several times a sample.
inline VectorPath vector_path() { return vector_path_detail::path.load(std::memory_order_relaxed); }
// AVX2 with FMA, alone or under AVX-512.
inline bool avx2_path() { return vector_path() >= VectorPath::avx2; }
// For tests that compare the paths; false when the processor lacks the set.
bool force_vector_path(VectorPath path);

// std::fma without its library call where the vector path has the
// instruction: both round once, so the bits agree. Inline assembly, as the
// baseline build may not name the instruction through an intrinsic.
inline double fused_multiply_add(double a, double b, double c) {
  if (avx2_path()) {
    asm("vfmadd231sd %2, %1, %0" : "+x"(c) : "x"(a), "x"(b));
    return c;
  }
  return std::fma(a, b, c);
}

}  // namespace zendri_synth::dsp
