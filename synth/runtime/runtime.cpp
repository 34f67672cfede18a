// The main runtime table: banks, instances, activation, state exchange,
// patch and pattern submission, snapshots and read-backs.
#include "synth/runtime/runtime.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "synth/state/codec.h"

using namespace zendri_synth;

// 64 hexadecimal characters and the terminator, from the build's generated file.
extern const char zendri_synth_build_identity[65];

namespace {

constexpr const char* kBuildIdentity = zendri_synth_build_identity;

const ZS_RuntimeInfo kInfo = {
    sizeof(ZS_RuntimeInfo), 1, 1, 0x1fff, "studio.zendri.synth", "Zendri Synth", "0.1.0", kBuildIdentity,
    "MIDI1 channel voice; MPE lower/upper zones; MIDI2 channel voice, pitch attribute, per-note "
    "bend/pressure/registered pitch and timbre/reset/detach. No SysEx, MIDI-CI, vendor profiles or arbitrary "
    "assignable controllers.",
    2, 64, 8192, 1024, 2, 0};

// A function-local static is built on first use, and C++ makes that first use thread-safe.
std::mutex& resources_mutex() {
  static std::mutex m;
  return m;
}
// The slot is weak, so it does not keep the resources alive. They go with their last owner, and
// the next create_bank then builds a new set.
std::weak_ptr<const Resources>& resources_slot() {
  static std::weak_ptr<const Resources> slot;
  return slot;
}

// A zero source key marks no source, so it is refused; groups run from 0 to 15.
bool binding_valid(const ZS_MidiStream& s) {
  return s.source_key != 0 && s.group <= 15 && (s.protocol == 1 || s.protocol == 2);
}

// The shared rule of save_state and take_snapshot.
uint32_t encode_into(const state::DeviceState& device, uint32_t kind, uint8_t* destination, uint64_t capacity,
                     uint64_t* length) {
  // A null destination is allowed only with capacity 0, which asks for the length alone.
  if (length == nullptr || (kind != 1 && kind != 2) || (destination == nullptr && capacity != 0))
    return ZS_STATUS_BAD_ARGUMENT;
  // Encoding allocates, and an exception must not pass through the C function table, so it becomes
  // a status here. The other functions with a try block do the same.
  try {
    std::vector<uint8_t> bytes;
    // Kind 1 encodes the patch alone, kind 2 the whole device state.
    const int status = kind == 1 ? state::encode_patch(device.patch, bytes) : state::encode_device(device, bytes);
    if (status != 0) return static_cast<uint32_t>(status);
    *length = bytes.size();
    // The length is already stored at this point, so a caller whose buffer is too small still
    // learns the size. For a 900-byte state and a capacity of 512, *length is 900, the result is
    // ZS_STATUS_TOO_MANY and nothing is copied.
    if (destination == nullptr && capacity == 0) return ZS_STATUS_OK;
    if (capacity < bytes.size()) return ZS_STATUS_TOO_MANY;
    std::memcpy(destination, bytes.data(), bytes.size());
    return ZS_STATUS_OK;
  } catch (...) {
    return ZS_STATUS_OUT_OF_MEMORY;
  }
}

const ZS_RuntimeInfo* get_info() { return &kInfo; }

uint32_t create_bank(ZS_RuntimeBank** out) {
  if (out == nullptr) return ZS_STATUS_BAD_ARGUMENT;
  try {
    auto bank = std::make_unique<ZS_RuntimeBank>();
    // The lock covers both the look-up and the creation, so two threads that create banks at once
    // share one set of resources. If creation throws, the lock and the new bank are released and
    // the slot keeps its old value.
    std::lock_guard<std::mutex> lock(resources_mutex());
    bank->resources = resources_slot().lock();
    if (bank->resources == nullptr) {
      bank->resources = std::make_shared<const Resources>();
      resources_slot() = bank->resources;
    }
    *out = bank.release();
    return ZS_STATUS_OK;
  } catch (...) {
    return ZS_STATUS_OUT_OF_MEMORY;
  }
}

void destroy_bank(ZS_RuntimeBank* bank) { delete bank; }

void destroy(ZS_Runtime* runtime) {
  if (runtime == nullptr) return;
  // The size lives inside the object, so it is read before the destructor ends that object. The
  // memory came from mmap with placement new, hence an explicit destructor call and munmap instead
  // of delete.
  const std::size_t bytes = runtime->mapping_bytes;
  runtime->~ZS_Runtime();
  munmap(runtime, bytes);
}

uint32_t create(ZS_RuntimeBank* bank, const char* identity, ZS_Runtime** out) {
  // The identity must be exactly 36 characters; strnlen looks at no more than 37 bytes, so a
  // string without an end is not read further.
  if (bank == nullptr || identity == nullptr || out == nullptr || strnlen(identity, 37) != 36)
    return ZS_STATUS_BAD_ARGUMENT;
  const std::size_t bytes = sizeof(ZS_Runtime);
  void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return ZS_STATUS_OUT_OF_MEMORY;
  ZS_Runtime* runtime = new (memory) ZS_Runtime;
  // Set straight away, because destroy needs it, also on the failure path below.
  runtime->mapping_bytes = bytes;
  // The runtime takes the shared resources and keeps no pointer to the bank object itself.
  runtime->bank = bank->resources;
  state::Patch& patch = runtime->device.patch;
  patch = state::init_patch();
  patch.revision = 3;
  state::set_text(patch.bank, state::kIdWidth, "studio.zendri.synth.bank.v3");
  state::set_parameter(patch, 1, -6.0);
  std::memcpy(runtime->device.identity, identity, 36);
  runtime->device.identity[36] = '\0';
  // The default state passes the same check as any other device state. On failure the mapping is
  // given back and *out is left unwritten.
  if (const int status = state::validate_device(runtime->device)) {
    destroy(runtime);
    return static_cast<uint32_t>(status);
  }
  *out = runtime;
  return ZS_STATUS_OK;
}

// Checks the whole configuration before it changes anything, then prepares the adapters and the
// player. r->active is set only after all of them succeed; a failure in between releases
// everything and leaves the runtime inactive.
uint32_t activate(ZS_Runtime* r, const ZS_RuntimeConfig* config) {
  if (r == nullptr || config == nullptr || config->size != sizeof(ZS_RuntimeConfig)) return ZS_STATUS_BAD_ARGUMENT;
  if (r->active) return ZS_STATUS_WRONG_STATE;
  if (!supported_rate(config->sample_rate) || config->max_frames < 1 || config->max_frames > ZS_MAX_BLOCK_FRAMES ||
      config->voices < 1 || config->voices > 64 || config->streams > 2)
    return ZS_STATUS_BAD_ARGUMENT;
  const ZS_MidiStream* b = config->stream_bindings;
  // The first binding is checked before the second is compared with it. Two streams may share a
  // source key if their groups differ: key 5 with groups 0 and 1 passes, key 5 with group 0 twice
  // does not.
  if (config->streams >= 1 && !binding_valid(b[0])) return ZS_STATUS_BAD_ARGUMENT;
  if (config->streams == 2 &&
      (!binding_valid(b[1]) || (b[1].source_key == b[0].source_key && b[1].group == b[0].group)))
    return ZS_STATUS_BAD_ARGUMENT;
  for (uint32_t i = 0; i < config->streams; ++i)
    if (!r->adapters[i].prepare(b[i].source_key, b[i].group, b[i].protocol, r->device.expression)) {
      r->release_all();
      return ZS_STATUS_OUT_OF_MEMORY;
    }
  if (!r->player.prepare(config->max_frames, r->bank, r->device.patch, config->voices, config->sample_rate)) {
    r->release_all();
    return ZS_STATUS_OUT_OF_MEMORY;
  }
  r->config = *config;
  r->active = 1;
  // Taken from the player now so that the first begin_block sees a change only if the generation
  // really moved on.
  r->last_generation = r->player.playing_generation();
  r->snapshot_state.store(0, std::memory_order_release);
  return ZS_STATUS_OK;
}

// Stopping an inactive runtime succeeds and does nothing.
uint32_t deactivate(ZS_Runtime* r) {
  if (r == nullptr) return ZS_STATUS_BAD_ARGUMENT;
  if (!r->active) return ZS_STATUS_OK;
  state::Patch playing;
  // The patch being played is copied back into the device state, where save_state will find it.
  // This has to come before release_all, which releases the player that holds it. If the copy
  // fails, the earlier device patch stays.
  if (r->player.playing_core().snapshot(playing)) r->device.patch = playing;
  r->release_all();
  r->events.clear();
  r->active = 0;
  r->last_generation = 0;
  r->snapshot_state.store(0, std::memory_order_release);
  return ZS_STATUS_OK;
}

uint32_t load_state(ZS_Runtime* r, uint32_t kind, const uint8_t* bytes, uint64_t length) {
  if (r == nullptr || (kind != 1 && kind != 2) || bytes == nullptr || length < 1 || length > 65536)
    return ZS_STATUS_BAD_ARGUMENT;
  if (r->active) return ZS_STATUS_WRONG_STATE;
  try {
    // Decoding works on a copy, so a bad blob leaves the device state as it was. For kind 1 the
    // copy also carries over the fields outside the patch.
    auto copy = std::make_unique<state::DeviceState>(r->device);
    const std::span<const uint8_t> blob(bytes, length);
    const int status = kind == 1 ? state::decode_patch(blob, copy->patch) : state::decode_device(blob, *copy);
    if (status != 0) return static_cast<uint32_t>(status);
    // The runtime keeps the identity given to create, whatever the loaded state contains.
    std::memcpy(copy->identity, r->device.identity, sizeof copy->identity);
    r->device = *copy;
    return ZS_STATUS_OK;
  } catch (...) {
    return ZS_STATUS_OUT_OF_MEMORY;
  }
}

uint32_t save_state(ZS_Runtime* r, uint32_t kind, uint8_t* destination, uint64_t capacity, uint64_t* length) {
  if (r == nullptr) return ZS_STATUS_BAD_ARGUMENT;
  // While active, the patch in r->device may lag behind the one being played; request_snapshot and
  // take_snapshot serve that case.
  if (r->active) return ZS_STATUS_WRONG_STATE;
  return encode_into(r->device, kind, destination, capacity, length);
}

// Decodes and checks the patch here, before the player sees it, so a malformed one never reaches
// try_submit. The player writes the generation. A busy player gives ZS_STATUS_BUSY, and any other
// refusal is reported as lack of memory.
uint32_t submit_patch(ZS_Runtime* r, const uint8_t* bytes, uint64_t length, uint64_t* generation) {
  if (r == nullptr || generation == nullptr || bytes == nullptr || length < 1 || length > 65536)
    return ZS_STATUS_BAD_ARGUMENT;
  if (!r->active) return ZS_STATUS_WRONG_STATE;
  try {
    auto patch = std::make_unique<state::Patch>();
    if (const int status = state::decode_patch(std::span<const uint8_t>(bytes, length), *patch))
      return static_cast<uint32_t>(status);
    const uint32_t result = r->player.try_submit(*patch, *generation);
    if (result == PatchPlayer::kAccepted) return ZS_STATUS_OK;
    return result == PatchPlayer::kBusy ? ZS_STATUS_BUSY : ZS_STATUS_OUT_OF_MEMORY;
  } catch (...) {
    return ZS_STATUS_OUT_OF_MEMORY;
  }
}

// Snapshots pass through three states: 0 idle, 1 requested, 2 ready. The exchange succeeds only
// from 0, so a request is refused with ZS_STATUS_BUSY both while one is pending and while a
// finished one has not been taken.
uint32_t request_snapshot(ZS_Runtime* r) {
  if (r == nullptr) return ZS_STATUS_BAD_ARGUMENT;
  if (!r->active) return ZS_STATUS_WRONG_STATE;
  uint32_t idle = 0;
  return r->snapshot_state.compare_exchange_strong(idle, 1, std::memory_order_acq_rel) ? ZS_STATUS_OK
                                                                                       : ZS_STATUS_BUSY;
}

uint32_t take_snapshot(ZS_Runtime* r, uint32_t kind, uint8_t* destination, uint64_t capacity, uint64_t* length,
                       ZS_RuntimeReadback* readback) {
  if (r == nullptr || length == nullptr || readback == nullptr || (kind != 1 && kind != 2) ||
      (destination == nullptr && capacity != 0))
    return ZS_STATUS_BAD_ARGUMENT;
  if (!r->active) return ZS_STATUS_WRONG_STATE;
  // This acquire pairs with the release in publish_snapshot, so the patch and read-back written
  // before state 2 are visible here.
  if (r->snapshot_state.load(std::memory_order_acquire) != 2) return ZS_STATUS_NOT_READY;
  uint32_t status;
  try {
    // Only the patch comes from the snapshot; the other device fields come from the runtime.
    auto device = std::make_unique<state::DeviceState>(r->device);
    device->patch = r->snapshot_patch;
    status = encode_into(*device, kind, destination, capacity, length);
  } catch (...) {
    return ZS_STATUS_OUT_OF_MEMORY;
  }
  // On an error the state stays at 2, so the caller can try again with a larger buffer.
  if (status != 0) return status;
  *readback = r->snapshot_readback;
  // Going back to 0 lets a new request overwrite the snapshot, so it comes after the last read. A
  // length query with a null destination leaves the snapshot in place for the call that fetches
  // the bytes.
  if (destination != nullptr) r->snapshot_state.store(0, std::memory_order_release);
  return ZS_STATUS_OK;
}

uint64_t begin_block(ZS_Runtime* r) { return r != nullptr && r->active ? r->begin_block() : 0; }

uint32_t reset(ZS_Runtime* r) {
  if (r == nullptr) return ZS_STATUS_BAD_ARGUMENT;
  if (!r->active) return ZS_STATUS_WRONG_STATE;
  r->player.reset();
  // Only the first config.streams adapters were prepared by activate.
  for (uint32_t i = 0; i < r->config.streams; ++i) r->adapters[i].reset();
  r->events.clear();
  return ZS_STATUS_OK;
}

uint32_t parameter_value(ZS_Runtime* r, uint32_t voice, uint32_t id, ZS_RuntimeParameterValue* out) {
  if (r == nullptr || out == nullptr) return ZS_STATUS_BAD_ARGUMENT;
  if (!r->active) return ZS_STATUS_WRONG_STATE;
  if (zs_v1_parameter(id) == nullptr || voice >= r->config.voices) return ZS_STATUS_BAD_VALUE;
  const Core& core = r->player.playing_core();
  // The answer is built in a local value, so a failure leaves *out unwritten.
  ZS_RuntimeParameterValue v{};
  double base = 0.0, effective = 0.0;
  v.has_effective = core.effective_parameter(voice, id, base, effective) ? 1 : 0;
  if (!core.base_parameter(id, v.base)) return ZS_STATUS_CORE_FAILED;
  // Without an effective value for this voice, the base value is reported in its place and
  // has_effective stays 0.
  v.effective = v.has_effective ? effective : v.base;
  core.gesture(id, v.gesture, v.origin);
  *out = v;
  return ZS_STATUS_OK;
}

uint32_t owned_bytes(ZS_Runtime* r, uint64_t* private_bytes, uint64_t* shared_bytes) {
  if (r == nullptr || private_bytes == nullptr || shared_bytes == nullptr) return ZS_STATUS_BAD_ARGUMENT;
  // The player sits inside the mapping, so its size is taken out before its own figure is added.
  // Unlike most calls here, this one also works while the runtime is inactive.
  uint64_t bytes = page_rounded(r->mapping_bytes) - sizeof(PatchPlayer) + r->player.owned_bytes();
  for (const MidiAdapter& a : r->adapters) bytes += a.owned_heap_bytes();
  *private_bytes = bytes;
  *shared_bytes = sizeof(Resources);
  return ZS_STATUS_OK;
}

uint32_t service(ZS_Runtime* r) {
  if (r == nullptr) return ZS_STATUS_BAD_ARGUMENT;
  if (!r->active) return ZS_STATUS_WRONG_STATE;
  r->player.collect_retired();
  return ZS_STATUS_OK;
}

uint32_t voice(ZS_Runtime* r, uint32_t index, ZS_RuntimeVoice* out) {
  if (r == nullptr || out == nullptr) return ZS_STATUS_BAD_ARGUMENT;
  if (!r->active) return ZS_STATUS_WRONG_STATE;
  VoiceSnapshot s;
  if (index >= r->config.voices || !r->player.playing_core().voice_snapshot(index, s)) return ZS_STATUS_BAD_ARGUMENT;
  ZS_RuntimeVoice v{};
  // An idle voice is still a valid answer: status OK, active 0, timbre 0.5 and the remaining
  // fields zero.
  v.timbre = 0.5;
  if (s.active) {
    v.address = s.current_address;
    v.active = 1;
    v.held = s.held;
    v.velocity = s.current.velocity;
    v.pitch_offset = s.current.pitch;
    v.pressure = s.current.pressure;
    v.timbre = s.current.timbre;
  }
  *out = v;
  return ZS_STATUS_OK;
}

uint32_t submit_pattern(ZS_Runtime* r, const ZS_RuntimePattern* pattern, uint64_t expected,
                        uint64_t* pattern_generation) {
  if (r == nullptr || pattern == nullptr || pattern_generation == nullptr) return ZS_STATUS_BAD_ARGUMENT;
  if (!r->active) return ZS_STATUS_WRONG_STATE;
  state::Pattern steps;
  // All sixteen steps are checked and copied before the player is called, so one non-zero reserved
  // field rejects the whole pattern.
  for (uint32_t i = 0; i < 16; ++i) {
    const ZS_RuntimeStep& s = pattern->steps[i];
    if (s.reserved != 0) return ZS_STATUS_BAD_ARGUMENT;
    steps.steps[i] = {s.kind, s.semitones, s.velocity, 0, s.gate};
  }
  // The caller's expected generation is passed on to the player; its result 3 becomes
  // ZS_STATUS_STALE_GENERATION.
  switch (r->player.submit_pattern(steps, expected, *pattern_generation)) {
    case 0: return ZS_STATUS_OK;
    case 1: return ZS_STATUS_BUSY;
    case 2: return ZS_STATUS_BAD_ARGUMENT;
    case 3: return ZS_STATUS_STALE_GENERATION;
    default: return ZS_STATUS_TOO_MANY;
  }
}

uint32_t advance_idle(ZS_Runtime* r, uint64_t frames) {
  if (r == nullptr) return ZS_STATUS_BAD_ARGUMENT;
  if (!r->active) return ZS_STATUS_WRONG_STATE;
  // Idle time opens a block like rendered time does, so a change of generation also releases notes
  // and clears events here.
  r->begin_block();
  return r->player.advance_idle(frames) != 0 ? ZS_STATUS_CORE_FAILED : ZS_STATUS_OK;
}

uint32_t ducking_readback(ZS_Runtime* r, ZS_DuckingReadback* out) {
  // The caller must fill in out->size before the call; it is compared with this build's structure
  // before anything is written.
  if (r == nullptr || out == nullptr || out->size != sizeof(ZS_DuckingReadback)) return ZS_STATUS_BAD_ARGUMENT;
  if (!r->active) return ZS_STATUS_WRONG_STATE;
  const Core& core = r->player.playing_core();
  *out = {sizeof(ZS_DuckingReadback), core.ducking_input_present() ? 1u : 0u, core.ducking_minimum_gain(),
          core.ducking_faults()};
  return ZS_STATUS_OK;
}

// The entries are matched to the table's fields by position, so their order must follow the
// declaration of ZS_RuntimeApi.
const ZS_RuntimeApi kApi = {
    sizeof(ZS_RuntimeApi), 1, get_info, zs_v1_parameters, zs_v1_format_parameter, zs_v1_to_normalized,
    zs_v1_from_normalized, create_bank, destroy_bank, create, destroy, activate, deactivate, load_state,
    save_state, submit_patch, request_snapshot, take_snapshot, begin_block, plugin::process, reset,
    parameter_value, owned_bytes, service, voice, submit_pattern, advance_idle};

const ZS_RuntimeSidechainApi kSidechainApi = {sizeof(ZS_RuntimeSidechainApi), 1, plugin::sidechain_process,
                                              ducking_readback};

}  // namespace

