// Strict JSON parsing of outside files with bounds on nesting and on the
// number of parser events, refusing a key repeated within one object. The
// bounds are checked while the text is parsed, so a hostile file never costs
// more than its limits allow.
#pragma once

#include <cstdint>
#include <span>

#include <nlohmann/json.hpp>

namespace zendri::amp::json_detail {

struct Limits {
  // The deepest value allowed: 0 is the top-level value, one more inside each
  // enclosing object or array (a key has the depth of its member's value).
  std::uint32_t max_depth = 0;
  // Events are object and array starts and ends, keys and values.
  std::uint64_t max_events = 0;
  const char* complexity = "";  // text of a depth or event refusal
  const char* duplicate = "";   // text of a repeated key
};

// Throws std::invalid_argument with the Limits' texts; syntax errors throw
// the JSON library's own parse error.
nlohmann::json parse_bounded(std::span<const std::uint8_t> bytes, const Limits& limits);

}  // namespace zendri::amp::json_detail
