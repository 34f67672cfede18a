/*
 * Runs one set of number checks twice, first in the locale the test starts with and then under one
 * whose decimal mark is a comma. The same expected strings in both passes show that reading and
 * writing ignore the process locale.
 */
#include "platform/plugin_io/number_text.h"

#include <gtest/gtest.h>
#include <locale.h>

#include <cmath>
#include <string>

#include "tests/support/comma_locale.h"

namespace zendri::number_text {
namespace {

void check_classic() {
    double v = 0;
    EXPECT_TRUE(parse_number("0.5", v));
    EXPECT_EQ(v, 0.5);
    EXPECT_TRUE(parse_number("  -12.25e1 ", v));
    EXPECT_EQ(v, -122.5);
    EXPECT_TRUE(parse_number("+3", v));
    EXPECT_EQ(v, 3);
    for (const char* bad : {"", " ", "0,5", "1.5x", "inf", "nan", "1e999", "--1", "+"}) {
        // None of the texts stands for 42, so finding it afterwards proves that a refused text
        // wrote nothing.
        v = 42;
        EXPECT_FALSE(parse_number(bad, v)) << bad;
        EXPECT_EQ(v, 42) << bad;
    }
    EXPECT_EQ(fixed(0.5, 3), "0.500");
    EXPECT_EQ(fixed(-2.0 / 3.0, 5), "-0.66667");
    EXPECT_EQ(general(1234.5678, 6), "1234.57");
    // 440.25 is exact in binary, a tie that rounds to the even digit.
    EXPECT_EQ(format("%.1f Hz", 440.25), "440.2 Hz");
    char small[4];
    EXPECT_EQ(write_fixed(small, sizeof small, 12.5, 2), 0u);  // "12.50" does not fit
    EXPECT_EQ(small[0], 0);
    const std::string text = "7.5dB";
    const ReadResult r = read_number(text.data(), text.data() + text.size(), v);
    EXPECT_EQ(r.error, kParseOk);
    EXPECT_EQ(v, 7.5);
    EXPECT_EQ(std::string(r.ptr), "dB");
}

TEST(NumberText, ClassicNotationWhateverTheLocale) {
    // Placed before the skip, so these checks run even where the comma locale is unavailable.
    check_classic();
    test::CommaLocale comma;
    if (!comma.active()) GTEST_SKIP() << "no comma-decimal locale here";
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", 0.5);
    ASSERT_STREQ(probe, "0,5");  // the locale really is in force
    check_classic();
}

}  // namespace
}  // namespace zendri::number_text
