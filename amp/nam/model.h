// Amp-model descriptions and the factory that turns them into models: the
// model-file reader, the format-version rule, the architecture registry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "amp/core/bounded_json.h"
#include "amp/nam/dsp.h"

namespace nam {

inline constexpr const char* EARLIEST_SUPPORTED_NAM_FILE_VERSION = "0.5.0";
inline constexpr const char* LATEST_FULLY_SUPPORTED_NAM_FILE_VERSION = "0.7.0";

// Limits on untrusted model descriptions. The largest real captures are a few
// megabytes with well under a million weights, nested a handful of levels.
inline constexpr uint64_t kMaxModelFileBytes = uint64_t{128} << 20;
inline constexpr int kMaxModelJsonDepth = 128;
inline constexpr uint64_t kMaxModelWeights = uint64_t{1} << 25;
inline constexpr int kMaxNestedModelLoads = 16;
// Training sample rates accepted from model descriptions (-1: unknown).
inline constexpr double kMinModelSampleRate = 1000.0;
inline constexpr double kMaxModelSampleRate = 1000000.0;

struct dspData {
  std::string version;
  std::string architecture;
  nlohmann::json config;
  nlohmann::json metadata;
  std::vector<float> weights;
  double expected_sample_rate = -1.0;

  // The JSON library's own end of a non-empty tree allocates inside a
  // noexcept destructor, and so does its copy that fails half way: a record
  // is copied, replaced and ended where memory may have run out. The copy
  // delegates, so that a failure in its body runs the destructor below.
  dspData() = default;
  dspData(const dspData& other) : dspData() {
    version = other.version;
    architecture = other.architecture;
    config = zendri::amp::json_detail::copied(other.config);
    metadata = zendri::amp::json_detail::copied(other.metadata);
    weights = other.weights;
    expected_sample_rate = other.expected_sample_rate;
  }
  dspData(dspData&&) noexcept = default;
  dspData& operator=(const dspData& other) {
    if (this != &other) *this = dspData(other);
    return *this;
  }
  dspData& operator=(dspData&& other) noexcept {
    if (this == &other) return *this;
    zendri::amp::json_detail::dismantle(config);
    zendri::amp::json_detail::dismantle(metadata);
    version = std::move(other.version);
    architecture = std::move(other.architecture);
    config = std::move(other.config);
    metadata = std::move(other.metadata);
    weights = std::move(other.weights);
    expected_sample_rate = other.expected_sample_rate;
    return *this;
  }
  ~dspData() {
    zendri::amp::json_detail::dismantle(config);
    zendri::amp::json_detail::dismantle(metadata);
  }
};

struct ModelMetadata {
  std::string version;
  double sample_rate = -1.0;
  std::optional<double> loudness;
  std::optional<double> input_level;
  std::optional<double> output_level;
};

struct DspLoadOptions {
  std::optional<bool> prewarm_on_reset;
};

// The parsed configuration of one architecture.
class ModelConfig {
 public:
  virtual ~ModelConfig() = default;
  virtual std::unique_ptr<DSP> create(std::vector<float> weights, double sample_rate) = 0;
};

using ConfigParser = std::function<std::unique_ptr<ModelConfig>(const nlohmann::json& config, double sample_rate)>;

// Architecture name -> parser. Filled by static registration objects while
// the library is initialised and only read afterwards, so it has no lock.
class ConfigParserRegistry {
 public:
  static ConfigParserRegistry& instance();
  void registerParser(const std::string& name, ConfigParser parser);
  std::unique_ptr<ModelConfig> parse(const std::string& name, const nlohmann::json& config, double sample_rate) const;
  bool has(const std::string& name) const { return _parsers.count(name) != 0; }

 private:
  std::unordered_map<std::string, ConfigParser> _parsers;
};

struct ConfigParserHelper {
  ConfigParserHelper(const std::string& name, ConfigParser parser);
};

std::unique_ptr<ModelConfig> parse_model_config_json(const std::string& architecture, const nlohmann::json& config,
                                                     double sample_rate);

// Format versions.
struct Version {
  int32_t major = 0;
  int32_t minor = 0;
  int32_t patch = 0;
};

enum class VersionSupport : int { Unsupported = 0, Partial = 1, Full = 2 };

class IVersionSupportChecker {
 public:
  virtual ~IVersionSupportChecker() = default;
  virtual VersionSupport support(const std::string& version) const = 0;
};

Version ParseVersion(const std::string& version);
void register_version_support_checker(std::shared_ptr<const IVersionSupportChecker> checker);
VersionSupport is_version_supported(std::string version);
// Returns for a usable version (a partly supported one with a line on
// stderr) and throws std::runtime_error for an unsupported one.
void verify_config_version(std::string version);

class NamFileValidationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads, parses and checks a model file; returns its JSON document.
nlohmann::json validate_nam_file(const std::filesystem::path& path);
std::vector<float> GetWeights(const nlohmann::json& model);
double get_sample_rate_from_nam_file(const nlohmann::json& model);
void populate_dsp_data(const nlohmann::json& model, dspData& record);

std::unique_ptr<DSP> get_dsp(std::filesystem::path path, DspLoadOptions options = {});
std::unique_ptr<DSP> get_dsp(const std::filesystem::path& path, dspData& record, DspLoadOptions options = {});
std::unique_ptr<DSP> get_dsp(const nlohmann::json& model, DspLoadOptions options = {});
std::unique_ptr<DSP> get_dsp(const nlohmann::json& model, dspData& record, DspLoadOptions options = {});
// The factory: moves the weights out of the record.
std::unique_ptr<DSP> get_dsp(dspData& record, DspLoadOptions options = {});

std::unique_ptr<DSP> create_dsp(std::unique_ptr<ModelConfig> config, std::vector<float> weights,
                                const ModelMetadata& metadata);

}  // namespace nam
