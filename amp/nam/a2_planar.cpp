// The planar models of the capture layout: every history holds one
// contiguous run of frames per channel, and each layer is computed frame by
// frame in registers by code written out for its kernel size and position.
// Float operations follow one fixed order per model (fused steps where the
// order says so), identical on the scalar, AVX2 and AVX-512 paths.
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "amp/nam/target_isa.h"
#include "amp/nam/a2_fast.h"
#include "amp/nam/a2_weights.h"
#include "amp/nam/float_lanes.h"
#include "amp/nam/planar_ring.h"

namespace nam {
namespace wavenet {
namespace a2_fast {

namespace {

struct LayerArgs {
  const float* in;  // ring l: channel j at in + j * stride
  int stride;
  int base;  // the block's first frame in ring l
  int dilation;
  const float* conv;
  const float* bias;
  const float* mixin;
  const float* w1;
  const float* b1;
  const float* cond;
  float* out;  // ring l + 1, or null for the last layer
  int out_stride;
  int out_pos;
  float* const* head;  // per channel, the block's first head-input frame
};

struct HeadArgs {
  const float* in;
  int stride;
  int pos;
  const float* weights;
  int tap_stride;
  float bias;
  float scale;
  float* out;
};

struct Kernels {
  void (*nano_layer)(const LayerArgs&, int kernel_size, int position, int n);
  void (*full_layer)(const LayerArgs&, int kernel_size, int position, int n);
  void (*nano_head)(const HeadArgs&, int n);
  void (*full_head)(const HeadArgs&, int n);
};

}  // namespace

namespace scalar {
namespace {
struct V : ::nam::detail::lanes::Scalar {
  static reg fma(reg a, reg b, reg c) { return std::fma(a, b, c); }
  static reg leaky(reg z) { return z < 0.0f ? z * kNegativeSlope : z; }
};
#include "amp/nam/a2_planar_kernel.inc"
}  // namespace
}  // namespace scalar

ZENDRI_ISA_BEGIN("avx2,fma")
namespace avx2 {
namespace {
struct V : ::nam::detail::lanes::Avx2 {
  static reg fma(reg a, reg b, reg c) { return _mm256_fmadd_ps(a, b, c); }
  static reg leaky(reg z) {
    return _mm256_blendv_ps(z, mul(z, set1(kNegativeSlope)), _mm256_cmp_ps(z, zero(), _CMP_LT_OQ));
  }
};
#include "amp/nam/a2_planar_kernel.inc"
}  // namespace
}  // namespace avx2
ZENDRI_ISA_END
ZENDRI_ISA_BEGIN("avx512f")
namespace avx512 {
namespace {
struct V : ::nam::detail::lanes::Avx512 {
  static reg fma(reg a, reg b, reg c) { return _mm512_fmadd_ps(a, b, c); }
  static reg leaky(reg z) {
    return _mm512_mask_mul_ps(z, _mm512_cmp_ps_mask(z, zero(), _CMP_LT_OQ), z, set1(kNegativeSlope));
  }
};
#include "amp/nam/a2_planar_kernel.inc"
}  // namespace
}  // namespace avx512
ZENDRI_ISA_END

namespace {

bool supported(PlanarPath path) {
  __builtin_cpu_init();  // may run before main
  switch (path) {
    case PlanarPath::avx512:
      return __builtin_cpu_supports("avx512f");
    case PlanarPath::avx2:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    case PlanarPath::scalar:
      return true;
  }
  return false;
}

PlanarPath detect_path() {
  if (supported(PlanarPath::avx512)) return PlanarPath::avx512;
  if (supported(PlanarPath::avx2)) return PlanarPath::avx2;
  return PlanarPath::scalar;
}

const Kernels& kernels_for(PlanarPath path) {
  switch (path) {
    case PlanarPath::avx512:
      return avx512::kKernels;
    case PlanarPath::avx2:
      return avx2::kKernels;
    case PlanarPath::scalar:
      break;
  }
  return scalar::kKernels;
}

template <int C>
using PlanarWeights = A2Weights<C>;

template <int C>
using PlanarRing = ::nam::detail::PlanarRing<C>;

// The 3-channel layer records padded for four-lane loads.
struct NanoLayer {
  int32_t kernel_size = 0, dilation = 0, span = 0;
  std::vector<float> conv;  // per tap the 9 column-major values, then 3 zeros
  std::array<float, 4> bias{}, mixin{};
  std::array<float, 12> w1{};
  std::array<float, 4> b1{};
};

// Both planar models: C = 3 is the Nano model (its own head accumulator,
// fused chains), C = 8 the Full model (layers add into the head ring).
template <int C>
class PlanarModel : public SnapshotPrewarmModel {
 public:
  PlanarModel(const Kernels& kernels, const std::vector<float>& weights, double sample_rate)
      : SnapshotPrewarmModel(1, 1, sample_rate), _w(weights, "A2PlanarModel"), _kernels(kernels) {
    _set_cost(capture_layout_cost(C));
    if constexpr (C == 3) {
      for (int l = 0; l < kNumLayers; ++l) {
        const auto& p = _w.layers[l];
        NanoLayer& n = _nano[l];
        n.kernel_size = p.kernel_size;
        n.dilation = p.dilation;
        n.span = p.span;
        n.conv.assign(static_cast<std::size_t>(12) * p.kernel_size, 0.0f);
        for (int k = 0; k < p.kernel_size; ++k)
          std::copy(p.conv.begin() + 9 * k, p.conv.begin() + 9 * k + 9, n.conv.begin() + 12 * k);
        std::copy(p.bias.begin(), p.bias.end(), n.bias.begin());
        std::copy(p.mixin.begin(), p.mixin.end(), n.mixin.begin());
        std::copy(p.w1.begin(), p.w1.end(), n.w1.begin());
        std::copy(p.b1.begin(), p.b1.end(), n.b1.begin());
      }
      _head_w.assign(4 * kHeadTaps, 0.0f);
      for (int k = 0; k < kHeadTaps; ++k)
        for (int j = 0; j < 3; ++j) _head_w[4 * k + j] = _w.head[3 * k + j];
    } else {
      _head_w.assign(_w.head.begin(), _w.head.end());
      _w1_rows.assign(static_cast<std::size_t>(kNumLayers) * 64, 0.0f);
      for (int l = 0; l < kNumLayers; ++l)
        for (int i = 0; i < 8; ++i)
          for (int j = 0; j < 8; ++j) _w1_rows[64 * l + 8 * i + j] = _w.layers[l].w1[i + 8 * j];
    }
  }

