// Test helpers that run the independent references (Python with numpy and
// scipy, sox) on temporary files.
#pragma once

#include <string>
#include <vector>

#include "tests/support/command_output.h"
#include "tests/support/temp_dir.h"

namespace zendri::compressor::testing {

using zendri::test::command_output;
using zendri::test::TempDir;

// tools/compressor_reference.py with the given arguments.
std::string reference(const std::string& arguments);

void write_f64(const std::string& path, const std::vector<double>& data);
std::vector<double> read_f64(const std::string& path);
void write_f32(const std::string& path, const std::vector<float>& data);
std::vector<float> read_f32(const std::string& path);
std::vector<unsigned char> read_bytes(const std::string& path);

}  // namespace zendri::compressor::testing
