/*
 * Checks the parameter table and its C helpers through the exported functions, using literal ids
 * and statuses so that a changed table or code shows up. Table-wide tests walk every row and
 * compare with a slower or independent calculation, such as a linear search or printf. The others
 * pin single edges: unknown ids, negative zero, rounding, and buffers one byte too small.
 */
#include "synth/state/parameters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

using namespace zendri_synth;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Formats into a buffer filled with 'x', so the end of the text has to come from the NUL the
// helper writes and not from zeroed memory. A failure gives an empty string; pass `status` to see
// why. Capacity must not exceed 64, the real size of the buffer.
std::string format(uint32_t id, double value, size_t capacity = 64, int* status = nullptr) {
  char buffer[64];
  std::memset(buffer, 'x', sizeof buffer);
  const int result = zs_v1_format_parameter(id, buffer, capacity, value);
  if (status) *status = result;
  return result == 0 ? std::string(buffer) : std::string();
}

}  // namespace

TEST(ParameterTable, IndexAgreesWithRowsForEveryId) {
  uint32_t count = 0;
  const ZS_ParameterInfo* rows = zs_v1_parameters(&count);
  ASSERT_EQ(count, 78u);
  EXPECT_EQ(zs_v1_parameters(nullptr), rows);
  unsigned modulatable = 0;
  // Runs past 2564, the highest id, so that the range check in front of the index is exercised as
  // well as the gaps inside it.
  for (uint32_t id = 0; id <= 3000; ++id) {
    const ZS_ParameterInfo* row = zs_v1_parameter(id);
    const ZS_ParameterInfo* expected = nullptr;
    // A plain search over the rows gives the expected answer without using the index.
    for (unsigned i = 0; i < count; ++i)
      if (rows[i].id == id) expected = &rows[i];
    ASSERT_EQ(row, expected) << id;
  }
  for (unsigned i = 0; i < count; ++i) {
    const ZS_ParameterInfo& r = rows[i];
    EXPECT_TRUE(r.flags & 1) << r.key;
    modulatable += (r.flags & 2) ? 1 : 0;
    // A default outside its own range would be refused wherever values are validated.
    EXPECT_EQ(zs_v1_validate_parameter(r.id, r.default_value), 0) << r.key;
    EXPECT_LT(r.minimum, r.maximum);
    if (i > 0) {
      EXPECT_LT(rows[i - 1].id, r.id);
    }
  }
  // Changing a row's flags between 1 and 3 shifts this count, so it must be updated along with the
  // table.
  EXPECT_EQ(modulatable, 25u);
  EXPECT_EQ(rows[0].id, 1u);
  EXPECT_EQ(rows[77].id, 2564u);
  EXPECT_STREQ(rows[34].key, "filter.q");
  EXPECT_EQ(rows[34].default_value, 0.7071067811865476);
}

TEST(ParameterTable, UnknownIdsAreRefusedWithoutWriting) {
  // Two gaps inside the index, the first id past its end, and the largest possible id.
  for (uint32_t id : {0u, 3u, 2565u, 0xFFFFFFFFu}) {
    double out = 42.0;
    char text[8] = "keep";
    EXPECT_EQ(zs_v1_parameter(id), nullptr);
    EXPECT_EQ(zs_v1_validate_parameter(id, 0.0), 2);
    EXPECT_EQ(zs_v1_to_normalized(id, &out, 0.0), 2);
    // This direction reports an unknown id as a bad argument, unlike its neighbours.
    EXPECT_EQ(zs_v1_from_normalized(id, &out, 0.5), 1);
    EXPECT_EQ(zs_v1_format_parameter(id, text, sizeof text, 0.0), 2);
    EXPECT_EQ(out, 42.0);
    EXPECT_STREQ(text, "keep");
  }
  // Pointers are tested before the id.
  EXPECT_EQ(zs_v1_to_normalized(3, nullptr, 0.0), 1);
  EXPECT_EQ(zs_v1_format_parameter(3, nullptr, 8, 0.0), 1);
}

