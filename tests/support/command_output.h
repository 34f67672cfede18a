// Shell commands that tests run (sox, flac, the Python references), with
// their standard output captured. Link `zendri_command_output`.
#pragma once

#include <string>

namespace zendri::test {

// Runs `command` with sh -c and returns its exit status (-1 when it could not
// run or did not exit); `output` receives its standard output.
int run_command(const std::string& command, std::string& output);
// The standard output of `command`; a non-zero exit fails the test.
std::string command_output(const std::string& command);

}  // namespace zendri::test
