/*
 * Recognises one fixed WaveNet layout, a single layer array with 3 or 8 channels, from its JSON
 * configuration and builds models that run it. The shape test guards the config factory, whose
 * product prefers the planar model and falls back to the reference model defined here. That model
 * sends each block through the layers, where every layer reads older frames from its own ring, and
 * sums the activations into a final head convolution. The first prewarm runs in full and saves one
 * frame per ring; later ones refill the rings from those frames.
 */
#include "amp/nam/a2_fast.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "amp/nam/a2_weights.h"

namespace nam {
namespace wavenet {
namespace a2_fast {

using nlohmann::json;

// ---------------------------------------------------------------------------
// Shape test

namespace {

// value() reads a member converted to the default's type, or the default
// when the key is absent; members of another kind raise a type error.
template <typename T>
T read(const json& object, const char* key, T fallback) {
  return object.value(key, fallback);
}

bool absent_or_null(const json& object, const char* key) {
  // contains() is asked first because at() throws on a missing key.
  return !object.contains(key) || object.at(key).is_null();
}

bool integers_equal(const json& object, const char* key, const std::array<int, kNumLayers>& expected) {
  if (!object.contains(key)) return false;
  const json& v = object.at(key);
  if (!v.is_array() || v.size() != kNumLayers) return false;
  for (int i = 0; i < kNumLayers; ++i) {
    const json& e = v.at(i);
    // A float such as 3.0 is refused even where its value would match.
    if (!e.is_number_integer()) return false;
    // Compared in 64 bits: 4294967299 cut to 32 bits would pass for an expected 3. Signed and
    // unsigned values are read apart so that neither is converted out of its range.
    if (e.is_number_unsigned() ? e.get<uint64_t>() != static_cast<uint64_t>(expected[i])
                               : e.get<int64_t>() != expected[i])
      return false;
  }
  return true;
}

bool all_none_strings(const json& v) {
  if (!v.is_array() || v.size() != kNumLayers) return false;
  return std::all_of(v.begin(), v.end(), [](const json& e) { return e.is_string() && e.get<std::string>() == "none"; });
}

bool all_null(const json& v) {
  return v.is_array() && v.size() == kNumLayers && std::all_of(v.begin(), v.end(), [](const json& e) { return e.is_null(); });
}

// An object without an active member counts as inactive. A value of another kind, such as a number
// or a string, counts as active and so rules the configuration out.
bool film_inactive(const json& la, const char* key) {
  if (absent_or_null(la, key)) return true;
  const json& f = la.at(key);
  if (f.is_boolean()) return !f.get<bool>();
  if (f.is_object()) return !read(f, "active", false);
  return false;
}

bool leaky_activations(const json& la) {
  if (!la.contains("activation")) return false;
  const json& a = la.at("activation");
  if (!a.is_array() || a.size() != kNumLayers) return false;
  for (const json& e : a) {
    if (!e.is_object()) return false;
    if (read(e, "type", std::string()) != "LeakyReLU") return false;
    // A missing slope reads as 0 and fails the next test.
    const double slope = read(e, "negative_slope", 0.0f);
    // The slope was read as a float, and 0.01f is not exactly 0.01, hence the tolerance. Written
    // as a negated <= so that a NaN is refused too.
    if (!(std::fabs(slope - 0.01) <= 1e-7)) return false;
  }
  return true;
}

}  // namespace

// Returns false as soon as a setting differs from what the model computes. A member of the wrong
// JSON kind may raise a type error instead, so callers must expect both. channels may be null and
// is written only on success.
bool is_a2_shape(const json& config, int* channels) {
  if (!config.is_object() || !config.contains("layers")) return false;
  const json& layers = config.at("layers");
  if (!layers.is_array() || layers.size() != 1) return false;
  if (!absent_or_null(config, "head") || !absent_or_null(config, "condition_dsp")) return false;
  // Only the presence of a number is checked; the model scales by the value held with its weights.
  if (!config.contains("head_scale") || !config.at("head_scale").is_number()) return false;
  if (read(config, "in_channels", 1) != 1) return false;

  const json& la = layers.at(0);
  if (read(la, "input_size", 0) != 1 || read(la, "condition_size", 0) != 1) return false;
  const int c = read(la, "channels", 0);
  // The layer matrices are C by C, so bottleneck and channels must agree. 8 and 3 are the sizes
  // that the reference model is instantiated for.
  if (c != read(la, "bottleneck", 0) || (c != 8 && c != 3)) return false;
  if (!integers_equal(la, "kernel_sizes", kKernelSizes) || !integers_equal(la, "dilations", kDilations)) return false;
  if (!leaky_activations(la)) return false;
  if (!absent_or_null(la, "gating_mode") && !all_none_strings(la.at("gating_mode"))) return false;
  if (la.contains("gated") && la.at("gated").is_boolean() && la.at("gated").get<bool>()) return false;
  if (!absent_or_null(la, "secondary_activation") && !all_null(la.at("secondary_activation"))) return false;
  if (la.contains("head1x1") && la.at("head1x1").is_object() && read(la.at("head1x1"), "active", false)) return false;
  if (!la.contains("layer1x1") || !la.at("layer1x1").is_object()) return false;
  const json& l1 = la.at("layer1x1");
  // The 1x1 step has to be active because process_piece() always adds its result to the residual
  // path.
  if (!read(l1, "active", false) || read(l1, "groups", 1) != 1) return false;
  if (!la.contains("head") || !la.at("head").is_object()) return false;
  const json& head = la.at("head");
  // The defaults make a missing member fail, except for head_dilation, where 1 is the wanted
  // value.
  if (read(head, "out_channels", 0) != 1 || read(head, "kernel_size", 0) != kHeadTaps ||
      read(head, "head_dilation", 1) != 1 || !read(head, "bias", false))
    return false;
  for (const char* key : {"conv_pre_film", "conv_post_film", "input_mixin_pre_film", "input_mixin_post_film",
                          "activation_pre_film", "activation_post_film", "layer1x1_post_film", "head1x1_post_film"})
    if (!film_inactive(la, key)) return false;
  if (read(la, "groups_input", 1) != 1 || read(la, "groups_input_mixin", 1) != 1) return false;
  if (!absent_or_null(la, "slimmable")) return false;
  if (channels) *channels = c;
  return true;
}

// ---------------------------------------------------------------------------
// Prepared state

void SnapshotPrewarmModel::prewarm() {
  if (_prepared) {
    restore_prepared_frames();
    return;
  }
  // The save must follow this run, since it stores the frames that the run leaves in the rings.
  DSP::prewarm();
  save_prepared_frames();
  _prepared = true;
}

bool SnapshotPrewarmModel::RestorePreparedState() {
  // Before the first prewarm nothing has been saved, so the rings are left alone.
  if (!_prepared) return false;
  restore_prepared_frames();
  return true;
}

// ---------------------------------------------------------------------------
// Configuration

namespace {

class A2FastConfig : public ModelConfig {
 public:
  explicit A2FastConfig(int32_t channels) : _channels(channels) {}
  std::unique_ptr<DSP> create(std::vector<float> weights, double sample_rate) override {
    // The planar builder takes a copy, so that the fallback still has the weights.
    if (auto planar = create_a2_planar_model(_channels, std::vector<float>(weights), sample_rate)) return planar;
    // Reached when the planar builder returns null; the weights are no longer needed afterwards
    // and can be moved.
    return create_a2_fast_reference_model(_channels, std::move(weights), sample_rate);
  }

