/*
 * Parses JSON through a DocumentBuilder that consults BoundedChecks at each event, so a broken
 * limit, repeated key or syntax error throws mid-parse and the builder's destructor dismantles the
 * partial tree.
 */
#include "amp/core/bounded_json.h"

#include "amp/core/state.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace zendri::amp::json_detail {
namespace {

using Json = nlohmann::json;

class BoundedChecks {
 public:
  using Frame = BuilderFrame<Json>;
  explicit BoundedChecks(const Limits& limits) : limits_(limits) {}

  void event(std::size_t depth) {
    // Both limits are inclusive: with max_events 3, the fourth event throws.
    if (depth > limits_.max_depth || ++events_ > limits_.max_events) {
      throw std::invalid_argument(limits_.complexity);
    }
  }
  void value(const Frame*, std::size_t, const Json&) {}
  bool mark(const Frame*, Json::value_t) { return false; }
  bool key(const Json& object, const std::string& name) {
    if (object.contains(name)) throw std::invalid_argument(limits_.duplicate);
    return true;
  }
  bool parse_error(std::size_t position) {
    throw SyntaxError("JSON syntax error at byte " + std::to_string(position));
  }

 private:
  const Limits& limits_;
  std::uint64_t events_ = 0;
};

}  // namespace

std::string named_syntax_error(const std::filesystem::path& file, const SyntaxError& error) {
  return listed_name(file.filename().native()) + ": " + error.what();
}

nlohmann::json parse_bounded(std::span<const std::uint8_t> bytes, const Limits& limits) {
  BoundedChecks checks(limits);
  DocumentBuilder<Json, BoundedChecks> builder(checks);
  // The last two flags refuse text after the top-level value and refuse comments.
  Json::sax_parse(bytes.begin(), bytes.end(), &builder, Json::input_format_t::json, true, false);
  // Moving leaves the root null, so the builder's destructor has nothing to dismantle.
  return std::move(builder.root());
}

}  // namespace zendri::amp::json_detail