TEST(ParameterTable, ValidationRule) {
  EXPECT_EQ(zs_v1_validate_parameter(259, 1.5), 2);   // integer row
  EXPECT_EQ(zs_v1_validate_parameter(259, 24.0), 0);
  EXPECT_EQ(zs_v1_validate_parameter(259, 25.0), 2);
  EXPECT_EQ(zs_v1_validate_parameter(1026, 19.999), 2);
  EXPECT_EQ(zs_v1_validate_parameter(1026, 20000.0), 0);
  EXPECT_EQ(zs_v1_validate_parameter(770, -0.0), 2);  // sub.octave is -2..-1
  uint32_t count;
  const ZS_ParameterInfo* rows = zs_v1_parameters(&count);
  for (unsigned i = 0; i < count; ++i)
    for (double bad : {kNaN, kInf, -kInf}) EXPECT_EQ(zs_v1_validate_parameter(rows[i].id, bad), 2);
}

TEST(ParameterTable, FromNormalizedEdges) {
  double out = 0.0;
  EXPECT_EQ(zs_v1_from_normalized(1026, &out, -0.0), 0);
  // Exact equality is right here: a power of zero is exactly 1, which leaves the minimum
  // unchanged.
  EXPECT_EQ(out, 20.0);
  EXPECT_EQ(zs_v1_from_normalized(1026, &out, 1.0), 0);
  EXPECT_EQ(out, 20000.0);  // never above the maximum
  EXPECT_EQ(zs_v1_from_normalized(1, &out, 1.0), 0);
  EXPECT_EQ(out, 6.0);
  // A marker for the refused calls below, which must not write to it.
  out = 7.0;
  for (double bad : {-0.25, 1.5, kNaN, kInf}) EXPECT_EQ(zs_v1_from_normalized(1026, &out, bad), 1);
  EXPECT_EQ(zs_v1_from_normalized(1026, nullptr, 0.5), 1);
  EXPECT_EQ(out, 7.0);
  // The row spans -24..24, so 0.51 gives 0.48 and rounds down to 0, while 0.52 gives 0.96 and
  // rounds up to 1.
  struct { double normalized, plain; } coarse[] = {{0.5, 0}, {0.51, 0}, {0.52, 1}, {0.0, -24}, {1.0, 24}};
  for (auto c : coarse) {
    ASSERT_EQ(zs_v1_from_normalized(259, &out, c.normalized), 0);
    EXPECT_EQ(out, c.plain) << c.normalized;
  }
  // Linear rows use one fused multiply-add.
  ASSERT_EQ(zs_v1_from_normalized(260, &out, 0.3), 0);
  // Compared without tolerance, since a separate multiply and add may differ in the last bit.
  EXPECT_EQ(out, std::fma(200.0, 0.3, -100.0));
}

TEST(ParameterTable, NormalizedRoundTripOnEveryRow) {
  uint32_t count;
  const ZS_ParameterInfo* rows = zs_v1_parameters(&count);
  for (unsigned i = 0; i < count; ++i) {
    const ZS_ParameterInfo& r = rows[i];
    double n = -1, back = -1;
    ASSERT_EQ(zs_v1_to_normalized(r.id, &n, r.default_value), 0) << r.key;
    ASSERT_EQ(zs_v1_from_normalized(r.id, &back, n), 0);
    // The tolerance grows with the row's larger bound: 2e-8 for a cutoff reaching 20000, but 1e-12
    // for a 0..1 row.
    EXPECT_NEAR(back, r.default_value, 1e-12 * std::fmax(std::fabs(r.minimum), std::fabs(r.maximum))) << r.key;
    if (r.kind == kLogarithmic) {
      EXPECT_NEAR(n, std::log(r.default_value / r.minimum) / std::log(r.maximum / r.minimum), 1e-15);
      ASSERT_EQ(zs_v1_from_normalized(r.id, &back, 0.0), 0);
      EXPECT_EQ(back, r.minimum) << r.key;
    }
    // One above the maximum is still whole on integer rows, so it is the range check that refuses
    // it.
    EXPECT_EQ(zs_v1_to_normalized(r.id, &n, r.maximum + 1.0), 2);
  }
  double n;
  // The value is the geometric mean of 20 and 20000, sqrt(400000), which is the middle of a
  // logarithmic range.
  ASSERT_EQ(zs_v1_to_normalized(1026, &n, 632.4555320336759), 0);
  EXPECT_NEAR(n, 0.5, 1e-12);
}

