/*
 * Supplies the amp-model tests with raw value files, shell runs from the source root, drivers that
 * push signals through a DSP in blocks, and a probe model that records its calls. A ReferenceJob
 * collects cases with add, then check writes the job list, runs the Python script once and
 * compares the doubles it leaves with the results kept in memory. A case's index ties everything
 * together: it names the files, orders the job entries and selects the result. The probe is
 * registered by a namespace-scope object, so tests only have to name it in a config.
 */
#include "amp/nam/model_test_support.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <random>
#include <stdexcept>

#include <gtest/gtest.h>
#include <unistd.h>

#include "amp/nam/model.h"
#include "tests/support/source_dir.h"

namespace nam::test {

void write_floats(const std::filesystem::path& p, const std::vector<float>& v) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
}

template <typename T>
static std::vector<T> read_values(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  in.seekg(0, std::ios::end);
  // The count is the file length over the element size, rounded down: a 10-byte file read as
  // floats gives 2 values and its last 2 bytes are ignored.
  std::vector<T> v(static_cast<std::size_t>(in.tellg()) / sizeof(T));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(T)));
  return v;
}

std::vector<float> read_floats(const std::filesystem::path& p) { return read_values<float>(p); }
std::vector<double> read_doubles(const std::filesystem::path& p) { return read_values<double>(p); }

int run(const std::string& command) {
  // With && a failed cd keeps a simple command from running in the wrong folder, and cd's own
  // non-zero status is what comes back.
  const std::string in_root = "cd " + zendri::test::shell_source_path(".") + " && " + command;
  const int status = std::system(in_root.c_str());
  // system() returns a wait status, so an exit code of 3 has to be unpacked to 3; a shell that did
  // not exit normally gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void run_reference(const std::filesystem::path& dir) {
  if (run("/usr/bin/python3 tools/nam_reference.py '" + dir.string() + "'") != 0)
    throw std::runtime_error("tools/nam_reference.py failed on " + dir.string());
}

std::vector<float> random_floats(std::size_t n, uint32_t seed, float lo, float hi) {
  // A seed repeats the same signal with one standard library, but the distribution's algorithm is
  // the library's own, so values may differ between platforms.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(rng);
  return v;
}

// The input is taken by value because process() wants non-const pointers. `block` must be
// positive, or t would not advance; 10 frames in blocks of 4 run as 4, 4 and 2.
std::vector<float> run_mono(DSP& model, std::vector<float> input, int block) {
  std::vector<float> output(input.size());
  for (std::size_t t = 0; t < input.size(); t += static_cast<std::size_t>(block)) {
    float* ip = input.data() + t;
    float* op = output.data() + t;
    model.process(&ip, &op, static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block), input.size() - t)));
  }
  return output;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  // The size test comes first so that memcmp cannot read past the shorter vector.
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

std::vector<std::vector<float>> run_blocks(DSP& model, const std::vector<std::vector<float>>& input, int max_block,
                                           uint32_t seed, uint64_t* allocations) {
  // Channel 0 sets the length for the whole run, so the other input channels need at least as many
  // frames.
  const std::size_t frames = input.empty() ? 0 : input[0].size();
  std::vector<std::vector<float>> in = input;
  std::vector<std::vector<float>> out(model.NumOutputChannels(), std::vector<float>(frames, 0.0f));
  std::vector<float*> in_ptrs(in.size()), out_ptrs(out.size());
  std::mt19937 rng(seed);
  if (allocations) *allocations = 0;
  int block_index = 0;
  for (std::size_t t = 0; t < frames;) {
    // max_block must be at least 1, as it is the modulus. Lengths are fixed for the first three
    // blocks: with max_block 64 and 100 frames they are 1, 3 and 64, and random lengths share the
    // other 32.
    int len = 1 + static_cast<int>(rng() % static_cast<uint32_t>(max_block));
    if (block_index < 2) len = block_index == 0 ? 1 : std::min(max_block, 3);
    if (block_index == 2) len = max_block;
    ++block_index;
    // Clipping to what is left makes t land exactly on `frames`.
    len = static_cast<int>(std::min<std::size_t>(frames - t, static_cast<std::size_t>(len)));
    for (std::size_t c = 0; c < in.size(); ++c) in_ptrs[c] = in[c].data() + t;
    for (std::size_t c = 0; c < out.size(); ++c) out_ptrs[c] = out[c].data() + t;
    if (allocations) {
      // The counter covers one process() call, and Eigen's flag is global, so it is turned back on
      // before the test code goes on.
      AllocationCounter counter;
      Eigen::internal::set_is_malloc_allowed(false);
      model.process(in_ptrs.data(), out_ptrs.data(), len);
      Eigen::internal::set_is_malloc_allowed(true);
      *allocations += counter.count();
    } else {
      model.process(in_ptrs.data(), out_ptrs.data(), len);
    }
    t += static_cast<std::size_t>(len);
  }
  return out;
}

ProbeModel::ProbeModel(int in, int out, int prewarm, float gain, bool fail_reset, int work, double rate)
    : DSP(in, out, rate), prewarm_samples(prewarm), gain(gain), fail_reset(fail_reset), work(work) {}

