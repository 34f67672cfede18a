#include "amp/nam/container.h"

#include <charconv>
#include <climits>
#include <stdexcept>
#include <string>
#include <thread>

namespace nam {

namespace {

// A rate as a stream writes a double by default (six significant digits),
// whatever the process's locale.
std::string rate_text(double rate) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, rate, std::chars_format::general, 6);
  return std::string(buf, r.ptr);
}

std::string rate_mismatch(const char* who, double expected, double got) {
  return std::string(who) + ": submodel sample rate mismatch (expected " + rate_text(expected) + ", got " +
         rate_text(got) + ")";
}

// The models a container's list holds at every nesting level: each entry
// and what it holds in turn when it is a container itself. Counting stops
// once past the limit, so a hostile list is not walked whole; nesting past
// what a load takes is refused by the load.
int64_t models_in(const nlohmann::json& list, bool submodels, int depth = 0) {
  if (!list.is_array()) return 0;
  int64_t count = 0;
  for (const auto& entry : list) {
    if (++count > kMaxContainerChildren) return count;
    const nlohmann::json* model = &entry;
    if (submodels) {
      if (!entry.is_object() || !entry.contains("model")) continue;
      model = &entry.at("model");
    }
    if (depth >= kMaxNestedModelLoads || !model->is_object() || !model->contains("architecture") ||
        !model->contains("config"))
      continue;
    const nlohmann::json& kind = model->at("architecture");
    const nlohmann::json& config = model->at("config");
    if (!kind.is_string() || !config.is_object()) continue;
    // Compared as text: comparing with a literal would build a json value.
    const std::string& architecture = kind.get_ref<const std::string&>();
    if (architecture == "Sequential" && config.contains("models"))
      count += models_in(config.at("models"), false, depth + 1);
    else if (architecture == "SlimmableContainer" && config.contains("submodels"))
      count += models_in(config.at("submodels"), true, depth + 1);
    if (count > kMaxContainerChildren) return count;
  }
  return count;
}

}  // namespace

// ---------------------------------------------------------------------------
// Sequential

