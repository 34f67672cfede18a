// The editor bridge's cost on the audio thread, beside the runtime's own
// silent 256-frame block that it wraps (the anchor): an idle pass-through, a
// block that publishes a full readback copy, and one that merges an edit.
#include <benchmark/benchmark.h>

#include <vector>

#include "synth/editor/editor_api.h"

namespace {

struct Rig {
  Rig() : left(256), right(256) {
    table = zs_runtime_get_api(1);
    ZS_RuntimeBank* bank = nullptr;
    table->create_bank(&bank);
    table->create(bank, "0f8e2c4a-1b3d-4e5f-8a9b-0c1d2e3f4a5b", &runtime);
    table->destroy_bank(bank);
    const ZS_RuntimeConfig config = {sizeof(ZS_RuntimeConfig), 256, 8, 0, 48000.0, {}};
    table->activate(runtime, &config);
    zs_editor_attach(table, runtime, &bridge);
    block.size = sizeof block;
    block.frames = 256;
    block.left = left.data();
    block.right = right.data();
    // No note sounds: the runtime's block is as cheap as it gets, so that
    // the bridge's own work shows beside it.
    zs_editor_process(bridge, &block, &readback);
  }
  ~Rig() {
    zs_editor_destroy(bridge);
    table->destroy(runtime);
  }

  const ZS_RuntimeApi* table = nullptr;
  ZS_Runtime* runtime = nullptr;
  ZS_Editor* bridge = nullptr;
  std::vector<float> left, right;
  ZS_RuntimeBlock block{};
  ZS_RuntimeReadback readback{};
};

void BM_RuntimeBlockAnchor(benchmark::State& state) {
  Rig rig;
  for (auto _ : state) benchmark::DoNotOptimize(rig.table->process(rig.runtime, &rig.block, &rig.readback));
}
BENCHMARK(BM_RuntimeBlockAnchor);

void BM_BridgeBlockIdle(benchmark::State& state) {
  Rig rig;
  for (auto _ : state) benchmark::DoNotOptimize(zs_editor_process(rig.bridge, &rig.block, &rig.readback));
}
BENCHMARK(BM_BridgeBlockIdle);

// Each block publishes a full copy (the editor collects it in the loop).
void BM_BridgeBlockCopy(benchmark::State& state) {
  Rig rig;
  ZS_EditorPoll poll;
  for (auto _ : state) {
    zs_editor_observe(rig.bridge);
    benchmark::DoNotOptimize(zs_editor_process(rig.bridge, &rig.block, &rig.readback));
    benchmark::DoNotOptimize(zs_editor_poll(rig.bridge, &poll));
  }
}
BENCHMARK(BM_BridgeBlockCopy);

// Each block merges one queued parameter edit (sent in the loop).
void BM_BridgeBlockEdit(benchmark::State& state) {
  Rig rig;
  ZS_Event edit{};
  edit.size = sizeof edit;
  edit.kind = ZS_EVENT_PARAMETER;
  edit.parameter.parameter_id = 1026;
  uint64_t serial = 0;
  double cutoff = 500.0;
  for (auto _ : state) {
    edit.parameter.value = cutoff = cutoff > 5000.0 ? 500.0 : cutoff + 1.0;
    zs_editor_send(rig.bridge, &edit, 1, &serial);
    benchmark::DoNotOptimize(zs_editor_process(rig.bridge, &rig.block, &rig.readback));
  }
}
BENCHMARK(BM_BridgeBlockEdit);

}  // namespace
