// The private X server's start: a start whose server ends without a display
// (it lost a display number, or a resource, to a concurrent start) is made
// again, a few times at most, and a failure says what the server said.
#include "tests/support/x_server.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>

#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/temp_dir.h"

namespace zendri::test {
namespace {

// A stand-in for Xvfb that ends its first `failures` starts saying so, then
// is the real server; it counts its starts.
struct FlakyXvfb {
  FlakyXvfb(const TempDir& dir, int failures) : runs((dir / "runs").string()) {
    const std::string path = (dir / "Xvfb").string();
    std::ofstream(path) << "#!/bin/bash\necho run >>" << runs << "\nif (( $(wc -l <" << runs << ") <= " << failures
                        << " )); then\n  echo '_XSERVTransMakeAllCOTSServerListeners: server already running' >&2\n"
                        << "  echo 'Fatal server error:' >&2; exit 1\nfi\nexec /usr/bin/Xvfb \"$@\"\n";
    ::chmod(path.c_str(), 0755);
    ::setenv("ZENDRI_TEST_XVFB", path.c_str(), 1);
  }
  ~FlakyXvfb() { ::unsetenv("ZENDRI_TEST_XVFB"); }
  int starts() const {
    std::ifstream in(runs);
    return static_cast<int>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
  }
  std::string runs;
};

TEST(XServerStart, AServerEndedWithoutADisplayIsStartedAgain) {
  if (!x_server_available()) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb)";
  TempDir dir;
  FlakyXvfb xvfb(dir, 2);
  XServer server("320x240x24");
  EXPECT_TRUE(server.running()) << server.failure();
  EXPECT_EQ(xvfb.starts(), 3);
}

TEST(XServerStart, AServerThatNeverStartsIsGivenUpAfterAFewStartsAndSaysWhy) {
  if (!x_server_available()) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb)";
  TempDir dir;
  FlakyXvfb xvfb(dir, 1000);
  XServer server("320x240x24");
  EXPECT_FALSE(server.running());
  EXPECT_EQ(xvfb.starts(), 3);
  EXPECT_NE(server.failure().find("Fatal server error:"), std::string::npos) << server.failure();
}

}  // namespace
}  // namespace zendri::test
