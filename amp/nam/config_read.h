// Strict readers of the integer and boolean fields of architecture
// configurations. Model files are untrusted: a value that is not a whole
// number within the range of an int is refused instead of being converted
// with truncation or overflow.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace nam {
namespace detail {

// The member `key`, or std::runtime_error "<architecture> config is missing \"key\"".
const nlohmann::json& require_key(const nlohmann::json& config, const char* key, const char* architecture);

// A JSON number holding a whole value within int range. A non-number raises
// the JSON library's type error; a fraction or an out-of-range value
// raises std::runtime_error "<architecture> config: \"key\" must be an integer".
int config_int(const nlohmann::json& value, const char* key, const char* architecture);
int config_int(const nlohmann::json& config, const char* key, int fallback, const char* architecture);
int required_int(const nlohmann::json& config, const char* key, const char* architecture);

// The JSON library's conversion of a number or boolean to int (fractions
// truncated toward zero, booleans 0 or 1), except that a value outside int
// range, which that conversion would turn into anything, raises
// std::runtime_error "<architecture> config: \"key\" is out of range".
int truncating_int(const nlohmann::json& value, const char* key, const char* architecture);

// The JSON library's conversion of a number to float, except that a value
// beyond the float range, which that conversion leaves undefined, raises
// std::runtime_error "Model number is outside the 32-bit float range". A
// non-number raises the JSON library's type error.
float float_value(const nlohmann::json& value);
// Whether a number rounds to a finite float: its magnitude lies below the
// midpoint between the largest float and 2^128 (which rounds to infinity).
// "3.4028235e+38", the largest float's own text, is above the largest float
// as a double and still within. The one bound for every model number.
inline bool rounds_to_finite_float(double d) { return d > -0x1.ffffffp127 && d < 0x1.ffffffp127; }
// An array of such numbers.
std::vector<float> float_values(const nlohmann::json& values);

// Adds b to a, holding the sum at `limit` + 1 once it passes `limit`, so that
// sizes computed from hostile configurations never overflow.
inline int64_t saturating_add(int64_t a, int64_t b, int64_t limit) {
  if (a > limit || b > limit || a + b > limit) return limit + 1;
  return a + b;
}

}  // namespace detail
}  // namespace nam
