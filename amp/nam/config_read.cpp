/*
 * Looks up fields in parsed JSON and narrows them to int or float, checking the range before each
 * cast. The keyed integer readers find the member first and then share one value check, which the
 * truncating reader also uses for whole numbers. Float arrays pass element by element through the
 * single-float reader.
 */
#include "amp/nam/config_read.h"

#include <climits>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace nam {
namespace detail {

using nlohmann::json;

// The result refers into config, so config must outlive it.
const json& require_key(const json& config, const char* key, const char* architecture) {
  if (!config.is_object() || !config.contains(key))
    throw std::runtime_error(std::string(architecture) + " config is missing \"" + key + "\"");
  return config.at(key);
}

int config_int(const json& value, const char* key, const char* architecture) {
  if (!value.is_number())
    throw json::type_error::create(302, "type must be number, but is " + std::string(value.type_name()), &value);
  if (value.is_number_integer()) {
    // Unsigned values are compared as uint64_t: 18446744073709551615 read as int64_t would become
    // -1 and pass the range test.
    if (value.is_number_unsigned()) {
      const uint64_t u = value.get<uint64_t>();
      if (u <= static_cast<uint64_t>(INT_MAX)) return static_cast<int>(u);
    } else {
      const int64_t i = value.get<int64_t>();
      if (i >= INT_MIN && i <= INT_MAX) return static_cast<int>(i);
    }
  } else {
    const double d = value.get<double>();
    // 3.0 gives 3, while 3.5 fails the floor test.
    if (std::isfinite(d) && d == std::floor(d) && d >= INT_MIN && d <= INT_MAX) return static_cast<int>(d);
  }
  throw std::runtime_error(std::string(architecture) + " config: \"" + key + "\" must be an integer");
}

float float_value(const json& value) {
  const double d = value.get<double>();
  // NaN and infinity cannot be written in JSON; what is left is magnitude.
  if (!rounds_to_finite_float(d))
    throw std::runtime_error("Model number is outside the 32-bit float range");
  return static_cast<float>(d);
}

std::vector<float> float_values(const json& values) {
  if (!values.is_array()) return values.get<std::vector<float>>();  // the library's type error
  std::vector<float> out;
  out.reserve(values.size());
  for (const json& v : values) out.push_back(float_value(v));
  return out;
}

int truncating_int(const json& value, const char* key, const char* architecture) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_float()) {
    // Truncating before the range test lets 2147483647.9 through as 2147483647.
    const double d = std::trunc(value.get<double>());
    if (std::isfinite(d) && d >= INT_MIN && d <= INT_MAX) return static_cast<int>(d);
    throw std::runtime_error(std::string(architecture) + " config: \"" + key + "\" is out of range");
  }
  try {
    return config_int(value, key, architecture);
  } catch (const json::type_error&) {
    throw;
  } catch (const std::runtime_error&) {
    // Fractions were handled above, so this error can only mean an integer beyond int range; the
    // message is replaced to say so.
    throw std::runtime_error(std::string(architecture) + " config: \"" + key + "\" is out of range");
  }
}

int config_int(const json& config, const char* key, int fallback, const char* architecture) {
  // The fallback covers only an absent key or a non-object config; an explicit null still raises
  // the type error.
  if (!config.is_object() || !config.contains(key)) return fallback;
  return config_int(config.at(key), key, architecture);
}

int required_int(const json& config, const char* key, const char* architecture) {
  return config_int(require_key(config, key, architecture), key, architecture);
}

}  // namespace detail
}  // namespace nam
