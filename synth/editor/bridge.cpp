// The editor bridge: a lock-free single-producer ring of editor events merged
// in front of the host's events at the next block, and a readback copy handed
// to the editor through a ready flag. The process entry runs on the audio
// thread and never allocates, locks or waits.
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "synth/editor/bridge_record.h"

namespace {

// The structure sizes let a caller compare its own layouts with this library's before it exchanges
// any of them.
constexpr ZS_EditorAbi kAbi = {2, sizeof(ZS_Event), sizeof(ZS_EditorPoll), sizeof(ZS_EditorPatch),
                               sizeof(ZS_RuntimeBlock)};

// The lookup may give null, so users of either table test it first.
const ZS_RuntimeSidechainApi* sidechain_table() { return zs_runtime_get_sidechain_api(1); }
const ZS_RuntimeControlApi* control_table() { return zs_runtime_get_control_api(2); }

// Limits what the editor may queue: notes under its own source key and parameter events of origin
// 0. The source key is what lets a panic release the editor's notes without naming the host's.
bool editor_event(const ZS_Event& e) {
  switch (e.kind) {
    case ZS_EVENT_NOTE_ON:
    case ZS_EVENT_NOTE_OFF:
      return e.note.address.source_key == ZS_EDITOR_SOURCE_KEY && e.note.address.note_flag == 0;
    case ZS_EVENT_PARAMETER:
    case ZS_EVENT_GESTURE_BEGIN:
    case ZS_EVENT_GESTURE_END:
      return e.parameter.origin == 0;
    default:
      return false;
  }
}

// A null channel counts as silent. A NaN sample is passed over, since std::max keeps its first
// argument when the comparison is false.
float peak(const float* samples, uint32_t frames) {
  float largest = 0.0f;
  if (samples == nullptr) return largest;
  for (uint32_t i = 0; i < frames; ++i) largest = std::max(largest, std::fabs(samples[i]));
  return largest;
}

// Runs on the audio thread, and only while poll_ready is 0: until the flag is set again the editor
// does not read b.poll, so it can be filled without a lock.
void publish(ZS_Editor& b, const ZS_RuntimeBlock& block, const ZS_RuntimeReadback& readback, uint32_t status,
             bool overflow, bool stale) {
  ZS_EditorPoll& p = b.poll;
  p.readback = readback;
  p.consumed_serial = b.consumed_serial.load(std::memory_order_relaxed);
  // An overflow hides a stale event, and a stale event hides the runtime's own status.
  p.status = overflow ? uint32_t{ZS_STATUS_TOO_MANY} : stale ? ZS_EDITOR_STATUS_STALE : status;
  p.ducking = {};
  p.ducking.size = sizeof(ZS_DuckingReadback);
  if (const ZS_RuntimeSidechainApi* side = sidechain_table(); side != nullptr && side->readback != nullptr)
    side->readback(b.runtime, &p.ducking);
  p.overflow_count = b.overflow_count.load(std::memory_order_relaxed);
  p.peak_left = 0.0f;
  p.peak_right = 0.0f;
  // This tests the runtime's status, so an overflowed block that still rendered reports its peaks.
  // After a failed block the peaks are zero and the parameter values stay those of an earlier
  // copy.
  if (status == ZS_STATUS_OK) {
    p.peak_left = peak(block.left, block.frames);
    p.peak_right = peak(block.right, block.frames);
    const ZS_RuntimeApi& t = *b.runtime_table;
    uint32_t count = 0;
    const ZS_ParameterInfo* rows = t.parameters(&count);
    const ZS_RuntimeInfo* info = t.get_info != nullptr ? t.get_info() : nullptr;
    // Parameter values are read from the first active voice, or from voice 0 when none is active.
    uint32_t chosen = 0;
    for (uint32_t v = 0; info != nullptr && v < info->voices; ++v) {
      ZS_RuntimeVoice voice{};
      if (t.voice(b.runtime, v, &voice) != ZS_STATUS_OK) break;
      if (voice.active) {
        chosen = v;
        break;
      }
    }
    // 78 is the parameter count that attach insists on; the bound keeps the copy within it
    // whatever count the table reports now.
    for (uint32_t i = 0; rows != nullptr && i < count && i < 78; ++i)
      t.parameter_value(b.runtime, chosen, rows[i].id, &p.parameters[i]);
  }
  // This store comes last: its release pairs with the acquire in zs_editor_poll and makes the
  // whole copy visible.
  b.poll_ready.store(1, std::memory_order_release);
}

}  // namespace

