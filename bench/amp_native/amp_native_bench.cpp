// What the amp runtime library's process entry costs on top of the amp
// runtime it drives. The runtime plays an empty device state (no model, no
// cabinet: it only applies controls and fills the latency line), so the
// measured time is the entry's own work: checks, the queue, de- and
// re-interleaving, chunking at 512 frames and the event lists.
//
// Anchors measured beside it in the same run, on the same block and events:
//   Runtime/frames/events  the runtime called directly, chunked the same way,
//                          with the block's events checked once as the entry asks
//   Copy/frames            a plain stereo copy of the block (memory traffic)
// Overhead per block = Entry − Runtime. Goal: at most 3 µs per 128 frames.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "amp/core/amp_runtime.h"
#include "amp/core/state.h"
#include "amp/native/amp_api.h"

namespace {

using namespace zendri::amp;

const zendri_amp_api& api() {
  static const zendri_amp_api table = [] {
    void* library = dlopen(ZENDRI_AMP_NATIVE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) throw std::runtime_error(dlerror());
    auto get = reinterpret_cast<zendri_amp_get_api_fn>(dlsym(library, "zendri_amp_get_api"));
    zendri_amp_api t{};
    if (get == nullptr || get(1, sizeof t, &t) != 0) throw std::runtime_error("no amp table");
    return t;
  }();
  return table;
}

StateDocument empty_document() {
  StateDocument document;
  document.state.instance[0] = 1;
  document.state.preset_id = "user.empty";
  document.state.name = "Empty";
  return document;
}

struct Signal {
  explicit Signal(std::uint32_t frames, std::uint32_t count)
      : left(frames), right(frames), out_left(frames), out_right(frames) {
    for (std::uint32_t i = 0; i < frames; ++i) {
      left[i] = 0.25f * static_cast<float>(i % 64) / 64.0f;
      right[i] = -left[i];
    }
    // Host automation of the output level spread over the block.
    for (std::uint32_t i = 0; i < count; ++i)
      events.push_back({0x1002, static_cast<std::uint32_t>(std::uint64_t{i} * frames / count), 0, 0,
                        -0.01f * static_cast<float>(i % 100), 0, 0});
  }
  std::vector<float> left, right, out_left, out_right;
  std::vector<zendri_amp_event> events;
};

void Entry(benchmark::State& state) {
  const auto frames = static_cast<std::uint32_t>(state.range(0));
  const auto count = static_cast<std::uint32_t>(state.range(1));
  const zendri_amp_api& a = api();
  zendri_amp_instance* instance = nullptr;
  if (a.create(&instance) != 0) throw std::runtime_error("create");
  std::vector<std::uint8_t> bytes;
  encode_state(empty_document(), bytes);
  const zendri_amp_config config{sizeof config, 48000, 16384, 2};
  if (a.set_state(instance, bytes.data(), static_cast<std::uint32_t>(bytes.size())) != 0 ||
      a.activate(instance, &config) != 0 || a.start(instance) != 0)
    throw std::runtime_error("activation");
  Signal s(frames, count);
  zendri_amp_audio audio{sizeof audio, frames, count, 2, {s.left.data(), s.right.data()},
                         {s.out_left.data(), s.out_right.data()}, s.events.data()};
  for (auto _ : state) {
    if (a.process(instance, &audio) != 0) state.SkipWithError("process refused");
    benchmark::DoNotOptimize(s.out_left.data());
  }
  state.SetItemsProcessed(state.iterations() * frames);
  a.stop(instance);
  a.deactivate(instance);
  a.destroy(instance);
}

void Runtime(benchmark::State& state) {
  const auto frames = static_cast<std::uint32_t>(state.range(0));
  const auto count = static_cast<std::uint32_t>(state.range(1));
  AmpRuntime runtime(48000, RuntimeMode::single_slot);
  runtime.request(0, empty_document(), {}, RestorePolicy::tolerate_failure, false);
  std::vector<float> in(1024), out(1024);
  for (int i = 0; i < 16; ++i) {
    runtime.worker_poll();
    const RuntimeBlock block{0, in, out, {}, nullptr, {}, 0};
    runtime.process(std::span(&block, 1), 512, true);
  }
  Signal s(frames, count);
  std::vector<ParameterEvent> events(count), chunk(256);
  for (std::uint32_t i = 0; i < count; ++i)
    events[i] = {s.events[i].id, s.events[i].value, s.events[i].frame, i + 1u, 0, 0, 0};
  EventEffects effects;
  for (auto _ : state) {
    std::uint32_t next = 0;
    for (std::uint32_t start = 0; start < frames; start += 512) {
      const std::uint32_t length = std::min(512u, frames - start);
      for (std::uint32_t f = 0; f < length; ++f) {
        in[2 * f] = s.left[start + f];
        in[2 * f + 1] = s.right[start + f];
      }
      std::uint32_t n = 0;
      for (; next < count && events[next].frame < start + length; ++next, ++n) {
        chunk[n] = events[next];
        chunk[n].frame -= start;
      }
      // The first chunk carries the whole block's events for the runtime's one check.
      RuntimeBlock block{0, in, out, std::span(chunk.data(), n), &effects, {}, 0};
      if (start == 0) {
        block.stream = events;
        block.stream_frames = frames;
      }
      if (runtime.process(std::span(&block, 1), length, false).status != 0) state.SkipWithError("runtime refused");
      for (std::uint32_t f = 0; f < length; ++f) {
        s.out_left[start + f] = out[2 * f];
        s.out_right[start + f] = out[2 * f + 1];
      }
    }
    benchmark::DoNotOptimize(s.out_left.data());
  }
  state.SetItemsProcessed(state.iterations() * frames);
}

void Copy(benchmark::State& state) {
  const auto frames = static_cast<std::uint32_t>(state.range(0));
  Signal s(frames, 0);
  for (auto _ : state) {
    std::memcpy(s.out_left.data(), s.left.data(), frames * sizeof(float));
    std::memcpy(s.out_right.data(), s.right.data(), frames * sizeof(float));
    benchmark::DoNotOptimize(s.out_left.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * frames);
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (long frames : {32, 128, 512, 2048, 16384})
    for (long events : {0, 16, 256}) b->Args({frames, events});
}

BENCHMARK(Entry)->Apply(Sizes);
BENCHMARK(Runtime)->Apply(Sizes);
BENCHMARK(Copy)->Arg(32)->Arg(128)->Arg(512)->Arg(2048)->Arg(16384);

}  // namespace
