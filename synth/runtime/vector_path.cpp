#include "synth/runtime/vector_path.h"

#include <atomic>

namespace zendri_synth::dsp {

namespace {

bool avx2_available() {
  __builtin_cpu_init();  // may run before main
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

// Decided while the library loads, so that the audio thread never meets a
// guarded first initialisation.
const bool gAvx2 = avx2_available();

}  // namespace

std::atomic<VectorPath> vector_path_detail::path{gAvx2 ? VectorPath::avx2 : VectorPath::portable};

bool force_vector_path(VectorPath path) {
  if (path == VectorPath::avx2 && !gAvx2) return false;
  vector_path_detail::path.store(path, std::memory_order_relaxed);
  return true;
}

}  // namespace zendri_synth::dsp