  void SetMaxBufferSize(int max_buffer_size) override {
    DSP::SetMaxBufferSize(max_buffer_size);
    _m = std::max(max_buffer_size, 0);
    if constexpr (C == 3) _head_acc.assign(static_cast<std::size_t>(3) * _m, 0.0f);
    _cond.assign(_m, 0.0f);
    _staging.assign(_m, 0.0f);
    for (int l = 0; l < kNumLayers; ++l) _rings[l].size(_m, _w.layers[l].span);
    _head_ring.size(_m, kHeadTaps - 1);
  }

  // Buffers are held for at most kMaxModelBlockFrames: a longer block runs
  // in pieces of that size, each as a block of its own.
  void process(float** input, float** output, int n) override {
    for (int done = 0; done < n; done += kMaxModelBlockFrames) {
      float* in = input[0] + done;
      float* out = output[0] + done;
      process_piece(&in, &out, std::min(kMaxModelBlockFrames, n - done));
    }
  }

  void process_piece(float** input, float** output, int n) {
    if (n <= 0) return;
    if (n > _m) SetMaxBufferSize(n);
    // The whole input is read before any output is written, so in-place
    // processing is safe.
    std::copy(input[0], input[0] + n, _cond.begin());
    PlanarRing<C>& first = _rings[0];
    first.prepare(n);
    for (int j = 0; j < C; ++j) {
      float* x = first.channel(j) + first.position;
      const float r = _w.rechannel[j];
      for (int t = 0; t < n; ++t) x[t] = r * _cond[t];
    }
    first.position += n;

    std::array<float*, C> head;
    if constexpr (C == 8) {
      _head_ring.prepare(n);
      for (int j = 0; j < C; ++j) head[j] = _head_ring.channel(j) + _head_ring.position;
    } else {
      for (int j = 0; j < C; ++j) head[j] = _head_acc.data() + static_cast<std::ptrdiff_t>(j) * _m;
    }
    for (int l = 0; l < kNumLayers; ++l) dispatch_layer(l, n, head.data());
    if constexpr (C == 3) {
      _head_ring.prepare(n);
      for (int j = 0; j < C; ++j) std::copy(head[j], head[j] + n, _head_ring.channel(j) + _head_ring.position);
    }

    const HeadArgs h{_head_ring.data.data(), _head_ring.stride, _head_ring.position, _head_w.data(),
                     C == 3 ? 4 : C,         _w.head_bias,       _w.head_scale,        _staging.data()};
    (C == 3 ? _kernels.nano_head : _kernels.full_head)(h, n);
    _head_ring.position += n;
    std::copy(_staging.begin(), _staging.begin() + n, output[0]);
  }