namespace sequential {

namespace {

// The chain's rate: the first known rate of its children, which every other
// known rate must equal. Also refuses an empty chain and null children.
double chain_rate(const std::vector<std::unique_ptr<DSP>>& models, double expected_sample_rate) {
  if (models.empty()) throw std::runtime_error("Sequential: 'models' must be a non-empty array");
  for (const auto& m : models)
    if (!m) throw std::runtime_error("SequentialModel: null model provided");
  double rate = expected_sample_rate;
  for (const auto& m : models) {
    const double child = m->GetExpectedSampleRate();
    if (child == -1.0) continue;
    if (rate == -1.0)
      rate = child;
    else if (child != rate)
      throw std::runtime_error(rate_mismatch("SequentialModel", rate, child));
  }
  return rate;
}

}  // namespace

SequentialModel::SequentialModel(std::vector<std::unique_ptr<DSP>> children, double expected_sample_rate)
    : DSP(children.empty() || !children.front() ? 1 : children.front()->NumInputChannels(),
          children.empty() || !children.back() ? 1 : children.back()->NumOutputChannels(),
          chain_rate(children, expected_sample_rate)),
      models(std::move(children)) {
  // Each child's prewarm is bounded; the chain runs all of them.
  int64_t prewarm = 0;
  for (auto& m : models) {
    prewarm += std::max(m->GetPrewarmSamples(), 0);
    nam::detail::check_prewarm(prewarm);
  }
  for (std::size_t i = 1; i < models.size(); ++i) {
    const int out = models[i - 1]->NumOutputChannels(), in = models[i]->NumInputChannels();
    if (out != in)
      throw std::runtime_error("SequentialModel: channel mismatch between submodels " + std::to_string(i - 1) +
                               " and " + std::to_string(i) + " (" + std::to_string(out) +
                               " output channels versus " + std::to_string(in) + " input channels)");
  }
  // The chain runs every model on every frame and keeps a block between
  // each two of them.
  ModelCost cost;
  for (std::size_t i = 0; i < models.size(); ++i) {
    cost += models[i]->GetCost();
    if (i + 1 < models.size()) cost.add_block(models[i]->NumOutputChannels());
  }
  cost.prewarm_frames = prewarm;
  _set_cost(cost);
  _intermediate.resize(models.size() - 1);
  _intermediate_ptrs.resize(models.size() - 1);
  for (std::size_t i = 0; i + 1 < models.size(); ++i) {
    _intermediate[i].resize(models[i]->NumOutputChannels());
    _intermediate_ptrs[i].assign(models[i]->NumOutputChannels(), nullptr);
  }
}

void SequentialModel::SetMaxBufferSize(int max_buffer_size) {
  DSP::SetMaxBufferSize(max_buffer_size);
  const std::size_t n = static_cast<std::size_t>(std::max(max_buffer_size, 0));
  for (std::size_t i = 0; i < _intermediate.size(); ++i)
    for (std::size_t c = 0; c < _intermediate[i].size(); ++c) {
      _intermediate[i][c].resize(n, 0.0f);
      _intermediate_ptrs[i][c] = _intermediate[i][c].data();
    }
}

void SequentialModel::process(float** input, float** output, int num_frames) {
  if (num_frames < 0) throw std::runtime_error("SequentialModel: num_frames cannot be negative");
  if (num_frames > _max_buffer_size)
    throw std::runtime_error("SequentialModel: num_frames exceeds the maximum buffer size provided to Reset");
  const std::size_t last = models.size() - 1;
  for (std::size_t i = 0; i <= last; ++i) {
    float** in = i == 0 ? input : _intermediate_ptrs[i - 1].data();
    float** out = i == last ? output : _intermediate_ptrs[i].data();
    models[i]->process(in, out, num_frames);
  }
}

void SequentialModel::Reset(double sample_rate, int max_buffer_size) {
  detail::check_block_frames(max_buffer_size);
  _external_sample_rate = sample_rate;
  _have_external_sample_rate = true;
  SetMaxBufferSize(max_buffer_size);
  // The chain prewarms once as a whole below, not child by child.
  std::vector<bool> settings;
  settings.reserve(models.size());
  for (auto& m : models) {
    settings.push_back(m->GetPrewarmOnReset());
    m->SetPrewarmOnReset(false);
  }
  auto restore = [&] {
    for (std::size_t i = 0; i < models.size(); ++i) models[i]->SetPrewarmOnReset(settings[i]);
  };
  try {
    for (auto& m : models) m->Reset(sample_rate, max_buffer_size);
  } catch (...) {
    restore();
    throw;
  }
  restore();
  if (GetPrewarmOnReset()) prewarm();
}

int SequentialModel::GetPrewarmSamples() {
  int64_t total = 0;
  for (auto& m : models) total = std::min<int64_t>(total + std::max(m->GetPrewarmSamples(), 0), INT_MAX);
  return static_cast<int>(total);
}

void SequentialModel::SetPrewarmOnReset(bool prewarm_on_reset) {
  DSP::SetPrewarmOnReset(prewarm_on_reset);
  for (auto& m : models) m->SetPrewarmOnReset(prewarm_on_reset);
}

std::unique_ptr<DSP> SequentialConfig::create(std::vector<float> weights, double sample_rate) {
  if (!weights.empty())
    throw std::runtime_error("Sequential: top-level weights must be empty; weights belong to the child models");
  if (!_config.is_object() || !_config.contains("models"))
    throw std::runtime_error("Sequential: config must contain a 'models' array");
  const auto& list = _config.at("models");
  if (!list.is_array() || list.empty()) throw std::runtime_error("Sequential: 'models' must be a non-empty array");
  detail::check_child_count(models_in(list, false));
  std::vector<std::unique_ptr<DSP>> children;
  for (const auto& child : list) {
    if (!child.is_object() || !child.contains("version") || !child.contains("architecture") ||
        !child.contains("config") || !child.contains("weights"))
      throw std::runtime_error(
          "Sequential: each child must be a complete NAM model with version, architecture, config, and weights");
    children.push_back(get_dsp(child, DspLoadOptions{}));
  }
  return std::make_unique<SequentialModel>(std::move(children), sample_rate);
}

std::unique_ptr<ModelConfig> create_config(const nlohmann::json& config, double) {
  // Before the description is copied: a long list costs far more parsed than its text.
  if (config.is_object() && config.contains("models")) detail::check_child_count(models_in(config.at("models"), false));
  return std::make_unique<SequentialConfig>(config);
}

const ConfigParserHelper _register_Sequential("Sequential", create_config);

}  // namespace sequential

