#include "tests/support/file_bytes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace zendri::test {

namespace {

void write_all(const std::filesystem::path& path, const char* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data, static_cast<std::streamsize>(size));
  out.close();
  EXPECT_TRUE(out.good()) << "could not write " << path;
}

}  // namespace

// A read that fails part way (a /proc file of a process that ended
// meanwhile answers ESRCH) makes the stream buffer throw whatever the
// stream's exception mask: the caller gets what it was promised, nothing.
template <typename Bytes>
Bytes read_whole(const std::filesystem::path& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
  return read_whole<std::vector<std::uint8_t>>(path);
}

std::string read_text(const std::filesystem::path& path) { return read_whole<std::string>(path); }

void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  write_all(path, reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void write_text(const std::filesystem::path& path, std::string_view text) { write_all(path, text.data(), text.size()); }

}  // namespace zendri::test
