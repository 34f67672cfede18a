/*
 * Decides whether the bytes of a NAM model file are accepted, and turns accepted ones into a
 * record for the loader. validate() first scans the raw bytes, then parses them under a
 * thread-local memory budget while AdmissionChecks counts values and weights. leaf() compares the
 * configuration with the templates from schema(), and container() does this for a pair of
 * submodels and keeps the requested one. The record receives the completed template, not the tree
 * from the file. Refusals are thrown through reject(), and the parsed document must be destroyed
 * while its budget is still installed.
 */
#include "amp/core/model_admission.h"

#include "amp/core/bounded_json.h"
#include "amp/nam/config_read.h"

#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <new>
#include <string>
#include <vector>

namespace zendri::amp {

// The switch has no default, so a compiler can warn when a new family is not handled. A value
// outside the enumeration falls through to "unknown".
const char* nam_family_name(NamFamily family) {
  switch (family) {
    case NamFamily::a1_standard: return "a1_standard";
    case NamFamily::a2_full: return "a2_full";
    case NamFamily::a2_lite: return "a2_lite";
    case NamFamily::lstm_1x16: return "lstm_1x16";
  }
  return "unknown";
}

const char* nam_load_message(NamLoadResult result) {
  // Indexed by the numeric value of NamLoadResult, so the order here must follow the enumerators.
  // A new result needs its message at the same position.
  static constexpr const char* kMessages[] = {
      "prepared",
      "invalid native model configuration",
      "malformed or duplicate NAM JSON fields",
      "unsupported NAM version, topology, channels or quality",
      "invalid, non-finite or incorrectly sized NAM weights",
      "requires a declared 48000 Hz mono model and 44100/48000/96000 Hz host rate",
      "model bytes do not match the requested SHA-256 identity",
      "model file could not be resolved or read",
      "model exceeds preparation memory or work limits",
      "native model capacity exceeded; existing models are preserved",
      "model produced non-finite output during preparation",
  };
  // As an unsigned number, a negative value turns into a very large index and fails the same
  // bounds check.
  const auto index = static_cast<std::uint32_t>(result);
  return index < std::size(kMessages) ? kMessages[index] : "unknown native model error";
}

namespace nam_detail {
namespace {

// ---- Validation budget ------------------------------------------------------

struct Budget {
  std::uint64_t in_use = 0;
  // The highest in_use seen during the parse; validate() reports it as parse_peak_bytes.
  std::uint64_t peak = 0;
};

// Each thread has its own pointer, so validations on different threads do not charge each other.
// It is null outside a validation, and allocate() then refuses.
thread_local Budget* t_budget = nullptr;

// Installs a budget for one validation and restores the previous one on every
// way out, so validations may nest.
class BudgetScope {
 public:
  explicit BudgetScope(Budget& budget) : previous_(t_budget) { t_budget = &budget; }
  ~BudgetScope() { t_budget = previous_; }
  // Not copyable, because a copy would restore the previous budget a second time, at the wrong
  // moment.
  BudgetScope(const BudgetScope&) = delete;
  BudgetScope& operator=(const BudgetScope&) = delete;

 private:
  Budget* previous_;
};

// Charges every allocation of the parsed document to the running validation.
template <class T>
struct Allocator {
  using value_type = T;
  // The allocator holds no state and all instances compare equal, so memory taken through one may
  // be released through another. Containers need this to move their contents.
  Allocator() = default;
  template <class U>
  Allocator(const Allocator<U>&) {}

