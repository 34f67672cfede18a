#include "platform/plugin_io/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zendri::plugin_io {
namespace {

// The rule sees each decoded code point once, in order, and refusing one
// refuses the text; malformed text never reaches the rule.
TEST(Utf8, TheCallersRuleSeesEachCodePointOfWellFormedTextOnly) {
    std::vector<char32_t> seen;
    const auto collect = [&](char32_t code) {
        seen.push_back(code);
        return true;
    };
    EXPECT_TRUE(valid_utf8("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB8\xF4\x8F\xBF\xBF", collect));
    EXPECT_EQ(seen, (std::vector<char32_t>{U'a', 0xE9, 0x20AC, 0x1F3B8, 0x10FFFF}));

    for (const std::string bad : {"\x80", "\xC0\xAF", "\xC1\xBF", "\xE0\x80\xAF", "\xF0\x8F\xBF\xBF", "\xED\xA0\x80",
                                  "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xFF", "\xE2\x82", "\xC3\x28"}) {
        seen.clear();
        EXPECT_FALSE(valid_utf8(bad, collect)) << bad.size();
        EXPECT_TRUE(seen.empty()) << bad.size();
    }

    // The two name rules of the plug-ins: controls below 0x20 and DEL refused,
    // and the stricter one refusing the C1 controls too.
    const auto no_c0 = [](char32_t c) { return c >= 0x20 && c != 0x7F; };
    const auto no_c0_c1 = [&](char32_t c) { return no_c0(c) && !(c >= 0x80 && c < 0xA0); };
    struct Case {
        std::string text;
        bool c0_rule, c1_rule;
    };
    const Case cases[] = {{"Warm pad", true, true},   {std::string("a\0b", 3), false, false}, {"tab\there", false, false},
                          {"del\x7F", false, false},  {"\xC2\x85", true, false},              {"\xC2\xA0", true, true},
                          {"", true, true}};
    for (const Case& c : cases) {
        EXPECT_EQ(valid_utf8(c.text, no_c0), c.c0_rule) << c.text;
        EXPECT_EQ(valid_utf8(c.text, no_c0_c1), c.c1_rule) << c.text;
        EXPECT_TRUE(valid_utf8(c.text)) << c.text;
    }
}

}  // namespace
}  // namespace zendri::plugin_io
