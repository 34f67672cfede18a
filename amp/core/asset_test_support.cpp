#include "amp/core/test_support.h"
#include "tests/support/source_dir.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <new>

namespace {
thread_local std::size_t t_allocations = 0;
thread_local std::size_t t_releases = 0;
}  // namespace

void* operator new(std::size_t size) {
  ++t_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  if (p != nullptr) ++t_releases;
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
// The sanitizer's runtime supplies its own non-throwing form unless this one
// is given; its blocks would then come back through the free() above.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  ++t_allocations;
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }

namespace zendri::amp::testing_support {

std::vector<std::uint8_t> slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void spit(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

HeapCounts heap_counts() { return {t_allocations, t_releases}; }

std::filesystem::path source_root() { return zendri::test::source_path(""); }

std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run: " << command;
    return output;
  }
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  const int status = ::pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << "\n" << output;
  return output;
}

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 11));
  return b;
}

std::string error_text(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

AssetReference reference_to(const std::vector<std::uint8_t>& bytes, std::uint32_t location, const std::string& path,
                            bool model) {
  AssetReference r;
  r.location = location;
  r.sha256 = sha256(bytes);
  r.bytes = bytes.size();
  r.sample_rate = 48000;
  r.channels = model ? 1 : 2;
  r.frames = model ? 0 : 300;
  r.name = model ? "Amp" : "Cab";
  r.path = path;
  r.format = model ? "NAM" : "WAV IR";
  r.copy_rights = 2;
  return r;
}

}  // namespace zendri::amp::testing_support
