// The small translations every command handler shares: refusals, strictly
// read unsigned members, hexadecimal digests, asset roots, and the reply
// objects of an asset reference and of a save result.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "amp/core/digest.h"
#include "amp/core/file_access.h"
#include "amp/core/state.h"

namespace zendri::amp::native {

using json = nlohmann::json;

// Throws std::invalid_argument carrying `message` when `condition` is false.
void require(bool condition, const char* message);

// An unsigned member: absent gives `fallback`; otherwise it must be a JSON
// number with an integral value in 0..`maximum` (a boolean, a fraction, a
// negative number or one beyond the range is refused rather than converted).
std::uint64_t unsigned_member(const json& request, std::string_view key, std::uint64_t fallback,
                              std::uint64_t maximum = UINT64_MAX);
// The same for a value that must be present.
std::uint64_t unsigned_value(const json& value, std::string_view key, std::uint64_t maximum = UINT64_MAX);
// A parameter value as the JSON library converts numbers (a boolean counts
// as 0 or 1), refused with "Invalid parameter value" beyond the float range.
float parameter_number(const json& value);

// 64 lowercase hexadecimal digits → 32 bytes ("Expected SHA-256",
// "Expected lowercase SHA-256").
Digest digest(std::string_view text);
// A library root, catalogue or factory folder named by a command: absolute
// paths are resolved to their canonical form and a symbolic link is refused;
// relative paths are left for the library or session to refuse.
std::filesystem::path command_root(const std::filesystem::path& path);
// "factory_root" and "project_root" of a request, empty when absent; the
// factory root as command_root gives it.
AssetRoots roots(const json& request);
json asset(const AssetReference& reference, bool built_in);
json saved(const SaveResult& result);

// The JSON library's destructor flattens a non-empty array or object onto a
// heap stack, and it is noexcept: with memory exhausted it ends the host's
// process. A tree emptied from the leaves up ends allocating nothing, and so
// does an object built member by member (the pairs of a braced object list
// are such trees, ended inside the library). Command trees nest no deeper
// than their parse allows, so the recursion is bounded.
void dismantle(json& tree) noexcept;

// Empties `tree` as it goes out of scope, on every exit: declare it right
// after the tree.
class Dismantling {
 public:
  explicit Dismantling(json& tree) noexcept : tree_(tree) {}
  ~Dismantling() { dismantle(tree_); }
  Dismantling(const Dismantling&) = delete;
  Dismantling& operator=(const Dismantling&) = delete;

 private:
  json& tree_;
};

// An object of the given key and value pairs, built member by member.
inline void put_members(json&) {}
template <class Value, class... Rest>
void put_members(json& object, const char* key, Value&& value, Rest&&... rest) {
  object[key] = std::forward<Value>(value);
  put_members(object, std::forward<Rest>(rest)...);
}
template <class... Members>
json members(Members&&... pairs) {
  json object = json::object();
  const Dismantling ending(object);
  put_members(object, std::forward<Members>(pairs)...);
  json built = std::move(object);
  return built;
}

}  // namespace zendri::amp::native
