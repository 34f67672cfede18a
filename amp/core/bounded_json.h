// Strict JSON parsing of outside files with bounds on nesting and on the
// number of parser events, refusing a key repeated within one object. The
// bounds are checked while the text is parsed, so a hostile file never costs
// more than its limits allow.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zendri::amp::json_detail {

// The JSON library's destructor flattens a non-empty array or object onto a
// heap stack, and it is noexcept: with memory exhausted it ends the host's
// process. A tree emptied from the leaves up ends allocating nothing, and so
// does an object built member by member (the pairs of a braced object list
// are such trees, ended inside the library). The trees given here nest no
// deeper than their parse or their builder allows, so the recursion is bounded.
template <class JsonT>
void dismantle(JsonT& tree) noexcept {
  if (auto* items = tree.template get_ptr<typename JsonT::array_t*>(); items != nullptr) {
    while (!items->empty()) {
      dismantle(items->back());
      items->pop_back();
    }
  } else if (auto* members = tree.template get_ptr<typename JsonT::object_t*>(); members != nullptr) {
    while (!members->empty()) {
      const auto last = std::prev(members->end());
      dismantle(last->second);
      members->erase(last);
    }
  }
}

// Builds the document of a SAX parse, placing each value where the parse
// stands, and asks `Checks` at every event so that a bound is enforced while
// the text is read, before a hostile file can build a huge document. Both
// the bounded reader below and model admission (whose documents allocate from
// a charged budget, and which counts weights as they come) build through it.
// `Checks` supplies:
//   void event(std::size_t depth)  every start, end, key and value, at the
//                                  number of containers open (after an end);
//   void value(const Frame* parent, std::size_t depth, const JsonT& value)
//                                  every value and container, before it is placed;
//   bool mark(const Frame* parent, value_t type)  the container's own tag;
//   bool key(const JsonT& object, const string_t& name)  false refuses it;
//   bool parse_error(std::size_t byte)  the library's message quotes the
//                                  input, so it is never passed on.
// A check may also throw; the parse then ends with that exception.
template <class JsonT>
struct BuilderFrame {
  JsonT* container = nullptr;
  typename JsonT::string_t pending;  // the key whose value comes next
  bool marked = false;
};

template <class JsonT, class Checks>
class DocumentBuilder : public nlohmann::json_sax<JsonT> {
 public:
  using string_t = typename JsonT::string_t;
  using binary_t = typename JsonT::binary_t;
  using Frame = BuilderFrame<JsonT>;

  explicit DocumentBuilder(Checks& checks) : checks_(checks) {}
  // A parse that ends early (a refusal, memory running out) leaves the part
  // built here: ended whole by the library it would allocate inside noexcept
  // code (see dismantle above).
  ~DocumentBuilder() override { dismantle(root_); }
  DocumentBuilder(const DocumentBuilder&) = delete;
  DocumentBuilder& operator=(const DocumentBuilder&) = delete;

  bool null() override { return add(JsonT(nullptr)); }
  bool boolean(bool v) override { return add(JsonT(v)); }
  bool number_integer(std::int64_t v) override { return add(JsonT(v)); }
  bool number_unsigned(std::uint64_t v) override { return add(JsonT(v)); }
  bool number_float(double v, const string_t&) override { return add(JsonT(v)); }
  bool string(string_t& v) override { return add(JsonT(std::move(v))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return start(JsonT::value_t::object); }
  bool start_array(std::size_t) override { return start(JsonT::value_t::array); }
  bool end_object() override { return end(); }
  bool end_array() override { return end(); }

  bool key(string_t& name) override {
    checks_.event(stack_.size());
    Frame& frame = stack_.back();
    if (!checks_.key(*frame.container, name)) return false;
    frame.pending = std::move(name);
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    return checks_.parse_error(position);
  }

  JsonT& root() { return root_; }

 private:
  const Frame* parent() const { return stack_.empty() ? nullptr : &stack_.back(); }

  JsonT* place(JsonT&& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Frame& frame = stack_.back();
    if (frame.container->is_array()) {
      frame.container->push_back(std::move(value));
      return &frame.container->back();
    }
    JsonT& slot = (*frame.container)[frame.pending];
    slot = std::move(value);
    return &slot;
  }

  bool add(JsonT&& value) {
    checks_.event(stack_.size());
    checks_.value(parent(), stack_.size(), value);
    place(std::move(value));
    return true;
  }

  bool start(typename JsonT::value_t type) {
    checks_.event(stack_.size());
    JsonT container(type);
    checks_.value(parent(), stack_.size(), container);
    const bool marked = checks_.mark(parent(), type);
    JsonT* placed = place(std::move(container));
    stack_.push_back(Frame{placed, string_t(), marked});
    return true;
  }

  bool end() {
    stack_.pop_back();
    checks_.event(stack_.size());
    return true;
  }

  Checks& checks_;
  std::vector<Frame> stack_;
  JsonT root_;
};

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

// Empties `tree` as it goes out of scope, on every exit: declare it right
// after the tree.
template <class JsonT>
class Dismantling {
 public:
  explicit Dismantling(JsonT& tree) noexcept : tree_(tree) {}
  ~Dismantling() { dismantle(tree_); }
  Dismantling(const Dismantling&) = delete;
  Dismantling& operator=(const Dismantling&) = delete;

 private:
  JsonT& tree_;
};

template <class JsonT>
void put_members(JsonT&) {}
template <class JsonT, class Value, class... Rest>
void put_members(JsonT& object, const char* key, Value&& value, Rest&&... rest) {
  // The slot is made first: an assignment takes its value (a moved tree)
  // before it evaluates its target, and a failure to make the slot would
  // leave that tree to the library to end.
  JsonT& slot = object[key];
  slot = std::forward<Value>(value);
  put_members(object, std::forward<Rest>(rest)...);
}

// An object of the given key and value pairs, built member by member.
template <class JsonT, class... Members>
JsonT members(Members&&... pairs) {
  JsonT object = JsonT::object();
  const Dismantling<JsonT> ending(object);
  put_members(object, std::forward<Members>(pairs)...);
  JsonT built = std::move(object);
  return built;
}

}  // namespace zendri::amp::json_detail

namespace zendri::amp::json_detail {

// Places a copy of `from` in `slot`, a null value inside a tree its owner
// dismantles on every exit: each value is placed as soon as it is made, so a
// copy that runs out of memory half way leaves no detached tree for the
// library to end. (The library's own copy ends its half-made containers
// itself, allocating inside noexcept code.)
template <class JsonT>
void copy_into(JsonT& slot, const JsonT& from) {
  if (from.is_array()) {
    slot = JsonT::array();
    auto& items = *slot.template get_ptr<typename JsonT::array_t*>();
    items.reserve(from.size());
    for (const JsonT& item : *from.template get_ptr<const typename JsonT::array_t*>())
      copy_into(items.emplace_back(), item);
  } else if (from.is_object()) {
    slot = JsonT::object();
    for (const auto& [name, value] : *from.template get_ptr<const typename JsonT::object_t*>())
      copy_into(slot[name], value);
  } else {
    slot = from;
  }
}

// A copy of `tree` that, failing, ends what it made (see copy_into).
template <class JsonT>
JsonT copied(const JsonT& tree) {
  JsonT copy;
  const Dismantling<JsonT> ending(copy);
  copy_into(copy, tree);
  JsonT built = std::move(copy);
  return built;
}

}  // namespace zendri::amp::json_detail
