// The editor bridge's one record, placed in an anonymous mapping at attach.
// The editor thread produces into the ring, the audio thread consumes it and
// fills the readback copy; every field both touch is an atomic.
#pragma once

#include <atomic>
#include <cstddef>

#include "synth/editor/editor_api.h"

struct ZS_EditorSlot {
  ZS_Event event;
  uint64_t serial;
  uint64_t generation;
};

struct alignas(64) ZS_Editor {
  static constexpr uint32_t kRingSlots = 128;

  const ZS_RuntimeApi* runtime_table = nullptr;
  ZS_Runtime* runtime = nullptr;
  uint8_t owned = 0;
  void* output_unit = nullptr;
  std::atomic<uint32_t> muted{0};
  ZS_EditorSlot ring[kRingSlots] = {};
  alignas(64) std::atomic<uint32_t> write_index{0};
  alignas(64) std::atomic<uint32_t> read_index{0};
  alignas(64) std::atomic<uint64_t> accepted_generation{0};
  std::atomic<uint32_t> panic_requested{0};
  std::atomic<uint32_t> observe_requested{0};
  std::atomic<uint32_t> poll_ready{0};
  std::atomic<uint32_t> overflow_count{0};
  uint64_t serial_counter = 0;
  std::atomic<uint64_t> consumed_serial{0};
  ZS_EditorPoll poll = {};
  ZS_Event merged_events[ZS_MAX_EVENTS] = {};
  std::size_t mapping_bytes = 0;
};

static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free);
