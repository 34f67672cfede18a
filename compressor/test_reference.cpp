/*
 * Connects the tests to the Python reference script. Test code runs the script through `reference`
 * and exchanges sample data with it as raw binary files. The typed readers and writers share two
 * templates that copy the values' memory as it is, with no header or conversion.
 */
#include "compressor/test_reference.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "tests/support/command_output.h"
#include "tests/support/source_dir.h"

namespace zendri::compressor::testing {

std::string reference(const std::string& arguments) {
  // The arguments are appended as plain text, so the caller supplies the separating spaces between
  // them.
  return zendri::test::command_output("/usr/bin/python3 " + zendri::test::shell_source_path("tools/compressor_reference.py") + " " + arguments);
}

namespace {
template <typename T>
void write_raw(const std::string& path, const std::vector<T>& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size() * sizeof(T)));
}

template <typename T>
std::vector<T> read_raw(const std::string& path) {
  const std::vector<unsigned char> bytes = read_bytes(path);
  // The division rounds down, so a trailing partial value is dropped: 10 bytes read as float give
  // two values.
  std::vector<T> data(bytes.size() / sizeof(T));
  std::memcpy(data.data(), bytes.data(), data.size() * sizeof(T));
  return data;
}
}  // namespace

void write_f64(const std::string& path, const std::vector<double>& data) { write_raw(path, data); }
std::vector<double> read_f64(const std::string& path) { return read_raw<double>(path); }
void write_f32(const std::string& path, const std::vector<float>& data) { write_raw(path, data); }
std::vector<float> read_f32(const std::string& path) { return read_raw<float>(path); }

std::vector<unsigned char> read_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // A file that cannot be opened yields an empty vector.
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

}  // namespace zendri::compressor::testing
