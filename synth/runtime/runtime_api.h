// The synth runtime library's flat interface: five getters, each returning a
// static versioned table of plain functions. The engine loads the library by
// path and binds the getters by name; the format adapter and the editor link
// the same header.
#pragma once

#include <stdint.h>

#include "synth/runtime/records.h"
#include "synth/state/parameters.h"

#ifdef __cplusplus
extern "C" {
#endif

// Keeps the runtime behind opaque handles, so a caller needs nothing but plain C functions and
// records. The order of use is bank, runtime, activation, then blocks: rendering, stream, control
// and port calls are refused or do nothing useful until activation has succeeded. Sidechain,
// stream, control and port tables act on the same runtime handle as the main table and so share
// its activation and its generation numbers. Most results are numeric statuses with zero for
// success.
typedef struct ZS_Runtime ZS_Runtime;
typedef struct ZS_RuntimeBank ZS_RuntimeBank;
typedef struct ZS_NotePort ZS_NotePort;

// Separately built binaries reach the members by offset, so their order is part of the contract.
// Two 32-bit words and 25 pointers of 8 bytes give the 208 bytes asserted below.
typedef struct ZS_RuntimeApi {
  uint32_t size;  // 208
  uint32_t version;
  const ZS_RuntimeInfo* (*get_info)(void);
  const ZS_ParameterInfo* (*parameters)(uint32_t* count);
  int (*format_parameter)(uint32_t id, char* buffer, size_t capacity, double value);
  int (*to_normalized)(uint32_t id, double* out, double value);
  int (*from_normalized)(uint32_t id, double* out, double normalized);
  uint32_t (*create_bank)(ZS_RuntimeBank** out);
  void (*destroy_bank)(ZS_RuntimeBank* bank);
  uint32_t (*create)(ZS_RuntimeBank* bank, const char* device_identity, ZS_Runtime** out);
  void (*destroy)(ZS_Runtime* runtime);
  uint32_t (*activate)(ZS_Runtime* runtime, const ZS_RuntimeConfig* config);
  uint32_t (*deactivate)(ZS_Runtime* runtime);
  uint32_t (*load_state)(ZS_Runtime* runtime, uint32_t kind, const uint8_t* bytes, uint64_t length);
  // Called with a null destination and capacity 0, it reports the needed length; a capacity one
  // byte short is refused. Kind 1 is the patch, kind 2 the device state.
  uint32_t (*save_state)(ZS_Runtime* runtime, uint32_t kind, uint8_t* destination, uint64_t capacity,
                         uint64_t* length);
  uint32_t (*submit_patch)(ZS_Runtime* runtime, const uint8_t* bytes, uint64_t length, uint64_t* generation);
  uint32_t (*request_snapshot)(ZS_Runtime* runtime);
  // A size query leaves the snapshot waiting; the call that copies it out consumes it.
  uint32_t (*take_snapshot)(ZS_Runtime* runtime, uint32_t kind, uint8_t* destination, uint64_t capacity,
                            uint64_t* length, ZS_RuntimeReadback* readback);
  uint64_t (*begin_block)(ZS_Runtime* runtime);
  uint32_t (*process)(ZS_Runtime* runtime, const ZS_RuntimeBlock* block, ZS_RuntimeReadback* readback);
  uint32_t (*reset)(ZS_Runtime* runtime);
  uint32_t (*parameter_value)(ZS_Runtime* runtime, uint32_t voice, uint32_t id, ZS_RuntimeParameterValue* out);
  uint32_t (*owned_bytes)(ZS_Runtime* runtime, uint64_t* private_bytes, uint64_t* shared_bytes);
  uint32_t (*service)(ZS_Runtime* runtime);
  uint32_t (*voice)(ZS_Runtime* runtime, uint32_t index, ZS_RuntimeVoice* out);
  // The expected generation must be the one that is playing, otherwise the pattern is refused as
  // stale.
  uint32_t (*submit_pattern)(ZS_Runtime* runtime, const ZS_RuntimePattern* pattern, uint64_t expected_generation,
                             uint64_t* pattern_generation);
  uint32_t (*advance_idle)(ZS_Runtime* runtime, uint64_t frames);
} ZS_RuntimeApi;

typedef struct ZS_RuntimeSidechainApi {
  uint32_t size;  // 24
  uint32_t version;
  uint32_t (*process)(ZS_Runtime* runtime, const ZS_RuntimeBlock* block, const ZS_SidechainInput* input,
                      ZS_RuntimeReadback* readback);
  uint32_t (*readback)(ZS_Runtime* runtime, ZS_DuckingReadback* out);
} ZS_RuntimeSidechainApi;

typedef struct ZS_RuntimeStreamApi {
  uint32_t size;  // 24
  uint32_t version;
  uint32_t (*bind)(ZS_Runtime* runtime, uint32_t index, const ZS_MidiStream* binding);
  uint32_t (*idle)(ZS_Runtime* runtime, uint32_t index, uint32_t* out);
} ZS_RuntimeStreamApi;

typedef struct ZS_RuntimeControlApi {
  uint32_t size;  // 24
  uint32_t version;
  uint32_t (*panic_source)(ZS_Runtime* runtime, uint64_t source_key);
  uint64_t (*accepted_generation)(ZS_Runtime* runtime);
} ZS_RuntimeControlApi;

// Two 32-bit words and nine 8-byte pointers make 80 bytes.
typedef struct ZS_RuntimePortApi {
  uint32_t size;  // 80
  uint32_t version;
  uint32_t (*create)(ZS_Runtime* runtime, uint64_t raw_key, uint64_t semantic_key, ZS_NotePort** out);
  void (*destroy)(ZS_NotePort* port);
  uint32_t (*begin)(ZS_NotePort* port);
  void (*transport)(ZS_NotePort* port, uint32_t flags);
  void (*reset)(ZS_NotePort* port);
  // The returned events lie in the port's own buffer, which the next begin, event, packet or reset
  // clears, so use them before calling again.
  uint32_t (*event)(ZS_NotePort* port, const ZS_Event* event, uint32_t frames, const ZS_Event** out,
                    uint32_t* count);
  uint32_t (*packet)(ZS_NotePort* port, const ZS_MidiPacket* packet, uint32_t frames, const ZS_Event** out,
                     uint32_t* count);
  void (*finish)(ZS_NotePort* port);
  bool (*contains)(ZS_NotePort* port, uint64_t host_note, uint32_t channel, uint32_t note);
} ZS_RuntimePortApi;

ZS_EXPORT const ZS_RuntimeApi* zs_runtime_get_api(uint32_t version);
ZS_EXPORT const ZS_RuntimeSidechainApi* zs_runtime_get_sidechain_api(uint32_t version);
ZS_EXPORT const ZS_RuntimeStreamApi* zs_runtime_get_stream_api(uint32_t version);
// Versions 1 and 2 both yield the same table, whose own version field reads 2.
ZS_EXPORT const ZS_RuntimeControlApi* zs_runtime_get_control_api(uint32_t version);
ZS_EXPORT const ZS_RuntimePortApi* zs_runtime_get_port_api(uint32_t version);

#ifdef __cplusplus
}  // extern "C"

// These sizes hold only with 8-byte pointers, so a 32-bit build stops here.
static_assert(sizeof(ZS_RuntimeApi) == 208);
static_assert(sizeof(ZS_RuntimeSidechainApi) == 24);
static_assert(sizeof(ZS_RuntimeStreamApi) == 24);
static_assert(sizeof(ZS_RuntimeControlApi) == 24);
static_assert(sizeof(ZS_RuntimePortApi) == 80);
#endif
