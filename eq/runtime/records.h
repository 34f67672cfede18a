// Records, status numbers and identifiers that cross the EQ runtime's flat
// interface. This header is the one declaration shared by the runtime, the
// editor library and the format adapter: every layout is pinned below with
// static_asserts so that a change on one side cannot silently break another.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Status numbers returned by every entry and stored in receipts.
typedef uint32_t ZEQ_Status;
enum : uint32_t {
    ZEQ_STATUS_APPLIED = 0,      // done; a queued change applied and settled
    ZEQ_STATUS_QUEUED = 1,       // queued for the audio side, or applied but not settled
    ZEQ_STATUS_INVALID = 2,      // invalid argument, record, value or container
    ZEQ_STATUS_UNSUPPORTED = 3,  // well formed but unsupported
    ZEQ_STATUS_CAPACITY = 4,     // queue full, counter exhausted, buffer too small, no memory
    ZEQ_STATUS_BUSY = 5,         // another edit, gesture, restore or capture in progress
    ZEQ_STATUS_STALE = 6,        // epoch, generation or restore identity no longer matches
    ZEQ_STATUS_LIFECYCLE = 7,    // not allowed in the instance's lifecycle state
    ZEQ_STATUS_UNAVAILABLE = 8,  // nothing to act on
    ZEQ_STATUS_SUPERSEDED = 9,   // receipts only: applied, then replaced before settling
    ZEQ_STATUS_IO_FAILURE = 10,  // opening, reading or writing a file failed
    ZEQ_STATUS_CANCELLED = 11,   // receipts only: a queued restore was cancelled
};

// Who made a change.
typedef uint32_t ZEQ_Origin;
enum : uint32_t {
    ZEQ_ORIGIN_AUTOMATION = 0,
    ZEQ_ORIGIN_EDITOR = 1,
    ZEQ_ORIGIN_HOST_CONTROL = 2,
};

// Owner tokens are handed out from this value upwards; 0 never names an owner.
#define ZEQ_FIRST_OWNER_TOKEN (UINT64_C(1) << 63)
// A command generation that matches any base generation.
#define ZEQ_ANY_GENERATION UINT64_MAX
#define ZEQ_RECORD_VERSION 1u
// The EQ's identity in ZEQ_Info: fixed for the life of the product.
#define ZEQ_IDENTITY "6672caaf-0bb3-478b-9bf5-729974531008"
#define ZEQ_PLUGIN_ID "studio.zendri.eq"
#define ZEQ_INFO_FIXED_WORD 63u
#define ZEQ_PARAMETER_COUNT 410u
#define ZEQ_BAND_COUNT 24u

typedef struct ZEQ_Info {
    uint32_t size;  // 96
    uint32_t version;
    uint32_t fixed_word;  // ZEQ_INFO_FIXED_WORD
    uint32_t parameter_count;
    uint32_t factory_preset_count;
    uint32_t reserved;
    char identity[37];  // ZEQ_IDENTITY, NUL-terminated
    uint8_t reserved_bytes[3];
    char plugin_id[32];  // ZEQ_PLUGIN_ID, zero padded
} ZEQ_Info;

typedef struct ZEQ_Parameter {
    uint32_t size;  // 192
    uint32_t version;
    uint32_t id;
    uint32_t scale;  // 0 linear, 1 logarithmic, 2 stepped
    uint32_t flags;
    uint32_t fixed_word;  // 1
    double minimum;
    double maximum;
    double default_value;
    char key[64];
    char label[64];
    char unit[16];
} ZEQ_Parameter;

typedef struct ZEQ_Config {
    uint32_t size;  // 40
    uint32_t version;
    double sample_rate;
    uint32_t max_frames;
    uint32_t input_channels;
    uint32_t output_channels;
    uint32_t sidechain_channels;
    uint32_t sample_bits;  // 32 or 64
    uint32_t reserved;
} ZEQ_Config;

typedef struct ZEQ_Audio {
    uint32_t size;  // exactly 80
    uint32_t version;
    uint32_t frames;
    uint32_t channels;
    uint32_t sidechain_channels;
    uint32_t sample_bits;
    uint32_t offline;
    uint32_t reserved;
    const void* inputs[2];
    void* outputs[2];
    const void* sidechain[2];
} ZEQ_Audio;

