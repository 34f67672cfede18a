/*
 * Pins the status texts, the identity's form and the two 64-bit limits against literals, so
 * renumbering a status or rewording a text in one place fails here.
 */
#include "eq/runtime/records.h"

#include <gtest/gtest.h>

#include <cstring>

namespace zendri::eq {
namespace {

TEST(EqRecords, StatusTextsAsTheEditorShowsThem) {
    const struct {
        uint32_t status;
        const char* text;
    } cases[] = {
        {0, "Applied"},
        {1, "Waiting for audio"},
        {2, "Invalid value. Previous value retained."},
        {3, "Command unavailable"},
        {4, "Capacity reached"},
        {5, "Another edit is settling. Try again."},
        {6, "State changed. Try again."},
        {7, "Command unavailable"},
        {8, "Unavailable"},
        {9, "Command unavailable"},
        {10, "Command unavailable"},
        {11, "Command unavailable"},
        {0xFFFFFFFFu, "Command unavailable"},
    };
    // The streamed status tells which row failed, as all rows share this line.
    for (const auto& c : cases) EXPECT_STREQ(status_text(c.status), c.text) << c.status;
}

TEST(EqRecords, IdentityIsALowerCaseUuid) {
    const char* id = ZEQ_IDENTITY;
    // Stops the test on a shorter string, which the loop would read past.
    ASSERT_EQ(std::strlen(id), 36u);
    for (int i = 0; i < 36; ++i) {
        // Hyphens at these indexes split the 36 characters into groups of 8, 4, 4, 4 and 12.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(id[i], '-');
        } else {
            EXPECT_TRUE((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f')) << i;
        }
    }
    EXPECT_STREQ(ZEQ_PLUGIN_ID, "studio.zendri.eq");
}

TEST(EqRecords, FirstOwnerTokenIsTwoToTheSixtyThird) {
    // One above the largest signed 64-bit value, so tokens need unsigned storage.
    EXPECT_EQ(ZEQ_FIRST_OWNER_TOKEN, 9223372036854775808ULL);
    EXPECT_EQ(ZEQ_ANY_GENERATION, 18446744073709551615ULL);
}


}  // namespace
}  // namespace zendri::eq
