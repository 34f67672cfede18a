/*
 * Pins the prefix match and the digit check behind it, with a table for 3.11 and single cases for
 * 3.14.
 */
#include "engine/module/version_check.h"

#include <gtest/gtest.h>

namespace zendri::module {
namespace {

TEST(PythonVersionCheck, AcceptsOnlyTheCompiledMinorVersion) {
    struct Case { const char* version; bool ok; };
    for (const Case c : {Case{"3.11.7 (main, Feb 2 2024)", true}, Case{"3.11.0rc1", true}, Case{"3.11", true},
                         Case{"3.110", false}, Case{"3.1", false}, Case{"3.10.2", false}, Case{"3.12.0", false},
                         Case{"", false}})
        EXPECT_EQ(python_version_compatible("3.11", c.version), c.ok) << c.version;
    EXPECT_TRUE(python_version_compatible("3.14", "3.14.0rc1"));
    // The prefix matches here; only the digit after it refuses the version.
    EXPECT_FALSE(python_version_compatible("3.14", "3.140"));
    EXPECT_FALSE(python_version_compatible("3.14", "3.13.5"));
    // A null is refused before any string call.
    EXPECT_FALSE(python_version_compatible("3.14", nullptr));
}

}  // namespace
}  // namespace zendri::module
