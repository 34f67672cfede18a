#include "amp/nam/wavenet_fused.h"

#include <algorithm>
#include <typeinfo>

// GCC 12's AVX-512 min and max intrinsics (float_lanes.h).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

#include "amp/nam/activations.h"
#include "amp/nam/float_lanes.h"
#include "amp/nam/target_isa.h"
#include "amp/nam/wavenet.h"

namespace nam {
namespace wavenet {
namespace detail {

struct FusedLayerArgs {
  const float* in;  // the layer's input ring: channel j at in + j * stride
  int stride;
  int base;  // the block's first frame in the ring
  int dilation;
  const float* conv;
  const float* bias;
  const float* mixin;
  const float* w1;
  const float* b1;
  const float* cond;
  float* head;  // the array's head sums, channel i at head + i * head_stride
  int head_stride;
  float* out;  // the residual (the next layer's ring), or null when nothing reads it
  int out_stride;
  int out_pos;
};

struct FusedDenseArgs {
  const float* in;
  int in_stride;
  const float* weights;  // output r, input j at r * inputs + j
  const float* bias;     // or null
  const float* scale;    // or null
  float* out;
  int out_stride;
};

struct FusedKernels {
  void (*wide_layer)(const FusedLayerArgs&, int n);
  void (*narrow_layer)(const FusedLayerArgs&, int n);
  void (*rechannel_wide)(const FusedDenseArgs&, int n);  // 1 -> 16
  void (*wide_to_narrow)(const FusedDenseArgs&, int n);  // 16 -> 8
  void (*head_narrow)(const FusedDenseArgs&, int n);     // 8 -> 1
};

namespace fused_scalar {
namespace {
struct V : ::nam::detail::lanes::Scalar {
  static constexpr int pass = 4;
  static constexpr bool exact = true;
};
#include "amp/nam/tanh_kernel.inc"
#include "amp/nam/wavenet_fused_kernel.inc"
}  // namespace
}  // namespace fused_scalar

// The vector paths fuse each multiply-add, so they give each other's bits
// (the scalar path, on processors that may lack the instruction, keeps the
// general path's); the outputs per pass are as many running sums as the
// registers hold beside an input and a weight.
ZENDRI_ISA_BEGIN("avx2,fma")
namespace fused_avx2 {
namespace {
struct V : ::nam::detail::lanes::Avx2 {
  static constexpr int pass = 8;
  static constexpr bool exact = false;
  static reg madd(reg a, reg b, reg c) { return _mm256_fmadd_ps(a, b, c); }
};
#include "amp/nam/tanh_kernel.inc"
#include "amp/nam/wavenet_fused_kernel.inc"
}  // namespace
}  // namespace fused_avx2
ZENDRI_ISA_END

ZENDRI_ISA_BEGIN("avx512f")
namespace fused_avx512 {
namespace {
struct V : ::nam::detail::lanes::Avx512 {
  static constexpr int pass = 16;
  static constexpr bool exact = false;
  static reg madd(reg a, reg b, reg c) { return _mm512_fmadd_ps(a, b, c); }
};
#include "amp/nam/tanh_kernel.inc"
#include "amp/nam/wavenet_fused_kernel.inc"
}  // namespace
}  // namespace fused_avx512
ZENDRI_ISA_END

namespace {

const FusedKernels& kernels_for(FusedPath path) {
  switch (path) {
    case FusedPath::avx512:
      return fused_avx512::kKernels;
    case FusedPath::avx2:
      return fused_avx2::kKernels;
    case FusedPath::scalar:
      break;
  }
  return fused_scalar::kKernels;
}

// A layer of the layout: plain tanh, a dense kernel-3 convolution with bias
// from c channels to c, the condition's dense projection from one, a dense
// layer 1x1 with bias, nothing else.
bool plain_layer(const Layer& l, int c) {
  const Conv1D& conv = l._conv;
  if (l._gating_mode != GatingMode::NONE || l._head1x1 || !l._layer1x1 || !l._head_from_preactivation) return false;
  for (const auto* film : {&l._conv_pre_film, &l._conv_post_film, &l._input_mixin_pre_film, &l._input_mixin_post_film,
                           &l._activation_pre_film, &l._activation_post_film, &l._layer1x1_post_film,
                           &l._head1x1_post_film})
    if (*film) return false;
  if (!l._activation || typeid(*l._activation) != typeid(activations::ActivationTanh)) return false;
  if (conv.is_depthwise() || conv.get_num_groups() != 1 || conv.get_kernel_size() != 3 ||
      conv.get_in_channels() != c || conv.get_out_channels() != c || !conv.has_bias() || conv.get_dilation() < 0)
    return false;
  const Conv1x1& mixin = l._input_mixin;
  if (!mixin.is_dense() || mixin.get_in_channels() != 1 || mixin.get_out_channels() != c || mixin.has_bias())
    return false;
  const Conv1x1& w1 = *l._layer1x1;
  return w1.is_dense() && w1.get_in_channels() == c && w1.get_out_channels() == c && w1.has_bias();
}

// The array's rechannel (inputs -> c, no bias) and head (c -> heads, kernel
// size 1) around plain layers of c channels.
bool plain_array(const LayerArray& a, int inputs, int c, int heads) {
  const Conv1x1& r = a.rechannel();
  const Conv1D& h = a.head_rechannel();
  if (a.layers().empty() || a.get_condition_size() != 1) return false;
  if (!r.is_dense() || r.get_in_channels() != inputs || r.get_out_channels() != c || r.has_bias()) return false;
  if (h.is_depthwise() || h.get_num_groups() != 1 || h.get_kernel_size() != 1 || h.get_in_channels() != c ||
      h.get_out_channels() != heads)
    return false;
  for (const Layer& l : a.layers())
    if (!plain_layer(l, c)) return false;
  return true;
}

std::vector<float> row_major(const Eigen::MatrixXf& m) {
  std::vector<float> v(static_cast<std::size_t>(m.size()));
  for (long i = 0; i < m.rows(); ++i)
    for (long j = 0; j < m.cols(); ++j) v[static_cast<std::size_t>(i * m.cols() + j)] = m(i, j);
  return v;
}

std::vector<float> values(const Eigen::VectorXf& v) { return std::vector<float>(v.data(), v.data() + v.size()); }

}  // namespace

bool fused_path_supported(FusedPath path) {
  __builtin_cpu_init();  // may run before main
  switch (path) {
    case FusedPath::avx512:
      return __builtin_cpu_supports("avx512f");
    case FusedPath::avx2:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    case FusedPath::scalar:
      return true;
  }
  return false;
}

FusedPath best_fused_path() {
  if (fused_path_supported(FusedPath::avx512)) return FusedPath::avx512;
  if (fused_path_supported(FusedPath::avx2)) return FusedPath::avx2;
  return FusedPath::scalar;
}

std::unique_ptr<FusedStandardStack> FusedStandardStack::make(const std::vector<LayerArray>& arrays, float head_scale,
                                                             FusedPath path) {
  if (arrays.size() != 2 || !fused_path_supported(path)) return nullptr;
  if (!plain_array(arrays[0], 1, kWide, kNarrow) || !plain_array(arrays[1], kWide, kNarrow, 1)) return nullptr;
  std::unique_ptr<FusedStandardStack> s(new FusedStandardStack(kernels_for(path), head_scale));
  const auto copy_layers = [](const LayerArray& from, auto& to, int c) {
    for (const Layer& l : from.layers()) {
      FusedStandardStack::LayerWeights f;
      f.dilation = l._conv.get_dilation();
      f.conv.resize(static_cast<std::size_t>(3 * c * c));
      for (int k = 0; k < 3; ++k)
        for (int i = 0; i < c; ++i)
          for (int j = 0; j < c; ++j) f.conv[static_cast<std::size_t>((k * c + i) * c + j)] = l._conv.weight(k)(i, j);
      f.bias = values(l._conv.bias());
      f.mixin = values(l._input_mixin.weight().col(0));
      f.w1 = row_major(l._layer1x1->weight());
      f.b1 = values(l._layer1x1->bias());
      to.layers.push_back(std::move(f));
    }
    to.rings.resize(to.layers.size());
    to.saved.assign(to.layers.size() * static_cast<std::size_t>(c), 0.0f);
  };
  copy_layers(arrays[0], s->_wide, kWide);
  copy_layers(arrays[1], s->_narrow, kNarrow);
  s->_rechannel_wide = row_major(arrays[0].rechannel().weight());
  s->_head_wide = row_major(arrays[0].head_rechannel().weight(0));
  s->_head_wide_bias = values(arrays[0].head_rechannel().bias());
  s->_rechannel_narrow = row_major(arrays[1].rechannel().weight());
  s->_head_narrow = row_major(arrays[1].head_rechannel().weight(0));
  s->_head_narrow_bias = values(arrays[1].head_rechannel().bias());
  return s;
}

void FusedStandardStack::SetMaxBufferSize(int max_frames) {
  _m = std::max(max_frames, 0);
  for (std::size_t l = 0; l < _wide.layers.size(); ++l) _wide.rings[l].size(_m, 2 * _wide.layers[l].dilation);
  for (std::size_t l = 0; l < _narrow.layers.size(); ++l) _narrow.rings[l].size(_m, 2 * _narrow.layers[l].dilation);
  _cond.assign(static_cast<std::size_t>(_m), 0.0f);
  _heads_wide.assign(static_cast<std::size_t>(kWide) * _m, 0.0f);
  _residual_wide.assign(static_cast<std::size_t>(kWide) * _m, 0.0f);
  _heads_narrow.assign(static_cast<std::size_t>(kNarrow) * _m, 0.0f);
}

template <int C>
void FusedStandardStack::run_array(Array<C>& array, float* head, float* residual, int n) {
  const std::size_t count = array.layers.size();
  for (std::size_t l = 0; l < count; ++l) {
    const LayerWeights& p = array.layers[l];
    auto& in = array.rings[l];
    auto* out = l + 1 < count ? &array.rings[l + 1] : nullptr;
    if (out) out->prepare(n);
    FusedLayerArgs a{in.data.data(), in.stride, in.position - n, p.dilation, p.conv.data(), p.bias.data(),
                     p.mixin.data(), p.w1.data(), p.b1.data(), _cond.data(), head, _m, nullptr, 0, 0};
    if (out) {
      a.out = out->data.data();
      a.out_stride = out->stride;
      a.out_pos = out->position;
    } else if (residual) {
      a.out = residual;
      a.out_stride = _m;
    }
    if (l + 1 < count) {
      // The next layer's weights, which another instance's blocks have
      // usually pushed out of the caches since this one last ran.
      const LayerWeights& q = array.layers[l + 1];
      for (std::size_t i = 0; i < q.conv.size(); i += 16) __builtin_prefetch(q.conv.data() + i, 0, 2);
      for (std::size_t i = 0; i < q.w1.size(); i += 16) __builtin_prefetch(q.w1.data() + i, 0, 2);
    }
    (C == kWide ? _kernels.wide_layer : _kernels.narrow_layer)(a, n);
    if (out) out->position += n;
  }
}

void FusedStandardStack::process(const float* input, float* output, int n) {
  // The whole input is read before any output is written.
  std::copy(input, input + n, _cond.begin());
  auto& first = _wide.rings[0];
  first.prepare(n);
  _kernels.rechannel_wide({_cond.data(), 0, _rechannel_wide.data(), nullptr, nullptr, first.data.data() + first.position,
                           first.stride},
                          n);
  first.position += n;
  for (int j = 0; j < kWide; ++j) std::fill_n(_heads_wide.begin() + static_cast<std::ptrdiff_t>(j) * _m, n, 0.0f);
  run_array(_wide, _heads_wide.data(), _residual_wide.data(), n);

  // The narrow array's head sums start from the wide array's head output;
  // its last layer's residual reaches nothing and is not computed.
  const auto bias = [](const std::vector<float>& b) { return b.empty() ? nullptr : b.data(); };
  _kernels.wide_to_narrow({_heads_wide.data(), _m, _head_wide.data(), bias(_head_wide_bias), nullptr,
                           _heads_narrow.data(), _m},
                          n);
  auto& second = _narrow.rings[0];
  second.prepare(n);
  _kernels.wide_to_narrow({_residual_wide.data(), _m, _rechannel_narrow.data(), nullptr, nullptr,
                           second.data.data() + second.position, second.stride},
                          n);
  second.position += n;
  run_array(_narrow, _heads_narrow.data(), nullptr, n);
  _kernels.head_narrow({_heads_narrow.data(), _m, _head_narrow.data(), bias(_head_narrow_bias), &_head_scale, output, 0},
                       n);
}

void FusedStandardStack::CacheStateAsPrewarmed() {
  const auto save = [](auto& array, int c) {
    for (std::size_t l = 0; l < array.rings.size(); ++l) {
      auto& ring = array.rings[l];
      float* to = array.saved.data() + l * static_cast<std::size_t>(c);
      // A history of no frames that never ran has no last frame.
      if (ring.position > 0)
        ring.save(to);
      else
        std::fill_n(to, c, 0.0f);
    }
  };
  save(_wide, kWide);
  save(_narrow, kNarrow);
  _cached = true;
}

void FusedStandardStack::PrewarmFromCache() {
  const auto restore = [](auto& array, int c) {
    for (std::size_t l = 0; l < array.rings.size(); ++l)
      array.rings[l].restore(array.saved.data() + l * static_cast<std::size_t>(c));
  };
  restore(_wide, kWide);
  restore(_narrow, kNarrow);
}

}  // namespace detail
}  // namespace wavenet
}  // namespace nam
