/* The amp runtime's flat interface: the versioned function table that
 * zendri_amp_get_api hands out and every record that crosses it. Shared by
 * the runtime library and the code that loads it (format adapters, editor);
 * plain C so that either side may be written in either language. */
#ifndef ZENDRI_AMP_NATIVE_AMP_API_H
#define ZENDRI_AMP_NATIVE_AMP_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes of every entry. */
#define ZENDRI_AMP_OK 0u
#define ZENDRI_AMP_INVALID_ARGUMENT 1u
/* Every failure of zendri_amp_get_api comes back as this one status, a null table included. */
#define ZENDRI_AMP_VERSION_MISMATCH 2u
#define ZENDRI_AMP_BUSY 3u
#define ZENDRI_AMP_EXHAUSTED 4u
/* The reply entry answers this when the buffer is null or too small, and has by then written the
   needed length, so a caller can measure first and call again. */
#define ZENDRI_AMP_BUFFER 5u
/* inspect_state answers this for bytes it cannot decode; start and reset also answer it for a null
   handle. */
#define ZENDRI_AMP_REFUSED 6u
#define ZENDRI_AMP_PROCESS_FAILED 7u
#define ZENDRI_AMP_INTERNAL 8u

/* Compared for equality by zendri_amp_get_api, so a caller built against any other number gets no
   table at all. */
#define ZENDRI_AMP_API_VERSION 1u
/* Four 32-bit words and 24 function pointers: 16 + 24 * 8 = 208. An entry appended to the table
   must raise this by 8, together with the assertion on the struct's size. */
#define ZENDRI_AMP_API_SIZE 208u
/* The offset at which async_command begins: 16 + 21 * 8 = 184. A caller may therefore know the
   table only up to and including pump; the three entries after it are optional to that caller. */
#define ZENDRI_AMP_API_MINIMUM_SIZE 184u
/* The length of `values` in the readback record is written out separately as 19, so the two have
   to change together. */
#define ZENDRI_AMP_PARAMETER_COUNT 19u
/* 8 MiB. Both inspect_state and set_state turn away a larger size before any decoding starts. */
#define ZENDRI_AMP_MAX_STATE_BYTES 8388608u
#define ZENDRI_AMP_MAX_FRAMES 16384u
#define ZENDRI_AMP_MAX_BLOCK_EVENTS 16384u
#define ZENDRI_AMP_MAX_EVENTS 256u
#define ZENDRI_AMP_MAX_COMMAND_BYTES 65536u

/* Parameter flags. */
#define ZENDRI_AMP_PARAMETER_AUTOMATABLE 1u
#define ZENDRI_AMP_PARAMETER_SWITCH 2u
#define ZENDRI_AMP_PARAMETER_BYPASS 4u

/* Readback flags. */
#define ZENDRI_AMP_READBACK_ACTIVE 1u
#define ZENDRI_AMP_READBACK_PROCESSING 2u
#define ZENDRI_AMP_READBACK_HANDOVER 4u
#define ZENDRI_AMP_READBACK_FAULT_MUTED 8u
#define ZENDRI_AMP_READBACK_AUDIBLE 16u
/* inspect_state sets this when the document holds an opaque payload, and the values beside it are
   then the defaults, not values read from the document. */
#define ZENDRI_AMP_READBACK_READ_ONLY 32u
#define ZENDRI_AMP_READBACK_REFUSED 64u
#define ZENDRI_AMP_READBACK_RESTORE_PENDING 128u
/* The newest request failed: `requested` will not settle until another comes. */
#define ZENDRI_AMP_READBACK_REQUEST_FAILED 256u

/* Opaque to callers: a handle comes from create, is passed back unchanged, and ends with a destroy
   that returns ZENDRI_AMP_OK. */
typedef struct zendri_amp_instance zendri_amp_instance;

