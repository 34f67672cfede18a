#include "amp/core/bounded_json.h"

#include "amp/core/state.h"

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace zendri::amp::json_detail {
namespace {

using Json = nlohmann::json;

class BoundedBuilder : public nlohmann::json_sax<Json> {
 public:
  explicit BoundedBuilder(const Limits& limits) : limits_(limits) {}

  bool null() override { return add(Json(nullptr)); }
  bool boolean(bool v) override { return add(Json(v)); }
  bool number_integer(std::int64_t v) override { return add(Json(v)); }
  bool number_unsigned(std::uint64_t v) override { return add(Json(v)); }
  bool number_float(double v, const string_t&) override { return add(Json(v)); }
  bool string(string_t& v) override { return add(Json(std::move(v))); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return start(Json::value_t::object); }
  bool start_array(std::size_t) override { return start(Json::value_t::array); }
  bool end_object() override { return end(); }
  bool end_array() override { return end(); }

  bool key(string_t& name) override {
    Frame& frame = stack_.back();
    event(stack_.size());
    if (!frame.keys.insert(name).second) throw std::invalid_argument(limits_.duplicate);
    frame.pending = std::move(name);
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    throw SyntaxError("JSON syntax error at byte " + std::to_string(position));
  }

  Json take() { return std::move(root_); }

 private:
  struct Frame {
    Json* container = nullptr;
    std::set<std::string> keys;
    std::string pending;
  };

  void event(std::size_t depth) {
    if (depth > limits_.max_depth || ++events_ > limits_.max_events) {
      throw std::invalid_argument(limits_.complexity);
    }
  }

  Json* place(Json&& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Frame& frame = stack_.back();
    if (frame.container->is_array()) {
      frame.container->push_back(std::move(value));
      return &frame.container->back();
    }
    Json& slot = (*frame.container)[frame.pending];
    slot = std::move(value);
    return &slot;
  }

  bool add(Json&& value) {
    event(stack_.size());
    place(std::move(value));
    return true;
  }

  bool start(Json::value_t type) {
    event(stack_.size());
    Json* container = place(Json(type));
    stack_.push_back(Frame{container, {}, {}});
    return true;
  }

  bool end() {
    stack_.pop_back();
    event(stack_.size());
    return true;
  }

  const Limits& limits_;
  std::vector<Frame> stack_;
  std::uint64_t events_ = 0;
  Json root_;
};

}  // namespace

std::string named_syntax_error(const std::filesystem::path& file, const SyntaxError& error) {
  return listed_name(file.filename().native()) + ": " + error.what();
}

nlohmann::json parse_bounded(std::span<const std::uint8_t> bytes, const Limits& limits) {
  BoundedBuilder builder(limits);
  Json::sax_parse(bytes.begin(), bytes.end(), &builder, Json::input_format_t::json, true, false);
  return builder.take();
}

}  // namespace zendri::amp::json_detail
