// Admission of amp-model files: before any model object is built, the bytes
// of a ".nam" file must be one of the four model families the amp supports,
// each with one exactly fixed configuration (or a slimmable container pairing
// an a2_lite and an a2_full model). Every resource a file could exhaust is
// bounded before and while it is parsed, and only the members the model
// builder needs survive into the admitted record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "amp/core/digest.h"
#include "amp/core/state.h"
#include "amp/nam/model.h"

namespace zendri::amp {

enum class NamFamily : std::uint32_t { a1_standard = 0, a2_full = 1, a2_lite = 2, lstm_1x16 = 3 };

enum class NamLoadResult : std::uint32_t {
  prepared = 0,
  invalid_configuration = 1,
  malformed_json = 2,
  unsupported = 3,
  invalid_weights = 4,
  unsupported_rate = 5,
  digest_mismatch = 6,
  unreadable = 7,
  over_limits = 8,
  capacity_exceeded = 9,
  non_finite_output = 10,
};

const char* nam_family_name(NamFamily family);
const char* nam_load_message(NamLoadResult result);

// The description of a prepared model.
struct NamInfo {
  Digest sha256{};
  NamFamily family = NamFamily::a1_standard;
  Quality quality = Quality::full;
  std::uint32_t weight_count = 0;
  std::uint32_t prewarm_samples = 0;
  std::uint32_t rate_latency = 0;
  std::uint32_t host_rate = 0;
  std::uint32_t model_rate = 0;
  std::uint64_t parse_peak_bytes = 0;
  std::uint32_t work = 0;
  float silence_offset = 0.0f;

  bool operator==(const NamInfo&) const = default;
};

namespace nam_detail {

inline constexpr std::size_t kMaxModelFileBytes = 8u << 20;
inline constexpr std::uint64_t kParseBudgetBytes = 32u << 20;
inline constexpr std::uint32_t kMaxRun = 65536;
inline constexpr std::uint32_t kMaxDepth = 32;
inline constexpr std::uint64_t kMaxValues = 300000;
inline constexpr std::uint64_t kMaxWeightNumbers = 262144;
inline constexpr std::size_t kMaxKeyBytes = 512;

struct ValidatedModel {
  nam::dspData record;
  NamInfo info;  // sha256 zero, prewarm_samples, rate_latency, work and silence_offset 0
};

// Raised by every refusal; deliberately not a std::exception, so that the
// callers' catch-all for unexpected errors never swallows a result.
struct LoadError {
  NamLoadResult result;
};

[[noreturn]] void reject(NamLoadResult result);

// Raises LoadError; out of memory (std::bad_alloc, also for a parse beyond
// the 32 MiB budget) and the JSON library's errors for absent members of a
// container pass to the caller.
ValidatedModel validate(std::span<const std::uint8_t> bytes, Quality quality);
nlohmann::json schema(NamFamily family);
std::uint32_t weight_count(NamFamily family);

}  // namespace nam_detail
}  // namespace zendri::amp
