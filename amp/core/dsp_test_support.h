// Raw array exchange with the numpy/scipy references in
// tools/amp_dsp_reference.py, shared by the signal-processing tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "amp/core/asset_test_support.h"

namespace zendri::amp::testing_support {

template <typename T>
void write_array(const std::filesystem::path& path, const std::vector<T>& values) {
  std::vector<std::uint8_t> bytes(values.size() * sizeof(T));
  if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  write_bytes(path, bytes);
}

template <typename T>
std::vector<T> read_array(const std::filesystem::path& path) {
  const std::vector<std::uint8_t> bytes = read_bytes(path);
  std::vector<T> values(bytes.size() / sizeof(T));
  if (!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
  return values;
}

// Runs one command of the reference tool with the given arguments.
inline void reference(const std::string& arguments) {
  command_output("/usr/bin/python3 " + (source_root() / "tools/amp_dsp_reference.py").string() + " " + arguments);
}

}  // namespace zendri::amp::testing_support
