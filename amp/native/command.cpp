#include "amp/native/command.h"

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "amp/native/guarded.h"
#include "amp/native/instance.h"

namespace zendri::amp::native {
namespace {

using json = nlohmann::json;

constexpr std::size_t kMaxEnclosure = 32;

// Walks the text once before it is built, to refuse deep nesting and
// repeated keys (which the document builder would silently merge).
class BoundsCheck : public json::json_sax_t {
 public:
  std::string refusal;

  bool null() override { return element(); }
  bool boolean(bool) override { return element(); }
  bool number_integer(number_integer_t) override { return element(); }
  bool number_unsigned(number_unsigned_t) override { return element(); }
  bool number_float(number_float_t, const string_t&) override { return element(); }
  bool string(string_t&) override { return element(); }
  bool binary(binary_t&) override { return element(); }
  bool start_object(std::size_t) override {
    if (!element()) return false;
    keys_.emplace_back();
    return true;
  }
  bool end_object() override {
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (!element()) return false;
    keys_.emplace_back();
    return true;
  }
  bool end_array() override {
    keys_.pop_back();
    return true;
  }
  bool key(string_t& name) override {
    if (!element()) return false;
    if (!keys_.back().insert(name).second) return fail("Duplicate command key");
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const json::exception& error) override {
    if (refusal.empty()) refusal = error.what();
    return false;
  }

 private:
  bool element() { return keys_.size() > kMaxEnclosure ? fail("Command nesting limit") : true; }
  bool fail(const char* text) {
    refusal = text;
    return false;
  }

  // One key set per open container (arrays hold an empty one) so that the
  // stack's height is the number of enclosing containers.
  std::vector<std::set<std::string>> keys_;
};

}  // namespace

json parse_command(const char* text, std::uint32_t length) {
  if (text == nullptr || length == 0 || length > ZENDRI_AMP_MAX_COMMAND_BYTES)
    throw std::invalid_argument("Command limit is 64 KiB");
  const std::string_view input(text, length);
  BoundsCheck check;
  if (!json::sax_parse(input, &check)) throw std::invalid_argument(check.refusal);
  json request = json::parse(input);
  if (!request.is_object()) throw std::invalid_argument("Expected a command object");
  return request;
}

bool is_query(std::string_view op) { return op == "device.overview" || op == "library.list" || op == "preset.list"; }

void run_command(Instance& instance, const char* text, std::uint32_t length) {
  json request = parse_command(text, length);
  request.erase("background");
  const std::string op = request.at("op").get<std::string>();
  // The command handlers (device, library, preset and factory operations,
  // parameter changes, reset) are not part of this library yet: every
  // operation is refused as unknown, and nothing about the instance changes.
  (void)instance;
  throw std::invalid_argument("Unknown runtime command");
}

std::uint32_t command_entry(Instance& instance, const char* text, std::uint32_t length) {
  std::lock_guard lock(instance.control_mutex);
  return guarded(instance, [&] {
    run_command(instance, text, length);
    return std::uint32_t{ZENDRI_AMP_OK};
  });
}

}  // namespace zendri::amp::native