// ---------------------------------------------------------------------------
// Container

namespace container {

ContainerModel::ContainerModel(std::vector<Submodel> models, double expected_sample_rate)
    : DSP(1, 1, expected_sample_rate), submodels(std::move(models)) {
  if (submodels.empty()) throw std::runtime_error("ContainerModel: no submodels provided");
  for (const auto& s : submodels) {
    if (!s.model) throw std::runtime_error("ContainerModel: null submodel provided");
    // The container hands its one input and one output to whichever
    // submodel runs; another shape would read or write past them.
    if (s.model->NumInputChannels() != 1 || s.model->NumOutputChannels() != 1)
      throw std::runtime_error("ContainerModel: submodels must have one input and one output channel");
  }
  for (std::size_t i = 1; i < submodels.size(); ++i)
    if (!(submodels[i].max_value > submodels[i - 1].max_value))
      throw std::runtime_error("ContainerModel: submodels must be sorted by ascending max_value");
  if (!(submodels.back().max_value >= 1.0))
    throw std::runtime_error("ContainerModel: last submodel max_value must be >= 1.0");
  if (expected_sample_rate != -1.0)
    for (const auto& s : submodels) {
      const double rate = s.model->GetExpectedSampleRate();
      if (rate != -1.0 && rate != expected_sample_rate)
        throw std::runtime_error(rate_mismatch("ContainerModel", expected_sample_rate, rate));
    }
  // Every submodel stays built and keeps its buffers once it has run; one
  // runs at a time.
  ModelCost cost;
  for (const auto& s : submodels) {
    const ModelCost& c = s.model->GetCost();
    cost.weights = detail::cost_add(cost.weights, c.weights);
    cost.held = detail::cost_add(cost.held, c.held);
    cost.work = std::max(cost.work, c.work);
    cost.prewarm_frames = std::max<int64_t>(cost.prewarm_frames, s.model->GetPrewarmSamples());
  }
  _set_cost(cost);
  _active_index.store(static_cast<int64_t>(submodels.size() - 1), std::memory_order_release);
}

std::size_t ContainerModel::_get_index_for_slimmable_size(double size) const {
  for (std::size_t i = 0; i < submodels.size(); ++i)
    if (submodels[i].max_value > size) return i;
  return submodels.size() - 1;
}

std::vector<double> ContainerModel::GetSlimmableSizeBreakpoints() const {
  std::vector<double> points;
  for (std::size_t i = 0; i + 1 < submodels.size(); ++i) points.push_back(submodels[i].max_value);
  return points;
}

void ContainerModel::SetSlimmableSize(double size) {
  const int64_t chosen = static_cast<int64_t>(_get_index_for_slimmable_size(size));
  if (chosen == _active_index.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(_mutex);
  if (chosen == _active_index.load(std::memory_order_seq_cst)) return;
  // A block that began before an earlier switch away from this submodel may
  // still be running on it; it is reset only once that block has ended.
  // Pairs with the announce-then-check in process().
  while (_running_index.load(std::memory_order_seq_cst) == chosen) std::this_thread::yield();
  const double rate = _have_external_sample_rate ? _external_sample_rate : _expected_sample_rate;
  submodels[static_cast<std::size_t>(chosen)].model->Reset(rate, _max_buffer_size);
  _active_index.store(chosen, std::memory_order_seq_cst);
}

void ContainerModel::Reset(double sample_rate, int max_buffer_size) {
  detail::check_block_frames(max_buffer_size);
  std::lock_guard<std::mutex> lock(_mutex);
  _external_sample_rate = sample_rate;
  _have_external_sample_rate = true;
  DSP::SetMaxBufferSize(max_buffer_size);
  submodels[GetActiveIndex()].model->Reset(sample_rate, max_buffer_size);
}

int64_t ContainerModel::_enter() {
  // Announce the submodel before using it, and use it only if it is still
  // the published one: a switch that published in between is adopted
  // instead. A switch can only publish after resetting, and never resets a
  // submodel announced here.
  int64_t index = _active_index.load(std::memory_order_seq_cst);
  for (;;) {
    _running_index.store(index, std::memory_order_seq_cst);
    const int64_t now = _active_index.load(std::memory_order_seq_cst);
    if (now == index) return index;
    index = now;
  }
}

void ContainerModel::_leave() { _running_index.store(-1, std::memory_order_release); }

namespace {
// Leaves the claimed submodel also when it throws (a chained submodel
// refuses an oversized block), so that no switch waits for it forever.
template <typename Leave>
struct LeaveOnExit {
  Leave leave;
  ~LeaveOnExit() { leave(); }
};
template <typename Leave>
LeaveOnExit(Leave) -> LeaveOnExit<Leave>;
}  // namespace

void ContainerModel::process(float** input, float** output, int num_frames) {
  const int64_t index = _enter();
  LeaveOnExit guard{[this] { _leave(); }};
  submodels[static_cast<std::size_t>(index)].model->process(input, output, num_frames);
}

void ContainerModel::prewarm() {
  const int64_t index = _enter();
  LeaveOnExit guard{[this] { _leave(); }};
  submodels[static_cast<std::size_t>(index)].model->prewarm();
}

int ContainerModel::GetPrewarmSamples() { return submodels[GetActiveIndex()].model->GetPrewarmSamples(); }

void ContainerModel::SetPrewarmOnReset(bool prewarm_on_reset) {
  DSP::SetPrewarmOnReset(prewarm_on_reset);
  for (auto& s : submodels) s.model->SetPrewarmOnReset(prewarm_on_reset);
}

std::unique_ptr<DSP> ContainerConfig::create(std::vector<float>, double sample_rate) {
  static const nlohmann::json none;
  const nlohmann::json& list = _config.is_object() && _config.contains("submodels") ? _config.at("submodels") : none;
  if (!list.is_array() || list.empty())
    throw std::runtime_error("SlimmableContainer: 'submodels' must be a non-empty array");
  detail::check_child_count(models_in(list, true));
  std::vector<Submodel> models;
  for (const auto& entry : list) {
    Submodel s;
    s.max_value = entry.at("max_value").get<double>();
    s.model = get_dsp(entry.at("model"), DspLoadOptions{});
    models.push_back(std::move(s));
  }
  return std::make_unique<ContainerModel>(std::move(models), sample_rate);
}

std::unique_ptr<ModelConfig> create_config(const nlohmann::json& config, double) {
  // Before the description is copied: a long list costs far more parsed than its text.
  if (config.is_object() && config.contains("submodels"))
    detail::check_child_count(models_in(config.at("submodels"), true));
  return std::make_unique<ContainerConfig>(config);
}

const ConfigParserHelper _register_SlimmableContainer("SlimmableContainer", create_config);

}  // namespace container
}  // namespace nam