extern "C" {

const ZS_EditorAbi* zs_editor_abi(void) { return &kAbi; }

// Attaches to a runtime the caller keeps owning; zs_editor_standalone sets owned afterwards to
// hand it over. On failure *out is untouched and the runtime is still the caller's to destroy.
uint32_t zs_editor_attach(const ZS_RuntimeApi* table, ZS_Runtime* runtime, ZS_Editor** out) {
  if (table == nullptr || runtime == nullptr || out == nullptr || table->size != sizeof(ZS_RuntimeApi) ||
      table->version != 1)
    return ZS_STATUS_BAD_ARGUMENT;
  uint32_t count = 0;
  if (table->parameters == nullptr || table->parameters(&count) == nullptr || count != 78)
    return ZS_STATUS_UNSUPPORTED_VERSION;
  const std::size_t bytes = sizeof(ZS_Editor);
  void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return ZS_STATUS_OUT_OF_MEMORY;
  ZS_Editor* bridge = new (memory) ZS_Editor;
  // munmap needs the length again, so it is kept in the record.
  bridge->mapping_bytes = bytes;
  bridge->runtime_table = table;
  bridge->runtime = runtime;
  *out = bridge;
  return ZS_STATUS_OK;
}

void zs_editor_destroy(ZS_Editor* bridge) {
  if (bridge == nullptr) return;
  // The output goes first, because its thread renders through this bridge and its runtime until it
  // is closed.
  zs_editor_audio_stop(bridge);
  if (bridge->owned == 1) {
    bridge->runtime_table->destroy(bridge->runtime);
  } else {
    // A borrowed runtime lives on with its owner, so it is reset instead of destroyed.
    bridge->runtime_table->reset(bridge->runtime);
  }
  // Read before the destructor ends the object that holds it.
  const std::size_t bytes = bridge->mapping_bytes;
  bridge->~ZS_Editor();
  munmap(bridge, bytes);
}

// Generation 0 leaves the choice of generation to the bridge.
uint32_t zs_editor_send(ZS_Editor* bridge, const ZS_Event* events, uint32_t count, uint64_t* serial) {
  return zs_editor_send_generation(bridge, events, count, 0, serial);
}

// Queues all the events or none, and must be called from one thread at a time because the write
// index and serial counter have a single writer. The events are validated as for a one-frame
// block, since they join the front of a block whose length is not yet known.
uint32_t zs_editor_send_generation(ZS_Editor* bridge, const ZS_Event* events, uint32_t count, uint64_t generation,
                                   uint64_t* serial) {
  if (bridge == nullptr || serial == nullptr || count < 1 || count > ZS_Editor::kRingSlots ||
      zs_v1_validate_events(events, count, 1) != ZS_STATUS_OK)
    return ZS_STATUS_BAD_ARGUMENT;
  for (uint32_t i = 0; i < count; ++i)
    if (!editor_event(events[i])) return ZS_STATUS_REFUSED;
  ZS_Editor& b = *bridge;
  const uint32_t write = b.write_index.load(std::memory_order_relaxed);
  // Unsigned subtraction stays right when the indices wrap: write 2 and read 4294967294 give 4
  // slots used.
  const uint32_t used = write - b.read_index.load(std::memory_order_acquire);
  if (ZS_Editor::kRingSlots - used < count) {
    // The refused events could include a note-off, so a panic is requested to keep a note from
    // hanging. It also discards what is still queued.
    b.overflow_count.fetch_add(1, std::memory_order_relaxed);
    b.panic_requested.store(1, std::memory_order_release);
    return ZS_STATUS_TOO_MANY;
  }
  // Refusing at the maximum keeps the serial from wrapping to 0, which zs_editor_consumed also
  // gives for a null bridge.
  if (b.serial_counter == UINT64_MAX) return ZS_STATUS_TOO_MANY;
  const uint64_t stamp = ++b.serial_counter;
  // The runtime's accepted generation is preferred, with the one stored by the last processed
  // block as fallback. If both are 0 the slot stays 0, which processing accepts under any
  // generation.
  if (generation == 0) {
    const ZS_RuntimeControlApi* control = control_table();
    if (control != nullptr && control->size >= 24 && control->accepted_generation != nullptr)
      generation = control->accepted_generation(b.runtime);
    if (generation == 0) generation = b.accepted_generation.load(std::memory_order_acquire);
  }
  for (uint32_t i = 0; i < count; ++i) {
    // The indices run freely and are reduced only here, so the slot count must divide 2^32 for the
    // slots to stay in sequence when an index wraps.
    ZS_EditorSlot& slot = b.ring[(write + i) % ZS_Editor::kRingSlots];
    slot.event = events[i];
    slot.serial = stamp;
    slot.generation = generation;
  }
  // The release makes the filled slots visible to the audio thread before it can count them as
  // pending.
  b.write_index.store(write + count, std::memory_order_release);
  *serial = stamp;
  // The copy this asks for may come from a block that had already looked at the ring, so its
  // consumed_serial tells whether these events are in it.
  b.observe_requested.store(1, std::memory_order_release);
  return ZS_STATUS_OK;
}

// Consumed means taken off the ring: events dropped as stale, by a panic or by an overflow count
// too.
uint64_t zs_editor_consumed(ZS_Editor* bridge) {
  return bridge == nullptr ? 0 : bridge->consumed_serial.load(std::memory_order_acquire);
}

void zs_editor_observe(ZS_Editor* bridge) {
  if (bridge != nullptr) bridge->observe_requested.store(1, std::memory_order_release);
}

// Only raises flags; the next valid block releases the editor's notes and empties the ring.
void zs_editor_panic(ZS_Editor* bridge) {
  if (bridge == nullptr) return;
  bridge->panic_requested.store(1, std::memory_order_release);
  bridge->observe_requested.store(1, std::memory_order_release);
}

uint32_t zs_editor_poll(ZS_Editor* bridge, ZS_EditorPoll* out) {
  if (bridge == nullptr || out == nullptr) return ZS_STATUS_BAD_ARGUMENT;
  if (bridge->poll_ready.load(std::memory_order_acquire) == 0) return ZS_STATUS_NOT_READY;
  // While the flag is 1 the audio thread does not touch the copy; clearing it after the memcpy
  // gives the copy back.
  std::memcpy(out, &bridge->poll, sizeof(ZS_EditorPoll));
  bridge->poll_ready.store(0, std::memory_order_release);
  return ZS_STATUS_OK;
}

uint32_t zs_editor_process(ZS_Editor* bridge, const ZS_RuntimeBlock* block, ZS_RuntimeReadback* readback) {
  return zs_editor_process_sidechain(bridge, block, nullptr, readback);
}

uint32_t zs_editor_process_sidechain(ZS_Editor* bridge, const ZS_RuntimeBlock* block,
                                     const ZS_SidechainInput* sidechain, ZS_RuntimeReadback* readback) {
  if (bridge == nullptr || block == nullptr || readback == nullptr) return ZS_STATUS_BAD_ARGUMENT;
  ZS_Editor& b = *bridge;
  const ZS_RuntimeSidechainApi* side = sidechain_table();
  if (side == nullptr) return ZS_STATUS_UNSUPPORTED_VERSION;
  // A block that fails these checks goes to the runtime unchanged for its own answer. Queued
  // events, a panic and a readback request all wait for the next valid block.
  if (block->size != sizeof(ZS_RuntimeBlock) || block->event_count > ZS_MAX_EVENTS ||
      zs_v1_validate_events(block->events, block->event_count, block->frames) != ZS_STATUS_OK)
    return side->process(b.runtime, block, sidechain, readback);

  // Queued slots are compared with the generation returned here, so this comes before the merge.
  b.accepted_generation.store(b.runtime_table->begin_block(b.runtime), std::memory_order_release);
  const uint64_t generation = b.accepted_generation.load(std::memory_order_relaxed);
  ZS_RuntimeBlock local = *block;
  // Fixes the end of the queue for this block; events sent after this load wait for the next one.
  const uint32_t write = b.write_index.load(std::memory_order_acquire);
  const uint32_t read = b.read_index.load(std::memory_order_relaxed);
  // A block of no frames leaves the events queued, unless a panic empties the ring below.
  const uint32_t pending = block->frames == 0 ? 0 : write - read;
  const bool panic = b.panic_requested.exchange(0, std::memory_order_acq_rel) != 0;
  // The sum is 64-bit so that two large counts cannot wrap, and the subtraction runs only once own
  // is known to fit.
  const uint64_t own = uint64_t{block->event_count} + block->raw_count;
  const bool overflow = own > ZS_MAX_EVENTS || pending > ZS_MAX_EVENTS - own;
  bool stale = false;
  // The editor's events give way here: its notes are released and the whole queue is dropped,
  // while the host's events still run from the unchanged local block.
  if (panic || overflow) {
    if (const ZS_RuntimeControlApi* control = control_table(); control != nullptr && control->panic_source != nullptr)
      control->panic_source(b.runtime, ZS_EDITOR_SOURCE_KEY);
    // The serial is read before read_index moves, since the producer may overwrite the slot after
    // that.
    if (write != read)
      b.consumed_serial.store(b.ring[(write - 1) % ZS_Editor::kRingSlots].serial, std::memory_order_release);
    b.read_index.store(write, std::memory_order_release);
    if (overflow) b.overflow_count.fetch_add(1, std::memory_order_relaxed);
  } else if (pending > 0) {
    uint32_t merged = 0;
    for (uint32_t i = 0; i < pending; ++i) {
      const ZS_EditorSlot& slot = b.ring[(read + i) % ZS_Editor::kRingSlots];
      // With generation 5, slots marked 0, 5 and 4 merge the first two and drop the third as
      // stale.
      if (slot.generation == 0 || slot.generation == generation) {
        b.merged_events[merged++] = slot.event;
      } else {
        stale = true;
      }
    }
    // The overflow test has already shown that pending plus the host's events fit in
    // ZS_MAX_EVENTS, so the merged list does too.
    if (block->event_count > 0)
      std::memcpy(b.merged_events + merged, block->events, sizeof(ZS_Event) * block->event_count);
    local.events = b.merged_events;
    local.event_count = merged + block->event_count;
    // Stale events are covered as well, so an editor waiting on their serial is not left waiting.
    // The slots are released only after they have been copied.
    b.consumed_serial.store(b.ring[(write - 1) % ZS_Editor::kRingSlots].serial, std::memory_order_release);
    b.read_index.store(write, std::memory_order_release);
  }
  const uint32_t status = side->process(b.runtime, &local, sidechain, readback);
  // Readiness is tested first so that a request made while an older copy is uncollected stays set
  // for a later block.
  if (b.poll_ready.load(std::memory_order_acquire) == 0 &&
      b.observe_requested.exchange(0, std::memory_order_acq_rel) != 0)
    publish(b, local, *readback, status, overflow, stale);
  // An overflow is reported even though the block was processed with the host's events.
  return overflow ? uint32_t{ZS_STATUS_TOO_MANY} : status;
}

uint32_t zs_editor_state_request(ZS_Editor* bridge) {
  if (bridge == nullptr) return ZS_STATUS_BAD_ARGUMENT;
  return bridge->runtime_table->request_snapshot(bridge->runtime);
}

uint32_t zs_editor_state_take(ZS_Editor* bridge, uint8_t* destination, uint64_t capacity, uint64_t* length,
                              ZS_RuntimeReadback* readback) {
  if (bridge == nullptr) return ZS_STATUS_BAD_ARGUMENT;
  // Form 1 is also the one zs_editor_standalone saves.
  return bridge->runtime_table->take_snapshot(bridge->runtime, 1, destination, capacity, length, readback);
}

uint32_t zs_editor_patch(ZS_Editor* bridge, const uint8_t* bytes, uint64_t length, uint64_t* generation) {
  if (bridge == nullptr) return ZS_STATUS_BAD_ARGUMENT;
  return bridge->runtime_table->submit_patch(bridge->runtime, bytes, length, generation);
}

uint32_t zs_editor_pattern(ZS_Editor* bridge, const ZS_RuntimePattern* pattern, uint64_t expected_generation,
                           uint64_t* pattern_generation) {
  if (bridge == nullptr) return ZS_STATUS_BAD_ARGUMENT;
  return bridge->runtime_table->submit_pattern(bridge->runtime, pattern, expected_generation, pattern_generation);
}

uint32_t zs_editor_service(ZS_Editor* bridge) {
  if (bridge == nullptr) return ZS_STATUS_BAD_ARGUMENT;
  return bridge->runtime_table->service(bridge->runtime);
}

const ZS_ParameterInfo* zs_editor_parameters(uint32_t* count) { return zs_v1_parameters(count); }

int zs_editor_normalize(uint32_t id, uint32_t direction, double* out, double value) {
  // Any direction other than 0 converts from the normalized value.
  return direction == 0 ? zs_v1_to_normalized(id, out, value) : zs_v1_from_normalized(id, out, value);
}

int zs_editor_format(uint32_t id, char* buffer, size_t capacity, double value) {
  return zs_v1_format_parameter(id, buffer, capacity, value);
}

}  // extern "C"