typedef struct ZEQ_Event {
    uint32_t size;  // exactly 64
    uint32_t frame;
    uint32_t id;
    uint32_t kind;  // 0 set, 1 ramp (normalized), 2 begin gesture, 3 and 4 end gesture
    uint32_t origin;
    uint32_t flags;  // bit 0: write base (kind 0 only)
    uint64_t sequence;
    uint64_t gesture;
    double value;
    double start;
    uint32_t frames;
    uint32_t reserved;
} ZEQ_Event;

typedef struct ZEQ_Value {
    uint32_t id;
    uint32_t reserved;
    double value;
} ZEQ_Value;

typedef struct ZEQ_Command {
    uint32_t size;  // exactly 72
    uint32_t version;
    uint32_t kind;
    uint32_t origin;
    uint64_t epoch;
    uint64_t transaction;
    uint64_t generation;
    uint64_t gesture;
    uint32_t count;
    uint32_t argument;
    uint32_t destination;
    uint32_t reserved;
    const ZEQ_Value* values;
} ZEQ_Command;

typedef struct ZEQ_Receipt {
    uint32_t size;  // exactly 48
    uint32_t status;
    uint64_t epoch;
    uint64_t transaction;
    uint64_t accepted_generation;
    uint64_t applied_generation;
    uint64_t settled_generation;
} ZEQ_Receipt;

typedef struct ZEQ_Observation {
    uint32_t size;  // 17056 (17016 before the drop counters)
    uint32_t version;
    uint64_t epoch;
    uint64_t clock;
    uint64_t generation;
    uint64_t base_generation;
    uint64_t applied_generation;
    uint64_t settled_generation;
    uint64_t faults;
    uint64_t rejected;
    uint64_t tail_frames;
    uint32_t active;
    uint32_t available_bands;
    uint32_t remaining_ramps;
    uint32_t topology_frames;
    uint32_t valid_observations;
    uint32_t sidechain_channels;
    uint32_t tail_valid;
    uint32_t selected;
    uint32_t dirty;
    uint32_t history_count;
    uint32_t history_cursor;
    uint32_t reserved;
    double base[410];
    double requested[410];
    double applied[410];
    uint64_t owner_token[410];
    uint32_t owner_origin[410];
    uint32_t automated[410];
    double dynamic_gain[24];
    double input_peak[2];
    double output_peak[2];
    double detector_level[24];
    uint32_t detector_available;
    uint32_t dynamics_return_frames;
    uint32_t audition_mode;
    uint32_t audition_slot;
    uint32_t audition_request_mode;
    uint32_t audition_request_slot;
    uint32_t audition_origin;
    uint32_t audition_level_valid;
    uint32_t audition_hold_frames;
    uint32_t audition_settle_frames;
    uint64_t audition_owner;
    double audition_mix;
    double sample_rate;
    uint32_t main_channels;
    uint32_t sample_bits;
    // Host events the processor dropped, by cause, and blocks it refused
    // (saturating, for the instance's life); host values waiting for a
    // topology transition to end; well-formed host values refused because a
    // band's values together broke a band rule (saturating at 2^32 - 1, in
    // what was a reserved field). Callers that pass the older size (17016)
    // get the fields above only.
    uint64_t dropped_malformed_events;
    uint64_t dropped_foreign_events;
    uint64_t dropped_unordered_events;
    uint64_t refused_blocks;
    uint32_t waiting_values;
    uint32_t dropped_refused_values;
} ZEQ_Observation;

typedef struct ZEQ_AudioSnapshot {
    uint32_t size;  // 6608
    uint32_t version;
    uint64_t epoch;
    uint64_t generation;
    uint64_t base_generation;
    uint64_t tail_frames;
    uint32_t tail_valid;
    uint32_t reserved;
    double requested[410];
    double applied[410];
} ZEQ_AudioSnapshot;

typedef struct ZEQ_Spectrum {
    uint32_t size;  // 24688
    uint32_t version;
    uint32_t fft_length;  // 2048
    uint32_t bin_count;   // 1025
    uint32_t selector;
    uint32_t available;
    uint32_t frozen;
    uint32_t reserved;
    uint64_t epoch;
    uint64_t serial;
    uint64_t clock;
    uint64_t generation;
    uint64_t dropped;
    uint64_t restarts;
    double sample_rate;
    float level_db[3][1025];  // input, output, sidechain
    float peak_db[3][1025];
} ZEQ_Spectrum;

// The function table and instance handle are completed by the runtime's
// flat interface; clients only ever hold pointers to them.
typedef struct ZEQ_Api ZEQ_Api;
typedef struct ZEQ_Instance ZEQ_Instance;

