// The standard capture layout of the WaveNet run by one fixed-shape kernel:
// two arrays of plain layers (no gating, no head 1x1, no modulators, a layer
// 1x1, tanh, kernel size 3, any dilations), 16 channels with a head of 8,
// then 8 channels with a head of 1, one input, no condition model and no
// post-stack head. Each layer's input history is planar (frames of one
// channel contiguous), and a layer is computed for a group of frames at a
// time in the vector lanes with its sums, activation, head sum and residual
// kept in registers. The scalar path computes every value with the general
// path's operations in its order, so its output is the general WaveNet's bit
// for bit; the AVX2 and AVX-512 paths fuse each multiply-add into one chain
// per output (half the instructions), so they give each other's bits and the
// general path's to within rounding (WaveNetFused tests).
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "amp/nam/planar_ring.h"

namespace nam {
namespace wavenet {
namespace detail {

class LayerArray;

enum class FusedPath { scalar, avx2, avx512 };
bool fused_path_supported(FusedPath path);
// The widest path this processor runs.
FusedPath best_fused_path();

struct FusedKernels;

class FusedStandardStack {
 public:
  static constexpr int kWide = 16;    // the first array's channels
  static constexpr int kNarrow = 8;   // the second array's channels, the first's head

  // Null when the arrays do not have the layout. Weights are copied from
  // the arrays.
  static std::unique_ptr<FusedStandardStack> make(const std::vector<LayerArray>& arrays, float head_scale,
                                                  FusedPath path);

  // Clears the histories; blocks of up to max_frames frames.
  void SetMaxBufferSize(int max_frames);
  // 1 <= n <= the size set; input and output may be the same array.
  void process(const float* input, float* output, int n);

  bool HasCachedPrewarmState() const { return _cached; }
  // Every history's last frame becomes its prewarmed frame.
  void CacheStateAsPrewarmed();
  void PrewarmFromCache();

 private:
  struct LayerWeights {
    int dilation = 0;
    std::vector<float> conv;  // tap k, output i, input j at (k * C + i) * C + j
    std::vector<float> bias, mixin;
    std::vector<float> w1;  // output i, input j at i * C + j
    std::vector<float> b1;
  };
  template <int C>
  struct Array {
    std::vector<LayerWeights> layers;
    std::vector<::nam::detail::PlanarRing<C>> rings;  // ring l holds layer l's input
    std::vector<float> saved;          // per layer, C values
  };

  FusedStandardStack(const FusedKernels& kernels, float head_scale) : _kernels(kernels), _head_scale(head_scale) {}
  template <int C>
  void run_array(Array<C>& array, float* head, float* residual, int n);

  const FusedKernels& _kernels;
  float _head_scale;
  Array<kWide> _wide;
  Array<kNarrow> _narrow;
  std::vector<float> _rechannel_wide;    // 16 x 1
  std::vector<float> _head_wide;         // 8 x 16, row by row
  std::vector<float> _rechannel_narrow;  // 8 x 16, row by row
  std::vector<float> _head_narrow;       // 1 x 8
  std::vector<float> _head_wide_bias, _head_narrow_bias;  // empty without
  // Planar block buffers: channel j's frames from j * _m.
  std::vector<float> _cond, _heads_wide, _residual_wide, _heads_narrow;
  int _m = 0;
  bool _cached = false;
};

}  // namespace detail
}  // namespace wavenet
}  // namespace nam
