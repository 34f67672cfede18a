#include "amp/nam/model.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "amp/nam/config_read.h"
#include "amp/nam/wav_ir.h"

namespace nam {

using nlohmann::json;

// ---------------------------------------------------------------------------
// Architecture registry

// The registries below live as long as the process: a preparing thread that
// outlives static destruction (a host exiting while a sound is prepared)
// still finds them.
ConfigParserRegistry& ConfigParserRegistry::instance() {
  static ConfigParserRegistry* const registry = new ConfigParserRegistry;
  return *registry;
}

void ConfigParserRegistry::registerParser(const std::string& name, ConfigParser parser) {
  if (_parsers.count(name) != 0) throw std::runtime_error("Config parser already registered for: " + name);
  _parsers.emplace(name, std::move(parser));
}

std::unique_ptr<ModelConfig> ConfigParserRegistry::parse(const std::string& name, const json& config,
                                                         double sample_rate) const {
  auto it = _parsers.find(name);
  if (it == _parsers.end()) throw std::runtime_error("No config parser registered for architecture: " + name);
  return it->second(config, sample_rate);
}

ConfigParserHelper::ConfigParserHelper(const std::string& name, ConfigParser parser) {
  ConfigParserRegistry::instance().registerParser(name, std::move(parser));
}

std::unique_ptr<ModelConfig> parse_model_config_json(const std::string& architecture, const json& config,
                                                     double sample_rate) {
  return ConfigParserRegistry::instance().parse(architecture, config, sample_rate);
}

// ---------------------------------------------------------------------------
// Versions

Version ParseVersion(const std::string& version) {
  // Major and minor end at the first and second dot of the whole text (a
  // line break before them is white space to the conversion); the patch
  // runs from there to the end of its line.
  const std::string_view text(version);
  std::string_view parts[3];
  const std::size_t d1 = std::min(text.find('.'), text.size());
  parts[0] = text.substr(0, d1);
  std::string_view rest = d1 < text.size() ? text.substr(d1 + 1) : std::string_view{};
  const std::size_t d2 = std::min(rest.find('.'), rest.size());
  parts[1] = rest.substr(0, d2);
  parts[2] = d2 < rest.size() ? rest.substr(d2 + 1) : std::string_view{};
  parts[2] = parts[2].substr(0, std::min(parts[2].find('\n'), parts[2].size()));

  int values[3];
  for (int i = 0; i < 3; ++i) {
    try {
      values[i] = std::stoi(std::string(parts[i]), nullptr, 10);
    } catch (const std::invalid_argument&) {
      throw std::invalid_argument("Invalid version string: " + version);
    } catch (const std::out_of_range&) {
      throw std::out_of_range("Version string out of range: " + version);
    }
  }
  if (values[0] < 0 || values[1] < 0 || values[2] < 0)
    throw std::invalid_argument("Negative version component: " + version);
  return Version{values[0], values[1], values[2]};
}

namespace {

// The whole text is three runs of ASCII digits joined by dots. Written out
// rather than as a regular expression: the standard library's matcher
// recurses per character and would overflow the stack on a long text.
bool is_dotted_triple(const std::string& s) {
  std::size_t i = 0;
  for (int part = 0; part < 3; ++part) {
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return false;
    if (part < 2) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  return i == s.size();
}

bool version_less(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major;
  if (a.minor != b.minor) return a.minor < b.minor;
  return a.patch < b.patch;
}

class CoreVersionSupportChecker : public IVersionSupportChecker {
 public:
  VersionSupport support(const std::string& version) const override {
    if (!is_dotted_triple(version)) return VersionSupport::Unsupported;
    const Version v = ParseVersion(version);
    const Version latest = ParseVersion(LATEST_FULLY_SUPPORTED_NAM_FILE_VERSION);
    const Version earliest = ParseVersion(EARLIEST_SUPPORTED_NAM_FILE_VERSION);
    if (version_less(v, earliest)) return VersionSupport::Unsupported;
    if (v.major > latest.major || v.minor > latest.minor) return VersionSupport::Unsupported;
    if (v.major == latest.major && v.minor == latest.minor && v.patch > latest.patch) return VersionSupport::Partial;
    return VersionSupport::Full;
  }
};

std::mutex& version_support_registry_mutex() {
  static std::mutex* const registry_mutex = new std::mutex;
  return *registry_mutex;
}

// Guarded by version_support_registry_mutex().
std::vector<std::shared_ptr<const IVersionSupportChecker>>& version_support_registry() {
  static auto* const registry = new std::vector<std::shared_ptr<const IVersionSupportChecker>>{
      std::make_shared<const CoreVersionSupportChecker>()};
  return *registry;
}

}  // namespace

void register_version_support_checker(std::shared_ptr<const IVersionSupportChecker> checker) {
  if (!checker) throw std::invalid_argument("version support checker cannot be null");
  std::lock_guard<std::mutex> lock(version_support_registry_mutex());
  version_support_registry().push_back(std::move(checker));
}

VersionSupport is_version_supported(std::string version) {
  std::lock_guard<std::mutex> lock(version_support_registry_mutex());
  VersionSupport best = VersionSupport::Unsupported;
  for (const auto& checker : version_support_registry()) {
    const VersionSupport s = checker->support(version);
    if (static_cast<int>(s) > static_cast<int>(best)) best = s;
  }
  return best;
}

void verify_config_version(std::string version) {
  const VersionSupport s = is_version_supported(version);
  if (s == VersionSupport::Partial) {
    const std::string line =
        "Model config is a partially-supported version " + version + ". Continuing with partial support.\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return;
  }
  if (s == VersionSupport::Unsupported)
    throw std::runtime_error("Model config is an unsupported version " + version + ".");
}

// ---------------------------------------------------------------------------
// Model files

namespace {

// A JSON number as a double. Booleans, which the JSON library would convert,
// are refused with its own type error like every other non-number.
double number_value(const json& j) {
  if (!j.is_number())
    throw json::type_error::create(302, "type must be number, but is " + std::string(j.type_name()), &j);
  return j.get<double>();
}

// Builds a model file's document as the library's plain builder does,
// bounding it as it is read, before a hostile file builds a huge document:
// its nesting, its number of values, and the models its containers list.
// Every entry of a container's list ("models" or "submodels" in a "config")
// at any level is counted as it begins, against the limit a container is
// held to when it is built; a list past it is refused at its first extra
// entry, without reading the rest of the file. (The library's filtering
// builder is not used: it searches the enclosing list after every object,
// quadratic in a list's length.)
class BoundedModelBuilder {
 public:
  BoundedModelBuilder(json& document, const std::string& path) : _dom(document, /*allow_exceptions=*/true), _path(path) {}

