// Strict JSON parsing of outside files with bounds on nesting and on the
// number of parser events, refusing a key repeated within one object. The
// bounds are checked while the text is parsed, so a hostile file never costs
// more than its limits allow.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace zendri::amp::json_detail {

class SyntaxError;
std::string named_syntax_error(const std::filesystem::path& file, const SyntaxError& error);

struct Limits {
  // The deepest value allowed: 0 is the top-level value, one more inside each
  // enclosing object or array (a key has the depth of its member's value).
  std::uint32_t max_depth = 0;
  // Events are object and array starts and ends, keys and values.
  std::uint64_t max_events = 0;
  const char* complexity = "";  // text of a depth or event refusal
  const char* duplicate = "";   // text of a repeated key
};

// A text that is not JSON. Its message gives the byte offset and never the
// bytes: the JSON library's own messages quote the input, and these texts
// reach replies and logs.
class SyntaxError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Throws std::invalid_argument with the Limits' texts, SyntaxError for
// anything that is not JSON.
nlohmann::json parse_bounded(std::span<const std::uint8_t> bytes, const Limits& limits);

// Runs `parse` (a reader of one file's bytes); a syntax error found in it is
// raised again naming the file.
template <class Parse>
auto naming_file(const std::filesystem::path& file, Parse&& parse) {
  try {
    return parse();
  } catch (const SyntaxError& e) {
    throw SyntaxError(named_syntax_error(file, e));
  }
}

}  // namespace zendri::amp::json_detail
