// Element-wise activations of the amp-model layers, their configuration as
// model files give it, the shared objects addressed by name, and the switches
// that trade the exact tanh, sigmoid and SiLU for cheaper approximations.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <Eigen/Dense>
#include <nlohmann/json.hpp>

namespace nam {
namespace activations {

enum class ActivationType : int32_t {
  Tanh = 0,
  Hardtanh = 1,
  Fasttanh = 2,
  ReLU = 3,
  LeakyReLU = 4,
  PReLU = 5,
  Sigmoid = 6,
  SiLU = 7,
  Hardswish = 8,
  LeakyHardtanh = 9,
  Softsign = 10,
};

struct ActivationConfig {
  ActivationType type = ActivationType::Tanh;
  std::optional<float> negative_slope;
  std::optional<std::vector<float>> negative_slopes;
  std::optional<float> min_val;
  std::optional<float> max_val;
  std::optional<float> min_slope;
  std::optional<float> max_slope;

  static ActivationConfig simple(ActivationType type);
  // A name, or an object naming its "type" with that type's parameters.
  static ActivationConfig from_json(const nlohmann::json& j);
};

// Scalar formulas, also the generators of the lookup tables.
float sigmoid(float x);
float swish(float x);
float fast_tanh(float x);

class Activation {
 public:
  using Ptr = std::shared_ptr<Activation>;
  virtual ~Activation() = default;

  // In place, over rows x cols values. The block forms need contiguous
  // columns (outer stride equal to the row count).
  virtual void apply(Eigen::MatrixXf& matrix);
  virtual void apply(Eigen::Block<Eigen::MatrixXf> block);
  virtual void apply(Eigen::Block<Eigen::MatrixXf, -1, -1, true> block);
  virtual void apply(float* data, long size) = 0;

  // The shared object registered under `name`, or nothing.
  static Ptr get_activation(const std::string& name);
  // A shared object for the configured type (parameterised kinds are made
  // for the call), or nothing for an unknown type.
  static Ptr get_activation(const ActivationConfig& config);
  // The same for a layer applying it to `channels` values per frame: PReLU
  // slopes must number one or `channels` (std::invalid_argument otherwise),
  // refused where the layer is made instead of on every block it processes.
  static Ptr get_activation(const ActivationConfig& config, int channels);

  static void enable_fast_tanh();
  static void disable_fast_tanh();
  // name: "Tanh", "Sigmoid" or "SiLU"; replaces the shared object by an
  // interpolated table of `size` points over [min, max].
  static void enable_lut(std::string function_name, float min, float max, std::size_t size);
  static void disable_lut(std::string function_name);

  static bool using_fast_tanh;

 protected:
  static std::unordered_map<std::string, Ptr>& registry();
};

// The kinds without parameters differ only in their element-wise function.
#define NAM_PLAIN_ACTIVATION(Name)               \
  class Name : public Activation {                \
   public:                                        \
    using Activation::apply;                      \
    void apply(float* data, long size) override;  \
  };

NAM_PLAIN_ACTIVATION(ActivationTanh)
NAM_PLAIN_ACTIVATION(ActivationHardTanh)
NAM_PLAIN_ACTIVATION(ActivationFastTanh)
NAM_PLAIN_ACTIVATION(ActivationReLU)
NAM_PLAIN_ACTIVATION(ActivationSigmoid)
NAM_PLAIN_ACTIVATION(ActivationSwish)
NAM_PLAIN_ACTIVATION(ActivationHardSwish)
NAM_PLAIN_ACTIVATION(ActivationSoftsign)
#undef NAM_PLAIN_ACTIVATION

class ActivationLeakyReLU : public Activation {
 public:
  explicit ActivationLeakyReLU(float negative_slope) : negative_slope(negative_slope) {}
  using Activation::apply;
  void apply(float* data, long size) override;
  float negative_slope;
};

class ActivationPReLU : public Activation {
 public:
  explicit ActivationPReLU(float negative_slope) : negative_slopes{negative_slope} {}
  explicit ActivationPReLU(std::vector<float> slopes) : negative_slopes(std::move(slopes)) {}
  using Activation::apply;
  // Row r uses slope r; the row count must equal the slope count.
  void apply(Eigen::MatrixXf& matrix) override;
  // Value i uses slope i mod n; size must be a multiple of n.
  void apply(float* data, long size) override;
  std::vector<float> negative_slopes;
};

class ActivationLeakyHardTanh : public Activation {
 public:
  ActivationLeakyHardTanh(float min_val, float max_val, float min_slope, float max_slope)
      : min_val(min_val), max_val(max_val), min_slope(min_slope), max_slope(max_slope) {}
  using Activation::apply;
  void apply(float* data, long size) override;
  float min_val, max_val, min_slope, max_slope;
};

// Linear interpolation in a table of f over [min_x, max_x]; inputs outside
// are clamped to the ends, and NaN stays NaN.
class FastLUTActivation : public Activation {
 public:
  FastLUTActivation(float min_x, float max_x, std::size_t size, const std::function<float(float)>& f);
  using Activation::apply;
  void apply(float* data, long size) override;
  float lookup(float x) const;

  float min_x, max_x, step, inv_step;
  std::size_t size;
  std::vector<float> table;
};

}  // namespace activations
}  // namespace nam