void ZS_Runtime::release_all() {
  player.release();
  // Goes through every adapter instead of the first config.streams, because activate can call this
  // on failure before it has stored the new configuration.
  for (MidiAdapter& a : adapters) a.release();
}

void ZS_Runtime::readback(ZS_RuntimeReadback& out, uint32_t status) const {
  const Core& core = player.playing_core();
  // One 64-bit value carries both parts, so the state and tail come from the same read. The low
  // half is the state and the high half the tail: 0x000003C000000002 gives state 2 and a tail of
  // 960 frames.
  const uint64_t render = player.render_state();
  const VoiceCounts counts = core.voice_counts();
  const SequenceState sequence = core.sequence_state();
  const TransportState transport = core.transport_state();
  out = {};
  out.playing_generation = player.playing_generation();
  out.status = status;
  out.render_state = static_cast<uint32_t>(render);
  out.tail_frames = static_cast<uint32_t>(render >> 32);
  out.wet_latency_frames = core.wet_latency_frames();
  out.active_voices = counts.active;
  out.held_notes = counts.held;
  out.sequence_running = sequence.running;
  out.sequence_step = sequence.step;
  out.transport_flags = transport.flags;
  out.transport_position = transport.position;
  out.transport_beat = transport.beat;
  out.transport_tempo = transport.tempo;
  out.pattern_generation = sequence.pattern_generation;
  out.sequence_events = sequence.generated_events;
  out.sequence_enabled = sequence.enabled;
  out.sequence_free_running = sequence.free_running;
  out.sequence_latched = sequence.latched;
  // Summed in 64 bits and then capped, so a large total shows as UINT32_MAX instead of wrapping.
  uint64_t skipped = 0;
  for (uint32_t i = 0; i < config.streams; ++i) skipped += adapters[i].skipped_system();
  out.skipped_system = static_cast<uint32_t>(std::min<uint64_t>(skipped, UINT32_MAX));
}

