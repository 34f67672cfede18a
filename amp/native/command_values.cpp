/*
 * Reads members of a JSON command into checked C++ values and builds the reply objects for an
 * asset and a save. Input that breaks a rule leaves as an exception, mostly std::invalid_argument
 * from require, so a handler can use what it gets back without testing it again. Nothing here
 * keeps state between calls.
 */
#include "amp/native/command_values.h"

#include <cmath>
#include <iterator>
#include <limits>
#include <system_error>
#include <stdexcept>

namespace zendri::amp::native {

void require(bool condition, const char* message) {
  if (!condition) throw std::invalid_argument(message);
}

std::uint64_t unsigned_value(const json& value, std::string_view key, std::uint64_t maximum) {
  const std::string refusal = "\"" + std::string(key) + "\" must be an unsigned integer";
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    require(n <= maximum, refusal.c_str());
    return n;
  }
  // The library also answers is_number_integer with true for unsigned numbers, so those must be
  // taken above: read as int64, 2^63 and up would turn negative and be refused.
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    require(n >= 0 && static_cast<std::uint64_t>(n) <= maximum, refusal.c_str());
    return static_cast<std::uint64_t>(n);
  }
  // 0.0 and 5.0 are integers written as floating point; 0.5, -1.0 and
  // 1e300 are not values of an unsigned member.
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // The 2^64 bound is tested before the cast, because casting a double outside the target range
    // is undefined. UINT64_MAX as a double rounds up to 2^64, so a <= test against it would let
    // 2^64 through.
    require(std::isfinite(d) && d >= 0 && std::floor(d) == d && d < 18446744073709551616.0 &&
                static_cast<std::uint64_t>(d) <= maximum,
            refusal.c_str());
    return static_cast<std::uint64_t>(d);
  }
  throw std::invalid_argument(refusal);
}

std::uint64_t unsigned_member(const json& request, std::string_view key, std::uint64_t fallback,
                              std::uint64_t maximum) {
  // A member present as null is not absent: unsigned_value refuses it.
  const auto found = request.find(key);
  if (found == request.end()) return fallback;
  return unsigned_value(*found, key, maximum);
}

float parameter_number(const json& value) {
  // A boolean counts as 0 or 1, as the protocol converts numbers; the
  // library's conversion to double refuses it.
  if (value.is_boolean()) return value.get<bool>() ? 1.0f : 0.0f;
  // Converting a double beyond the float range is undefined; such a value
  // is simply not valid for any parameter.
  const double d = value.get<double>();
  require(std::isfinite(d) && std::fabs(d) <= std::numeric_limits<float>::max(), "Invalid parameter value");
  return static_cast<float>(d);
}

Digest digest(std::string_view text) {
  require(text.size() == 64, "Expected SHA-256");
  Digest out{};
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    throw std::invalid_argument("Expected lowercase SHA-256");
  };
  // High digit first: "a3" gives 10 * 16 + 3 = 163. The length check above keeps 2 * i + 1 at 63
  // or below.
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(nibble(text[2 * i]) * 16 + nibble(text[2 * i + 1]));
  return out;
}

namespace fs = std::filesystem;

fs::path command_root(const fs::path& path) {
  if (!path.is_absolute()) return path;
  std::error_code ec;
  // Examines the last path component without following it; links higher up are resolved by
  // canonical below. A missing path would make canonical fail, so it is only normalised as text:
  // /a/b/../c becomes /a/c.
  const fs::file_status link = fs::symlink_status(path, ec);
  require(!fs::is_symlink(link), "Content roots must not be symbolic links");
  if (link.type() == fs::file_type::not_found) return path.lexically_normal();
  const fs::path resolved = fs::canonical(path, ec);
  if (ec) throw std::runtime_error(ec.message());
  return resolved;
}

AssetRoots roots(const json& request) {
  AssetRoots out;
  out.factory_root = request.value("factory_root", std::string());
  if (!out.factory_root.empty()) out.factory_root = command_root(out.factory_root);
  out.project_root = request.value("project_root", std::string());
  return out;
}

json asset(const AssetReference& reference, bool built_in) {
  return members("name", reference.name, "location", reference.location, "built_in",
                 reference.location == 1 && built_in, "path", reference.path, "sha256", hex_digest(reference.sha256),
                 "bytes", reference.bytes, "copy_rights", reference.copy_rights, "license", reference.license,
                 "attribution", reference.attribution, "permission", reference.permission);
}

// "saved" follows from the status alone; "published" is passed on as it came.
json saved(const SaveResult& result) {
  return members("saved", result.status == 0, "published", result.published, "status", result.status, "sha256",
                 hex_digest(result.sha256), "error", result.error);
}

}  // namespace zendri::amp::native
