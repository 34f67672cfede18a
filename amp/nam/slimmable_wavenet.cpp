/*
 * Runs a WaveNet whose layer arrays can be narrowed while it plays. A size is mapped to one
 * channel count per array, the leading rows and columns are cut from the full weight list, and a
 * smaller WaveNet is built from them. That work is done under the staging mutex and ends in a
 * pending slot, which process() empties by atomic exchange at the start of a block, without
 * locking or deleting a model. The model it replaces joins a retired list, freed by the next
 * staging call or the destructor. The last part reads the allowed widths from JSON.
 */
#include "amp/nam/slimmable_wavenet.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>

#include "amp/nam/wavenet.h"
#include "amp/nam/wavenet_config.h"

namespace nam {
namespace slimmable_wavenet {

using nlohmann::json;
using wavenet::GatingMode;
using wavenet::LayerArrayParams;

namespace {

// Called while the base class is being initialised, before the arrays are moved into their member,
// so an empty list is refused before back() is used.
int last_head_size(const std::vector<LayerArrayParams>& arrays) {
  if (arrays.empty()) throw std::runtime_error("SlimmableWavenet: at least one layer array is required");
  return arrays.back().head_size;
}

// Copies a cut of the full weight list in the order the layers read it.
class WeightCutter {
 public:
  // Holds a reference, so the full list must outlive the cutter.
  explicit WeightCutter(const std::vector<float>& full) : _full(full) {}

  // A 1x1 convolution of one group: of out rows of in values, the first
  // out_kept rows and of each the first in_kept values; then of out bias
  // values the first out_kept.
  void conv1x1(int out, int in, int out_kept, int in_kept, bool bias) { conv(out, in, 1, out_kept, in_kept, bias); }

  // The same with k taps per (row, input) pair.
  void conv(int out, int in, int taps, int out_kept, int in_kept, bool bias) {
    // The whole layer is checked once here, so the copies below need no bounds test. The product
    // is formed in 64 bits to keep large sizes from overflowing an int.
    need(static_cast<int64_t>(out) * in * taps + (bias ? out : 0));
    // Taps vary fastest, then inputs, then rows. With out 2, in 3, taps 2, out_kept 1 and in_kept
    // 2, the first 4 of 12 weights are copied and the other 8 passed over.
    for (int r = 0; r < out; ++r)
      for (int c = 0; c < in; ++c) copy_if(taps, r < out_kept && c < in_kept);
    if (bias)
      for (int r = 0; r < out; ++r) copy_if(1, r < out_kept);
  }

  void copy_one() {
    need(1);
    copy_if(1, true);
  }
  std::vector<float> take() { return std::move(_cut); }

 private:
  void need(int64_t n) const {
    if (n < 0 || static_cast<int64_t>(_full.size() - _pos) < n)
      throw std::runtime_error("SlimmableWavenet: weight list is shorter than the layer arrays need");
  }
  void copy_if(int n, bool keep) {
    if (keep) _cut.insert(_cut.end(), _full.begin() + static_cast<std::ptrdiff_t>(_pos),
                          _full.begin() + static_cast<std::ptrdiff_t>(_pos + n));
    // The position moves for dropped values too, so the next layer starts where the full list has
    // it.
    _pos += static_cast<std::size_t>(n);
  }