  T* allocate(std::size_t n) {
    Budget* budget = t_budget;
    // n is compared with a quotient first, so that n * sizeof(T) cannot overflow in the sum that
    // follows.
    if (budget == nullptr || n > kParseBudgetBytes / sizeof(T) ||
        budget->in_use + n * sizeof(T) > kParseBudgetBytes) {
      throw std::bad_alloc();
    }
    T* p = static_cast<T*>(::operator new(n * sizeof(T)));
    // Charged after the allocation has succeeded; if operator new throws, the count stays correct.
    budget->in_use += n * sizeof(T);
    if (budget->in_use > budget->peak) budget->peak = budget->in_use;
    return p;
  }
  void deallocate(T* p, std::size_t n) {
    // The subtraction stops at zero, so releasing memory that was charged to another budget cannot
    // wrap the counter. With no budget installed the memory is just released.
    if (Budget* budget = t_budget; budget != nullptr) budget->in_use -= std::min<std::uint64_t>(budget->in_use, n * sizeof(T));
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const Allocator<U>&) const { return true; }
};

using String = std::basic_string<char, std::char_traits<char>, Allocator<char>>;
using Json = nlohmann::basic_json<std::map, std::vector, String, bool, std::int64_t, std::uint64_t, double, Allocator>;

// Comparing a document value with text through the library builds a
// document of the text (an allocation) inside a noexcept operator: with
// memory exhausted it would end the process rather than refuse the file.
bool is_text(const Json& v, std::string_view text) {
  // get_ref() gives access to the stored string without copying it, so the comparison allocates
  // nothing.
  return v.is_string() && std::string_view(v.get_ref<const String&>()) == text;
}

// Also the test for being a number at all, so text or null among the weights fails here. A value
// such as 1e39 is a valid double but lies beyond the largest float, about 3.4e38.
bool in_float_range(const Json& v) {
  if (!v.is_number()) return false;
  // The loader's bound: a number admitted here is one it reads.
  if (v.is_number_float()) return nam::detail::rounds_to_finite_float(v.get<double>());
  return true;  // every 64-bit integer is far below the largest float
}

// ---- Byte pre-scan ----------------------------------------------------------

NamLoadResult prescan(std::span<const std::uint8_t> bytes) {
  // An empty file gets the same result as one that is too large.
  if (bytes.empty() || bytes.size() > kMaxModelFileBytes) return NamLoadResult::over_limits;
  // Counts the bytes since a string or number last began, so it limits the length of a token
  // together with what follows it. In "[1,2]" it reads 1, 1, 2, 1, 2: the digits restart it, the
  // other bytes add to it.
  std::uint32_t run = 0;
  bool in_string = false;
  bool escaped = false;
  bool in_number = false;
  for (const std::uint8_t b : bytes) {
    // A zero byte is refused wherever it stands, inside a string too.
    if (b == 0) return NamLoadResult::malformed_json;
    bool start = false;
    if (in_string) {
      // The byte after a backslash is skipped, so an escaped quote does not end the string.
      if (escaped) {
        escaped = false;
      } else if (b == '\\') {
        escaped = true;
      } else if (b == '"') {
        in_string = false;
      }
    } else if (in_number && ((b >= '0' && b <= '9') || b == '+' || b == '-' || b == '.' || b == 'E' || b == 'e')) {
      // continues the number
    } else {
      in_number = false;
      if (b == '"') {
        in_string = true;
        start = true;
      } else if (b == '-' || (b >= '0' && b <= '9')) {
        in_number = true;
        start = true;
      }
    }
    if (start) {
      run = 1;
    } else {
      // Checked before counting, so exactly kMaxRun bytes pass and the next one is refused. This
      // happens before the parser has to store a long token.
      if (run >= kMaxRun) return NamLoadResult::over_limits;
      ++run;
    }
  }
  return NamLoadResult::prepared;
}

// ---- Event parser -----------------------------------------------------------

// Bounds of a model document, checked as the parse goes: depth, values, key
// length and repeats, and each weight as it comes (count and float range).
class AdmissionChecks {
 public:
  using Frame = json_detail::BuilderFrame<Json>;

  void event(std::size_t) {}
  void value(const Frame* parent, std::size_t depth, const Json& value) {
    // The limit applies to objects and arrays; a plain value at that depth is still accepted.
    if (value.is_structured() && depth >= kMaxDepth) reject(NamLoadResult::over_limits);
    // Something other than a number in a weight array passes here and is refused later by leaf().
    // The count runs over the whole document, so the submodels of a container share it.
    if (parent != nullptr && parent->marked && value.is_number()) {
      if (++weight_numbers_ > kMaxWeightNumbers || !in_float_range(value)) reject(NamLoadResult::invalid_weights);
    }
    if (++values_ > kMaxValues) reject(NamLoadResult::over_limits);
  }
  // The array under an object's "weights" key holds weights.
  bool mark(const Frame* parent, Json::value_t type) {
    // pending is the key whose value is being read. The test does not look at where the object
    // sits, so the weights of nested submodels are covered as well.
    return type == Json::value_t::array && parent != nullptr && parent->container->is_object() &&
           parent->pending == "weights";
  }
  // An object holds one value per name, so a repeated key has to be caught while parsing; it could
  // not be seen afterwards.
  bool key(const Json& object, const String& name) { return name.size() <= kMaxKeyBytes && !object.contains(name); }
  bool parse_error(std::size_t) { return false; }

