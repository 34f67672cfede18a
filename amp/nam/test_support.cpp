/*
 * Replaces the global new and delete with malloc-based versions that keep a per-thread tally,
 * which AllocationCounter samples at construction and subtracts later. The other helpers move raw
 * floats, text and JSON between tests and a scratch folder, where an external script can be run on
 * them. Failures to create, open or run mostly surface as exceptions.
 */
#include "amp/nam/test_support.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <random>
#include <stdexcept>

#include <unistd.h>

// The replacements below pair malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
thread_local uint64_t gAllocations = 0;
}

// Counts every allocation of the thread, the standard library's and Eigen's
// alike, so a test can show that a processing call allocates nothing.
void* operator new(std::size_t n) {
  // Freeing never lowers the tally, so a block that allocates and releases again still shows up.
  ++gAllocations;
  // malloc(0) may return null, which would look like exhaustion here, so an empty request asks for
  // one byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Forwards to the scalar form, so an array counts once.
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace nam::test {

ScratchDir::ScratchDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "amp_nam_test_XXXXXX").string();
  // mkdtemp overwrites the six X characters in place, so the real name is known after this call.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  _path = tmpl;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(_path, ec);
}

void write_floats(const std::filesystem::path& p, const std::vector<float>& v) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
}

template <typename T>
static std::vector<T> read_values(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  in.seekg(0, std::ios::end);
  // Division drops an incomplete last value: a 10-byte file read as floats yields 2.
  std::vector<T> v(static_cast<std::size_t>(in.tellg()) / sizeof(T));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(T)));
  return v;
}

std::vector<float> read_floats(const std::filesystem::path& p) { return read_values<float>(p); }
std::vector<double> read_doubles(const std::filesystem::path& p) { return read_values<double>(p); }

void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

nlohmann::json read_json(const std::filesystem::path& p) {
  std::ifstream in(p);
  return nlohmann::json::parse(in);
}

int run(const std::string& command) {
  const int status = std::system(command.c_str());
  // A command ended by a signal has no exit status and yields -1, which callers see as failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void run_reference(const std::filesystem::path& dir) {
  if (run("/usr/bin/python3 tools/nam_reference.py '" + dir.string() + "'") != 0)
    throw std::runtime_error("tools/nam_reference.py failed on " + dir.string());
}

std::vector<float> random_floats(std::size_t n, uint32_t seed, float lo, float hi) {
  // A fixed seed repeats the same values, so a test can build identical weights twice.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(rng);
  return v;
}

// Construct and read it on the same thread, since gAllocations differs per thread.
AllocationCounter::AllocationCounter() : _start(gAllocations) {}
uint64_t AllocationCounter::count() const { return gAllocations - _start; }

}  // namespace nam::test