void ZS_Runtime::publish_snapshot(uint32_t status) {
  // Does nothing unless a request is waiting, so a ready snapshot is not overwritten while it is
  // being read.
  if (snapshot_state.load(std::memory_order_acquire) != 1) return;
  // If the core cannot give its patch, the state stays at 1 and the next call tries again.
  if (!player.playing_core().snapshot(snapshot_patch)) return;
  readback(snapshot_readback, status);
  // Stored last, because state 2 hands both snapshot fields over to take_snapshot.
  snapshot_state.store(2, std::memory_order_release);
}

uint64_t ZS_Runtime::begin_block() {
  const uint64_t g = player.begin_block();
  // A new generation means the player has moved to another patch, so the adapters release their
  // notes and queued events are dropped. If the last generation was 4 and the player returns 5,
  // this runs once and 5 is remembered.
  if (g != last_generation) {
    for (uint32_t i = 0; i < config.streams; ++i) adapters[i].release_notes();
    events.clear();
    last_generation = g;
  }
  return g;
}

extern "C" {

// Version 1 is the only one served; any other number gives null, which the caller has to check.
ZS_EXPORT const ZS_RuntimeApi* zs_runtime_get_api(uint32_t version) { return version == 1 ? &kApi : nullptr; }

ZS_EXPORT const ZS_RuntimeSidechainApi* zs_runtime_get_sidechain_api(uint32_t version) {
  return version == 1 ? &kSidechainApi : nullptr;
}

}  // extern "C"
