// The leak-checked run survives a library's thread-local block at the one
// address the sanitizer runtime misreads (leak_check_tls_child.cpp says
// which), and still finds the heap memory that block holds reachable.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/command_output.h"

namespace zendri::test {
namespace {

TEST(LeakCheck, ADynamicThreadLocalBlockSixteenBytesPastAPageIsScannedAsItIs) {
  std::string output;
  const int status = run_command(std::string("'") + ZENDRI_TLS_CHILD + "' '" + ZENDRI_TLS_PROBE + "' 2>&1", output);
  if (status == 77) GTEST_SKIP() << "the heap gave no such place: " << output;
  EXPECT_EQ(status, 0) << output
                       << "\n(the leak-checked run needs ASAN_OPTIONS with intercept_tls_get_addr=0, as `make "
                          "sanitize` gives it)";
  EXPECT_NE(output.find("landed"), std::string::npos) << output;
}

}  // namespace
}  // namespace zendri::test