 private:
  std::uint64_t values_ = 0;
  std::uint64_t weight_numbers_ = 0;
};

// ---- Admission --------------------------------------------------------------

void keys(const Json& value, std::initializer_list<std::string_view> names) {
  // Refuses members that are not listed, but does not demand that the listed ones exist. Callers
  // look for those they need themselves.
  if (!value.is_object()) reject(NamLoadResult::unsupported);
  for (const auto& [name, member] : value.items()) {
    bool listed = false;
    for (const std::string_view allowed : names) listed = listed || std::string_view(name) == allowed;
    if (!listed) reject(NamLoadResult::unsupported);
  }
}

// Answers false for a value that is not an object, so callers may ask without testing the type
// first.
bool has(const Json& object, const char* name) { return object.is_object() && object.contains(name); }

// Whether two numbers are equal as the JSON library compares them.
bool same_number(const Json& a, const nlohmann::json& b) {
  // If either side is a float, both are compared as doubles, so 1 and 1.0 are equal.
  if (a.is_number_float() || b.is_number_float()) return a.get<double>() == b.get<double>();
  // The library counts unsigned values as integers too, hence the double test. The sign is settled
  // first because -1 read as unsigned would equal 18446744073709551615.
  const bool a_negative = a.is_number_integer() && !a.is_number_unsigned() && a.get<std::int64_t>() < 0;
  const bool b_negative = b.is_number_integer() && !b.is_number_unsigned() && b.get<std::int64_t>() < 0;
  if (a_negative || b_negative) return a_negative && b_negative && a.get<std::int64_t>() == b.get<std::int64_t>();
  return a.get<std::uint64_t>() == b.get<std::uint64_t>();
}

// Whether the file's value is the template's, compared in place: a charged
// copy of the template would allocate, and the library's own ends of a copy
// that fails half way allocate inside noexcept code.
bool same_value(const Json& a, const nlohmann::json& b) {
  // Comes before the type comparison: the parser stores 16 as unsigned while the template holds a
  // signed 16, and the two must match.
  if (a.is_number() && b.is_number()) return same_number(a, b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::null: return true;
    case Json::value_t::boolean: return a.get<bool>() == b.get<bool>();
    case Json::value_t::string:
      return std::string_view(a.get_ref<const String&>()) == std::string_view(b.get_ref<const std::string&>());
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same_value(a[i], b[i])) return false;
      }
      return true;
    }
    case Json::value_t::object: {
      const auto& left = *a.get_ptr<const Json::object_t*>();
      const auto& right = *b.get_ptr<const nlohmann::json::object_t*>();
      if (left.size() != right.size()) return false;
      // Both objects are maps sorted by key, so equal ones can be walked side by side. The sizes
      // are equal at this point, so r does not run past the end inside the loop.
      auto r = right.begin();
      for (const auto& [name, value] : left) {
        if (std::string_view(name) != std::string_view(r->first) || !same_value(value, r->second)) return false;
        ++r;
      }
      return true;
    }
    default: return false;
  }
}

// Keeps integers as integers, so that large values do not lose digits in a double. Unsigned comes
// first because is_number_integer() is also true for it.
nlohmann::json plain_number(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return v.get<double>();
}

// Carries the parts a file may vary into the template, after which leaf() can demand an exact
// match. A head_scale of 0.02 in the file, for example, replaces the template's 0.5 and then
// compares equal.
bool complete_template(NamFamily family, const Json& config, nlohmann::json& out) {
  out = schema(family);
  // The LSTM template has no head_scale, so a file of that family that has one fails the
  // comparison.
  if (family != NamFamily::lstm_1x16) {
    if (!has(config, "head_scale") || !in_float_range(config["head_scale"])) return false;
    out["head_scale"] = plain_number(config["head_scale"]);
  }
  if ((family == NamFamily::a2_full || family == NamFamily::a2_lite) && has(config, "layers")) {
    const Json& layers = config["layers"];
    // The member is added as null, so the file may leave it out or write null, but no other value
    // will match.
    if (layers.is_array() && layers.size() == 1 && has(layers[0], "slimmable")) out["layers"][0]["slimmable"] = nullptr;
  }
  for (const char* channels : {"in_channels", "out_channels"}) {
    // These may be absent; if present, they must be 1.
    if (has(config, channels)) out[channels] = 1;
  }
  return true;
}

