#include "synth/runtime/vector_path.h"

#include <atomic>

namespace zendri_synth::dsp {

namespace {

bool avx2_available() {
  __builtin_cpu_init();  // may run before main
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

bool avx512_available() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
         __builtin_cpu_supports("avx512vl");
}

// Decided while the library loads, so that the audio thread never meets a
// guarded first initialisation.
const bool gAvx2 = avx2_available();
const bool gAvx512 = gAvx2 && avx512_available();

}  // namespace

std::atomic<VectorPath> vector_path_detail::path{gAvx512 ? VectorPath::avx512
                                                 : gAvx2 ? VectorPath::avx2
                                                         : VectorPath::portable};

bool force_vector_path(VectorPath path) {
  if ((path == VectorPath::avx2 && !gAvx2) || (path == VectorPath::avx512 && !gAvx512)) return false;
  vector_path_detail::path.store(path, std::memory_order_relaxed);
  return true;
}

}  // namespace zendri_synth::dsp
