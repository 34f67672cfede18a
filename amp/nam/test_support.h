// Helpers shared by the amp-model tests: scratch folders, raw float files,
// running the independent Python references, counting heap allocations.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace nam::test {

// A fresh folder under the system temporary folder, removed on destruction.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  const std::filesystem::path& path() const { return _path; }
  std::filesystem::path operator/(const std::string& name) const { return _path / name; }

 private:
  std::filesystem::path _path;
};

void write_floats(const std::filesystem::path& p, const std::vector<float>& v);
std::vector<float> read_floats(const std::filesystem::path& p);
std::vector<double> read_doubles(const std::filesystem::path& p);
void write_text(const std::filesystem::path& p, const std::string& text);
nlohmann::json read_json(const std::filesystem::path& p);

// Runs a shell command from the repository root; returns its exit status.
int run(const std::string& command);
// Runs tools/nam_reference.py on a folder holding job.json and its inputs.
void run_reference(const std::filesystem::path& dir);

std::vector<float> random_floats(std::size_t n, uint32_t seed, float lo = -1.0f, float hi = 1.0f);

// Heap allocations made by the calling thread since the counter started.
class AllocationCounter {
 public:
  AllocationCounter();
  uint64_t count() const;

 private:
  uint64_t _start;
};

}  // namespace nam::test
