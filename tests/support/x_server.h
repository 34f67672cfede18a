// A private X server (Xvfb) for tests that need a real window system, and a
// way to run one disabled test of the same program as a child on it, so that
// the windowing libraries never start in the test process itself.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zendri::test {

class XServer {
 public:
  // Starts Xvfb with one screen of the given size; running() tells whether it
  // came up, failure() what the server said when it did not (also printed).
  // ZENDRI_TEST_XVFB names a stand-in for Xvfb (tests of the start).
  explicit XServer(const std::string& screen = "1600x1300x24");
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  bool running() const { return !display_.empty(); }
  const std::string& display() const { return display_; }
  const std::string& failure() const { return failure_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::string failure_;
};

// Whether Xvfb is installed (Debian package xvfb).
bool x_server_available();

// Runs this test program again with `--gtest_filter=<test>` and the disabled
// tests enabled, on the display, with the extra environment; the child's exit
// code, or -1 when it did not end within the time.
int run_test_child(const std::string& test, const std::string& display, const std::vector<std::string>& environment,
                   double seconds);

}  // namespace zendri::test
