// The library's tanh (the rational approximation the matrix library applies
// element-wise, unfused multiplies and adds) in AVX2 or AVX-512 vectors,
// giving exactly the bits of the matrix library's own path.
#pragma once

namespace nam {
namespace detail {

// In place over size values; false (nothing done) when the processor has
// neither instruction set.
bool vector_tanh(float* data, long size);

enum class TanhPath { avx2, avx512 };
// One path, for tests; the path must be available.
void vector_tanh_with(TanhPath path, float* data, long size);

}  // namespace detail
}  // namespace nam