  const std::vector<float>& _full;
  std::size_t _pos = 0;
  std::vector<float> _cut;
};

// The head reads the head1x1 outputs when there is one, and slimming leaves their number alone;
// otherwise it reads the bottleneck, whose width may be cut.
int head_input(const LayerArrayParams& p, int bottleneck) {
  return p.head1x1.active ? p.head1x1.out_channels : bottleneck;
}

}  // namespace

SlimmableWavenet::SlimmableWavenet(std::vector<LayerArrayParams> layer_array_params,
                                   std::vector<std::vector<int>> per_array_allowed_channels, int in_channels,
                                   float head_scale, bool with_head, json condition_dsp_config,
                                   std::vector<float> weights, double expected_sample_rate)
    : DSP(in_channels, last_head_size(layer_array_params), expected_sample_rate),
      _layer_array_params(std::move(layer_array_params)),
      _per_array_allowed_channels(std::move(per_array_allowed_channels)),
      _in_channels_full(in_channels),
      _head_scale(head_scale),
      _with_head(with_head),
      _condition_dsp_config(std::move(condition_dsp_config)),
      _weights(std::move(weights)) {
  // Both lists are indexed by the same array number from here on.
  if (_per_array_allowed_channels.size() != _layer_array_params.size())
    throw std::runtime_error(
        "SlimmableWavenet: per_array_allowed_channels size must match number of layer arrays");
  bool any = false;
  for (std::size_t i = 0; i < _per_array_allowed_channels.size(); ++i) {
    const auto& list = _per_array_allowed_channels[i];
    // An empty list marks an array that keeps its full width at any size.
    if (list.empty()) continue;
    any = true;
    // Strictly ascending: {4, 4, 8} is refused too, so a higher index always means a wider array.
    for (std::size_t k = 1; k < list.size(); ++k)
      if (list[k] <= list[k - 1]) throw std::runtime_error("SlimmableWavenet: allowed_channels must be sorted ascending");
    // Makes size 1.0 select the full model.
    if (list.back() != _layer_array_params[i].channels)
      throw std::runtime_error(
          "SlimmableWavenet: last allowed_channels entry must equal the full channel count for that array");
  }
  if (!any) throw std::runtime_error("SlimmableWavenet: at least one layer array must have allowed_channels");
  if (_with_head) throw std::runtime_error("SlimmableWavenet: post-stack head is not supported");
  std::vector<int> full;
  for (const auto& p : _layer_array_params) full.push_back(p.channels);
  // Starting at full width gives process() a model from its first call. Replacing the current
  // record directly is fine here because no other thread can have this object yet.
  _rebuild_model(full);
  // The full model is the largest; a slimmer one may be staged beside it.
  if (StagedSlimModel* current = _current.load(std::memory_order_acquire)) {
    ModelCost cost = current->model->GetCost();
    cost.held = detail::cost_mul(cost.held, 2);
    _set_cost(cost);
  }
}

// The slots are emptied without the mutex, so process() and the staging calls must be finished by
// now.
SlimmableWavenet::~SlimmableWavenet() {
  _free_retired();
  delete _pending.exchange(nullptr);
  delete _current.exchange(nullptr);
}

void SlimmableWavenet::_free_retired() {
  // Taking the whole list in one exchange leaves process() free to push onto the emptied head,
  // while the detached records belong to this thread alone.
  StagedSlimModel* r = _retired.exchange(nullptr, std::memory_order_acq_rel);
  while (r) {
    // Read before the delete, since the link lives in the record itself.
    StagedSlimModel* next = r->next_retired;
    delete r;
    r = next;
  }
}

std::vector<int> SlimmableWavenet::_get_channels_for_slimmable_size(double size) const {
  // A NaN would pass through the clamp below and make the conversion to an index undefined.
  if (!std::isfinite(size)) throw std::invalid_argument("SlimmableWavenet: slimmable size must be finite");
  std::vector<int> channels;
  for (std::size_t i = 0; i < _layer_array_params.size(); ++i) {
    const auto& list = _per_array_allowed_channels[i];
    if (list.empty()) {
      channels.push_back(_layer_array_params[i].channels);
      continue;
    }
    // Clamped while still a double: a huge or negative size never becomes
    // an out-of-range integer.
    const double last = static_cast<double>(list.size() - 1);
    // With widths {4, 8, 16}, size 0.5 gives floor(1.5) = 1 and so 8; size 1.0 gives 3, clamped to
    // 2, and so 16.
    const double index = std::clamp(std::floor(static_cast<double>(list.size()) * size), 0.0, last);
    channels.push_back(list[static_cast<std::size_t>(index)]);
  }
  return channels;
}

// The index chosen for a size steps up to i where the size reaches i / list length. Lists of 3 and
// 2 widths therefore give 1/3, 1/2 and 2/3.
std::vector<double> SlimmableWavenet::GetSlimmableSizeBreakpoints() const {
  std::vector<double> points;
  for (const auto& list : _per_array_allowed_channels)
    for (std::size_t i = 1; i < list.size(); ++i)
      points.push_back(static_cast<double>(i) / static_cast<double>(list.size()));
  // unique() drops only neighbouring duplicates, hence the sort. Equal fractions such as 1/2 and
  // 2/4 divide to the same double.
  std::sort(points.begin(), points.end());
  points.erase(std::unique(points.begin(), points.end()), points.end());
  return points;
}

std::unique_ptr<DSP> SlimmableWavenet::_create_wavenet_for_channels(const std::vector<int>& channels) const {
  const std::size_t arrays = _layer_array_params.size();
  if (channels.size() != arrays) throw std::runtime_error("SlimmableWavenet: one channel count per layer array");
  bool full = true;
  for (std::size_t i = 0; i < arrays; ++i) full = full && channels[i] == _layer_array_params[i].channels;

  std::vector<LayerArrayParams> settings;
  std::vector<float> weights;
  // At full width the weights are passed on untouched, so the limits checked in the other branch
  // apply only to slimmed models: an array with a longer head kernel still plays at full size.
  if (full) {
    settings = _layer_array_params;
    weights = _weights;
  } else {
    WeightCutter cut(_weights);
    for (std::size_t i = 0; i < arrays; ++i) {
      const LayerArrayParams& p = _layer_array_params[i];
      if (p.head_kernel_size != 1)
        throw std::runtime_error(
            "SlimmableWavenet: head rechannel kernel_size must be 1 (slimming with head kernel_size > 1 is not "
            "implemented)");
      if (p.groups_input != 1) throw std::runtime_error("SlimmableWavenet: groups_input > 1 not supported");
      if (p.groups_input_mixin != 1) throw std::runtime_error("SlimmableWavenet: groups_input_mixin > 1 not supported");
      if (p.layer1x1.active && p.layer1x1.groups != 1)
        throw std::runtime_error("SlimmableWavenet: layer1x1 groups > 1 not supported");
      if (p.head1x1.active && p.head1x1.groups != 1)
        throw std::runtime_error("SlimmableWavenet: head1x1 groups > 1 not supported");
      // Grouped modulators store block-diagonal weights, which a row cut
      // would misread.
      for (const auto* f : {&p.conv_pre_film, &p.conv_post_film, &p.input_mixin_pre_film, &p.input_mixin_post_film,
                            &p.activation_pre_film, &p.activation_post_film, &p.layer1x1_post_film,
                            &p.head1x1_post_film})
        if (f->active && f->groups != 1) throw std::runtime_error("SlimmableWavenet: FiLM groups > 1 not supported");

      const int c = p.channels, b = p.bottleneck, k = p.condition_size, h = p.head1x1.out_channels;
      const int s = channels[i];
      // With a layer1x1 the bottleneck shrinks in proportion, rounded down but at least 1: 16
      // channels with bottleneck 8 cut to 4 channels give 2. Without one, nothing maps the
      // bottleneck back to the channels, so it takes their width. The test for c == 0 avoids a
      // division by zero.
      const int b2 = p.layer1x1.active ? std::max(1, c == 0 ? 0 : (b * s) / c) : s;
      // Each array after the first reads the kept channels of the one before it; the first keeps
      // its input width.
      const int input = i == 0 ? _layer_array_params[0].input_size : channels[i - 1];
      // An array's head output is as wide as the next array's kept channels. The last keeps its
      // own head size, so the model's output count, fixed in the base class, does not change with
      // the size.
      const int head_size = i + 1 < arrays ? channels[i + 1] : p.head_size;

      cut.conv1x1(c, p.input_size, s, input, false);
      for (std::size_t j = 0; j < p.dilations.size(); ++j) {
        // Any mode but NONE doubles the rows of the convolution and of the input mixin.
        const int g = p.gating_modes[j] != GatingMode::NONE ? 2 : 1;
        // The cuts from here to the end of the layer must stay in the order the weights are
        // stored; swapping two would hand each layer after them the wrong values.
        cut.conv(g * b, c, p.kernel_sizes[j], g * b2, s, true);
        // The condition signal is not slimmed, so all k inputs are kept.
        cut.conv1x1(g * b, k, g * b2, k, false);
        if (p.layer1x1.active) cut.conv1x1(c, b, s, b2, true);
        if (p.head1x1.active) cut.conv1x1(h, b, h, b2, true);
        const auto film = [&](const wavenet::_FiLMParams& f, int d, int d2) {
          // An inactive modulator has no weights in the list, so the position must stay put.
          if (!f.active) return;
          const int mult = f.shift ? 2 : 1;
          cut.conv1x1(d * mult, k, d2 * mult, k, true);
        };
        film(p.conv_pre_film, c, s);
        film(p.conv_post_film, g * b, g * b2);
        film(p.input_mixin_pre_film, k, k);
        film(p.input_mixin_post_film, g * b, g * b2);
        film(p.activation_pre_film, g * b, g * b2);
        film(p.activation_post_film, b, b2);
        // This modulator, like the next one, has weights only when its 1x1 convolution exists,
        // whatever its own active flag says.
        if (p.layer1x1.active) film(p.layer1x1_post_film, c, s);
        if (p.head1x1.active) film(p.head1x1_post_film, h, h);
      }
      cut.conv1x1(p.head_size, head_input(p, b), head_size, head_input(p, b2), p.head_bias);

      LayerArrayParams q = p;
      q.input_size = input;
      q.head_size = head_size;
      q.channels = s;
      q.bottleneck = b2;
      settings.push_back(std::move(q));
    }
    cut.copy_one();  // the head scale
    weights = cut.take();
  }

  std::unique_ptr<DSP> condition;
  // Built anew for each width, because the WaveNet takes ownership of its condition model.
  if (!_condition_dsp_config.is_null()) condition = get_dsp(_condition_dsp_config);
  // Until a Reset has supplied a positive rate, the expected one is used.
  const double rate = _reset_sample_rate > 0.0 ? _reset_sample_rate : _expected_sample_rate;
  auto model = std::make_unique<wavenet::WaveNet>(_in_channels_full, settings, _head_scale, _with_head, std::nullopt,
                                                  std::move(weights), std::move(condition), rate);
  model->SetPrewarmOnReset(GetPrewarmOnReset());
  return model;
}

// Deletes the current model at once, which is allowed only while process() cannot be using it; the
// constructor calls it, and later changes go through staging.
void SlimmableWavenet::_rebuild_model(const std::vector<int>& channels) {
  const StagedSlimModel* current = _current.load(std::memory_order_acquire);
  if (current && current->channels == channels) return;
  _pending_clear_release();
  auto record = std::make_unique<StagedSlimModel>();
  record->model = _create_wavenet_for_channels(channels);
  record->channels = channels;
  // A block size of 0 means the host has not called Reset yet; that call will then reset this
  // model.
  if (_reset_max_buffer_size > 0) record->model->Reset(_reset_sample_rate, _reset_max_buffer_size);
  delete _current.exchange(record.release(), std::memory_order_acq_rel);
}

void SlimmableWavenet::_stage_rebuild_model(const std::vector<int>& channels) {
  // Models replaced by process() since the last call are freed here, off the thread that runs the
  // blocks.
  _free_retired();
  const StagedSlimModel* current = _current.load(std::memory_order_acquire);
  if (current && current->channels == channels) {
    // Asking for the width already playing cancels a change that still waits in the slot.
    _pending_clear_release();
    // Only this thread fills the slot, so once it is empty the current model
    // cannot change any more; a take-over just before the clear installed
    // another width, which is then staged away again below.
    const StagedSlimModel* now = _current.load(std::memory_order_acquire);
    if (now && now->channels == channels) return;
  } else {
    const StagedSlimModel* pending = _pending_load_acquire();
    // The wanted width is already waiting, so building it again would gain nothing.
    if (pending && pending->channels == channels) return;
  }
  auto record = std::make_unique<StagedSlimModel>();
  // The record is completed before it is published; if building throws, the slot stays as it is.
  record->model = _create_wavenet_for_channels(channels);
  record->channels = channels;
  if (_reset_max_buffer_size > 0) record->model->Reset(_reset_sample_rate, _reset_max_buffer_size);
  // The release order makes the built and reset model fully visible to process() when it takes the
  // pointer.
  _pending_store_release(std::move(record));
}

// Only stages the change: the new width is heard from the next process() call. The mutex orders
// this against Reset, prewarm and other callers; process() does not take it.
void SlimmableWavenet::SetSlimmableSize(double size) {
  std::lock_guard<std::mutex> lock(_staging_mutex);
  _stage_rebuild_model(_get_channels_for_slimmable_size(size));
}

// Reports the width that is playing, not one still waiting. The lock keeps the record alive during
// the copy: process() may retire it meanwhile, but retired records are freed under this mutex.
std::vector<int> SlimmableWavenet::GetCurrentChannels() const {
  std::lock_guard<std::mutex> lock(_staging_mutex);
  const StagedSlimModel* current = _current.load(std::memory_order_acquire);
  return current ? current->channels : std::vector<int>{};
}

// Call with the mutex held. process() may take the record right after the load, yet the pointer
// stays valid, as deleting happens in staging code.
SlimmableWavenet::StagedSlimModel* SlimmableWavenet::_pending_load_acquire() const {
  return _pending.load(std::memory_order_acquire);
}

void SlimmableWavenet::_pending_store_release(std::unique_ptr<StagedSlimModel> staged) {
  // A model that waited and was not taken is this thread's to free.
  delete _pending.exchange(staged.release(), std::memory_order_acq_rel);
}

SlimmableWavenet::StagedSlimModel* SlimmableWavenet::_pending_exchange_take_acq_rel() {
  // The exchange gives the record to exactly one side: either process() gets it here, or a staging
  // call that replaces or clears the slot does.
  return _pending.exchange(nullptr, std::memory_order_acq_rel);
}

void SlimmableWavenet::_pending_clear_release() { delete _pending.exchange(nullptr, std::memory_order_acq_rel); }

void SlimmableWavenet::process(float** input, float** output, int num_frames) {
  // At most one change per call, made before any frame is computed, so a block is not split
  // between two widths.
  if (StagedSlimModel* staged = _pending_exchange_take_acq_rel()) {
    StagedSlimModel* previous = _current.exchange(staged, std::memory_order_acq_rel);
    if (previous) {
      previous->next_retired = _retired.load(std::memory_order_relaxed);
      // A failed exchange writes the list's present head into next_retired, so the loop needs no
      // body: each retry already links to the newest head.
      while (!_retired.compare_exchange_weak(previous->next_retired, previous, std::memory_order_acq_rel,
                                             std::memory_order_relaxed)) {
      }
    }
  }
  // Only this thread changes the current record once construction is done.
  StagedSlimModel* current = _current.load(std::memory_order_relaxed);
  if (current && current->model) current->model->process(input, output, num_frames);
}

void SlimmableWavenet::prewarm() {
  std::lock_guard<std::mutex> lock(_staging_mutex);
  // The waiting model is warmed along with the playing one, so a later switch does not bring in a
  // cold model.
  if (StagedSlimModel* current = _current.load(std::memory_order_acquire)) current->model->prewarm();
  if (StagedSlimModel* pending = _pending_load_acquire()) pending->model->prewarm();
}

void SlimmableWavenet::Reset(double sample_rate, int max_buffer_size) {
  detail::check_block_frames(max_buffer_size);
  std::lock_guard<std::mutex> lock(_staging_mutex);
  _external_sample_rate = sample_rate;
  _have_external_sample_rate = true;
  DSP::SetMaxBufferSize(max_buffer_size);
  // Kept so that models staged later are reset with the same rate and block size before they are
  // published.
  _reset_sample_rate = sample_rate;
  _reset_max_buffer_size = max_buffer_size;
  if (StagedSlimModel* current = _current.load(std::memory_order_acquire))
    current->model->Reset(sample_rate, max_buffer_size);
  // Without this, a model staged before the call would take over with the old rate and block size.
  if (StagedSlimModel* pending = _pending_load_acquire()) pending->model->Reset(sample_rate, max_buffer_size);
}

void SlimmableWavenet::SetPrewarmOnReset(bool prewarm_on_reset) {
  std::lock_guard<std::mutex> lock(_staging_mutex);
  // The base class keeps the setting, and models built later copy it from there.
  DSP::SetPrewarmOnReset(prewarm_on_reset);
  if (StagedSlimModel* current = _current.load(std::memory_order_acquire))
    current->model->SetPrewarmOnReset(prewarm_on_reset);
  if (StagedSlimModel* pending = _pending_load_acquire()) pending->model->SetPrewarmOnReset(prewarm_on_reset);
}

// ---------------------------------------------------------------------------
// Configuration

namespace {

std::vector<int> allowed_channels(const json& la) {
  // Returns an empty list, which the constructor reads as a fixed width.
  if (!la.is_object() || !la.contains("slimmable") || !la.at("slimmable").is_object()) return {};
  const json& s = la.at("slimmable");
  // An absent method becomes an empty string and is refused by the same test as an unknown one.
  const std::string method = s.contains("method") ? s.at("method").get<std::string>() : "";
  if (method != "slice_channels_uniform")
    throw std::runtime_error("SlimmableWavenet: unsupported slimmable method '" + method + "'");
  if (s.contains("kwargs") && s.at("kwargs").is_object() && s.at("kwargs").contains("allowed_channels")) {
    std::vector<int> list;
    // Iterating a JSON value yields an array's elements, an object's
    // values, a single value once and nothing for null.
    for (const json& e : s.at("kwargs").at("allowed_channels")) {
      if (e.is_boolean())
        list.push_back(e.get<bool>() ? 1 : 0);
      else
        list.push_back(e.get<int>());
    }
    return list;
  }
  // Without an explicit list every width is allowed: 4 channels give {1, 2, 3, 4}, while 0
  // channels give an empty list and so a fixed width.
  std::vector<int> list;
  const int channels = la.value("channels", 0);
  for (int c = 1; c <= channels; ++c) list.push_back(c);
  return list;
}

}  // namespace

std::unique_ptr<DSP> SlimmableWavenetConfig::create(std::vector<float> weights, double expected_sample_rate) {
  // The settings may sit under a "model" key or at the top level.
  const json& config = _config.is_object() && _config.contains("model") ? _config.at("model") : _config;
  wavenet::WaveNetConfig parsed = wavenet::parse_config_json(config, expected_sample_rate);
  std::vector<std::vector<int>> allowed;
  // One entry per layer array, empty ones included, because the constructor requires the two lists
  // to have equal sizes.
  for (const json& la : config.at("layers")) allowed.push_back(allowed_channels(la));
  // A null value stands for no condition model; the builder tests for it before each creation.
  json condition = config.is_object() && config.contains("condition_dsp") ? config.at("condition_dsp") : json();
  return std::make_unique<SlimmableWavenet>(std::move(parsed.layer_array_params), std::move(allowed),
                                            parsed.in_channels, parsed.head_scale, parsed.with_head,
                                            std::move(condition), std::move(weights), expected_sample_rate);
}

std::unique_ptr<ModelConfig> create_config(const json& config, double expected_sample_rate) {
  return std::make_unique<SlimmableWavenetConfig>(config, expected_sample_rate);
}

}  // namespace slimmable_wavenet
}  // namespace nam
