// Synth state codec costs, each beside a reference: the bitwise CRC-32 beside
// zlib's table-driven one, parameter text beside snprintf("%.6g").
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <vector>

#include "synth/state/codec.h"
#include "synth/state/factory_sounds.h"

using namespace zendri_synth::state;

static void BM_Crc32Bitwise(benchmark::State& state) {
  std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5A);
  // The single vector argument picks the codec's crc32; zlib's function of the same name is also
  // visible here but takes three arguments.
  for (auto _ : state) benchmark::DoNotOptimize(crc32(data));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
// Keep these sizes equal to those of the zlib benchmark, so that the two throughputs compare row
// by row.
BENCHMARK(BM_Crc32Bitwise)->Arg(1500)->Arg(65512);

static void BM_Crc32Zlib(benchmark::State& state) {
  std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5A);
  // The leading :: names zlib's global function; 0 is the starting checksum.
  for (auto _ : state) benchmark::DoNotOptimize(::crc32(0L, data.data(), uInt(data.size())));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32Zlib)->Arg(1500)->Arg(65512);

static void BM_EncodePatch(benchmark::State& state) {
  const Patch patch = zendri_synth::presets::build_sound(62);
  std::vector<uint8_t> blob;
  for (auto _ : state) {
    encode_patch(patch, blob);
    benchmark::DoNotOptimize(blob.data());
  }
}
BENCHMARK(BM_EncodePatch);

static void BM_DecodePatch(benchmark::State& state) {
  std::vector<uint8_t> blob;
  // Encoded once before the loop, so only decoding is timed.
  encode_patch(zendri_synth::presets::build_sound(62), blob);
  Patch patch;
  for (auto _ : state) benchmark::DoNotOptimize(decode_patch(blob, patch));
}
BENCHMARK(BM_DecodePatch);

static void BM_FormatParameter(benchmark::State& state) {
  char text[64];
  double value = 20.0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(zs_v1_format_parameter(1026, text, sizeof text, value));
    // Grows 1 % per call so the digits keep changing: from 20, 690 steps reach about 19177, which
    // is formatted once before the value returns to 20.
    value = value < 19000.0 ? value * 1.01 : 20.0;
  }
}
BENCHMARK(BM_FormatParameter);

static void BM_FormatSnprintfReference(benchmark::State& state) {
  char text[64];
  double value = 20.0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::snprintf(text, sizeof text, "%.6g Hz", value));
    // The same sweep as in BM_FormatParameter, so both format identical values; change them
    // together.
    value = value < 19000.0 ? value * 1.01 : 20.0;
  }
}
BENCHMARK(BM_FormatSnprintfReference);
