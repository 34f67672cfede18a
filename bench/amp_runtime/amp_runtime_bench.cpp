// A whole amp slot in the runtime: the full-size captured model, the largest
// stereo cabinet and the plate reverb at 48 kHz, beside its anchors measured
// in the same run: the bare model engine on the same model and block, and a
// uniformly partitioned FFT convolution of the same IR beside the cabinet
// alone, and the core's fused multiply-add peak (peak_anchor.cpp; its share
// of the usual figure also shows how loaded the machine is); the reverb alone
// completes the split of the chain's time.
//
// Counters: realtime_x = seconds of audio per second of processing (one core);
// worst_us = the slowest single block; slots_per_core = slots x realtime_x.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "amp/core/amp_runtime.h"
#include "amp/core/cabinet.h"
#include "amp/core/impulse_response.h"
#include "amp/core/nam_engine.h"
#include "amp/core/reverb.h"
#include "amp/core/wav_builder_test_support.h"
#include "bench/amp_runtime/slot_document.h"
#include "tests/support/source_dir.h"
#include "tests/support/temp_dir.h"

#include <unsupported/Eigen/FFT>

using namespace zendri::amp;

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint32_t kRate = 48000;

Bytes slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Interleaved stereo: decaying noise.
std::vector<float> stereo_ir_samples(std::uint32_t frames) {
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<float> ir(2 * std::size_t{frames});
  for (std::size_t i = 0; i < ir.size(); ++i)
    ir[i] = noise(rng) * 0.05f * static_cast<float>(std::exp(-static_cast<double>(i / 2) / 8000.0));
  return ir;
}

Bytes stereo_ir(std::uint32_t frames) { return testing_support::float_wav(stereo_ir_samples(frames), 2, kRate); }

// Find the longest stereo IR the cabinet accepts (to 1024 frames): at 48 kHz
// the two-second file limit binds (95232 frames), before the memory budget.
std::uint32_t& ir_frames() {
  static std::uint32_t frames = 0;
  return frames;
}

Bytes largest_stereo_ir() {
  std::uint32_t low = 1024, high = ir_detail::kMaxPreparedFrames + 1024;
  while (high - low > 1024) {
    const std::uint32_t mid = (low + high) / 2 / 1024 * 1024;
    const Bytes wav = stereo_ir(mid);
    Cabinet cabinet;
    (cabinet.prepare(wav, sha256(wav), kRate) == 0 ? low : high) = mid;
  }
  ir_frames() = low;
  return stereo_ir(low);
}

// The project folder with the model and the largest stereo IR the cabinet
// takes, removed when the program ends.
const std::string& project() {
  static const zendri::test::TempDir folder;
  static const std::string dir = [] {
    const std::string root = folder.path().string();
    std::filesystem::create_directories(root + "/models");
    std::filesystem::create_directories(root + "/irs");
    const std::string command = "/usr/bin/python3 -c \"import sys; sys.path.insert(0, sys.argv[1]); import zabank\n"
                                "zabank.write_model('a2_full', sys.argv[2] + '/models/full.nam')\" " +
                                zendri::test::shell_source_path("tools") + " " + root;
    if (std::system(command.c_str()) != 0) throw std::runtime_error("model writer failed");
    const Bytes wav = largest_stereo_ir();
    std::ofstream(root + "/irs/cab.wav", std::ios::binary).write(reinterpret_cast<const char*>(wav.data()),
                                                                 static_cast<std::streamsize>(wav.size()));
    return root;
  }();
  return dir;
}

StateDocument document() {
  StateDocument d = bench::slot_document(slurp(project() + "/models/full.nam"), "models/full.nam",
                                         slurp(project() + "/irs/cab.wav"), "irs/cab.wav", 2, ir_frames(), kRate);
  d.state.values[15] = 0.35f;  // reverb amount
  return d;
}

std::vector<float> tone(std::size_t frames) {
  std::vector<float> out(2 * frames);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = 0.3f * static_cast<float>(std::sin(0.013 * static_cast<double>(i / 2)));
  return out;
}