 private:
  int32_t _channels;
};

}  // namespace

ModelCost capture_layout_cost(int channels) {
  ModelCost cost;
  cost.weights = weight_count(channels);
  cost.work = cost.weights + 4 * static_cast<int64_t>(kNumLayers) * channels;
  // Counts the past frames that the convolutions look back on: the head's taps less one, plus
  // dilation times (kernel size - 1) for each layer. A kernel of 6 with dilation 4 adds 20.
  int64_t spans = kHeadTaps - 1;
  for (int l = 0; l < kNumLayers; ++l) spans += static_cast<int64_t>(kDilations[l]) * (kKernelSizes[l] - 1);
  cost.held = static_cast<int64_t>(channels) * 2 * spans;
  cost.add_block(static_cast<int64_t>(channels) * (3 * (kNumLayers + 1) + 4) + 4);
  cost.prewarm_frames = kPrewarmSamples;
  return cost;
}

std::unique_ptr<ModelConfig> create_a2_fast_config(const json& config, double) {
  int c = 0;
  // Past this check c holds 3 or 8.
  if (!is_a2_shape(config, &c)) throw std::runtime_error("create_a2_fast_config: config does not match A2 shape");
  return std::make_unique<A2FastConfig>(c);
}

// ---------------------------------------------------------------------------
// Reference models

namespace {

// A history of frames of C values with a power-of-two capacity P, followed
// by a mirror of its first M frames, so that M consecutive frames from any
// masked index read without wrapping.
template <int C>
struct Ring {
  std::vector<float> data;
  // The last frame before save(). size() leaves it alone, so it remains usable after a change of
  // block size.
  std::array<float, C> saved{};
  int capacity = 0, mask = 0, position = 0;

