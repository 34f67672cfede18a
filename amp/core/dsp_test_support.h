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

// FNV-1a over a signal's bits: pins a path's output to the bits recorded
// before its steps were rearranged.
inline std::uint64_t bits_digest(const std::vector<float>& signal) {
  std::uint64_t h = 0xcbf29ce484222325u;
  for (const float v : signal) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    for (int i = 0; i < 4; ++i) h = (h ^ ((bits >> (8 * i)) & 0xffu)) * 0x100000001b3u;
  }
  return h;
}

}  // namespace zendri::amp::testing_support
