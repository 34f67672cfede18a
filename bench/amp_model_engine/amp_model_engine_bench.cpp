// Costs of the model engine beside their anchors, measured in the same run:
//   block processing through NamEngine (sanitising, channel mix, sleep, fault
//   watch) against the bare model's process() on the same admitted record;
//   admission of a model file against nlohmann's plain parse of its bytes;
//   a bank entry read (table walk, inflate, SHA-256) against zlib's
//   uncompress() of the same stream alone.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "amp/core/nam_engine.h"
#include "amp/core/sound_bank.h"
#include "tests/support/source_dir.h"
#include "tests/support/temp_dir.h"

using namespace zendri::amp;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes model_file(const char* family) {
  // Removed when the benchmark exits.
  static const zendri::test::TempDir folder;
  static const std::string dir = [] {
    const std::string pattern = folder.path().string();
    const std::string tools = zendri::test::shell_source_path("tools");
    const std::string command = "/usr/bin/python3 -c \"import sys; sys.path.insert(0, sys.argv[1]); import zabank\n"
                                "for f in ('a2_full', 'a2_lite', 'lstm_1x16'): zabank.write_model(f, sys.argv[2] + '/' + f)\" " +
                                tools + " " + pattern;
    if (std::system(command.c_str()) != 0) throw std::runtime_error("model writer failed");
    return std::string(pattern);
  }();
  std::ifstream in(dir + "/" + family, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const char* family_of(std::int64_t index) {
  static const char* kFamilies[] = {"a2_full", "a2_lite", "lstm_1x16"};
  return kFamilies[index];
}

std::vector<float> tone(std::size_t samples) {
  std::vector<float> out(samples);
  for (std::size_t i = 0; i < samples; ++i) out[i] = 0.3f * static_cast<float>(std::sin(0.013 * static_cast<double>(i)));
  return out;
}

constexpr std::uint32_t kFrames = 256;

void BM_EngineBlock(benchmark::State& state) {
  const Bytes bytes = model_file(family_of(state.range(0)));
  NamEngine engine;
  NamSpec spec;
  spec.host_rate = static_cast<std::uint32_t>(state.range(1));
  if (engine.prepare(bytes, sha256(bytes), spec) != NamLoadResult::prepared) state.SkipWithError("prepare");
  const std::vector<float> in = tone(2 * kFrames);
  std::vector<float> out(in.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(engine.process(in, out, kFrames));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_EngineBlock)->ArgsProduct({{0, 1, 2}, {48000, 44100}});

// Anchor: the bare model on the same admitted record, mono, at 48 kHz.
void BM_ModelBlockAnchor(benchmark::State& state) {
  const Bytes bytes = model_file(family_of(state.range(0)));
  nam_detail::ValidatedModel admitted = nam_detail::validate(bytes, Quality::full);
  std::unique_ptr<nam::DSP> model = nam::get_dsp(admitted.record);
  model->ResetAndPrewarm(48000.0, 512);
  std::vector<float> in = tone(kFrames), out(kFrames);
  float* ip = in.data();
  float* op = out.data();
  for (auto _ : state) {
    model->process(&ip, &op, kFrames);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_ModelBlockAnchor)->DenseRange(0, 2);

// Digital silence once the engine sleeps: the model is not run at all.
void BM_EngineAsleep(benchmark::State& state) {
  const Bytes bytes = model_file("a2_full");
  NamEngine engine;
  if (engine.prepare(bytes, sha256(bytes), NamSpec{}) != NamLoadResult::prepared) state.SkipWithError("prepare");
  const std::vector<float> in(2 * kFrames, 0.0f);
  std::vector<float> out(in.size());
  for (int i = 0; i < 200; ++i) engine.process(in, out, kFrames);
  for (auto _ : state) {
    benchmark::DoNotOptimize(engine.process(in, out, kFrames));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_EngineAsleep);

void BM_Admission(benchmark::State& state) {
  const Bytes bytes = model_file("a2_full");
  for (auto _ : state) benchmark::DoNotOptimize(nam_detail::validate(bytes, Quality::full));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_Admission);

// Anchor: nlohmann's own document parse of the same bytes, no limits.
void BM_PlainJsonParseAnchor(benchmark::State& state) {
  const Bytes bytes = model_file("a2_full");
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(bytes.begin(), bytes.end()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_PlainJsonParseAnchor);

// The factory bank is not linked here: one entry in a bank built in memory.
struct OneEntryBank {
  Bytes content = model_file("a2_full");
  Bytes stored;
  Bytes bank;
  OneEntryBank() {
    uLongf length = compressBound(content.size());
    stored.resize(length);
    compress2(stored.data(), &length, content.data(), content.size(), 9);
    stored.resize(length);
    const std::string name = "models/a.nam";
    auto put = [&](std::uint32_t v) {
      for (int i = 0; i < 4; ++i) bank.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    const std::uint32_t table_end = 16 + 48 + static_cast<std::uint32_t>(name.size());
    bank = Bytes{'Z', 'A', 'B', 'A', 'N', 'K', '0', '1'};
    put(table_end + static_cast<std::uint32_t>(stored.size()));
    put(1);
    put(static_cast<std::uint32_t>(name.size()));
    put(table_end);
    put(static_cast<std::uint32_t>(stored.size()));
    put(static_cast<std::uint32_t>(content.size()));
    const Digest digest = sha256(content);
    bank.insert(bank.end(), digest.begin(), digest.end());
    bank.insert(bank.end(), name.begin(), name.end());
    bank.insert(bank.end(), stored.begin(), stored.end());
  }
};

void BM_BankRead(benchmark::State& state) {
  const OneEntryBank b;
  for (auto _ : state) benchmark::DoNotOptimize(embedded::read_bank(b.bank, "models/a.nam", 8u << 20));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(b.content.size()));
}
BENCHMARK(BM_BankRead);

void BM_UncompressAnchor(benchmark::State& state) {
  const OneEntryBank b;
  Bytes out(b.content.size());
  for (auto _ : state) {
    uLongf length = out.size();
    benchmark::DoNotOptimize(uncompress(out.data(), &length, b.stored.data(), b.stored.size()));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(b.content.size()));
}
BENCHMARK(BM_UncompressAnchor);

}  // namespace