ValidatedModel leaf(const Json& model) {
  keys(model, {"version", "architecture", "config", "weights", "sample_rate", "metadata"});
  if (!has(model, "version") || !(is_text(model["version"], "0.5.4") || is_text(model["version"], "0.7.0"))) {
    reject(NamLoadResult::unsupported);
  }
  // Comparing with a number is fine here, since wrapping one as JSON allocates nothing, unlike
  // text (see is_text).
  if (!has(model, "sample_rate") || !model["sample_rate"].is_number() || !(model["sample_rate"] == 48000)) {
    reject(NamLoadResult::unsupported_rate);
  }
  if (!has(model, "config") || !has(model, "architecture") || !has(model, "weights") || !model["config"].is_object()) {
    reject(NamLoadResult::unsupported);
  }
  const Json& config = model["config"];
  const Json& architecture = model["architecture"];

  ValidatedModel out;
  bool matched = false;
  // Three families share the name "WaveNet", so the configuration decides. Their templates differ
  // in layers: two for a1_standard, one for the others, with 8 or 3 channels. No configuration can
  // match more than one.
  for (const NamFamily family : {NamFamily::a1_standard, NamFamily::a2_full, NamFamily::a2_lite, NamFamily::lstm_1x16}) {
    const char* expected = family == NamFamily::lstm_1x16 ? "LSTM" : "WaveNet";
    if (!is_text(architecture, expected)) continue;
    nlohmann::json completed;
    // Declared after the value it guards, so it runs first on the way out, including when a
    // candidate is skipped.
    const json_detail::Dismantling<nlohmann::json> completed_ends(completed);
    if (!complete_template(family, config, completed)) continue;
    if (!same_value(config, completed)) continue;
    out.record.architecture = expected;
    // Moves the template, which uses ordinary memory and stays valid after the charged document is
    // gone.
    out.record.config = std::move(completed);
    out.info.family = family;
    matched = true;
    break;
  }
  if (!matched) reject(NamLoadResult::unsupported);

  const Json& weights = model["weights"];
  const std::uint32_t count = weight_count(out.info.family);
  // The count has to match exactly; missing and surplus weights are both refused.
  if (!weights.is_array() || weights.size() != count) reject(NamLoadResult::invalid_weights);
  out.record.weights.reserve(count);
  for (const Json& w : weights) {
    // Needed although the parser checked ranges: that check passed over entries that are not
    // numbers.
    if (!in_float_range(w)) reject(NamLoadResult::invalid_weights);
    out.record.weights.push_back(static_cast<float>(w.get<double>()));
  }

  // Copied as plain characters, since the file's string type is tied to the charged allocator.
  out.record.version = model["version"].get<String>().c_str();
  out.record.expected_sample_rate = 48000.0;
  out.info.weight_count = count;
  out.info.host_rate = 48000;
  out.info.model_rate = 48000;

  out.record.metadata = nullptr;
  if (has(model, "metadata") && !model["metadata"].is_null()) {
    const Json& metadata = model["metadata"];
    if (!metadata.is_object()) reject(NamLoadResult::unsupported);
    // Made an object before it is filled: the library marks a null value
    // an object before allocating it, and one left so by a failed
    // allocation cannot be destroyed.
    nlohmann::json values = nlohmann::json::object();
    const json_detail::Dismantling<nlohmann::json> values_end(values);
    // Other metadata members are ignored, not refused, because keys() is not applied to this
    // object. Of these three, absent or null ones are skipped.
    for (const char* name : {"loudness", "input_level_dbu", "output_level_dbu"}) {
      if (!metadata.contains(name) || metadata[name].is_null()) continue;
      if (!in_float_range(metadata[name])) reject(NamLoadResult::unsupported);
      values[name] = metadata[name].get<double>();
    }
    // With none of the three present, the record keeps null instead of an empty object.
    if (!values.empty()) out.record.metadata = std::move(values);
  }
  return out;
}

