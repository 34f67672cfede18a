#include "tests/support/file_bytes.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace zendri::test {
namespace {

// A read that fails after the open (a folder opens for reading and fails at
// its first read, as a /proc file does whose process ended meanwhile) gives
// the promised nothing, not an exception out of the stream buffer.
TEST(FileBytes, AFileThatFailsItsReadReadsAsEmpty) {
    const TempDir dir;
    EXPECT_TRUE(read_text(dir.path()).empty());
    EXPECT_TRUE(read_bytes(dir.path()).empty());
    EXPECT_TRUE(read_text(dir.path() / "missing").empty());
    write_text(dir.path() / "f", "abc");
    EXPECT_EQ(read_text(dir.path() / "f"), "abc");
}

}  // namespace
}  // namespace zendri::test
