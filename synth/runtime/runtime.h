// The runtime instance behind the flat tables: a patch player, the device
// state, the activation, two MIDI stream adapters, the block's event buffer
// and the snapshot hand-over. The whole object lives in one private mapping.
#pragma once

#include <atomic>
#include <memory>

#include "synth/runtime/event_buffer.h"
#include "synth/runtime/midi_adapter.h"
#include "synth/runtime/patch_player.h"
#include "synth/runtime/runtime_api.h"

struct ZS_RuntimeBank {
  std::shared_ptr<const zendri_synth::Resources> resources;
};

struct ZS_Runtime {
  std::shared_ptr<const zendri_synth::Resources> bank;
  zendri_synth::PatchPlayer player;
  zendri_synth::state::DeviceState device;
  ZS_RuntimeConfig config{};
  zendri_synth::MidiAdapter adapters[2];
  zendri_synth::contract::EventBuffer events;
  std::atomic<uint32_t> snapshot_state{0};
  zendri_synth::state::Patch snapshot_patch;
  ZS_RuntimeReadback snapshot_readback{};
  uint64_t last_generation = 0;
  uint8_t active = 0;
  std::size_t mapping_bytes = 0;

  uint32_t streams() const { return active ? config.streams : 0; }
  void readback(ZS_RuntimeReadback& out, uint32_t status) const;
  void publish_snapshot(uint32_t status);
  uint64_t begin_block();
  void release_all();
};

namespace zendri_synth::plugin {

uint32_t process_sidechain(ZS_Runtime* runtime, const ZS_RuntimeBlock* block, ZS_RuntimeReadback* readback,
                           const float* side_left, const float* side_right);
uint32_t process(ZS_Runtime* runtime, const ZS_RuntimeBlock* block, ZS_RuntimeReadback* readback);
uint32_t sidechain_process(ZS_Runtime* runtime, const ZS_RuntimeBlock* block, const ZS_SidechainInput* input,
                           ZS_RuntimeReadback* readback);
bool belongs_to_raw(const ZS_Runtime& runtime, const ZS_Event& e);

}  // namespace zendri_synth::plugin
