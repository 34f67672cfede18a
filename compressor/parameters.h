// The compressor's twenty parameters: one constant table and the pure
// functions that check, scale, format and read parameter values.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/plugin_io/number_text.h"

namespace zendri::compressor {

// Parameter ids are 1 .. 20; every function here refuses any other id.
using Parameter = std::uint32_t;

inline constexpr std::uint32_t parameter_count = 20;

// Ids by name, for code that addresses one parameter.
namespace param {
inline constexpr Parameter input_db = 1;
inline constexpr Parameter threshold_db = 2;
inline constexpr Parameter ratio = 3;
inline constexpr Parameter knee_db = 4;
inline constexpr Parameter attack_ms = 5;
inline constexpr Parameter release_ms = 6;
inline constexpr Parameter hold_ms = 7;
inline constexpr Parameter range_db = 8;
inline constexpr Parameter makeup_db = 9;
inline constexpr Parameter mix = 10;
inline constexpr Parameter output_db = 11;
inline constexpr Parameter detector_blend = 12;
inline constexpr Parameter rms_window_ms = 13;
inline constexpr Parameter bypass = 14;
inline constexpr Parameter source = 15;
inline constexpr Parameter sidechain_trim_db = 16;
inline constexpr Parameter highpass_hz = 17;
inline constexpr Parameter lowpass_hz = 18;
inline constexpr Parameter stereo_link = 19;
inline constexpr Parameter auto_release = 20;
}  // namespace param

struct Descriptor {
  std::uint32_t id;
  std::string_view key;
  std::string_view name;
  std::string_view unit;  // ":1" and "fraction" are formatted and read apart
  double minimum;
  double maximum;
  double default_value;
  double smoothing_ms;
  bool stepped;
  bool logarithmic;
  bool automatable;
  bool realtime;
};

using Values = std::array<double, parameter_count>;

extern const std::array<Descriptor, parameter_count> catalogue;

std::span<const Descriptor> descriptors() noexcept;
const Descriptor* descriptor(Parameter id) noexcept;
const Descriptor* descriptor(std::string_view key) noexcept;
const Values& defaults() noexcept;

bool valid(Parameter id, double value) noexcept;

// Status results: 0 success, 1 invalid argument or value, 4 no text produced.
int normalize(Parameter id, double value, double& normalized) noexcept;
int plain_value(Parameter id, double normalized, double& value) noexcept;
int format_value(Parameter id, double value, std::string& text);
int parse_value(Parameter id, std::string_view text, double& value) noexcept;

// Error numbers of from_chars_double: the shared number reader's.
using number_text::kParseNoMemory;
using number_text::kParseNoNumber;
using number_text::kParseOk;
using number_text::kParseOutOfRange;
using FromCharsResult = number_text::ReadResult;

// Reads one number at `first` independently of the process locale; the value
// is written on success and also on an out-of-range result.
inline FromCharsResult from_chars_double(const char* first, const char* last, double& value) noexcept {
  return number_text::read_number(first, last, value);
}

}  // namespace zendri::compressor