ValidatedModel container(const Json& root, Quality quality) {
  keys(root, {"version", "architecture", "config", "weights", "sample_rate", "metadata"});
  if (!has(root, "version") || !(is_text(root["version"], "0.5.4") || is_text(root["version"], "0.7.0"))) {
    reject(NamLoadResult::unsupported);
  }
  if (!(root.at("sample_rate") == 48000)) reject(NamLoadResult::unsupported);
  const Json& config = root.at("config");
  keys(config, {"submodels"});
  const Json& submodels = config.at("submodels");
  if (!submodels.is_array() || submodels.size() != 2) reject(NamLoadResult::unsupported);
  const Json& weights = root.at("weights");
  // The container must carry an empty weight array of its own; the real weights are in the
  // submodels.
  if (!weights.is_array() || !weights.empty()) reject(NamLoadResult::unsupported);
  for (const Json& submodel : submodels) keys(submodel, {"max_value", "model"});
  // The order is fixed: the entry for 0.5 comes first and has to be the lite model, the entry for
  // 1.0 the full one.
  if (!(submodels[0].at("max_value") == 0.5) || !(submodels[1].at("max_value") == 1.0)) {
    reject(NamLoadResult::unsupported);
  }
  // Both submodels are checked whatever quality was asked for, so a fault in the unused one
  // refuses the file as well.
  ValidatedModel lite = leaf(submodels[0].at("model"));
  ValidatedModel full = leaf(submodels[1].at("model"));
  if (lite.info.family != NamFamily::a2_lite || full.info.family != NamFamily::a2_full) {
    reject(NamLoadResult::unsupported);
  }
  // The configuration that is not returned is taken apart here, before its destructor runs, for
  // the reason given at a2_layer().
  json_detail::dismantle((quality == Quality::lite ? full : lite).record.config);
  return quality == Quality::lite ? std::move(lite) : std::move(full);
}

// The templates are built member by member and their parts end empty (see
// json_detail::dismantle): admission runs where memory may run out. Each
// container is placed in the layer before it is filled, so that no filled
// tree is ever a temporary the library would end itself (an assignment
// makes its value before its target, so the slot is taken first).
nlohmann::json a2_layer(int channels) {
  using json_detail::members;
  using J = nlohmann::json;
  J layer = members<J>("input_size", 1, "condition_size", 1, "channels", channels, "bottleneck", channels,
                       "kernel_sizes", J::array(), "dilations", J::array(), "activation", J::array(), "gating_mode",
                       J::array(), "secondary_activation", J::array(), "head", nullptr, "head1x1", nullptr,
                       "layer1x1", nullptr, "groups_input", 1, "groups_input_mixin", 1);
  const json_detail::Dismantling<J> layer_ends(layer);
  // 23 kernel sizes, matching the 23 dilations below and the 23 rounds of the activation loop.
  // Changing one list means changing them all.
  for (const int size : {6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 15, 15, 6, 6, 6, 6, 6, 6, 6})
    layer["kernel_sizes"].push_back(size);
  for (const int dilation : {1, 3, 7, 17, 41, 101, 239, 1, 3, 7, 17, 41, 101, 239, 1, 13, 1, 3, 7, 17, 41, 101, 239})
    layer["dilations"].push_back(dilation);
  J& head = layer["head"];
  head = members<J>("out_channels", 1, "kernel_size", 16, "bias", true);
  J& head1x1 = layer["head1x1"];
  head1x1 = members<J>("active", false, "out_channels", 1, "groups", 1);
  J& layer1x1 = layer["layer1x1"];
  layer1x1 = members<J>("active", true, "groups", 1);
  for (int i = 0; i < 23; ++i) {
    J& activation = layer["activation"].emplace_back();
    activation = members<J>("type", "LeakyReLU", "negative_slope", 0.01);
    layer["gating_mode"].push_back("none");
    layer["secondary_activation"].push_back(nullptr);
  }
  for (const char* name : {"conv_pre_film", "conv_post_film", "input_mixin_pre_film", "input_mixin_post_film",
                           "activation_pre_film", "activation_post_film", "layer1x1_post_film", "head1x1_post_film"}) {
    // Creates the member as null, and the next line fills it in place. References into the object
    // stay valid while further members are added, as it is a map.
    J& film = layer[name];
    film = members<J>("active", false, "shift", true, "groups", 1);
  }
  // Moved to a second variable so that layer_ends works on the emptied one. If layer itself were
  // returned, it could be the very object the caller receives, and the guard would take that
  // apart.
  J built = std::move(layer);
  return built;
}

}  // namespace