  void size(int max_frames, int span) {
    // Takes the smallest power of two that holds a full block and its history: 64 frames with a
    // span of 20 need 84 and get 128, for a mask of 127.
    capacity = 1;
    while (capacity < max_frames + span) capacity *= 2;
    mask = capacity - 1;
    // Clears the history too, so resizing starts the ring from silence.
    data.assign(static_cast<std::size_t>(max_frames + capacity) * C, 0.0f);
    // Leaves span zero frames before the first block for it to look back on.
    position = span;
  }
  float* frame(int i) { return data.data() + static_cast<std::size_t>(i) * C; }
  // Returns the block's start index.
  int append(const float* x, int n, int max_frames) {
    // With capacity 128, position 100 and n 64, 28 frames fill 100 to 127 and 36 go to 0 to 35. n
    // must not exceed max_frames, which must be the value given to size().
    const int first = std::min(n, capacity - position);
    std::memcpy(frame(position), x, sizeof(float) * C * first);
    std::memcpy(frame(0), x + C * first, sizeof(float) * C * (n - first));
    // Refreshes the mirror after the write, as the block may have changed the frames it copies.
    std::memcpy(frame(capacity), frame(0), sizeof(float) * C * max_frames);
    position = (position + n) & mask;
    // The mask also corrects a negative difference: 36 - 64 = -28 becomes 100, where the block
    // began.
    return (position - n) & mask;
  }
  // The mask turns -1 into the last index when position is 0.
  void save() { std::memcpy(saved.data(), frame((position - 1) & mask), sizeof(float) * C); }
  void restore(int span) {
    const int frames = static_cast<int>(data.size() / C);
    // Fills the mirror as well, so that looking back any distance finds the saved frame, as if the
    // signal had long been constant.
    for (int i = 0; i < frames; ++i) std::memcpy(frame(i), saved.data(), sizeof(float) * C);
    position = span;
  }
};

template <int C>
class A2FastModel : public SnapshotPrewarmModel {
 public:
  A2FastModel(std::vector<float> weights, double sample_rate)
      : SnapshotPrewarmModel(1, 1, sample_rate), _w(weights, "A2FastModel") {
    _set_cost(capture_layout_cost(C));
  }