  // The layer step for one layer over the current block.
  void dispatch_layer(int l, int n, float* const* head) {
    PlanarRing<C>& in = _rings[l];
    const bool last = l == kNumLayers - 1;
    PlanarRing<C>* out = last ? nullptr : &_rings[l + 1];
    if (out) out->prepare(n);
    LayerArgs a{};
    a.in = in.data.data();
    a.stride = in.stride;
    a.base = in.position - n;
    a.cond = _cond.data();
    a.out = out ? out->data.data() : nullptr;
    a.out_stride = out ? out->stride : 0;
    a.out_pos = out ? out->position : 0;
    a.head = head;
    const int position = l == 0 ? 0 : last ? 2 : 1;
    if constexpr (C == 3) {
      const NanoLayer& p = _nano[l];
      a.dilation = p.dilation;
      a.conv = p.conv.data();
      a.bias = p.bias.data();
      a.mixin = p.mixin.data();
      a.w1 = p.w1.data();
      a.b1 = p.b1.data();
      _kernels.nano_layer(a, p.kernel_size, position, n);
    } else {
      const auto& p = _w.layers[l];
      a.dilation = p.dilation;
      a.conv = p.conv.data();
      a.bias = p.bias.data();
      a.mixin = p.mixin.data();
      a.w1 = _w1_rows.data() + 64 * l;
      a.b1 = p.b1.data();
      _kernels.full_layer(a, p.kernel_size, position, n);
    }
    if (out) out->position += n;
  }

  // Puts every ring back into the prewarmed state.
  void PrewarmFromCache() {
    for (int l = 0; l < kNumLayers; ++l) _rings[l].restore(&_saved[C * l]);
    _head_ring.restore(_head_saved.data());
  }

 protected:
  void save_prepared_frames() override {
    for (int l = 0; l < kNumLayers; ++l) _rings[l].save(&_saved[C * l]);
    _head_ring.save(_head_saved.data());
  }
  void restore_prepared_frames() override { PrewarmFromCache(); }

 private:
  PlanarWeights<C> _w;
  std::array<NanoLayer, C == 3 ? kNumLayers : 0> _nano;
  std::vector<float> _head_w;
  std::vector<float> _w1_rows;
  std::array<PlanarRing<C>, kNumLayers> _rings;
  PlanarRing<C> _head_ring;
  std::array<float, C * kNumLayers> _saved{};
  std::array<float, C> _head_saved{};
  std::vector<float> _head_acc;  // 3 channels only, channel j from j * M
  std::vector<float> _cond;
  std::vector<float> _staging;
  int32_t _m = 0;
  const Kernels& _kernels;
};

class A2PlanarNano final : public PlanarModel<3> {
  using PlanarModel<3>::PlanarModel;
};
class A2PlanarFull final : public PlanarModel<8> {
  using PlanarModel<8>::PlanarModel;
};

}  // namespace

// Asked afresh (a few flag tests) rather than cached in a global, which a
// caller's own static initialisation could read before it is set. Models
// are built off the audio thread.
PlanarPath best_planar_path() { return detect_path(); }

bool planar_path_supported(PlanarPath path) { return supported(path); }

std::unique_ptr<DSP> create_a2_planar_model_with(PlanarPath path, int channels, std::vector<float> weights,
                                                 double sample_rate) {
  if (channels != 8 && channels != 3) return nullptr;
  if (!supported(path)) throw std::invalid_argument("A2PlanarModel: instruction set not available on this processor");
  const Kernels& k = kernels_for(path);
  if (channels == 8) return std::make_unique<A2PlanarFull>(k, weights, sample_rate);
  return std::make_unique<A2PlanarNano>(k, weights, sample_rate);
}

std::unique_ptr<DSP> create_a2_planar_model(int channels, std::vector<float> weights, double sample_rate) {
  return create_a2_planar_model_with(best_planar_path(), channels, std::move(weights), sample_rate);
}

}  // namespace a2_fast
}  // namespace wavenet
}  // namespace nam