// Ends a validation from any depth; the result travels inside the exception.
void reject(NamLoadResult result) { throw LoadError{result}; }

std::uint32_t weight_count(NamFamily family) {
  switch (family) {
    case NamFamily::a1_standard: return 13802;
    // Both a2 families follow 179 * c * c + 86 * c + 2 for c channels: 12146 weights with 8
    // channels and 1871 with 3.
    case NamFamily::a2_full: return 179 * 8 * 8 + 86 * 8 + 2;
    case NamFamily::a2_lite: return 179 * 3 * 3 + 86 * 3 + 2;
    case NamFamily::lstm_1x16: return 1201;
  }
  return 0;
}

// Builds the exact configuration a family must have. The variable parts hold defaults here and are
// settled by complete_template().
nlohmann::json schema(NamFamily family) {
  using json_detail::members;
  using J = nlohmann::json;
  if (family == NamFamily::lstm_1x16) return members<J>("input_size", 1, "hidden_size", 16, "num_layers", 1);
  J layers = J::array();
  const json_detail::Dismantling<J> layers_end(layers);
  if (family == NamFamily::a1_standard) {
    J first = members<J>("input_size", 1, "condition_size", 1, "head_size", 8, "channels", 16, "kernel_size", 3,
                         "dilations", J::array(), "activation", "Tanh", "gated", false, "head_bias", false);
    const json_detail::Dismantling<J> first_ends(first);
    for (const int dilation : {1, 2, 4, 8, 16, 32, 64, 128, 256, 512}) first["dilations"].push_back(dilation);
    // The second layer repeats the first, dilations included, and differs in the four members set
    // below.
    J second = json_detail::copied(first);
    const json_detail::Dismantling<J> second_ends(second);
    second["input_size"] = 16;
    second["head_size"] = 1;
    second["channels"] = 8;
    second["head_bias"] = true;
    // The guards still run on the two emptied values at the end of this block.
    layers.push_back(std::move(first));
    layers.push_back(std::move(second));
  } else {
    J layer = a2_layer(family == NamFamily::a2_full ? 8 : 3);
    const json_detail::Dismantling<J> layer_ends(layer);
    layers.push_back(std::move(layer));
  }
  return members<J>("layers", std::move(layers), "head", nullptr, "head_scale", 0.5);
}

ValidatedModel validate(std::span<const std::uint8_t> bytes, Quality quality) {
  // Runs before a budget is installed, which is possible because the scan allocates nothing.
  if (const NamLoadResult scanned = prescan(bytes); scanned != NamLoadResult::prepared) reject(scanned);
  Budget budget;
  const BudgetScope scope(budget);
  // Declared outside the inner block, because it has to outlive the parsed document.
  ValidatedModel out;
  {
    AdmissionChecks checks;
    json_detail::DocumentBuilder<Json, AdmissionChecks> sax(checks);
    // The text parser alone: the library's format switch would also
    // instantiate its binary readers, which this document type cannot use.
    auto input = nlohmann::detail::input_adapter(bytes.begin(), bytes.end());
    // The last argument keeps comments from being skipped, so a file containing them is malformed.
    nlohmann::detail::parser<Json, decltype(input)> parser(std::move(input), nullptr, true, false);
    // The second argument asks for strict parsing: anything but white space after the document is
    // an error.
    if (!parser.sax_parse(&sax, true)) {
      reject(NamLoadResult::malformed_json);
    }
    const Json& root = sax.root();
    if (root.is_object() && root.contains("architecture") && is_text(root["architecture"], "SlimmableContainer")) {
      out = container(root, quality);
    } else {
      // A plain model comes in one quality, so asking it for another is refused instead of being
      // answered with the full one.
      if (quality != Quality::full) reject(NamLoadResult::unsupported);
      out = leaf(root);
    }
  }  // the charged document is released while its budget is installed
  out.info.quality = quality;
  // Read after the document is gone; the peak does not fall when memory is released.
  out.info.parse_peak_bytes = budget.peak;
  return out;
}

}  // namespace nam_detail
}  // namespace zendri::amp
