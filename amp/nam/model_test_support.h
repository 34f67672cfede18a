// Helpers shared by the amp-model tests: raw float files, running the
// independent Python references, driving models block by block, a probe
// model; the tree's temporary folder and heap counter under the names these
// tests use.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "amp/nam/dsp.h"
#include "tests/support/alloc_trap.h"
#include "tests/support/error_text.h"
#include "tests/support/file_bytes.h"
#include "tests/support/json_file.h"
#include "tests/support/temp_dir.h"

namespace nam::test {

using ScratchDir = zendri::test::TempDir;
using AllocationCounter = zendri::test::AllocTrap;
using zendri::test::error_of;
using zendri::test::read_json;
using zendri::test::write_text;

void write_floats(const std::filesystem::path& p, const std::vector<float>& v);
std::vector<float> read_floats(const std::filesystem::path& p);
std::vector<double> read_doubles(const std::filesystem::path& p);

// Runs a shell command from the repository root; returns its exit status.
int run(const std::string& command);
// Runs tools/nam_reference.py on a folder holding job.json and its inputs.
void run_reference(const std::filesystem::path& dir);

std::vector<float> random_floats(std::size_t n, uint32_t seed, float lo = -1.0f, float hi = 1.0f);

// Runs `input` (one vector per input channel) through the model in blocks of
// random lengths from 1 to max_block (the first blocks are 1, then an odd
// length), and returns one vector per output channel. When `allocations` is
// given, it receives the heap allocations made inside process(), with
// Eigen's allocations refused outright.
std::vector<std::vector<float>> run_blocks(DSP& model, const std::vector<std::vector<float>>& input, int max_block,
                                           uint32_t seed, uint64_t* allocations = nullptr);

// One channel through a one-in, one-out model in blocks of `block` frames
// (the last one shorter).
std::vector<float> run_mono(DSP& model, std::vector<float> input, int block);
// Equal as bits (NaN payloads and the signs of zeros included).
bool same_bits(const std::vector<float>& a, const std::vector<float>& b);

// A model that records how it is driven, registered as the architecture
// "TestProbe" with the config {"in", "out", "prewarm", "gain", "fail_reset",
// "work"} (all optional) and no weights: each output channel is gain x input
// 0, after `work` rounds of busy arithmetic per frame. It counts overlaps of
// Reset with a running process().
class ProbeModel : public DSP {
 public:
  ProbeModel(int in, int out, int prewarm, float gain, bool fail_reset, int work, double rate);
  void process(float** input, float** output, int num_frames) override;
  int GetPrewarmSamples() override { return prewarm_samples; }
  void Reset(double sample_rate, int max_buffer_size) override;

  int prewarm_samples;
  float gain;
  bool fail_reset;
  int work;
  std::atomic<int> resets{0};
  std::atomic<int64_t> frames{0};
  std::atomic<int> calls{0};
  std::atomic<int> busy{0};
  std::atomic<int> overlaps{0};
  double last_reset_rate = 0.0;
  int last_reset_max = -1;
  bool prewarm_setting_at_reset = false;
};

// Model outputs checked against tools/nam_reference.py: each case writes its
// weights and input (channels x frames), names its operation and parameters,
// and keeps the library's output; check() runs the reference once for all
// cases and reports the first frame of each case that is off by more than
// the tolerance, which may depend on the reference signal.
class ReferenceJob {
 public:
  using Tolerance = std::function<double(const std::vector<double>& reference)>;
  void add(nlohmann::json fields, const std::vector<float>& weights, const std::vector<std::vector<float>>& input,
           std::vector<std::vector<float>> result);
  void check(const Tolerance& tolerance);
  void check(double tolerance) {
    check([tolerance](const std::vector<double>&) { return tolerance; });
  }

 private:
  ScratchDir _dir;
  nlohmann::json _job = nlohmann::json::array();
  std::vector<std::vector<std::vector<float>>> _results;
};

// Channel-major floats for a channels x frames reference file.
std::vector<float> flatten(const std::vector<std::vector<float>>& channels);

// A small condition model (Linear, receptive field 3, one input to two
// condition channels, with bias) at 48 kHz, as a WaveNet's "condition_dsp".
nlohmann::json linear_condition_dsp();

}  // namespace nam::test
