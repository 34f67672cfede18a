// The flat interface of libzendri_synth_editor: the editor bridge that couples
// an editor thread to a synth runtime, the flat patch form, the event helpers
// and the standalone audition runtime. Plain C functions and records; no
// exception crosses them. The UI controller's entries are in ui_api.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "synth/runtime/records.h"
#include "synth/runtime/runtime_api.h"
#include "synth/state/parameters.h"

#ifdef __cplusplus
extern "C" {
#endif

// The bridge's own status: queued editor events of another sound generation
// were discarded (only ZS_EditorPoll's status carries it).
#define ZS_EDITOR_STATUS_STALE 261u

// Source key of every note the editor plays: the ASCII letters "ZSEDITOR",
// most significant byte first.
#define ZS_EDITOR_SOURCE_KEY 0x5A53454449544F52ull

typedef struct ZS_Editor ZS_Editor;

typedef struct ZS_EditorAbi {
  uint32_t version;     // 2
  uint32_t event_size;  // 64
  uint32_t poll_size;   // 2648
  uint32_t patch_size;  // 1632
  uint32_t block_size;  // 72
} ZS_EditorAbi;

typedef struct ZS_EditorPoll {
  ZS_RuntimeReadback readback;
  uint64_t consumed_serial;
  uint32_t status;
  uint32_t overflow_count;
  float peak_left;
  float peak_right;
  ZS_RuntimeParameterValue parameters[78];
  ZS_DuckingReadback ducking;
} ZS_EditorPoll;

typedef struct ZS_EditorRoute {
  uint32_t source;       // 0..15
  uint32_t destination;  // parameter id of a modulatable parameter
  double amount;         // -1..1
  uint32_t enabled;      // 0 or 1
  uint32_t reserved;     // 0
} ZS_EditorRoute;

typedef struct ZS_EditorPatch {
  double values[78];
  ZS_RuntimeStep steps[16];
  ZS_EditorRoute routes[16];
  uint32_t route_count;
  uint32_t reserved;
  char name[97];
  char macro_labels[4][33];
  uint8_t padding[3];
} ZS_EditorPatch;

ZS_EXPORT const ZS_EditorAbi* zs_editor_abi(void);
ZS_EXPORT uint32_t zs_editor_attach(const ZS_RuntimeApi* table, ZS_Runtime* runtime, ZS_Editor** out);
ZS_EXPORT void zs_editor_destroy(ZS_Editor* bridge);
ZS_EXPORT uint32_t zs_editor_send(ZS_Editor* bridge, const ZS_Event* events, uint32_t count, uint64_t* serial);
ZS_EXPORT uint32_t zs_editor_send_generation(ZS_Editor* bridge, const ZS_Event* events, uint32_t count,
                                             uint64_t generation, uint64_t* serial);
ZS_EXPORT uint64_t zs_editor_consumed(ZS_Editor* bridge);
ZS_EXPORT void zs_editor_observe(ZS_Editor* bridge);
ZS_EXPORT void zs_editor_panic(ZS_Editor* bridge);
ZS_EXPORT uint32_t zs_editor_poll(ZS_Editor* bridge, ZS_EditorPoll* out);
ZS_EXPORT uint32_t zs_editor_process(ZS_Editor* bridge, const ZS_RuntimeBlock* block, ZS_RuntimeReadback* readback);
ZS_EXPORT uint32_t zs_editor_process_sidechain(ZS_Editor* bridge, const ZS_RuntimeBlock* block,
                                               const ZS_SidechainInput* sidechain, ZS_RuntimeReadback* readback);
ZS_EXPORT uint32_t zs_editor_state_request(ZS_Editor* bridge);
ZS_EXPORT uint32_t zs_editor_state_take(ZS_Editor* bridge, uint8_t* destination, uint64_t capacity, uint64_t* length,
                                        ZS_RuntimeReadback* readback);
ZS_EXPORT uint32_t zs_editor_patch(ZS_Editor* bridge, const uint8_t* bytes, uint64_t length, uint64_t* generation);
ZS_EXPORT uint32_t zs_editor_pattern(ZS_Editor* bridge, const ZS_RuntimePattern* pattern,
                                     uint64_t expected_generation, uint64_t* pattern_generation);
ZS_EXPORT uint32_t zs_editor_service(ZS_Editor* bridge);
ZS_EXPORT const ZS_ParameterInfo* zs_editor_parameters(uint32_t* count);
ZS_EXPORT int zs_editor_normalize(uint32_t id, uint32_t direction, double* out, double value);
ZS_EXPORT int zs_editor_format(uint32_t id, char* buffer, size_t capacity, double value);

// Flat patch form.
ZS_EXPORT uint32_t zs_editor_decode(const uint8_t* blob, uint64_t length, ZS_EditorPatch* out);
ZS_EXPORT uint32_t zs_editor_encode(const uint8_t* base, uint64_t base_length, const ZS_EditorPatch* form,
                                    uint8_t* out, uint64_t capacity, uint64_t* out_size);

// Standalone runtime and audition output.
ZS_EXPORT uint32_t zs_editor_standalone(ZS_Editor** out, uint8_t* buffer, uint64_t capacity, uint64_t* out_size);
ZS_EXPORT uint32_t zs_editor_audio_start(ZS_Editor* bridge);
ZS_EXPORT void zs_editor_audio_bypass(ZS_Editor* bridge, uint32_t flag);
ZS_EXPORT void zs_editor_audio_stop(ZS_Editor* bridge);

// Event helpers. `address` points at a controller event's source key (byte 16
// of a ZS_Event).
ZS_EXPORT uint32_t zs_v1_controller_value(const void* address, uint32_t raw, double* out);
ZS_EXPORT uint32_t zs_v1_canonicalize_event(ZS_Event* event, uint32_t frames);
ZS_EXPORT uint32_t zs_v1_beat_at(const ZS_TransportSegment* segment, uint32_t frame, double* out,
                                 double sample_rate);

#ifdef __cplusplus
}  // extern "C"

#include <cstddef>

static_assert(sizeof(ZS_EditorAbi) == 20);
static_assert(sizeof(ZS_EditorPoll) == 2648);
static_assert(offsetof(ZS_EditorPoll, consumed_serial) == 104 && offsetof(ZS_EditorPoll, status) == 112 &&
              offsetof(ZS_EditorPoll, overflow_count) == 116 && offsetof(ZS_EditorPoll, peak_left) == 120 &&
              offsetof(ZS_EditorPoll, peak_right) == 124 && offsetof(ZS_EditorPoll, parameters) == 128 &&
              offsetof(ZS_EditorPoll, ducking) == 2624);
static_assert(sizeof(ZS_EditorRoute) == 24 && offsetof(ZS_EditorRoute, destination) == 4 &&
              offsetof(ZS_EditorRoute, amount) == 8 && offsetof(ZS_EditorRoute, enabled) == 16 &&
              offsetof(ZS_EditorRoute, reserved) == 20);
static_assert(sizeof(ZS_EditorPatch) == 1632);
static_assert(offsetof(ZS_EditorPatch, steps) == 624 && offsetof(ZS_EditorPatch, routes) == 1008 &&
              offsetof(ZS_EditorPatch, route_count) == 1392 && offsetof(ZS_EditorPatch, reserved) == 1396 &&
              offsetof(ZS_EditorPatch, name) == 1400 && offsetof(ZS_EditorPatch, macro_labels) == 1497 &&
              offsetof(ZS_EditorPatch, padding) == 1629);
#endif
