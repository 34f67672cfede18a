/*
 * Resolves an activation name or JSON configuration to an object that rewrites floats in place.
 * JSON becomes an ActivationConfig, and get_activation maps that either to a process-wide object
 * in the registry or to a new object carrying its own parameters. The matrix and block forms of
 * apply reduce to the virtual pointer-and-size form, where the arithmetic is done. The fast-tanh
 * and table switches swap registry entries, so they affect later lookups only; a Ptr obtained
 * earlier keeps its old object.
 */
#include "amp/nam/activations.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "amp/nam/config_read.h"
#include "amp/nam/vector_tanh.h"

namespace nam {
namespace activations {

namespace {

// Stores the address of the argument, so it may only be given objects with static storage
// duration.
template <typename T>
Activation::Ptr make_singleton_ptr(T& singleton) {
  // The singletons live for the whole process; nothing to delete.
  return Activation::Ptr(&singleton, [](Activation*) {});
}

// Defined above gRegistryInit because objects in one source file are initialised in order of
// definition: they are constructed before it runs.
ActivationTanh gTanh;
ActivationHardTanh gHardTanh;
ActivationFastTanh gFastTanh;
ActivationReLU gReLU;
ActivationLeakyReLU gLeakyReLU(0.01f);
ActivationPReLU gPReLU(0.01f);
ActivationSigmoid gSigmoid;
ActivationSwish gSwish;
ActivationHardSwish gHardSwish;
// These four values repeat the fallbacks in from_json and get_activation, so the registered object
// and an unparameterised config behave alike.
ActivationLeakyHardTanh gLeakyHardTanh(-1.0f, 1.0f, 0.01f, 0.01f);
ActivationSoftsign gSoftsign;

// Registry entries that a switch replaced, so that it can be put back.
Activation::Ptr tanh_bak;
Activation::Ptr sigmoid_bak;
Activation::Ptr silu_bak;

// Null means the function has no table support, which both table switches turn into an exception.
// The Tanh slot is also the one enable_fast_tanh writes, so those two switches share one backup.
Activation::Ptr* lut_backup_slot(const std::string& name) {
  if (name == "Tanh") return &tanh_bak;
  if (name == "Sigmoid") return &sigmoid_bak;
  if (name == "SiLU") return &silu_bak;
  return nullptr;
}

// Matching is exact and case-sensitive. LeakyHardtanh is accepted in two spellings here, while the
// registry knows only one, so the second works in a config but not in a lookup by name.
const std::unordered_map<std::string, ActivationType>& name_table() {
  static const std::unordered_map<std::string, ActivationType> table = {
      {"Tanh", ActivationType::Tanh},
      {"Hardtanh", ActivationType::Hardtanh},
      {"Fasttanh", ActivationType::Fasttanh},
      {"ReLU", ActivationType::ReLU},
      {"LeakyReLU", ActivationType::LeakyReLU},
      {"PReLU", ActivationType::PReLU},
      {"Sigmoid", ActivationType::Sigmoid},
      {"SiLU", ActivationType::SiLU},
      {"Hardswish", ActivationType::Hardswish},
      {"LeakyHardtanh", ActivationType::LeakyHardtanh},
      {"LeakyHardTanh", ActivationType::LeakyHardtanh},
      {"Softsign", ActivationType::Softsign},
  };
  return table;
}

ActivationType type_from_name(const std::string& name) {
  const auto& table = name_table();
  auto it = table.find(name);
  if (it == table.end()) throw std::runtime_error("Unknown activation type: " + name);
  return it->second;
}

// A key that is present always goes through float_value, so a value of the wrong type raises an
// error instead of silently taking the fallback.
float number_or(const nlohmann::json& j, const char* key, float fallback) {
  return j.contains(key) ? detail::float_value(j.at(key)) : fallback;
}

// Fills the registry while the library is loaded, before any model exists.
struct RegistryInit {
  RegistryInit() { (void)Activation::get_activation("Tanh"); }
} gRegistryInit;

}  // namespace

// Records the last fast-tanh switch call; get_activation does not consult it, the registry entry
// alone decides what Tanh resolves to.
bool Activation::using_fast_tanh = false;

std::unordered_map<std::string, Activation::Ptr>& Activation::registry() {
  // Lives as long as the process, like the model registries.
  static auto* const map = new std::unordered_map<std::string, Ptr>{
      {"Tanh", make_singleton_ptr(gTanh)},
      {"Hardtanh", make_singleton_ptr(gHardTanh)},
      {"Fasttanh", make_singleton_ptr(gFastTanh)},
      {"ReLU", make_singleton_ptr(gReLU)},
      {"LeakyReLU", make_singleton_ptr(gLeakyReLU)},
      {"Sigmoid", make_singleton_ptr(gSigmoid)},
      {"SiLU", make_singleton_ptr(gSwish)},
      {"Hardswish", make_singleton_ptr(gHardSwish)},
      {"LeakyHardtanh", make_singleton_ptr(gLeakyHardTanh)},
      {"PReLU", make_singleton_ptr(gPReLU)},
      {"Softsign", make_singleton_ptr(gSoftsign)},
  };
  return *map;
}

// ---------------------------------------------------------------------------
// Configuration

ActivationConfig ActivationConfig::simple(ActivationType type) {
  ActivationConfig c;
  c.type = type;
  return c;
}

ActivationConfig ActivationConfig::from_json(const nlohmann::json& j) {
  if (j.is_string()) return simple(type_from_name(j.get<std::string>()));
  if (!j.is_object()) throw std::runtime_error("Invalid activation config: expected string or object");
  if (!j.contains("type")) throw std::runtime_error("Invalid activation config: object has no \"type\"");
  ActivationConfig c = simple(type_from_name(j.at("type").get<std::string>()));
  switch (c.type) {
    case ActivationType::LeakyReLU:
      c.negative_slope = number_or(j, "negative_slope", 0.01f);
      break;
    // Each parameter falls back separately: {"max_val": 3} gives the range -1 to 3 with both
    // slopes 0.01.
    case ActivationType::LeakyHardtanh:
      c.min_val = number_or(j, "min_val", -1.0f);
      c.max_val = number_or(j, "max_val", 1.0f);
      c.min_slope = number_or(j, "min_slope", 0.01f);
      c.max_slope = number_or(j, "max_slope", 0.01f);
      break;
    case ActivationType::PReLU:
      // A single slope wins over a list. With neither key both fields stay unset and
      // get_activation supplies 0.01.
      if (j.contains("negative_slope"))
        c.negative_slope = detail::float_value(j.at("negative_slope"));
      else if (j.contains("negative_slopes"))
        c.negative_slopes = detail::float_values(j.at("negative_slopes"));
      break;
    default:
      break;
  }
  return c;
}

// ---------------------------------------------------------------------------
// Lookup of shared objects and the switches

Activation::Ptr Activation::get_activation(const std::string& name) {
  auto& map = registry();
  // Uses find because operator[] would insert a null entry for an unknown name.
  auto it = map.find(name);
  return it == map.end() ? nullptr : it->second;
}

Activation::Ptr Activation::get_activation(const ActivationConfig& config) {
  switch (config.type) {
    case ActivationType::Tanh: return get_activation("Tanh");
    case ActivationType::Hardtanh: return get_activation("Hardtanh");
    case ActivationType::Fasttanh: return get_activation("Fasttanh");
    case ActivationType::ReLU: return get_activation("ReLU");
    case ActivationType::Sigmoid: return get_activation("Sigmoid");
    case ActivationType::SiLU: return get_activation("SiLU");
    case ActivationType::Hardswish: return get_activation("Hardswish");
    case ActivationType::Softsign: return get_activation("Softsign");
    case ActivationType::LeakyReLU:
      // Tests whether a slope is present, not its value, so a configured slope of 0.0 still gets
      // its own object.
      if (config.negative_slope) return std::make_shared<ActivationLeakyReLU>(*config.negative_slope);
      return get_activation("LeakyReLU");
    case ActivationType::PReLU:
      // The list is looked at first here, so a config filled by hand with both fields uses the
      // list; from_json sets at most one of them.
      if (config.negative_slopes) {
        // No slope would make every later block throw on the processing thread.
        if (config.negative_slopes->empty()) throw std::invalid_argument("PReLU needs at least one slope");
        return std::make_shared<ActivationPReLU>(*config.negative_slopes);
      }
      return std::make_shared<ActivationPReLU>(config.negative_slope.value_or(0.01f));
    case ActivationType::LeakyHardtanh:
      return std::make_shared<ActivationLeakyHardTanh>(config.min_val.value_or(-1.0f), config.max_val.value_or(1.0f),
                                                       config.min_slope.value_or(0.01f),
                                                       config.max_slope.value_or(0.01f));
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return nullptr;
}

Activation::Ptr Activation::get_activation(const ActivationConfig& config, int channels) {
  Ptr activation = get_activation(config);
  // A null activation or another kind fails the cast and is returned unchecked. Three slopes pass
  // with 3 channels and throw with 2; one slope passes with any channel count.
  if (const auto* prelu = dynamic_cast<const ActivationPReLU*>(activation.get())) {
    const std::size_t slopes = prelu->negative_slopes.size();
    if (slopes != 1 && (channels < 1 || slopes != static_cast<std::size_t>(channels)))
      throw std::invalid_argument("PReLU: Received " + std::to_string(channels) + " channels, but activation has " +
                                  std::to_string(slopes) + " channels");
  }
  return activation;
}

void Activation::enable_fast_tanh() {
  using_fast_tanh = true;
  auto& map = registry();
  // Without this test a second call would save the fast object as the backup, and
  // disable_fast_tanh could no longer bring the exact one back.
  if (map["Tanh"] != map["Fasttanh"]) {
    tanh_bak = map["Tanh"];
    map["Tanh"] = map["Fasttanh"];
  }
}

void Activation::disable_fast_tanh() {
  using_fast_tanh = false;
  auto& map = registry();
  if (map["Tanh"] == map["Fasttanh"]) map["Tanh"] = tanh_bak;
}

void Activation::enable_lut(std::string function_name, float min, float max, std::size_t size) {
  Ptr* slot = lut_backup_slot(function_name);
  if (slot == nullptr) throw std::runtime_error("Tried to enable LUT for a function other than Tanh, Sigmoid, or SiLU");
  std::function<float(float)> f;
  if (function_name == "Tanh")
    f = [](float x) { return std::tanh(x); };
  else if (function_name == "Sigmoid")
    f = sigmoid;
  else
    f = swish;
  // Built before the registry and the slot are touched, so a bad range or size throws with both
  // unchanged. The samples come from the exact formula, even if the entry being replaced is itself
  // an approximation.
  auto table = std::make_shared<FastLUTActivation>(min, max, size, f);
  auto& map = registry();
  *slot = map[function_name];
  map[function_name] = table;
}

// Needs an earlier enable_lut for the same name, since it copies the slot back unconditionally.
// The slot is not cleared, so repeating the call changes nothing.
void Activation::disable_lut(std::string function_name) {
  Ptr* slot = lut_backup_slot(function_name);
  if (slot == nullptr) throw std::runtime_error("Tried to disable LUT for a function other than Tanh, Sigmoid, or SiLU");
  registry()[function_name] = *slot;
}

// ---------------------------------------------------------------------------
// Application

void Activation::apply(Eigen::MatrixXf& matrix) { apply(matrix.data(), static_cast<long>(matrix.size())); }

void Activation::apply(Eigen::Block<Eigen::MatrixXf> block) {
  // With a larger stride the flat loop would leave the block: for 2 rows of a 3-row matrix, the
  // third float in memory is a row outside it. eigen_assert vanishes in NDEBUG builds, so callers
  // must keep this rule themselves.
  eigen_assert(block.outerStride() == block.rows() && "block.outerStride() == block.rows()");
  apply(block.data(), static_cast<long>(block.rows() * block.cols()));
}

void Activation::apply(Eigen::Block<Eigen::MatrixXf, -1, -1, true> block) {
  eigen_assert(block.outerStride() == block.rows() && "block.outerStride() == block.rows()");
  apply(block.data(), static_cast<long>(block.rows() * block.cols()));
}

// Large inputs stay finite: at -100 the exponential overflows to infinity and the quotient is 0,
// at 100 it is 1.
float sigmoid(float x) { return 1.0f / (std::exp(-x) + 1.0f); }

float swish(float x) { return x * sigmoid(x); }

// A rational approximation, odd in x and not clamped: it slightly exceeds 1 for large inputs,
// about 1.00033 at 10. Regrouping the terms changes the rounding, which the tests compare bit for
// bit.
float fast_tanh(float x) {
  const float a = std::fabs(x);
  const float x2 = x * x;
  return x * ((2.45550752f * a + 2.45550752f) + x2 * (0.821226656f * a + 0.893229842f)) /
         ((x2 + 2.44506645f) * std::fabs(x + (0.814642727f * x) * a) + 2.44506645f);
}

void ActivationTanh::apply(float* data, long size) {
  // A true result is taken to mean that the whole buffer is done; otherwise Eigen computes it from
  // the same data.
  if (detail::vector_tanh(data, size)) return;
  Eigen::Map<Eigen::ArrayXf> a(data, size);
  a = a.tanh();
}

void ActivationHardTanh::apply(float* data, long size) {
  for (long i = 0; i < size; ++i) {
    const float x = data[i];
    data[i] = x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
  }
}

void ActivationFastTanh::apply(float* data, long size) {
  for (long i = 0; i < size; ++i) data[i] = fast_tanh(data[i]);
}

void ActivationReLU::apply(float* data, long size) {
  // NaN fails the comparison and becomes 0, whereas the hard tanh above lets it through.
  for (long i = 0; i < size; ++i) data[i] = data[i] > 0.0f ? data[i] : 0.0f;
}

void ActivationLeakyReLU::apply(float* data, long size) {
  const float s = negative_slope;
  for (long i = 0; i < size; ++i) data[i] = data[i] > 0.0f ? data[i] : data[i] * s;
}

void ActivationPReLU::apply(Eigen::MatrixXf& matrix) {
  const long n = static_cast<long>(negative_slopes.size());
  // The pointer form cannot catch this: a 3 x 2 matrix holds 6 values, which two slopes divide
  // evenly, yet the slopes would land on the wrong rows.
  if (matrix.rows() != n)
    throw std::invalid_argument("PReLU: Received " + std::to_string(matrix.rows()) + " channels, but activation has " +
                                std::to_string(n) + " channels");
  apply(matrix.data(), static_cast<long>(matrix.size()));
}

void ActivationPReLU::apply(float* data, long size) {
  const long n = static_cast<long>(negative_slopes.size());
  // Testing n first avoids a modulo by zero, and throwing before the loop leaves the data
  // untouched.
  if (n == 0 || size % n != 0)
    throw std::invalid_argument("PReLU.apply(*data, size) was given an array of size " + std::to_string(size) +
                                " but the activation has " + std::to_string(n) +
                                " channels, which doesn't divide evenly.");
  for (long i = 0; i < size; i += n)
    for (long c = 0; c < n; ++c) {
      const float x = data[i + c];
      data[i + c] = x > 0.0f ? x : x * negative_slopes[c];
    }
}

void ActivationSigmoid::apply(float* data, long size) {
  for (long i = 0; i < size; ++i) data[i] = sigmoid(data[i]);
}

void ActivationSwish::apply(float* data, long size) {
  for (long i = 0; i < size; ++i) data[i] = swish(data[i]);
}

void ActivationHardSwish::apply(float* data, long size) {
  for (long i = 0; i < size; ++i) {
    const float x = data[i];
    // x + 3 clamped to 0..6, then scaled by a sixth: x = 1 gives 1 * 4 / 6, about 0.667; below -3
    // the result is zero and above 3 it is x up to rounding.
    float c = x + 3.0f;
    c = c > 6.0f ? 6.0f : c;
    c = c < 0.0f ? 0.0f : c;
    data[i] = (x * c) * 0.166666672f;
  }
}

void ActivationLeakyHardTanh::apply(float* data, long size) {
  for (long i = 0; i < size; ++i) {
    const float x = data[i];
    // Values inside the range, and NaN, are not written. With min_val -1 and slope 0.01, x = -3
    // becomes -1 - 2 * 0.01 = -1.02.
    if (x < min_val)
      data[i] = min_val + (x - min_val) * min_slope;
    else if (x > max_val)
      data[i] = max_val + (x - max_val) * max_slope;
  }
}

void ActivationSoftsign::apply(float* data, long size) {
  for (long i = 0; i < size; ++i) data[i] = data[i] / (std::fabs(data[i]) + 1.0f);
}

FastLUTActivation::FastLUTActivation(float min_x, float max_x, std::size_t size, const std::function<float(float)>& f)
    : min_x(min_x), max_x(max_x), size(size) {
  // A table needs two points and a finite, non-empty range to interpolate.
  if (size < 2 || !std::isfinite(min_x) || !std::isfinite(max_x) || !(min_x < max_x))
    throw std::invalid_argument("LUT needs at least two points over a finite range with min below max");
  // Both ends are grid points, so there are size - 1 intervals: 5 points over [-2, 2] give a step
  // of 1.
  step = (max_x - min_x) / static_cast<float>(size - 1);
  inv_step = 1.0f / step;
  table.resize(size);
  for (std::size_t i = 0; i < size; ++i) table[i] = f(step * static_cast<float>(i) + min_x);
}

float FastLUTActivation::lookup(float x) const {
  // Truncating NaN to an index is undefined (x86 gives the last entry).
  if (std::isnan(x)) return x;
  const float c = x < min_x ? min_x : (x > max_x ? max_x : x);
  // Position in units of table entries. For 5 points over [-2, 2], x = 0.5 gives p = 2.5, halfway
  // between entries 2 and 3.
  const float p = (c - min_x) * inv_step;
  const std::size_t i = static_cast<std::size_t>(p);
  // At max_x the index reaches the last entry, which has no right neighbour to interpolate
  // towards.
  if (i < size - 1) return table[i] + (p - static_cast<float>(i)) * (table[i + 1] - table[i]);
  return table[size - 1];
}

void FastLUTActivation::apply(float* data, long size) {
  for (long i = 0; i < size; ++i) data[i] = lookup(data[i]);
}

}  // namespace activations
}  // namespace nam
