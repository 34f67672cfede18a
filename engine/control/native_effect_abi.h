// The records and function table a native effect runtime library (the
// limiter) offers through `zl_runtime_get_api`, as the engine relies on them.
// Little-endian, 64-bit pointers; every size and offset is asserted.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {

// Fixes the binary contract between the engine and an effect library. The library fills in the
// function table, whose capability query yields the entries that describe the effect and create an
// instance; the table's other calls then configure, activate and run that instance. Audio and
// parameter events go in with a block, and current values, latency and tail come out through a
// readback. Each record opens with its own size in bytes, so that either side can refuse a layout
// it does not share.
typedef struct ZL_Config {
    uint32_t size;  // 32
    uint32_t version;  // 1
    double sample_rate;
    uint32_t max_frames;
    uint32_t channels;  // 2
    uint8_t reserved[8];
} ZL_Config;

// `frame` is an offset into the block that carries the event, and `sequence` settles the order of
// events on the same frame.
typedef struct ZL_Event {
    uint32_t size;  // 64
    uint32_t frame;
    uint32_t parameter_id;
    uint32_t reserved0;
    double value;  // plain
    uint64_t sequence;
    double reserved1;
    uint32_t flags;  // 0 host automation, 2 a live edit
    uint8_t reserved2[20];
} ZL_Event;

// Channels are separate arrays, not interleaved. The engine passes the same buffers as input and
// output, so processing has to work in place, and it sends blocks of 0 frames just to deliver
// events.
typedef struct ZL_Block {
    uint32_t size;  // 56
    uint32_t frames;
    const float* input_left;
    const float* input_right;
    float* output_left;
    float* output_right;
    const ZL_Event* events;
    uint32_t event_count;
    uint32_t event_size;  // 64
} ZL_Block;

// The text arrays may arrive without a terminator; the engine checks for one before it accepts the
// record.
typedef struct ZL_Parameter {
    uint32_t size;  // 88
    uint32_t id;
    uint32_t flags;  // bit 0 published, bit 1 automatable and settable
    uint32_t kind;   // 2 integer
    double minimum;
    double maximum;
    double default_value;
    char name[32];
    char unit[16];
} ZL_Parameter;

typedef struct ZL_Descriptor {
    uint32_t size;  // 152
    uint32_t version;
    char identity[64];
    char name[64];
    uint32_t inputs;
    uint32_t outputs;
    uint32_t max_frames;
    uint32_t max_events;
} ZL_Descriptor;

// `values` follows the catalogue's order, in plain units. The layout adds up as 4 + 44 + 4 + 4 +
// 48 + 128 = 232 bytes.
typedef struct ZL_Readback {
    uint32_t size;  // 232
    uint8_t reserved0[44];
    uint32_t latency_frames;
    uint32_t tail_frames;
    double values[6];
    uint8_t reserved1[128];
} ZL_Readback;

// Holds the place of an entry the engine does not call, so that the entries after it keep their
// offsets.
typedef void (*ZL_Unused)(void);

// Two 4-byte fields and 22 pointers make 8 + 22 * 8 = 184 bytes. Entries are found by position
// alone, so none may be added, dropped or moved.
typedef struct ZL_RuntimeApi {
    uint32_t size;  // 184
    uint32_t version;
    ZL_Unused entry1;
    void (*destroy)(void* instance);
    uint32_t (*configure)(void* instance, const ZL_Config* config);
    uint32_t (*activate)(void* instance);
    void (*deactivate)(void* instance);
    void (*reset)(void* instance);
    uint32_t (*process)(void* instance, const ZL_Block* block);
    ZL_Unused entry8;
    uint32_t (*request_snapshot)(void* instance, uint64_t* ticket);
    // Called twice for one answer: with a null buffer to learn the length, then with a buffer of
    // that size.
    uint32_t (*take_snapshot)(void* instance, uint64_t ticket, uint8_t* buffer, uint64_t capacity, uint64_t* length);
    uint32_t (*begin_restore)(void* instance, const uint8_t* bytes, uint64_t length, uint64_t* ticket);
    ZL_Unused entry12;
    uint32_t (*restore_status)(void* instance, uint64_t ticket, uint32_t* status);
    ZL_Unused entry14;
    ZL_Unused entry15;
    uint32_t (*parameter_info)(uint32_t index, ZL_Parameter* out);
    // The engine passes direction 0 for normalized to plain and 1 for plain to normalized.
    uint32_t (*convert)(uint32_t id, uint32_t direction, double* out, double value);
    ZL_Unused entry18;
    ZL_Unused entry19;
    ZL_Unused entry20;
    ZL_Unused entry21;
    uint32_t (*query_capability)(const char* identifier, uint32_t size, void* out);
} ZL_RuntimeApi;

typedef struct ZL_HostCapability {
    uint32_t size;  // 32
    uint32_t version;
    uint32_t (*describe)(ZL_Descriptor* out);
    uint32_t (*create)(const uint8_t* uuid, void** instance);
    uint32_t (*readback)(void* instance, ZL_Readback* out);
} ZL_HostCapability;

typedef struct ZL_EditorCapability {
    uint32_t size;  // 48
    uint32_t version;
    ZL_Unused entries[4];
    uint64_t token;  // non-zero
} ZL_EditorCapability;

typedef uint32_t (*ZL_GetApi)(uint32_t version, uint32_t size, ZL_RuntimeApi* out);

}  // extern "C"

// A field changed by mistake stops the build here instead of shifting what the library reads.
static_assert(sizeof(ZL_Config) == 32 && offsetof(ZL_Config, sample_rate) == 8 && offsetof(ZL_Config, max_frames) == 16);
static_assert(sizeof(ZL_Event) == 64 && offsetof(ZL_Event, value) == 16 && offsetof(ZL_Event, sequence) == 24 &&
              offsetof(ZL_Event, flags) == 40);
static_assert(sizeof(ZL_Block) == 56 && offsetof(ZL_Block, events) == 40 && offsetof(ZL_Block, event_count) == 48);
static_assert(sizeof(ZL_Parameter) == 88 && offsetof(ZL_Parameter, minimum) == 16 && offsetof(ZL_Parameter, name) == 40 &&
              offsetof(ZL_Parameter, unit) == 72);
static_assert(sizeof(ZL_Descriptor) == 152 && offsetof(ZL_Descriptor, name) == 72 && offsetof(ZL_Descriptor, inputs) == 136);
static_assert(sizeof(ZL_Readback) == 232 && offsetof(ZL_Readback, latency_frames) == 48 &&
              offsetof(ZL_Readback, tail_frames) == 52 && offsetof(ZL_Readback, values) == 56);
static_assert(sizeof(ZL_RuntimeApi) == 184 && offsetof(ZL_RuntimeApi, parameter_info) == 128 &&
              offsetof(ZL_RuntimeApi, query_capability) == 176);
static_assert(sizeof(ZL_HostCapability) == 32 && sizeof(ZL_EditorCapability) == 48);