typedef struct zendri_amp_parameter {
  /* Set by the caller before the call to at least 48; the parameter entry refuses a smaller record
     and otherwise overwrites this with 48. */
  uint32_t size;
  /* Not the same as the index given to the parameter entry: to_plain and to_normalized look a
     parameter up by this id. */
  uint32_t id;
  uint32_t flags;
  float minimum;
  float maximum;
  float initial;
  /* These three pointers lead into the runtime's own parameter table, so the caller must not free
     them. */
  const char* key;
  const char* name;
  const char* unit;
} zendri_amp_parameter;

typedef struct zendri_amp_config {
  uint32_t size;
  /* Activation accepts exactly 44100, 48000 or 96000. */
  uint32_t sample_rate;
  /* From 1 to ZENDRI_AMP_MAX_FRAMES, both included. */
  uint32_t max_frames;
  uint32_t channels;
} zendri_amp_config;

typedef struct zendri_amp_event {
  uint32_t id;
  uint32_t frame;
  uint32_t source; /* 0 automation, 1 gesture, 2 command value, 3 host value */
  uint32_t phase;  /* 0 value, 1 begin, 2 end, 3 cancel */
  float value;
  /* Fills bytes 20 to 23 so that the 64-bit gesture starts at 24 without hidden padding. */
  uint32_t reserved;
  uint64_t gesture;
} zendri_amp_event;

typedef struct zendri_amp_audio {
  uint32_t size;
  uint32_t frames;
  uint32_t event_count;
  uint32_t channels;
  const float* input[2];
  float* output[2];
  const zendri_amp_event* events;
} zendri_amp_audio;

typedef struct zendri_amp_readback {
  uint32_t size;
  uint32_t availability;
  uint32_t latency_frames;
  uint32_t flags;
  uint64_t requested;
  uint64_t applied;
  uint64_t settled;
  uint64_t parameter_generation;
  /* 19 floats take 76 bytes from offset 48, which puts input_peak at 124. */
  float values[19];
  float input_peak[2];
  float output_peak[2];
  uint32_t drain_frames;
  uint32_t receipt_overflow;
  uint32_t automation_mask;
  uint32_t gesture_mask;
  /* Brings the record to 160 bytes, a multiple of the 8 that its 64-bit fields need for alignment. */
  uint32_t reserved;
} zendri_amp_readback;

/* The order of the fields is the contract: a caller receives a leading slice of this struct, so a
   new entry can go only at the end. The size field of a shortened copy still reads 208, so a
   caller must go by the size it asked for. */
typedef struct zendri_amp_api {
  uint32_t size;
  uint32_t major;
  uint32_t minor;
  uint32_t parameter_count;
  uint32_t (*parameter)(uint32_t index, zendri_amp_parameter* out);
  uint32_t (*to_plain)(uint32_t id, float normalized, float* out);
  uint32_t (*to_normalized)(uint32_t id, float plain, float* out);
  uint32_t (*latency_samples)(uint32_t sample_rate, uint32_t* out);
  uint32_t (*inspect_state)(const void* data, uint32_t size, zendri_amp_readback* out);
  uint32_t (*create)(zendri_amp_instance** out);
  uint32_t (*destroy)(zendri_amp_instance* instance);
  uint32_t (*activate)(zendri_amp_instance* instance, const zendri_amp_config* config);
  uint32_t (*deactivate)(zendri_amp_instance* instance);
  uint32_t (*start)(zendri_amp_instance* instance);
  uint32_t (*stop)(zendri_amp_instance* instance);
  uint32_t (*reset)(zendri_amp_instance* instance);
  uint32_t (*flush)(zendri_amp_instance* instance, const zendri_amp_event* events, uint32_t count);
  uint32_t (*process)(zendri_amp_instance* instance, const zendri_amp_audio* audio);
  uint32_t (*readback)(zendri_amp_instance* instance, zendri_amp_readback* out);
  uint32_t (*get_state)(zendri_amp_instance* instance, void* buffer, uint32_t capacity, uint32_t* size);
  uint32_t (*set_state)(zendri_amp_instance* instance, const void* data, uint32_t size);
  uint32_t (*command)(zendri_amp_instance* instance, const char* text, uint32_t length);
  uint32_t (*reply)(zendri_amp_instance* instance, char* buffer, uint32_t capacity, uint32_t* length);
  uint32_t (*duplicate)(zendri_amp_instance* source, zendri_amp_instance* target);
  uint32_t (*pump)(zendri_amp_instance* instance);
  uint32_t (*async_command)(zendri_amp_instance* instance, const char* text, uint32_t length);
  uint32_t (*async_reply)(zendri_amp_instance* instance, char* buffer, uint32_t capacity, uint32_t* length);
  /* Needs at least one event, whereas flush also accepts an empty batch. */
  uint32_t (*enqueue)(zendri_amp_instance* instance, const zendri_amp_event* events, uint32_t count);
} zendri_amp_api;

