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

#include "amp/core/bounded_json.h"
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

// Command documents end through these (see json_detail): a non-empty tree
// the JSON library destroys allocates inside a noexcept destructor.
inline void dismantle(json& tree) noexcept { json_detail::dismantle(tree); }
using Dismantling = json_detail::Dismantling<json>;
template <class... Members>
json members(Members&&... pairs) {
  return json_detail::members<json>(std::forward<Members>(pairs)...);
}

}  // namespace zendri::amp::native
