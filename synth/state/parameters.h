// The synth's parameter table and the flat zs_v1_ helpers around it. The
// table is constant data shared by the runtime, the editor, the format adapter
// and the patch model; these helpers never allocate, lock or keep state, so
// they are safe on the audio thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "synth/state/export.h"

#ifdef __cplusplus
extern "C" {
#endif

// One row of the parameter table (72 bytes, offsets fixed).
typedef struct ZS_ParameterInfo {
  uint32_t id;
  uint32_t unit;     // 0 none, 1 dB, 2 ms, 3 Hz, 4 st, 5 cents, 6 percent, 7 turns, 8 Q, 9 BPM
  uint32_t kind;     // 0 linear, 1 logarithmic, 2 integer
  uint32_t flags;    // 1 automatable, 2 modulatable
  double minimum;
  double maximum;
  double default_value;
  double ramp_ms;
  const char* key;
  const char* name;
  const char* choices;  // "|"-separated labels, "" without labels
} ZS_ParameterInfo;

ZS_EXPORT const ZS_ParameterInfo* zs_v1_parameters(uint32_t* count);
ZS_EXPORT const ZS_ParameterInfo* zs_v1_parameter(uint32_t id);
ZS_EXPORT int zs_v1_validate_parameter(uint32_t id, double value);
ZS_EXPORT int zs_v1_to_normalized(uint32_t id, double* out, double value);
ZS_EXPORT int zs_v1_from_normalized(uint32_t id, double* out, double normalized);
ZS_EXPORT int zs_v1_format_parameter(uint32_t id, char* buffer, size_t capacity, double value);

#ifdef __cplusplus
}  // extern "C"

#include <array>
#include <cstddef>

static_assert(sizeof(ZS_ParameterInfo) == 72);
static_assert(offsetof(ZS_ParameterInfo, unit) == 4);
static_assert(offsetof(ZS_ParameterInfo, kind) == 8);
static_assert(offsetof(ZS_ParameterInfo, flags) == 12);
static_assert(offsetof(ZS_ParameterInfo, minimum) == 16);
static_assert(offsetof(ZS_ParameterInfo, maximum) == 24);
static_assert(offsetof(ZS_ParameterInfo, default_value) == 32);
static_assert(offsetof(ZS_ParameterInfo, ramp_ms) == 40);
static_assert(offsetof(ZS_ParameterInfo, key) == 48);
static_assert(offsetof(ZS_ParameterInfo, name) == 56);
static_assert(offsetof(ZS_ParameterInfo, choices) == 64);

namespace zendri_synth {

// Synth family status codes.
enum Status : int {
  kOk = 0,
  kBadArgument = 1,
  kBadValue = 2,
  kTooLarge = 4,
  kUnsupportedVersion = 5,
  kMalformed = 6,
  kBadExtension = 7,
  kUnknownBank = 8,
  kBadDevice = 9,
  kIoFailure = 10,
  kExists = 11,
  kNotDurable = 12,
};

inline constexpr unsigned kParameterCount = 78;
inline constexpr unsigned kMaxParameterId = 2564;
inline constexpr unsigned kNoRow = 78;

enum ParameterKind : uint32_t { kLinear = 0, kLogarithmic = 1, kInteger = 2 };
enum ParameterFlags : uint32_t { kAutomatable = 1, kModulatable = 2 };

// The 78 rows in ascending id order; the row number is the patch's value index.
extern const ZS_ParameterInfo parameters[kParameterCount];
// Row number for every id 0..2564, kNoRow where no parameter has that id.
extern const std::array<unsigned char, kMaxParameterId + 1> parameter_index;

// Row number of `id`, or kNoRow.
inline unsigned parameter_row(uint32_t id) {
  return id > kMaxParameterId ? kNoRow : parameter_index[id];
}

// True when `value` is a valid plain value of `row`: finite, within range,
// whole for an integer row.
bool value_valid(const ZS_ParameterInfo& row, double value);

}  // namespace zendri_synth
#endif