// The library's single entry point: the table for version 1 when
// 8 <= size <= 264, else null. The size is the caller's sizeof(ZEQ_Api),
// passed as a 64-bit value.
typedef const ZEQ_Api* (*ZEQ_GetApiFunction)(uint32_t version, uint64_t size);
const ZEQ_Api* zeq_runtime_get_api(uint32_t version, uint64_t size);

}  // extern "C"

namespace zendri::eq {

// The text the editor shows for a status; anything above 8 reads as
// "Command unavailable".
const char* status_text(uint32_t status) noexcept;

}  // namespace zendri::eq

#define ZEQ_CHECK_FIELD(record, field, offset) \
    static_assert(offsetof(record, field) == (offset), #record "." #field " moved")

static_assert(sizeof(double) == 8 && sizeof(void*) == 8, "the records assume LP64 with IEEE doubles");
static_assert(sizeof(ZEQ_IDENTITY) == 37 && sizeof(ZEQ_PLUGIN_ID) <= 32);

static_assert(sizeof(ZEQ_Info) == 96);
ZEQ_CHECK_FIELD(ZEQ_Info, fixed_word, 8);
ZEQ_CHECK_FIELD(ZEQ_Info, parameter_count, 12);
ZEQ_CHECK_FIELD(ZEQ_Info, factory_preset_count, 16);
ZEQ_CHECK_FIELD(ZEQ_Info, reserved, 20);
ZEQ_CHECK_FIELD(ZEQ_Info, identity, 24);
ZEQ_CHECK_FIELD(ZEQ_Info, reserved_bytes, 61);
ZEQ_CHECK_FIELD(ZEQ_Info, plugin_id, 64);

static_assert(sizeof(ZEQ_Parameter) == 192);
ZEQ_CHECK_FIELD(ZEQ_Parameter, id, 8);
ZEQ_CHECK_FIELD(ZEQ_Parameter, scale, 12);
ZEQ_CHECK_FIELD(ZEQ_Parameter, flags, 16);
ZEQ_CHECK_FIELD(ZEQ_Parameter, fixed_word, 20);
ZEQ_CHECK_FIELD(ZEQ_Parameter, minimum, 24);
ZEQ_CHECK_FIELD(ZEQ_Parameter, maximum, 32);
ZEQ_CHECK_FIELD(ZEQ_Parameter, default_value, 40);
ZEQ_CHECK_FIELD(ZEQ_Parameter, key, 48);
ZEQ_CHECK_FIELD(ZEQ_Parameter, label, 112);
ZEQ_CHECK_FIELD(ZEQ_Parameter, unit, 176);

static_assert(sizeof(ZEQ_Config) == 40);
ZEQ_CHECK_FIELD(ZEQ_Config, sample_rate, 8);
ZEQ_CHECK_FIELD(ZEQ_Config, max_frames, 16);
ZEQ_CHECK_FIELD(ZEQ_Config, input_channels, 20);
ZEQ_CHECK_FIELD(ZEQ_Config, output_channels, 24);
ZEQ_CHECK_FIELD(ZEQ_Config, sidechain_channels, 28);
ZEQ_CHECK_FIELD(ZEQ_Config, sample_bits, 32);
ZEQ_CHECK_FIELD(ZEQ_Config, reserved, 36);

static_assert(sizeof(ZEQ_Audio) == 80);
ZEQ_CHECK_FIELD(ZEQ_Audio, frames, 8);
ZEQ_CHECK_FIELD(ZEQ_Audio, channels, 12);
ZEQ_CHECK_FIELD(ZEQ_Audio, sidechain_channels, 16);
ZEQ_CHECK_FIELD(ZEQ_Audio, sample_bits, 20);
ZEQ_CHECK_FIELD(ZEQ_Audio, offline, 24);
ZEQ_CHECK_FIELD(ZEQ_Audio, reserved, 28);
ZEQ_CHECK_FIELD(ZEQ_Audio, inputs, 32);
ZEQ_CHECK_FIELD(ZEQ_Audio, outputs, 48);
ZEQ_CHECK_FIELD(ZEQ_Audio, sidechain, 64);

static_assert(sizeof(ZEQ_Event) == 64);
ZEQ_CHECK_FIELD(ZEQ_Event, frame, 4);
ZEQ_CHECK_FIELD(ZEQ_Event, id, 8);
ZEQ_CHECK_FIELD(ZEQ_Event, kind, 12);
ZEQ_CHECK_FIELD(ZEQ_Event, origin, 16);
ZEQ_CHECK_FIELD(ZEQ_Event, flags, 20);
ZEQ_CHECK_FIELD(ZEQ_Event, sequence, 24);
ZEQ_CHECK_FIELD(ZEQ_Event, gesture, 32);
ZEQ_CHECK_FIELD(ZEQ_Event, value, 40);
ZEQ_CHECK_FIELD(ZEQ_Event, start, 48);
ZEQ_CHECK_FIELD(ZEQ_Event, frames, 56);
ZEQ_CHECK_FIELD(ZEQ_Event, reserved, 60);

static_assert(sizeof(ZEQ_Value) == 16);
ZEQ_CHECK_FIELD(ZEQ_Value, reserved, 4);
ZEQ_CHECK_FIELD(ZEQ_Value, value, 8);

static_assert(sizeof(ZEQ_Command) == 72);
ZEQ_CHECK_FIELD(ZEQ_Command, kind, 8);
ZEQ_CHECK_FIELD(ZEQ_Command, origin, 12);
ZEQ_CHECK_FIELD(ZEQ_Command, epoch, 16);
ZEQ_CHECK_FIELD(ZEQ_Command, transaction, 24);
ZEQ_CHECK_FIELD(ZEQ_Command, generation, 32);
ZEQ_CHECK_FIELD(ZEQ_Command, gesture, 40);
ZEQ_CHECK_FIELD(ZEQ_Command, count, 48);
ZEQ_CHECK_FIELD(ZEQ_Command, argument, 52);
ZEQ_CHECK_FIELD(ZEQ_Command, destination, 56);
ZEQ_CHECK_FIELD(ZEQ_Command, reserved, 60);
ZEQ_CHECK_FIELD(ZEQ_Command, values, 64);

static_assert(sizeof(ZEQ_Receipt) == 48);
ZEQ_CHECK_FIELD(ZEQ_Receipt, status, 4);
ZEQ_CHECK_FIELD(ZEQ_Receipt, epoch, 8);
ZEQ_CHECK_FIELD(ZEQ_Receipt, transaction, 16);
ZEQ_CHECK_FIELD(ZEQ_Receipt, accepted_generation, 24);
ZEQ_CHECK_FIELD(ZEQ_Receipt, applied_generation, 32);
ZEQ_CHECK_FIELD(ZEQ_Receipt, settled_generation, 40);

static_assert(sizeof(ZEQ_Observation) == 17056 && offsetof(ZEQ_Observation, dropped_malformed_events) == 17016);
static_assert(offsetof(ZEQ_Observation, dropped_refused_values) == 17052);
ZEQ_CHECK_FIELD(ZEQ_Observation, epoch, 8);
ZEQ_CHECK_FIELD(ZEQ_Observation, clock, 16);
ZEQ_CHECK_FIELD(ZEQ_Observation, generation, 24);
ZEQ_CHECK_FIELD(ZEQ_Observation, base_generation, 32);
ZEQ_CHECK_FIELD(ZEQ_Observation, applied_generation, 40);
ZEQ_CHECK_FIELD(ZEQ_Observation, settled_generation, 48);
ZEQ_CHECK_FIELD(ZEQ_Observation, faults, 56);
ZEQ_CHECK_FIELD(ZEQ_Observation, rejected, 64);
ZEQ_CHECK_FIELD(ZEQ_Observation, tail_frames, 72);
ZEQ_CHECK_FIELD(ZEQ_Observation, active, 80);
ZEQ_CHECK_FIELD(ZEQ_Observation, available_bands, 84);
ZEQ_CHECK_FIELD(ZEQ_Observation, remaining_ramps, 88);
ZEQ_CHECK_FIELD(ZEQ_Observation, topology_frames, 92);
ZEQ_CHECK_FIELD(ZEQ_Observation, valid_observations, 96);
ZEQ_CHECK_FIELD(ZEQ_Observation, sidechain_channels, 100);
ZEQ_CHECK_FIELD(ZEQ_Observation, tail_valid, 104);
ZEQ_CHECK_FIELD(ZEQ_Observation, selected, 108);
ZEQ_CHECK_FIELD(ZEQ_Observation, dirty, 112);
ZEQ_CHECK_FIELD(ZEQ_Observation, history_count, 116);
ZEQ_CHECK_FIELD(ZEQ_Observation, history_cursor, 120);
ZEQ_CHECK_FIELD(ZEQ_Observation, reserved, 124);
ZEQ_CHECK_FIELD(ZEQ_Observation, base, 128);
ZEQ_CHECK_FIELD(ZEQ_Observation, requested, 3408);
ZEQ_CHECK_FIELD(ZEQ_Observation, applied, 6688);
ZEQ_CHECK_FIELD(ZEQ_Observation, owner_token, 9968);
ZEQ_CHECK_FIELD(ZEQ_Observation, owner_origin, 13248);
ZEQ_CHECK_FIELD(ZEQ_Observation, automated, 14888);
ZEQ_CHECK_FIELD(ZEQ_Observation, dynamic_gain, 16528);
ZEQ_CHECK_FIELD(ZEQ_Observation, input_peak, 16720);
ZEQ_CHECK_FIELD(ZEQ_Observation, output_peak, 16736);
ZEQ_CHECK_FIELD(ZEQ_Observation, detector_level, 16752);
ZEQ_CHECK_FIELD(ZEQ_Observation, detector_available, 16944);
ZEQ_CHECK_FIELD(ZEQ_Observation, dynamics_return_frames, 16948);
ZEQ_CHECK_FIELD(ZEQ_Observation, audition_mode, 16952);
ZEQ_CHECK_FIELD(ZEQ_Observation, audition_slot, 16956);
ZEQ_CHECK_FIELD(ZEQ_Observation, audition_request_mode, 16960);
ZEQ_CHECK_FIELD(ZEQ_Observation, audition_request_slot, 16964);
ZEQ_CHECK_FIELD(ZEQ_Observation, audition_origin, 16968);
ZEQ_CHECK_FIELD(ZEQ_Observation, audition_level_valid, 16972);
ZEQ_CHECK_FIELD(ZEQ_Observation, audition_hold_frames, 16976);
ZEQ_CHECK_FIELD(ZEQ_Observation, audition_settle_frames, 16980);
ZEQ_CHECK_FIELD(ZEQ_Observation, audition_owner, 16984);
ZEQ_CHECK_FIELD(ZEQ_Observation, audition_mix, 16992);
ZEQ_CHECK_FIELD(ZEQ_Observation, sample_rate, 17000);
ZEQ_CHECK_FIELD(ZEQ_Observation, main_channels, 17008);
ZEQ_CHECK_FIELD(ZEQ_Observation, sample_bits, 17012);

static_assert(sizeof(ZEQ_AudioSnapshot) == 6608);
ZEQ_CHECK_FIELD(ZEQ_AudioSnapshot, epoch, 8);
ZEQ_CHECK_FIELD(ZEQ_AudioSnapshot, generation, 16);
ZEQ_CHECK_FIELD(ZEQ_AudioSnapshot, base_generation, 24);
ZEQ_CHECK_FIELD(ZEQ_AudioSnapshot, tail_frames, 32);
ZEQ_CHECK_FIELD(ZEQ_AudioSnapshot, tail_valid, 40);
ZEQ_CHECK_FIELD(ZEQ_AudioSnapshot, reserved, 44);
ZEQ_CHECK_FIELD(ZEQ_AudioSnapshot, requested, 48);
ZEQ_CHECK_FIELD(ZEQ_AudioSnapshot, applied, 3328);

static_assert(sizeof(ZEQ_Spectrum) == 24688);
ZEQ_CHECK_FIELD(ZEQ_Spectrum, fft_length, 8);
ZEQ_CHECK_FIELD(ZEQ_Spectrum, bin_count, 12);
ZEQ_CHECK_FIELD(ZEQ_Spectrum, selector, 16);
ZEQ_CHECK_FIELD(ZEQ_Spectrum, available, 20);
ZEQ_CHECK_FIELD(ZEQ_Spectrum, frozen, 24);
ZEQ_CHECK_FIELD(ZEQ_Spectrum, reserved, 28);
ZEQ_CHECK_FIELD(ZEQ_Spectrum, epoch, 32);
ZEQ_CHECK_FIELD(ZEQ_Spectrum, serial, 40);
ZEQ_CHECK_FIELD(ZEQ_Spectrum, clock, 48);
ZEQ_CHECK_FIELD(ZEQ_Spectrum, generation, 56);
ZEQ_CHECK_FIELD(ZEQ_Spectrum, dropped, 64);
ZEQ_CHECK_FIELD(ZEQ_Spectrum, restarts, 72);
ZEQ_CHECK_FIELD(ZEQ_Spectrum, sample_rate, 80);
ZEQ_CHECK_FIELD(ZEQ_Spectrum, level_db, 88);
ZEQ_CHECK_FIELD(ZEQ_Spectrum, peak_db, 12388);

#undef ZEQ_CHECK_FIELD