  bool null() { return value() && _dom.null(); }
  bool boolean(bool v) { return value() && _dom.boolean(v); }
  bool number_integer(json::number_integer_t v) { return value() && _dom.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return value() && _dom.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& text) { return value() && _dom.number_float(v, text); }
  bool string(json::string_t& v) { return value() && _dom.string(v); }
  bool binary(json::binary_t& v) { return value() && _dom.binary(v); }
  bool start_object(std::size_t n) {
    open(false);
    return _dom.start_object(n);
  }
  bool key(json::string_t& k) {
    _open.back().key = k;
    return _dom.key(k);
  }
  bool end_object() {
    _open.pop_back();
    return _dom.end_object();
  }
  bool start_array(std::size_t n) {
    open(true);
    return _dom.start_array(n);
  }
  bool end_array() {
    _open.pop_back();
    return _dom.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& e) {
    return _dom.parse_error(position, token, e);
  }

 private:
  struct Open {
    bool array = false;
    bool lists_models = false;  // an array: a container's list of models
    std::string key;            // an object: the key of the member being read
  };

  // Where a value, object or array begins: within the nesting bound, and
  // counted when it is an entry of a container's list.
  void begin() {
    if (_open.size() > static_cast<std::size_t>(kMaxModelJsonDepth))
      throw NamFileValidationError("Invalid .nam file [" + _path + "]: JSON nesting is deeper than " +
                                   std::to_string(kMaxModelJsonDepth) + " levels.");
    if (!_open.empty() && _open.back().lists_models) {
      try {
        detail::check_child_count(++_models);
      } catch (const std::length_error& e) {
        throw NamFileValidationError("Invalid .nam file [" + _path + "]: " + e.what() + ".");
      }
    }
  }
  bool value() {
    begin();
    if (++_values > kMaxValues)
      throw NamFileValidationError("Invalid .nam file [" + _path + "]: more than " + std::to_string(kMaxValues) +
                                   " values.");
    return true;
  }
  void open(bool array) {
    begin();
    // A list of models is the "models" or "submodels" member of an object
    // that is itself the "config" member of its own.
    const std::size_t n = _open.size();
    const bool lists_models = array && n >= 2 && !_open[n - 1].array && !_open[n - 2].array &&
                              _open[n - 2].key == "config" &&
                              (_open[n - 1].key == "models" || _open[n - 1].key == "submodels");
    _open.push_back({array, lists_models, {}});
  }

