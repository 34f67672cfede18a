/*
 * Runs shell commands through popen, reading all their output before pclose collects the status.
 */
#include "tests/support/command_output.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>

namespace zendri::test {

int run_command(const std::string& command, std::string& output) {
  output.clear();
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return -1;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  const int status = ::pclose(pipe);
  // A shell ended by a signal has no exit code, so it gives -1, as a failed popen does.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string command_output(const std::string& command) {
  std::string output;
  EXPECT_EQ(run_command(command, output), 0) << command << "\n" << output;
  return output;
}

}  // namespace zendri::test