void ProbeModel::process(float** input, float** output, int num_frames) {
  // fetch_add returns the count before this call: anything but 0 means another process() or
  // Reset() is inside right now. The overlap is recorded, not prevented.
  if (busy.fetch_add(1, std::memory_order_acq_rel) != 0) overlaps.fetch_add(1);
  ++calls;
  frames += num_frames;
  // volatile keeps the compiler from removing the busy loop, whose result is not used.
  volatile float sink = 0.0f;
  for (int64_t i = 0; i < static_cast<int64_t>(work) * num_frames; ++i) sink = sink + 1.0f;
  for (int c = 0; c < _out_channels; ++c)
    for (int t = 0; t < num_frames; ++t) output[c][t] = gain * input[0][t];
  busy.fetch_sub(1, std::memory_order_acq_rel);
}

void ProbeModel::Reset(double sample_rate, int max_buffer_size) {
  if (busy.fetch_add(1, std::memory_order_acq_rel) != 0) overlaps.fetch_add(1);
  ++resets;
  last_reset_rate = sample_rate;
  last_reset_max = max_buffer_size;
  prewarm_setting_at_reset = GetPrewarmOnReset();
  // Released before the possible throw; otherwise a failed reset would leave the probe busy and
  // later calls would count as overlaps.
  busy.fetch_sub(1, std::memory_order_acq_rel);
  // The counters and last_reset values are already updated here, so a test can see a failed
  // attempt, while the base class is not told of it.
  if (fail_reset) throw std::runtime_error("probe reset failed");
  DSP::Reset(sample_rate, max_buffer_size);
}

namespace {
struct ProbeConfig : ModelConfig {
  explicit ProbeConfig(const nlohmann::json& c) : config(c) {}
  std::unique_ptr<DSP> create(std::vector<float>, double rate) override {
    return std::make_unique<ProbeModel>(config.value("in", 1), config.value("out", 1), config.value("prewarm", 0),
                                        config.value("gain", 1.0f), config.value("fail_reset", false), config.value("work", 0), rate);
  }
  nlohmann::json config;
};
const ConfigParserHelper register_probe("TestProbe", [](const nlohmann::json& c, double) {
  return std::make_unique<ProbeConfig>(c);
});
}  // namespace

void ReferenceJob::add(nlohmann::json fields, const std::vector<float>& weights,
                       const std::vector<std::vector<float>>& input, std::vector<std::vector<float>> result) {
  // The id is formed before the result is stored, so the first case is case0 and its number equals
  // its index in both lists.
  const std::string id = "case" + std::to_string(_results.size());
  write_floats(_dir / (id + ".w"), weights);
  write_floats(_dir / (id + ".x"), flatten(input));
  fields["id"] = id;
  fields["weights"] = id + ".w";
  fields["input"] = id + ".x";
  _job.push_back(fields);
  _results.push_back(std::move(result));
}

void ReferenceJob::check(const Tolerance& tolerance) {
  write_text(_dir / "job.json", _job.dump());
  run_reference(_dir.path());
  for (std::size_t n = 0; n < _results.size(); ++n) {
    const auto& result = _results[n];
    const auto ref = read_doubles(_dir / ("case" + std::to_string(n) + ".out"));
    const std::size_t frames = result.empty() ? 0 : result[0].size();
    // Past this test the indexing below stays in range. A wrong size fails its own case and the
    // loop goes on to the next.
    if (ref.size() != result.size() * frames) {
      ADD_FAILURE() << "case " << n << ": reference has " << ref.size() << " values";
      continue;
    }
    const double tol = tolerance(ref);
    bool reported = false;
    for (std::size_t c = 0; c < result.size() && !reported; ++c)
      for (std::size_t t = 0; t < frames && !reported; ++t) {
        // The reference is channel-major: with 100 frames, channel 1 frame 5 is value 105.
        const double want = ref[c * frames + t];
        // Written as a negated <= so that a NaN on either side counts as a failure; a plain >
        // would let it pass.
        if (!(std::abs(result[c][t] - want) <= tol)) {
          ADD_FAILURE() << "case " << n << " (" << _job[n].dump() << ") channel " << c << " frame " << t
                        << ": " << result[c][t] << " against " << want << ", tolerance " << tol;
          reported = true;
        }
      }
  }
}

std::vector<float> flatten(const std::vector<std::vector<float>>& channels) {
  std::vector<float> v;
  for (const auto& c : channels) v.insert(v.end(), c.begin(), c.end());
  return v;
}

// The eight weights are 3 taps for each of 2 outputs plus 2 biases; changing the receptive field
// or the channels changes how many are needed.
nlohmann::json linear_condition_dsp() {
  return {{"version", "0.5.4"},
          {"architecture", "Linear"},
          {"config", {{"receptive_field", 3}, {"bias", true}, {"in_channels", 1}, {"out_channels", 2}}},
          {"weights", {0.5, -0.25, 0.125, 0.75, 0.3, -0.6, 0.1, -0.2}},
          {"sample_rate", 48000}};
}

}  // namespace nam::test
