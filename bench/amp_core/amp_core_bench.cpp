// Costs of the amp core paths that run per block (event batches, readback
// publication) and per state change (state codec, SHA-256 of content).
#include <benchmark/benchmark.h>

#include <vector>

#include "amp/core/parameters.h"
#include "amp/core/readback.h"
#include "amp/core/state.h"

using namespace zendri::amp;

namespace {

// Builds the document that both state codec benchmarks use, with the model and the IR reference
// both filled in, so that neither codec path runs on empty strings there.
StateDocument typical_document() {
  InstanceId id{};
  id[0] = 7;
  StateDocument doc;
  doc.state = new_instance(id, 2);
  doc.state.model.location = 2;
  doc.state.model.sha256[0] = 1;
  doc.state.model.bytes = 300000;
  doc.state.model.sample_rate = 48000;
  doc.state.model.channels = 1;
  doc.state.model.path = "assets/0123456789abcdef.nam";
  doc.state.model.format = "NAM";
  doc.state.model.name = "Plexi crunch";
  // The copy has to follow the model's fields and precede the two overrides below: the IR keeps
  // the model's digest, size and name, and differs only in path and format.
  doc.state.ir = doc.state.model;
  doc.state.ir.path = "assets/fedcba9876543210.wav";
  doc.state.ir.format = "WAV IR";
  return doc;
}

void BM_EventBatch64(benchmark::State& state) {
  EventProcessor processor(default_parameters());
  std::vector<ParameterEvent> events;
  for (std::uint32_t i = 0; i < 64; ++i) {
    // The ids alternate between 0x1001 and 0x1002, and the third field climbs in steps of 8 from 0
    // to 504, so it stays below the 512 handed to apply.
    events.push_back({0x1001u + (i % 2), static_cast<float>(i % 12), i * 8, i + 1, 0, 3, 0});
  }
  EventEffects effects;
  for (auto _ : state) {
    benchmark::DoNotOptimize(processor.apply(events, 512, effects));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_EventBatch64);

void BM_ParameterPublishRead(benchmark::State& state) {
  ParameterReadback readback;
  AppliedParameters p;
  for (auto _ : state) {
    // A new sequence each round keeps successive publishes distinct; read then writes back into
    // the same p, so the next increment starts from what it left there. One thread does both, so
    // no contention is measured.
    ++p.sequence;
    readback.publish(p);
    benchmark::DoNotOptimize(readback.read(p));
  }
}
BENCHMARK(BM_ParameterPublishRead);

void BM_StateEncode(benchmark::State& state) {
  const StateDocument doc = typical_document();
  std::vector<std::uint8_t> bytes;
  for (auto _ : state) benchmark::DoNotOptimize(encode_state(doc, bytes));
  // Read after the loop, because bytes is empty until the first encode.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_StateEncode);

void BM_StateDecode(benchmark::State& state) {
  std::vector<std::uint8_t> bytes;
  // Encoded once, outside the timed loop, so only decoding counts.
  encode_state(typical_document(), bytes);
  StateDocument doc;
  for (auto _ : state) benchmark::DoNotOptimize(decode_state(bytes, doc));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_StateDecode);

// Reference beside it: python3 -m timeit -s "import hashlib; b=bytes(8<<20)" "hashlib.sha256(b)"
void BM_Sha256_8MiB(benchmark::State& state) {
  const std::vector<std::uint8_t> bytes(8u << 20, 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(sha256(bytes));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_Sha256_8MiB);

}  // namespace
