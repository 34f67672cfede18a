// The layout checks live beside the records; this compiles them as C++ and
// checks the constants that peers read as numbers.
#include <gtest/gtest.h>

#include "platform/clap/extensions.h"
#include "platform/clap/preset_discovery.h"
#include "platform/clap/vendor.h"

TEST(ClapInterface, ConstantsPeersReadAsNumbers) {
    EXPECT_EQ(CLAP_EVENT_TRANSPORT, 9);
    EXPECT_EQ(CLAP_EVENT_MIDI, 10);
    EXPECT_EQ(CLAP_PARAM_REQUIRES_PROCESS, 1u << 15);
    EXPECT_EQ(CLAP_TRANSPORT_IS_LOOP_ACTIVE, 64u);
    EXPECT_EQ(CLAP_BEATTIME_FACTOR, 2147483648ll);
    EXPECT_STREQ(zendri::clap_ext::kSidechain, "studio.zendri.sidechain/1");
    EXPECT_TRUE(clap_version_is_compatible(clap_version{1, 2, 7}));
    EXPECT_FALSE(clap_version_is_compatible(clap_version{0, 9, 0}));
}