/* The type to cast the export to after looking it up by name. The table is untyped because the
   caller's copy may be shorter than zendri_amp_api. */
typedef uint32_t (*zendri_amp_get_api_fn)(uint32_t version, uint32_t size, void* table);

/* The library's one export. */
uint32_t zendri_amp_get_api(uint32_t version, uint32_t size, void* table);

#ifdef __cplusplus
}  /* extern "C" */

/* The layout checks are compiled only as C++, so a C-only build does not notice a field that has
   moved. */
static_assert(sizeof(float) == 4 && sizeof(void*) == 8, "the records assume 64-bit pointers");
static_assert(sizeof(zendri_amp_parameter) == 48);
static_assert(offsetof(zendri_amp_parameter, flags) == 8);
static_assert(offsetof(zendri_amp_parameter, initial) == 20);
static_assert(offsetof(zendri_amp_parameter, key) == 24);
static_assert(offsetof(zendri_amp_parameter, name) == 32);
static_assert(offsetof(zendri_amp_parameter, unit) == 40);
static_assert(sizeof(zendri_amp_config) == 16);
static_assert(offsetof(zendri_amp_config, channels) == 12);
static_assert(sizeof(zendri_amp_event) == 32);
static_assert(offsetof(zendri_amp_event, value) == 16);
static_assert(offsetof(zendri_amp_event, reserved) == 20);
static_assert(offsetof(zendri_amp_event, gesture) == 24);
static_assert(sizeof(zendri_amp_audio) == 56);
static_assert(offsetof(zendri_amp_audio, input) == 16);
static_assert(offsetof(zendri_amp_audio, output) == 32);
static_assert(offsetof(zendri_amp_audio, events) == 48);
static_assert(sizeof(zendri_amp_readback) == 160);
static_assert(offsetof(zendri_amp_readback, requested) == 16);
static_assert(offsetof(zendri_amp_readback, parameter_generation) == 40);
static_assert(offsetof(zendri_amp_readback, values) == 48);
static_assert(offsetof(zendri_amp_readback, input_peak) == 124);
static_assert(offsetof(zendri_amp_readback, output_peak) == 132);
static_assert(offsetof(zendri_amp_readback, drain_frames) == 140);
static_assert(offsetof(zendri_amp_readback, receipt_overflow) == 144);
static_assert(offsetof(zendri_amp_readback, automation_mask) == 148);
static_assert(offsetof(zendri_amp_readback, gesture_mask) == 152);
static_assert(offsetof(zendri_amp_readback, reserved) == 156);
static_assert(sizeof(zendri_amp_api) == 208);
static_assert(offsetof(zendri_amp_api, parameter) == 16);
static_assert(offsetof(zendri_amp_api, create) == 56);
static_assert(offsetof(zendri_amp_api, pump) == 176);
/* Must stay equal to ZENDRI_AMP_API_MINIMUM_SIZE, or the smallest accepted table would end in the
   wrong place. */
static_assert(offsetof(zendri_amp_api, async_command) == 184);
static_assert(offsetof(zendri_amp_api, enqueue) == 200);
#endif

#endif
