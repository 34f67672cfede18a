// Which instruction set the voice's vector kernels use: AVX2 when the
// processor has it, else the portable SSE2 forms. Both give the same bits,
// lane by lane the same double operations in the same order.
#pragma once

#include <atomic>
#include <cstdint>

namespace zendri_synth::dsp {

enum class VectorPath : uint8_t { portable = 0, avx2 = 1 };

namespace vector_path_detail {
extern std::atomic<VectorPath> path;
}

// Decided when the library loads; inline, as the voices ask several times a sample.
inline VectorPath vector_path() { return vector_path_detail::path.load(std::memory_order_relaxed); }
// For tests that compare the paths; false when the processor lacks the set.
bool force_vector_path(VectorPath path);

}  // namespace zendri_synth::dsp