TEST(ParameterTable, DisplayText) {
  struct Case { uint32_t id; double value; const char* text; } cases[] = {
      {1, -12, "-12 dB"},          {1027, 0.7071067811865476, "0.707107 Q"}, {1282, 0.7, "70%"},
      {1026, 6000, "6000 Hz"},     {1540, 4, "1/4T"},                      {770, -1, "-1"},
      {16, 2, "Legato"},           {1537, 4, "Sample and hold"},          {256, 0, "Off"},
      {260, -100, "-100 cents"},   {259, 7, "7 st"},                          {265, 0.25, "0.25 turns"},
      {2053, 123.456789, "123.457 BPM"}, {17, 0.0001, "0.0001 ms"},         {1280, 0.1, "0.1 ms"},
      {1, -0.0, "-0 dB"},          {2052, 0.5, "50%"},                     {1283, 12345.678, "12345.7 ms"}};
  for (const Case& c : cases) EXPECT_EQ(format(c.id, c.value), c.text) << c.id;
  int status;
  EXPECT_EQ(format(1026, 6001.5, 64, &status), "6001.5 Hz");
  // "On" needs three bytes; the buffer is untouched on failure.
  char small[3] = {'a', 'b', 'c'};
  EXPECT_EQ(zs_v1_format_parameter(256, small, 2, 1.0), 4);
  EXPECT_EQ(small[0], 'a');
  EXPECT_EQ(zs_v1_format_parameter(256, small, 3, 1.0), 0);
  EXPECT_STREQ(small, "On");
  // With no capacity, not even the NUL may be written.
  EXPECT_EQ(zs_v1_format_parameter(1, small, 0, 1.0), 4);
  char exact[7];
  EXPECT_EQ(zs_v1_format_parameter(1, exact, 6, -12.0), 4);  // "-12 dB" is 6 bytes plus NUL
  EXPECT_EQ(zs_v1_format_parameter(1, exact, 7, -12.0), 0);
  // The fractional value is refused before the text is measured, so the status is 2 and not 4.
  EXPECT_EQ(zs_v1_format_parameter(259, exact, 7, 1.5), 2);
}

TEST(ParameterTable, NumbersMatchPrintfAcrossRanges) {
  uint32_t count;
  const ZS_ParameterInfo* rows = zs_v1_parameters(&count);
  static const char* units[] = {"", " dB", " ms", " Hz", " st", " cents", "%", " turns", " Q", " BPM"};
  for (unsigned i = 0; i < count; ++i) {
    const ZS_ParameterInfo& r = rows[i];
    // Rows with labels print a name instead of a number, so printf has nothing to compare with.
    if (r.choices[0]) continue;
    // Both ends are included, giving 65 evenly spaced values for each row.
    for (int k = 0; k <= 64; ++k) {
      double value = r.minimum + (r.maximum - r.minimum) * k / 64.0;
      // Integer rows refuse fractions; flooring cannot fall below a whole minimum, as with -23.25,
      // which becomes -24.
      if (r.kind == kInteger) value = std::floor(value);
      char expected[96];
      std::snprintf(expected, sizeof expected, "%.6g%s", r.unit == 6 ? value * 100 : value, units[r.unit]);
      ASSERT_EQ(format(r.id, value), expected) << r.key << " " << value;
    }
  }
}