  static constexpr uint64_t kMaxValues = kMaxModelWeights + (uint64_t{1} << 20);
  nlohmann::detail::json_sax_dom_parser<json> _dom;
  const std::string& _path;
  std::vector<Open> _open;
  uint64_t _values = 0;
  int64_t _models = 0;
};

}  // namespace

json validate_nam_file(const std::filesystem::path& path) {
  const std::string p = path.native();
  if (!std::filesystem::exists(path))
    throw NamFileValidationError("Could not validate .nam file [" + p + "]: file does not exist.");
  std::ifstream in;
  if (std::filesystem::is_regular_file(path)) in.open(path, std::ios::binary);
  if (!in.is_open()) throw NamFileValidationError("Could not validate .nam file [" + p + "]: file could not be read.");
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (!ec && size > kMaxModelFileBytes)
    throw NamFileValidationError("Invalid .nam file [" + p + "]: file is larger than " +
                                 std::to_string(kMaxModelFileBytes) + " bytes.");

  json document;
  try {
    // Text after the root value is not examined: stored model files may
    // carry some. json::parse insists on the end of input, so the document
    // builder is driven non-strictly here. This reader stays apart from the
    // content layer's bounded builder: that one sits in a library above this
    // one, refuses trailing text and repeated keys, and speaks in other
    // texts than the model files' own.
    BoundedModelBuilder builder(document, p);
    json::sax_parse(in, &builder, json::input_format_t::json, /*strict=*/false, /*ignore_comments=*/false);
  } catch (const json::parse_error& e) {
    throw NamFileValidationError("Could not parse .nam file [" + p + "]: " + e.what());
  }
  if (!document.is_object())
    throw NamFileValidationError("Invalid .nam file [" + p + "]: root JSON value must be an object.");
  for (const char* key : {"version", "architecture", "config", "weights"})
    if (!document.contains(key))
      throw NamFileValidationError("Invalid .nam file [" + p + "]: missing required key \"" + key + "\".");
  return document;
}

std::vector<float> GetWeights(const json& model) {
  if (!model.is_object() || !model.contains("weights"))
    throw std::runtime_error("Corrupted model file is missing weights.");
  const json& weights = model.at("weights");
  if (weights.is_array() && weights.size() > kMaxModelWeights)
    throw std::runtime_error("Model has more than " + std::to_string(kMaxModelWeights) + " weights.");
  return detail::float_values(weights);
}

double get_sample_rate_from_nam_file(const json& model) {
  if (model.is_object() && model.contains("sample_rate")) return number_value(model.at("sample_rate"));
  return -1.0;
}

void populate_dsp_data(const json& model, dspData& record) {
  if (!model.is_object()) throw std::runtime_error("Invalid model description: expected a JSON object.");
  for (const char* key : {"version", "architecture", "config"})
    if (!model.contains(key))
      throw std::runtime_error(std::string("Invalid model description: missing required key \"") + key + "\".");
  const std::string version = model.at("version").get<std::string>();
  verify_config_version(version);
  json config = model.at("config");
  std::vector<float> weights = GetWeights(model);
  record.version = version;
  record.architecture = model.at("architecture").get<std::string>();
  record.config = std::move(config);
  record.metadata = model.contains("metadata") ? model.at("metadata") : json(nullptr);
  record.weights = std::move(weights);
  record.expected_sample_rate = get_sample_rate_from_nam_file(model);
}

// ---------------------------------------------------------------------------
// Factory

namespace {

thread_local int gNestedLoads = 0;

// Counts nested loads on this thread (containers load their children through
// the factory), so that a hostile description cannot recurse without bound.
struct NestedLoadGuard {
  NestedLoadGuard() {
    if (gNestedLoads >= kMaxNestedModelLoads)
      throw std::runtime_error("Model descriptions are nested more than " + std::to_string(kMaxNestedModelLoads) +
                               " levels deep.");
    ++gNestedLoads;
  }
  ~NestedLoadGuard() { --gNestedLoads; }
};

std::optional<double> metadata_number(const json& metadata, const char* key) {
  if (metadata.is_object() && metadata.contains(key) && !metadata.at(key).is_null())
    return number_value(metadata.at(key));
  return std::nullopt;
}

std::unique_ptr<DSP> get_dsp_with_current_prewarm_default(dspData& record) {
  NestedLoadGuard guard;
  detail::ModelBudget budget;
  verify_config_version(record.version);
  // Models derive sizes from their training rate (prewarm lengths,
  // resampled responses); a rate outside what audio hardware runs at is a
  // broken or hostile file, refused before any model is built.
  const double rate = record.expected_sample_rate;
  if (rate != -1.0 && !(rate >= kMinModelSampleRate && rate <= kMaxModelSampleRate))
    throw std::runtime_error("Model sample rate must be between 1 kHz and 1 MHz, or unknown.");
  ModelMetadata metadata;
  metadata.version = record.version;
  metadata.sample_rate = record.expected_sample_rate;
  if (!record.metadata.is_null()) {
    metadata.loudness = metadata_number(record.metadata, "loudness");
    metadata.input_level = metadata_number(record.metadata, "input_level_dbu");
    metadata.output_level = metadata_number(record.metadata, "output_level_dbu");
    // The levels are kept as floats: one that rounds past float range would
    // turn into an infinite level.
    for (const auto& level : {metadata.input_level, metadata.output_level})
      if (level && !detail::rounds_to_finite_float(*level))
        throw std::runtime_error("Model number is outside the 32-bit float range");
  }
  auto config = parse_model_config_json(record.architecture, record.config, record.expected_sample_rate);
  std::unique_ptr<DSP> model = create_dsp(std::move(config), std::move(record.weights), metadata);
  detail::check_prewarm(model->GetPrewarmSamples());
  return model;
}

}  // namespace

std::unique_ptr<DSP> create_dsp(std::unique_ptr<ModelConfig> config, std::vector<float> weights,
                                const ModelMetadata& metadata) {
  std::unique_ptr<DSP> model = config->create(std::move(weights), metadata.sample_rate);
  if (metadata.loudness) model->SetLoudness(*metadata.loudness);
  if (metadata.input_level) model->SetInputLevel(*metadata.input_level);
  if (metadata.output_level) model->SetOutputLevel(*metadata.output_level);
  return model;
}

std::unique_ptr<DSP> get_dsp(dspData& record, DspLoadOptions options) {
  if (!options.prewarm_on_reset) return get_dsp_with_current_prewarm_default(record);
  const bool previous = GetPrewarmOnResetDefault();
  ScopedPrewarmOnResetDefault scope(*options.prewarm_on_reset);
  std::unique_ptr<DSP> model = get_dsp_with_current_prewarm_default(record);
  // The requested setting holds while the models are built (a model that
  // prewarms while it is being built sees it); the returned model then gets
  // the thread's default back, and the caller drives it from there.
  // Composite models pass the setting on to their children.
  if (model) model->SetPrewarmOnReset(previous);
  return model;
}

std::unique_ptr<DSP> get_dsp(const json& model, dspData& record, DspLoadOptions options) {
  populate_dsp_data(model, record);
  dspData copy = record;
  return get_dsp(copy, options);
}

std::unique_ptr<DSP> get_dsp(const json& model, DspLoadOptions options) {
  dspData record;
  return get_dsp(model, record, options);
}

std::unique_ptr<DSP> get_dsp(const std::filesystem::path& path, dspData& record, DspLoadOptions options) {
  if (util::lowercase(path.extension().string()) == ".wav") {
    double sample_rate = 0.0;
    int channels = 0;
    std::vector<float> samples = detail::load_wav_ir(path, sample_rate, channels);
    const uint64_t frames = samples.size() / static_cast<uint64_t>(channels);
    record.version = LATEST_FULLY_SUPPORTED_NAM_FILE_VERSION;
    record.architecture = "Linear";
    record.config = json{{"receptive_field", frames}, {"bias", false}, {"in_channels", 1}, {"out_channels", channels}};
    record.metadata = nullptr;
    record.weights = std::move(samples);
    record.expected_sample_rate = sample_rate;
  } else {
    populate_dsp_data(validate_nam_file(path), record);
  }
  dspData copy = record;
  return get_dsp(copy, options);
}

std::unique_ptr<DSP> get_dsp(std::filesystem::path path, DspLoadOptions options) {
  dspData record;
  return get_dsp(static_cast<const std::filesystem::path&>(path), record, options);
}

}  // namespace nam
