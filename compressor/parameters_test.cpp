/*
 * Checks the parameter table, its scaling and its text forms with tables of cases and with sweeps
 * over every parameter. Many outputs are preset to a marker such as 42, -123 or "unchanged", so
 * that a write on a failed call shows up. The sweeps chain the functions: a position becomes a
 * plain value, which must then be valid or survive being formatted and read back.
 */
#include "compressor/parameters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace zendri::compressor {
namespace {

TEST(Catalogue, RowsDefaultsAndLookup) {
  ASSERT_EQ(descriptors().size(), 20u);
  // Listed in id order, so slot 2 is ratio with 2 and slot 4 is attack_ms with 10. A new default
  // in the table must be repeated here.
  const Values expected = {0, 0, 2, 0, 10, 100, 0, 60, 0, 1, 0, 0, 20, 0, 0, 0, 0, 0, 1, 0};
  EXPECT_EQ(defaults(), expected);
  for (const Descriptor& d : descriptors()) {
    // Addresses are compared: both lookups must return the table's own row, which also proves that
    // each row stands at the place its id demands and that no key occurs twice.
    EXPECT_EQ(descriptor(d.id), &d);
    EXPECT_EQ(descriptor(d.key), &d);
    EXPECT_TRUE(valid(d.id, d.default_value)) << d.key;
    EXPECT_TRUE(d.automatable && d.realtime);
    // The four time parameters carry no smoothing; every other row has 5 ms.
    const bool time = d.id == param::attack_ms || d.id == param::release_ms || d.id == param::hold_ms ||
                      d.id == param::rms_window_ms;
    EXPECT_EQ(d.smoothing_ms, time ? 0 : 5) << d.key;
  }
  EXPECT_EQ(descriptor("ratio")->id, 3u);
  // The display name and a shortened key must both miss, which pins whole, case-sensitive
  // matching.
  EXPECT_EQ(descriptor("Ratio"), nullptr);
  EXPECT_EQ(descriptor("rati"), nullptr);
  // 0 and 21 are the nearest ids outside the range on either side.
  EXPECT_EQ(descriptor(Parameter{0}), nullptr);
  EXPECT_EQ(descriptor(Parameter{21}), nullptr);
  EXPECT_EQ(descriptor(param::detector_blend)->name, "Peak / RMS");
}

TEST(Catalogue, Validity) {
  // Besides the range ends, the cases cover values inside a row's range that are still refused: 10
  // Hz for the high-pass, 999.9 Hz for the low-pass and 0.5 for bypass.
  struct Case {
    Parameter id;
    double value;
    bool ok;
  } cases[] = {
      {param::lowpass_hz, 999.9, false}, {param::lowpass_hz, 0, true},      {param::lowpass_hz, 1000, true},
      {param::lowpass_hz, 20000, true},  {param::lowpass_hz, 20000.5, false}, {param::highpass_hz, 10, false},
      {param::highpass_hz, 20, true},    {param::highpass_hz, 0, true},     {param::bypass, 0.5, false},
      {param::bypass, 1, true},          {param::threshold_db, 0.1, false}, {param::attack_ms, 0.05, false},
      {param::input_db, std::nan(""), false}, {param::input_db, INFINITY, false}, {0, 0, false},
      {21, 0, false},
  };
  for (const Case& c : cases) EXPECT_EQ(valid(c.id, c.value), c.ok) << c.id << " " << c.value;
}

TEST(Catalogue, NormalisedMapping) {
  // Mostly range ends, plus two midpoints: the square root of 20 is the geometric middle of the
  // ratio's 1 to 20, and 0 dB is the linear middle of -24 to 24.
  struct Case {
    Parameter id;
    double plain;
    double normalized;
  } cases[] = {
      {param::highpass_hz, 0, 0},      {param::highpass_hz, 20, 0.01}, {param::highpass_hz, 1000, 1},
      {param::lowpass_hz, 1000, 0.01}, {param::lowpass_hz, 20000, 1},  {param::attack_ms, 0.1, 0},
      {param::attack_ms, 200, 1},      {param::ratio, std::sqrt(20.0), 0.5}, {param::input_db, 0, 0.5},
      {param::threshold_db, -60, 0},   {param::bypass, 1, 1},
  };
  for (const Case& c : cases) {
    double n = -1;
    ASSERT_EQ(normalize(c.id, c.plain, n), 0) << c.id;
    EXPECT_NEAR(n, c.normalized, 1e-12) << c.id;
    double back = -1;
    ASSERT_EQ(plain_value(c.id, n, back), 0);
    // The tolerance grows with the value but not below 1e-9: 20000 Hz may be off by 2e-5, 0.1 ms
    // by 1e-9.
    EXPECT_NEAR(back, c.plain, 1e-9 * std::max(1.0, std::fabs(c.plain))) << c.id;
  }
  double out = 42;
  EXPECT_EQ(normalize(param::highpass_hz, 10, out), 1);
  EXPECT_EQ(out, 42);

  // These go one way only, since normalize gives no filter position between 0 and 0.01. They pin
  // the switch at 0.005, the rounding of a stepped value at 0.5, and that -0.0 counts as being in
  // range.
  struct Plain {
    Parameter id;
    double normalized;
    double plain;
  } plains[] = {
      {param::highpass_hz, 0.004, 0}, {param::highpass_hz, 0.007, 20}, {param::highpass_hz, 0.005, 20},
      {param::lowpass_hz, 0.0049, 0}, {param::bypass, 0.5, 1},          {param::bypass, 0.49, 0},
      {param::attack_ms, 0, 0.1},     {param::attack_ms, 1, 200},       {param::mix, -0.0, 0},
  };
  for (const Plain& p : plains) {
    double v = -1;
    ASSERT_EQ(plain_value(p.id, p.normalized, v), 0) << p.id << " " << p.normalized;
    EXPECT_DOUBLE_EQ(v, p.plain) << p.id << " " << p.normalized;
  }
  // The value just above 1 shows that positions outside the range are refused, not clamped.
  for (double bad : {-0.1, 1.0000001, std::nan(""), double(INFINITY)}) EXPECT_EQ(plain_value(param::mix, bad, out), 1);
  EXPECT_EQ(plain_value(21, 0.5, out), 1);
  // Still the 42 set before the first refused call, so none of the failures wrote to it.
  EXPECT_EQ(out, 42);

  // Every position of every parameter maps to a valid value.
  for (const Descriptor& d : descriptors())
    for (int i = 0; i <= 1000; ++i) {
      // Has no value until plain_value succeeds; the ASSERT below stops the test before an unset v
      // could be used.
      double v;
      ASSERT_EQ(plain_value(d.id, i / 1000.0, v), 0);
      EXPECT_TRUE(valid(d.id, v)) << d.key << " " << i;
    }
}

TEST(ValueText, Format) {
  // 0.0001 and 0.00001 stand on either side of the change to scientific notation. Negative zero is
  // a valid value and keeps its sign in the text.
  struct Case {
    Parameter id;
    double value;
    const char* text;
  } cases[] = {
      {param::ratio, 4, "4:1"},
      {param::mix, 0.25, "0.25"},
      {param::threshold_db, -18, "-18 dBFS"},
      {param::source, 1, "External"},
      {param::source, 0, "Internal"},
      {param::auto_release, 0, "Off"},
      {param::bypass, 1, "On"},
      {param::highpass_hz, 0, "Off"},
      {param::highpass_hz, 80, "80 Hz"},
      {param::lowpass_hz, 20000, "20000 Hz"},
      {param::hold_ms, 0, "0 ms"},
      {param::input_db, -0.0, "-0 dB"},
      {param::attack_ms, 0.1, "0.1 ms"},
      {param::rms_window_ms, 1.2345678901234567, "1.2345678901234567 ms"},
      {param::mix, 0.0001, "0.0001"},
      {param::mix, 0.00001, "1e-05"},
      {param::mix, 0.000012345, "1.2345e-05"},
      {param::release_ms, 1234.5, "1234.5 ms"},
  };
  for (const Case& c : cases) {
    std::string text = "unchanged";
    ASSERT_EQ(format_value(c.id, c.value, text), 0) << c.text;
    EXPECT_EQ(text, c.text);
  }
  std::string text = "unchanged";
  // 3 is above the threshold's maximum of 0, so this call and the next must leave the text alone.
  EXPECT_EQ(format_value(param::threshold_db, 3, text), 1);
  EXPECT_EQ(format_value(0, 0, text), 1);
  EXPECT_EQ(text, "unchanged");
}

TEST(ValueText, FormatIsShortestRoundTripAndReadsBack) {
  // Every formatted value reads back to the same double.
  for (const Descriptor& d : descriptors())
    for (int i = 0; i <= 200; ++i) {
      double v, back;
      ASSERT_EQ(plain_value(d.id, i / 200.0, v), 0);
      std::string text;
      ASSERT_EQ(format_value(d.id, v, text), 0);
      ASSERT_EQ(parse_value(d.id, text, back), 0) << text;
      // Exact equality is intended: shortest round-trip digits must restore the same double, and a
      // tolerance would hide a lost digit. The sweep also proves that parse_value reads the words
      // that format_value writes for switches and filters.
      EXPECT_EQ(back, v) << d.key << " " << text;
    }
}

TEST(ValueText, Parse) {
  // Some refusals come from the range, not the syntax: "1e1" is 10, above the threshold's maximum,
  // while "-1e1" passes. "0x10" fails because the reader stops after 0 and "x10" is no unit.
  struct Case {
    Parameter id;
    const char* text;
    int status;
    double value;
  } cases[] = {
      {param::release_ms, "1.5 s", 0, 1500},
      {param::mix, "50%", 0, 0.5},
      {param::mix, "50 %", 0, 0.5},
      {param::lowpass_hz, "2 kHz", 0, 2000},
      {param::highpass_hz, "2 kHz", 1, 0},
      {param::makeup_db, "+3dB", 0, 3},
      {param::makeup_db, "3 DB", 1, 0},
      {param::makeup_db, "3 dBFS", 1, 0},
      {param::bypass, "On", 0, 1},
      {param::bypass, "on", 1, 0},
      {param::source, "On", 1, 0},
      {param::source, "Off", 0, 0},
      {param::source, "External", 0, 1},
      {param::auto_release, "Internal", 1, 0},
      {param::highpass_hz, "Off", 0, 0},
      {param::makeup_db, "Off", 1, 0},
      {param::rms_window_ms, "  20\t", 0, 20},
      {param::input_db, "", 1, 0},
      {param::input_db, " \t ", 1, 0},
      {param::ratio, "4:1", 0, 4},
      {param::ratio, "4 :1", 0, 4},
      {param::ratio, "4 : 1", 1, 0},
      {param::ratio, "4", 0, 4},
      {param::bypass, "1", 0, 1},
      {param::bypass, "1 dB", 1, 0},
      {param::threshold_db, "-18 dBFS", 0, -18},
      {param::threshold_db, "1e1", 1, 0},
      {param::threshold_db, "-1e1", 0, -10},
      {param::threshold_db, "inf", 1, 0},
      {param::threshold_db, "nan", 1, 0},
      {param::input_db, "++3", 1, 0},
      {param::input_db, "3 dB extra", 1, 0},
      {param::input_db, "0x10", 1, 0},
      {param::attack_ms, "200 ms", 0, 200},
      {param::attack_ms, "0.2 s", 0, 200},
      {param::lowpass_hz, "999.9", 1, 0},
  };
  for (const Case& c : cases) {
    // -123 lies below every parameter's minimum, so it cannot be mistaken for a parsed value.
    double v = -123;
    EXPECT_EQ(parse_value(c.id, c.text, v), c.status) << c.id << " '" << c.text << "'";
    EXPECT_EQ(v, c.status == 0 ? c.value : -123) << c.text;
  }
  double v;
  // An unknown id is refused even when the text is a good number.
  EXPECT_EQ(parse_value(21, "1", v), 1);
}

TEST(ValueText, FromCharsDouble) {
  // The used column counts the characters consumed. "1e" uses one because an exponent without
  // digits is left unread. Error 22 goes with no number found and 34 with a result too large or
  // too small; "0e-400" is a true zero and so no error.
  struct Case {
    const char* text;
    int error;
    std::size_t used;
    double value;  // NaN: any NaN
  } cases[] = {
      {"1e", 0, 1, 1},
      {"1e+", 0, 1, 1},
      {"1e-3x", 0, 4, 0.001},
      {".5", 0, 2, 0.5},
      {"5.", 0, 2, 5},
      {".", 22, 0, 0},
      {"-", 22, 0, 0},
      {"+1", 22, 0, 0},
      {" 1", 22, 0, 0},
      {"e5", 22, 0, 0},
      {"0x1p3", 0, 1, 0},
      {"1e400", 34, 5, INFINITY},
      {"-1e400", 34, 6, -INFINITY},
      {"1e-400", 34, 6, 0},
      {"0e-400", 0, 6, 0},
      {"Infinity", 0, 8, INFINITY},
      {"-INF", 0, 4, -INFINITY},
      {"infinit", 0, 3, INFINITY},
      {"nan(abc_1)x", 0, 10, NAN},
      {"-nan(abc", 0, 4, NAN},
      {"nan()", 0, 5, NAN},
      {"nanny", 0, 3, NAN},
      {"in", 22, 0, 0},
      {"0.1", 0, 3, 0.1},
      {"123456789012345678901234567890", 0, 30, 123456789012345678901234567890.0},
      {"2.2250738585072011e-308", 0, 23, 2.2250738585072011e-308},
  };
  for (const Case& c : cases) {
    const std::string s = c.text;
    double v = 7;
    const FromCharsResult r = from_chars_double(s.data(), s.data() + s.size(), v);
    EXPECT_EQ(r.error, c.error) << c.text;
    EXPECT_EQ(static_cast<std::size_t>(r.ptr - s.data()), c.used) << c.text;
    // Without a number v must keep its 7, but on 34 it must hold the infinity or zero listed. NaN
    // needs its own test because it never equals itself.
    if (c.error == 22)
      EXPECT_EQ(v, 7) << c.text;
    else if (std::isnan(c.value))
      EXPECT_TRUE(std::isnan(v)) << c.text;
    else
      EXPECT_EQ(v, c.value) << c.text;
  }
  double v = 0;
  const char* neg = "-nan";
  from_chars_double(neg, neg + 4, v);
  // A comparison cannot show the sign of a NaN, so the sign bit is read directly.
  EXPECT_TRUE(std::signbit(v));
}

}  // namespace
}  // namespace zendri::compressor
