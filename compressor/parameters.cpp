/*
 * Keeps every parameter's range, unit and scaling in one constant table and converts values to and
 * from knob positions and text. Each conversion finds its row by id. normalize and format_value
 * run valid() before they write, parse_value runs it on the number it has read, and plain_value
 * forces its result into range instead. A nonzero status leaves the output argument as it was.
 */
#include "compressor/parameters.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <new>

namespace zendri::compressor {

namespace {

constexpr Descriptor row(std::uint32_t id, std::string_view key, std::string_view name,
                         std::string_view unit, double minimum, double maximum, double def,
                         double smoothing, bool stepped, bool logarithmic) {
  // The two closing trues set automatable and realtime alike for every row.
  return Descriptor{id, key, name, unit, minimum, maximum, def, smoothing, stepped, logarithmic, true, true};
}

// Lower edge of the sidechain filter bands; 0 below them means "Off".
constexpr double kHighpassLow = 20.0;
constexpr double kLowpassLow = 1000.0;

// These two have a scale in two parts: 0 for off, then a logarithmic band that starts at
// filter_low, not at the row's minimum.
bool is_filter(Parameter id) { return id == param::highpass_hz || id == param::lowpass_hz; }
double filter_low(Parameter id) { return id == param::highpass_hz ? kHighpassLow : kLowpassLow; }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view strip(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }




}  // namespace

// Row order is part of the contract: descriptor(id) indexes by id - 1, so the row for id n must
// stand at place n - 1. The constexpr row() calls let the table be initialized at compile time,
// before any dynamic initializer runs.
const std::array<Descriptor, parameter_count> catalogue = {{
    row(1, "input_db", "Input", "dB", -24, 24, 0, 5, false, false),
    row(2, "threshold_db", "Threshold", "dBFS", -60, 0, 0, 5, false, false),
    row(3, "ratio", "Ratio", ":1", 1, 20, 2, 5, false, true),
    row(4, "knee_db", "Knee", "dB", 0, 24, 0, 5, false, false),
    row(5, "attack_ms", "Attack", "ms", 0.1, 200, 10, 0, false, true),
    row(6, "release_ms", "Release", "ms", 5, 2000, 100, 0, false, true),
    row(7, "hold_ms", "Hold", "ms", 0, 200, 0, 0, false, false),
    row(8, "range_db", "Range", "dB", 0, 60, 60, 5, false, false),
    row(9, "makeup_db", "Makeup", "dB", -24, 24, 0, 5, false, false),
    row(10, "mix", "Mix", "fraction", 0, 1, 1, 5, false, false),
    row(11, "output_db", "Output", "dB", -24, 24, 0, 5, false, false),
    row(12, "detector_blend", "Peak / RMS", "fraction", 0, 1, 0, 5, false, false),
    row(13, "rms_window_ms", "RMS window", "ms", 1, 100, 20, 0, false, true),
    row(14, "bypass", "Bypass", "", 0, 1, 0, 5, true, false),
    row(15, "source", "Detector source", "", 0, 1, 0, 5, true, false),
    row(16, "sidechain_trim_db", "Sidechain trim", "dB", -24, 24, 0, 5, false, false),
    row(17, "highpass_hz", "Sidechain high-pass", "Hz", 0, 1000, 0, 5, false, false),
    row(18, "lowpass_hz", "Sidechain low-pass", "Hz", 0, 20000, 0, 5, false, false),
    row(19, "stereo_link", "Stereo link", "fraction", 0, 1, 1, 5, false, false),
    row(20, "auto_release", "Auto release", "", 0, 1, 0, 5, true, false),
}};

std::span<const Descriptor> descriptors() noexcept { return catalogue; }

const Descriptor* descriptor(Parameter id) noexcept {
  // Testing for 0 first matters because the id is unsigned and id - 1 would wrap round.
  if (id < 1 || id > parameter_count) return nullptr;
  return &catalogue[id - 1];
}

const Descriptor* descriptor(std::string_view key) noexcept {
  // Keys match whole and case-sensitively. The pointer returned refers to the table itself, so it
  // stays valid for the whole run.
  for (const Descriptor& d : catalogue)
    if (d.key == key) return &d;
  return nullptr;
}

const Values& defaults() noexcept {
  // Built on the first call and then shared; slot id - 1 belongs to parameter id, as in every
  // Values array.
  static const Values table = [] {
    Values v{};
    for (const Descriptor& d : catalogue) v[d.id - 1] = d.default_value;
    return v;
  }();
  return table;
}

bool valid(Parameter id, double value) noexcept {
  const Descriptor* d = descriptor(id);
  // NaN has to be caught here, since both range comparisons below are false for it and would let
  // it through.
  if (d == nullptr || !std::isfinite(value)) return false;
  if (value < d->minimum || value > d->maximum) return false;
  // With the stepped rows' range of 0 to 1, this leaves just 0 and 1.
  if (d->stepped && std::floor(value) != value) return false;
  // The row's range alone is too wide for filters: 10 Hz lies within 0 to 1000 but falls in the
  // gap between off and 20 Hz.
  if (id == param::highpass_hz && value != 0 && value < kHighpassLow) return false;
  if (id == param::lowpass_hz && value != 0 && value < kLowpassLow) return false;
  return true;
}

int normalize(Parameter id, double value, double& normalized) noexcept {
  if (!valid(id, value)) return 1;
  const Descriptor& d = *descriptor(id);
  if (is_filter(id)) {
    // Off needs its own branch because the logarithm of 0 is not finite.
    if (value == 0) {
      normalized = 0;
    } else {
      const double low = filter_low(id);
      // The band fills positions 0.01 to 1, keeping 0 for off. For the high-pass, 20 Hz gives
      // 0.01, about 141.4 Hz gives 0.505 and 1000 Hz gives 1.
      normalized = (std::log(value / low) * 0.99) / std::log(d.maximum / low) + 0.01;
    }
  } else if (d.logarithmic) {
    normalized = std::log(value / d.minimum) / std::log(d.maximum / d.minimum);
  } else {
    normalized = (value - d.minimum) / (d.maximum - d.minimum);
  }
  return 0;
}

int plain_value(Parameter id, double n, double& value) noexcept {
  const Descriptor* d = descriptor(id);
  if (d == nullptr || !std::isfinite(n) || n < 0 || n > 1) return 1;
  double v;
  if (is_filter(id)) {
    // The unused stretch between 0 and 0.01 is split in the middle: 0.004 is off, while 0.007
    // snaps to the band's lower edge.
    if (n < 0.005) {
      v = 0;
    } else {
      const double low = filter_low(id);
      // Positions from 0.005 up to 0.01 would give a negative exponent and a frequency below the
      // band, so they are raised to 0.
      const double e = std::max((n - 0.01) / 0.99, 0.0);
      v = low * std::pow(d->maximum / low, e);
    }
  } else if (d->logarithmic) {
    v = d->minimum * std::pow(d->maximum / d->minimum, n);
  } else {
    v = std::fma(n, d->maximum - d->minimum, d->minimum);
  }
  // Rounding in pow can overshoot an end slightly, and valid() would then refuse the result. For
  // filters the row minimum is 0, so their lower edge rests on the exponent above not being
  // negative.
  v = std::min(std::max(v, d->minimum), d->maximum);
  // Halves go up, so 0.5 switches a stepped parameter on and 0.49 leaves it off.
  if (d->stepped) v = std::floor(v + 0.5);
  value = v;
  return 0;
}

namespace {

// Shortest round-trip digits, laid out like %g: fixed for decimal exponents
// -4 .. 5, scientific otherwise.
bool write_number(double value, std::string& out) {
  char sci[64];
  const auto r = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  if (r.ec != std::errc()) return false;
  const std::string_view text(sci, static_cast<std::size_t>(r.ptr - sci));
  const std::size_t e_pos = text.find('e');
  if (e_pos == std::string_view::npos) return false;
  int exponent = 0;
  const char* exp_first = text.data() + e_pos + 1;
  // from_chars accepts a minus sign but no plus, and to_chars writes exponents as in "e+04".
  if (*exp_first == '+') ++exp_first;
  if (std::from_chars(exp_first, text.data() + text.size(), exponent).ec != std::errc()) return false;
  if (exponent < -4 || exponent >= 6) {
    out.assign(text);
    return true;
  }
  std::string_view mantissa = text.substr(0, e_pos);
  const bool negative = !mantissa.empty() && mantissa.front() == '-';
  if (negative) mantissa.remove_prefix(1);
  std::string digits;
  // Drops the decimal point, so 1.2345 becomes 12345 and the point can be placed anew.
  for (char c : mantissa)
    if (is_digit(c)) digits.push_back(c);
  std::string fixed;
  if (negative) fixed.push_back('-');
  if (exponent < 0) {
    fixed += "0.";
    // For 0.0001 the exponent is -4, which puts three zeros between the point and the digit 1.
    fixed.append(static_cast<std::size_t>(-exponent - 1), '0');
    fixed += digits;
  } else {
    const std::size_t int_digits = static_cast<std::size_t>(exponent) + 1;
    // 20000 arrives as digit 2 with exponent 4, so four zeros fill it up to five places.
    if (digits.size() <= int_digits) {
      fixed += digits;
      fixed.append(int_digits - digits.size(), '0');
    } else {
      // 1234.5 has digits 12345 and exponent 3: four go before the point, one after.
      fixed.append(digits, 0, int_digits);
      fixed.push_back('.');
      fixed.append(digits, int_digits, std::string::npos);
    }
  }
  out = std::move(fixed);
  return true;
}

}  // namespace

int format_value(Parameter id, double value, std::string& text) {
  if (!valid(id, value)) return 1;
  const Descriptor& d = *descriptor(id);
  try {
    if (d.stepped) {
      if (id == param::source)
        text = value == 0 ? "Internal" : "External";
      else
        text = value == 0 ? "Off" : "On";
      return 0;
    }
    if (is_filter(id) && value == 0) {
      text = "Off";
      return 0;
    }
    std::string number;
    if (!write_number(value, number)) return 4;
    // Fractions stay bare, as in "0.25", and a ratio takes its unit without a space, as in "4:1".
    if (d.unit.empty() || d.unit == "fraction") {
    } else if (d.unit == ":1") {
      number += ":1";
    } else {
      number.push_back(' ');
      number += d.unit;
    }
    text = std::move(number);
    return 0;
  } catch (const std::bad_alloc&) {
    return 4;
  }
}

int parse_value(Parameter id, std::string_view text, double& value) noexcept {
  const Descriptor* d = descriptor(id);
  if (d == nullptr) return 1;
  text = strip(text);
  if (text.empty()) return 1;

  double v = 0;
  bool word = true;
  // Words are matched exactly, case included. For the source parameter "On" is refused, but "Off"
  // reads as 0 because the next test asks only for a stepped row.
  if (text == "On" && d->stepped && id != param::source) {
    v = 1;
  } else if (text == "Off" && (d->stepped || is_filter(id))) {
    v = 0;
  } else if (id == param::source && text == "Internal") {
    v = 0;
  } else if (id == param::source && text == "External") {
    v = 1;
  } else {
    word = false;
  }

  if (!word) {
    const char* first = text.data();
    const char* last = first + text.size();
    // The number reader takes no leading plus, so one is skipped here: "+3dB" reads as 3 and "++3"
    // fails.
    if (*first == '+') ++first;
    const FromCharsResult r = from_chars_double(first, last, v);
    // The reader also writes v when the number is out of range, so the error has to be tested, not
    // the value.
    if (r.error != kParseOk || r.ptr == first) return 1;
    const std::string_view unit = strip(std::string_view(r.ptr, static_cast<std::size_t>(last - r.ptr)));
    if (!unit.empty()) {
      // Scaled units come first: "0.2 s" gives 200 ms and "50%" gives 0.5. Anything else must
      // equal the row's unit exactly, so trailing words are refused too.
      if (unit == "kHz" && d->unit == "Hz")
        v *= 1000;
      else if (unit == "%" && d->unit == "fraction")
        v /= 100;
      else if (unit == "s" && d->unit == "ms")
        v *= 1000;
      else if (d->unit.empty() || unit != d->unit)
        return 1;
    }
  }
  // Checked after scaling, so "2 kHz" passes for the low-pass but fails for the high-pass, which
  // ends at 1000 Hz.
  if (!valid(id, v)) return 1;
  value = v;
  return 0;
}

}  // namespace zendri::compressor
