// The parent half of a test whose body runs as a disabled test of the same
// program in a child on a private X server (see run_test_child), with Qt on
// its X11 platform: skipped where Xvfb is missing, passed when the child is.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/support/x_server.h"

namespace zendri::test {

inline void run_child_on_x_server(const std::string& test, double seconds) {
  if (!x_server_available()) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb)";
  XServer x;
  ASSERT_TRUE(x.running()) << "Xvfb did not start";
  EXPECT_EQ(run_test_child(test, x.display(), {"QT_QPA_PLATFORM=xcb"}, seconds), 0) << test;
}

}  // namespace zendri::test