  // Sizes the scratch buffers and every ring for one block size. The rings are cleared, so the
  // model loses its history.
  void SetMaxBufferSize(int max_buffer_size) override {
    DSP::SetMaxBufferSize(max_buffer_size);
    const int m = std::max(max_buffer_size, 0);
    const std::size_t frames = static_cast<std::size_t>(m) * C;
    _x.assign(frames, 0.0f);
    _h.assign(frames, 0.0f);
    _z.assign(frames, 0.0f);
    _c.assign(m, 0.0f);
    _out.assign(m, 0.0f);
    for (int l = 0; l < kNumLayers; ++l) _rings[l].size(m, _w.layers[l].span);
    _head_ring.size(m, kHeadTaps - 1);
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
    // A block longer than announced enlarges the buffers, and that also clears the rings.
    if (n > _max_buffer_size) SetMaxBufferSize(n);
    const int m = _max_buffer_size;
    // Kept for the whole block, since every layer mixes the raw input in again.
    std::copy(input[0], input[0] + n, _c.begin());
    for (int t = 0; t < n; ++t)
      for (int ch = 0; ch < C; ++ch) _x[t * C + ch] = _w.rechannel[ch] * _c[t];
    // Each layer adds to _h, so it has to start at zero.
    std::fill(_h.begin(), _h.begin() + static_cast<std::ptrdiff_t>(n) * C, 0.0f);
    for (int l = 0; l < kNumLayers; ++l) {
      const auto& layer = _w.layers[l];
      Ring<C>& ring = _rings[l];
      if (layer.kernel_size != 15 && layer.kernel_size != 6)
        throw std::runtime_error("A2FastModel: unexpected kernel_size " + std::to_string(layer.kernel_size));
      // Stores the layer's input before the loop below overwrites _x with the layer's output,
      // which is the next layer's input.
      const int start = ring.append(_x.data(), n, m);
      for (int t = 0; t < n; ++t) {
        float* z = &_z[t * C];
        for (int i = 0; i < C; ++i) z[i] = layer.bias[i];
        for (int k = 0; k < layer.kernel_size; ++k) {
          // Tap 0 is the oldest: with kernel size 6 and dilation 4 it looks back 20 frames, and
          // tap 5 looks back none.
          const int back = (layer.kernel_size - 1 - k) * layer.dilation;
          // Only the block's start is masked; adding t may run on into the mirror. With capacity
          // 128, start 100 and back 20 the base is 80, and t = 63 reads frame 143, the copy of
          // frame 15.
          const float* x = ring.frame(((start - back) & ring.mask) + t);
          // One C by C matrix per tap, stored by columns: output i and input j meet at i + C * j.
          const float* w = &layer.conv[static_cast<std::size_t>(k) * C * C];
          for (int j = 0; j < C; ++j)
            for (int i = 0; i < C; ++i) z[i] += w[i + C * j] * x[j];
        }
        for (int i = 0; i < C; ++i) z[i] += layer.mixin[i] * _c[t];
        for (int i = 0; i < C; ++i) z[i] = z[i] >= 0.0f ? z[i] : kNegativeSlope * z[i];
        float* h = &_h[t * C];
        float* x = &_x[t * C];
        // The head receives the activated value itself, before the 1x1 step.
        for (int i = 0; i < C; ++i) h[i] += z[i];
        for (int i = 0; i < C; ++i) {
          float r = layer.b1[i];
          for (int j = 0; j < C; ++j) r += layer.w1[i + C * j] * z[j];
          // Adds to the layer's input, which _x still holds for this frame, and so forms the
          // residual path.
          x[i] += r;
        }
      }
    }
    const int start = _head_ring.append(_h.data(), n, m);
    for (int t = 0; t < n; ++t) {
      float y = _w.head_bias;
      for (int k = 0; k < kHeadTaps; ++k) {
        // Oldest tap first, as in the layers; the last k reads the current frame.
        const float* h = _head_ring.frame(((start - (kHeadTaps - 1) + k) & _head_ring.mask) + t);
        for (int j = 0; j < C; ++j) y += _w.head[C * k + j] * h[j];
      }
      _out[t] = _w.head_scale * y;
    }
    // The output is written only after the input has been read, so both may be the same buffer.
    std::copy(_out.begin(), _out.begin() + n, output[0]);
  }

 protected:
  void save_prepared_frames() override {
    for (auto& ring : _rings) ring.save();
    _head_ring.save();
  }
  void restore_prepared_frames() override {
    // The span must be the one given to size(), so that the write position matches a fresh ring.
    for (int l = 0; l < kNumLayers; ++l) _rings[l].restore(_w.layers[l].span);
    _head_ring.restore(kHeadTaps - 1);
  }

 private:

  A2Weights<C> _w;
  std::array<Ring<C>, kNumLayers> _rings;
  Ring<C> _head_ring;
  // Scratch for one block; what carries over between blocks is in the rings.
  std::vector<float> _x, _h, _z, _c, _out;
};

}  // namespace

// The channel count becomes a template argument, so each supported count needs its own line here
// and any other throws.
std::unique_ptr<DSP> create_a2_fast_reference_model(int channels, std::vector<float> weights, double sample_rate) {
  if (channels == 8) return std::make_unique<A2FastModel<8>>(std::move(weights), sample_rate);
  if (channels == 3) return std::make_unique<A2FastModel<3>>(std::move(weights), sample_rate);
  throw std::runtime_error("create_a2_fast_reference_model: unsupported channel count " + std::to_string(channels));
}

}  // namespace a2_fast
}  // namespace wavenet
}  // namespace nam