void settle(AmpRuntime& runtime, std::uint32_t slots, std::uint64_t generation) {
  std::vector<float> silence(1024, 0.0f), out(1024);
  std::vector<RuntimeBlock> blocks(slots);
  for (int i = 0; i < 400; ++i) {
    runtime.worker_poll();
    for (std::uint32_t s = 0; s < slots; ++s) blocks[s] = {s, silence, out, {}, nullptr, {}, 0};
    runtime.process(blocks, 512, true);
    AppliedState applied;
    if (runtime.read_applied(slots - 1, applied) && applied.settled == generation && runtime.worker_poll() == 0)
      return;
  }
  const RuntimeFailure f = runtime.last_failure(slots - 1);
  throw std::runtime_error("the slots never settled: code " + std::to_string(f.code) + " detail " +
                           std::to_string(f.detail));
}

// Arguments: block frames, slots.
void BM_RuntimeSlots(benchmark::State& state) {
  const auto frames = static_cast<std::uint32_t>(state.range(0));
  const auto slots = static_cast<std::uint32_t>(state.range(1));
  AmpRuntime runtime(kRate, RuntimeMode::multi_slot);
  const AssetRoots roots{{}, project()};
  const StateDocument d = document();
  std::uint64_t last = 0;
  for (std::uint32_t s = 0; s < slots; ++s) {
    last = runtime.request(s, d, roots, RestorePolicy::strict, false);
    if (last == 0) return state.SkipWithError("request refused");
    settle(runtime, s + 1, last);
  }
  const std::vector<float> in = tone(frames);
  std::vector<std::vector<float>> out(slots, std::vector<float>(2 * frames));
  std::vector<RuntimeBlock> blocks(slots);
  for (std::uint32_t s = 0; s < slots; ++s) blocks[s] = {s, in, out[s], {}, nullptr, {}, 0};
  double worst = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const RuntimeResult r = runtime.process(blocks, frames, false);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    worst = std::max(worst, took);
    if (r.status != 0) state.SkipWithError("process failed");
    benchmark::DoNotOptimize(out[0].data());
  }
  const double audio = static_cast<double>(frames) / kRate;
  state.counters["ir_frames"] = ir_frames();
  state.counters["realtime_x"] =
      benchmark::Counter(audio * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["slots_per_core"] =
      benchmark::Counter(audio * slots * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["worst_us"] = worst * 1e6;
}
BENCHMARK(BM_RuntimeSlots)->ArgsProduct({{64, 128}, {1}})->UseRealTime();
BENCHMARK(BM_RuntimeSlots)->Args({128, 4})->UseRealTime();

// Anchor: the model engine alone on the same model, block and rate.
void BM_ModelEngineAnchor(benchmark::State& state) {
  const auto frames = static_cast<std::uint32_t>(state.range(0));
  const Bytes bytes = slurp(project() + "/models/full.nam");
  NamEngine engine;
  NamSpec spec;
  spec.host_rate = kRate;
  if (engine.prepare(bytes, sha256(bytes), spec) != NamLoadResult::prepared) return state.SkipWithError("prepare");
  const std::vector<float> in = tone(frames);
  std::vector<float> out(in.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(engine.process(in, out, frames));
    benchmark::ClobberMemory();
  }
  state.counters["realtime_x"] = benchmark::Counter(
      static_cast<double>(frames) / kRate * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ModelEngineAnchor)->Arg(64)->Arg(128)->UseRealTime();

// Anchor: the same stereo IR as one uniformly partitioned FFT convolution
// (overlap-save, partitions of one block, transforms of two blocks, mono in,
// stereo out), the textbook alternative to the cabinet's tiers. It has a
// block of latency, which the cabinet does not.
class UniformConvolver {
 public:
  UniformConvolver(const std::vector<float>& interleaved, std::uint32_t block)
      : block_(block), bins_(block + 1), input_(2 * std::size_t{block}, 0.0f), time_(2 * std::size_t{block}) {
    fft_.SetFlag(Eigen::FFT<float>::HalfSpectrum);
    const std::size_t frames = interleaved.size() / 2;
    partitions_ = static_cast<std::uint32_t>((frames + block - 1) / block);
    spectra_.resize(std::size_t{partitions_} * 2 * bins_);
    delay_.assign(std::size_t{partitions_} * bins_, {});
    std::vector<std::complex<float>> spectrum;
    for (std::uint32_t p = 0; p < partitions_; ++p)
      for (std::uint32_t c = 0; c < 2; ++c) {
        std::fill(time_.begin(), time_.end(), 0.0f);
        for (std::uint32_t j = 0; j < block; ++j) {
          const std::size_t tap = std::size_t{p} * block + j;
          if (tap < frames) time_[j] = interleaved[2 * tap + c];
        }
        fft_.fwd(spectrum, time_);
        std::copy_n(spectrum.begin(), bins_, spectra_.begin() + (std::size_t{p} * 2 + c) * bins_);
      }
    spectrum_.resize(bins_);
    accumulator_.resize(bins_);
  }

  void process(const float* in, float* out) {
    std::copy(input_.begin() + block_, input_.end(), input_.begin());
    std::copy_n(in, block_, input_.begin() + block_);
    newest_ = (newest_ + 1) % partitions_;
    fft_.fwd(spectrum_, input_);
    std::copy_n(spectrum_.begin(), bins_, delay_.begin() + std::size_t{newest_} * bins_);
    for (std::uint32_t c = 0; c < 2; ++c) {
      std::fill(accumulator_.begin(), accumulator_.end(), std::complex<float>{});
      for (std::uint32_t p = 0; p < partitions_; ++p) {
        const std::complex<float>* x = delay_.data() + std::size_t{(newest_ + partitions_ - p) % partitions_} * bins_;
        const std::complex<float>* h = spectra_.data() + (std::size_t{p} * 2 + c) * bins_;
        for (std::uint32_t b = 0; b < bins_; ++b) {
          const std::complex<float> a = x[b], w = h[b];
          accumulator_[b] += std::complex<float>(a.real() * w.real() - a.imag() * w.imag(),
                                                 a.real() * w.imag() + a.imag() * w.real());
        }
      }
      fft_.inv(time_, accumulator_);
      for (std::uint32_t i = 0; i < block_; ++i) out[2 * i + c] = time_[block_ + i];
    }
  }

 private:
  std::uint32_t block_, bins_, partitions_ = 0, newest_ = 0;
  Eigen::FFT<float> fft_;
  std::vector<float> input_, time_;
  std::vector<std::complex<float>> spectra_, delay_, spectrum_, accumulator_;
};

void BM_UniformConvolutionAnchor(benchmark::State& state) {
  const auto frames = static_cast<std::uint32_t>(state.range(0));
  project();  // finds the largest stereo IR
  UniformConvolver convolver(stereo_ir_samples(ir_frames()), frames);
  const std::vector<float> in = tone(frames);
  std::vector<float> out(2 * std::size_t{frames});
  for (auto _ : state) {
    convolver.process(in.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["ir_frames"] = ir_frames();
  state.counters["realtime_x"] = benchmark::Counter(
      static_cast<double>(frames) / kRate * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_UniformConvolutionAnchor)->Arg(64)->Arg(128)->UseRealTime();

// The cabinet alone on the same IR and block, beside the anchor above.
void BM_Cabinet(benchmark::State& state) {
  const auto frames = static_cast<std::uint32_t>(state.range(0));
  const Bytes wav = slurp(project() + "/irs/cab.wav");
  Cabinet cabinet;
  if (cabinet.prepare(wav, sha256(wav), kRate) != 0) return state.SkipWithError("prepare");
  const std::vector<float> in = tone(frames);
  std::vector<float> out(2 * std::size_t{frames});
  for (auto _ : state) {
    benchmark::DoNotOptimize(cabinet.process(std::span<const float>(in.data(), frames), out, frames));
    benchmark::ClobberMemory();
  }
  state.counters["realtime_x"] = benchmark::Counter(
      static_cast<double>(frames) / kRate * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Cabinet)->Arg(64)->Arg(128)->UseRealTime();

// The plate reverb alone at the chain's reverb amount, per block: in blocks
// as the chain runs it (second argument 1), and frame by frame (0).
void BM_Reverb(benchmark::State& state) {
  const auto frames = static_cast<std::uint32_t>(state.range(0));
  const bool block = state.range(1) != 0;
  ParameterValues values = default_parameters();
  values[15] = 0.35f;
  reverb_detail::Reverb reverb(kRate, values);
  const std::vector<float> in = tone(frames);
  std::vector<float> io(in);
  for (auto _ : state) {
    std::copy(in.begin(), in.end(), io.begin());
    if (block) {
      benchmark::DoNotOptimize(reverb.process(io.data(), frames));
    } else {
      for (std::uint32_t i = 0; i < frames; ++i) benchmark::DoNotOptimize(reverb.process(io[2 * i], io[2 * i + 1]));
    }
    benchmark::ClobberMemory();
  }
  state.counters["realtime_x"] = benchmark::Counter(
      static_cast<double>(frames) / kRate * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Reverb)->ArgsProduct({{64, 128}, {0, 1}})->UseRealTime();

}  // namespace
