// The CLAP plug-in interface as this system uses it, host and plug-in side:
// version, entry, factories, host and plug-in records, events, process
// records and streams. Binary compatible with the published C interface
// (same records, field order, slot order, identifiers and constants), so that
// plug-ins and hosts built elsewhere meet ours; the extensions are in
// extensions.h.
#pragma once

#include <cstddef>
#include <cstdint>


extern "C" {

// An unsigned 32-bit identifier. Only the highest value is set aside as invalid, so 0 is an
// ordinary id and must not be tested for as "none".
typedef std::uint32_t clap_id;
inline constexpr clap_id CLAP_INVALID_ID = UINT32_MAX;
inline constexpr std::size_t CLAP_NAME_SIZE = 256;
inline constexpr std::size_t CLAP_PATH_SIZE = 1024;

struct clap_version {
    std::uint32_t major;
    std::uint32_t minor;
    std::uint32_t revision;
};
// A plug-in or host is compatible when its major version is at least 1.
inline constexpr bool clap_version_is_compatible(clap_version v) { return v.major >= 1; }

// The strings and function pointers cross a binary boundary, so members here can't be reordered or
// inserted. The 12-byte version is followed by 4 bytes of padding, which puts init at 16, and
// three pointers bring the record to 40.
struct clap_plugin_entry {
    clap_version clap_version;
    bool (*init)(const char* plugin_path);
    void (*deinit)();
    // Returns an untyped pointer: the id asked for decides which factory record the caller casts
    // it to, so id and cast must agree.
    const void* (*get_factory)(const char* factory_id);
};

// Each callback takes the host record itself, through which the host's implementation gets back to
// its own state in host_data.
struct clap_host {
    clap_version clap_version;
    void* host_data;
    const char* name;
    const char* vendor;
    const char* url;
    const char* version;
    const void* (*get_extension)(const clap_host* host, const char* extension_id);
    void (*request_restart)(const clap_host* host);
    void (*request_process)(const clap_host* host);
    void (*request_callback)(const clap_host* host);
};

struct clap_plugin_descriptor {
    clap_version clap_version;
    const char* id;
    const char* name;
    const char* vendor;
    const char* url;
    const char* manual_url;
    const char* support_url;
    const char* version;
    const char* description;
    const char* const* features;  // null-terminated
};

// Events. Every event begins with this header; `time` is the sample offset
// within the block.
struct clap_event_header {
    // Byte size of the whole event, not of this header alone: a clap_event_note carries 40 here,
    // not 16. A copy made from a header pointer relies on it.
    std::uint32_t size;
    std::uint32_t time;
    // Qualifies `type`: type numbers have the meanings below only in the core space, so check this
    // before casting the header to a larger record.
    std::uint16_t space_id;
    std::uint16_t type;
    std::uint32_t flags;
};
inline constexpr std::uint16_t CLAP_CORE_EVENT_SPACE_ID = 0;

// Separate bits, combined with OR in the header's flags: an event that is both live and not to be
// recorded carries 3.
enum : std::uint32_t { CLAP_EVENT_IS_LIVE = 1u << 0, CLAP_EVENT_DONT_RECORD = 1u << 1 };

// The underlying type matches the 16-bit `type` field of the header. These numbers travel between
// binaries, so existing ones can't be renumbered.
enum : std::uint16_t {
    CLAP_EVENT_NOTE_ON = 0,
    CLAP_EVENT_NOTE_OFF = 1,
    CLAP_EVENT_NOTE_CHOKE = 2,
    CLAP_EVENT_NOTE_END = 3,
    CLAP_EVENT_NOTE_EXPRESSION = 4,
    CLAP_EVENT_PARAM_VALUE = 5,
    CLAP_EVENT_PARAM_MOD = 6,
    CLAP_EVENT_PARAM_GESTURE_BEGIN = 7,
    CLAP_EVENT_PARAM_GESTURE_END = 8,
    CLAP_EVENT_TRANSPORT = 9,
    CLAP_EVENT_MIDI = 10,
    CLAP_EVENT_MIDI_SYSEX = 11,
    CLAP_EVENT_MIDI2 = 12,
};

// The header comes first in this and every other event record, so a pointer to the event and a
// pointer to its header are the same address. The ids and key are signed, which leaves room for -1
// as a wildcard.
struct clap_event_note {
    clap_event_header header;
    std::int32_t note_id;
    std::int16_t port_index;
    std::int16_t channel;
    std::int16_t key;
    double velocity;
};

enum : std::int32_t {
    CLAP_NOTE_EXPRESSION_VOLUME = 0,
    CLAP_NOTE_EXPRESSION_PAN = 1,
    CLAP_NOTE_EXPRESSION_TUNING = 2,
    CLAP_NOTE_EXPRESSION_VIBRATO = 3,
    CLAP_NOTE_EXPRESSION_EXPRESSION = 4,
    CLAP_NOTE_EXPRESSION_BRIGHTNESS = 5,
    CLAP_NOTE_EXPRESSION_PRESSURE = 6,
};

struct clap_event_note_expression {
    clap_event_header header;
    std::int32_t expression_id;
    std::int32_t note_id;
    std::int16_t port_index;
    std::int16_t channel;
    std::int16_t key;
    double value;
};

struct clap_event_param_value {
    clap_event_header header;
    clap_id param_id;
    // Pointer-aligned, so 4 bytes of padding follow param_id and this lands at 24; the value lands
    // at 48 after 6 more behind key.
    void* cookie;
    std::int32_t note_id;
    std::int16_t port_index;
    std::int16_t channel;
    std::int16_t key;
    double value;
};

// Same layout as clap_event_param_value, but the last field is an offset applied on top of the
// parameter's value and doesn't replace it. Only the header's type tells the two apart.
struct clap_event_param_mod {
    clap_event_header header;
    clap_id param_id;
    void* cookie;
    std::int32_t note_id;
    std::int16_t port_index;
    std::int16_t channel;
    std::int16_t key;
    double amount;
};

struct clap_event_param_gesture {
    clap_event_header header;
    clap_id param_id;
};

// Musical and real time in fixed point: value x 2^31.
typedef std::int64_t clap_beattime;
typedef std::int64_t clap_sectime;
// Multiply to encode, divide to decode: 1.5 beats is 3221225472. A signed 64-bit field then
// reaches just under 2^32 beats or seconds either way.
inline constexpr std::int64_t CLAP_BEATTIME_FACTOR = 1ll << 31;
inline constexpr std::int64_t CLAP_SECTIME_FACTOR = 1ll << 31;

// The HAS bits say which groups of fields in the transport record are filled in; test the bit
// before reading its group.
enum : std::uint32_t {
    CLAP_TRANSPORT_HAS_TEMPO = 1u << 0,
    CLAP_TRANSPORT_HAS_BEATS_TIMELINE = 1u << 1,
    CLAP_TRANSPORT_HAS_SECONDS_TIMELINE = 1u << 2,
    CLAP_TRANSPORT_HAS_TIME_SIGNATURE = 1u << 3,
    CLAP_TRANSPORT_IS_PLAYING = 1u << 4,
    CLAP_TRANSPORT_IS_RECORDING = 1u << 5,
    CLAP_TRANSPORT_IS_LOOP_ACTIVE = 1u << 6,
    CLAP_TRANSPORT_IS_WITHIN_PRE_ROLL = 1u << 7,
};

struct clap_event_transport {
    clap_event_header header;
    std::uint32_t flags;
    clap_beattime song_pos_beats;
    clap_sectime song_pos_seconds;
    // Tempo and its increment are plain doubles, unlike the fixed-point positions around them, so
    // the 2^31 factor must not be applied here.
    double tempo;
    double tempo_inc;
    clap_beattime loop_start_beats;
    clap_beattime loop_end_beats;
    clap_sectime loop_start_seconds;
    clap_sectime loop_end_seconds;
    clap_beattime bar_start;
    std::int32_t bar_number;
    std::uint16_t tsig_num;
    std::uint16_t tsig_denom;
};

struct clap_event_midi {
    clap_event_header header;
    std::uint16_t port_index;
    std::uint8_t data[3];
};

struct clap_event_midi_sysex {
    clap_event_header header;
    std::uint16_t port_index;
    // Only the pointer is part of the 40-byte event. Copying `size` bytes of the header's count
    // duplicates the pointer, not the message, so keeping the event longer needs a copy of the
    // bytes too.
    const std::uint8_t* buffer;
    std::uint32_t size;
};

struct clap_event_midi2 {
    clap_event_header header;
    std::uint16_t port_index;
    std::uint32_t data[4];
};

struct clap_input_events {
    void* ctx;
    std::uint32_t (*size)(const clap_input_events* list);
    const clap_event_header* (*get)(const clap_input_events* list, std::uint32_t index);
};

struct clap_output_events {
    void* ctx;
    // The result must be checked: false means the event was not taken.
    bool (*try_push)(const clap_output_events* list, const clap_event_header* event);
};

// Audio of one port: channel pointers in 32- or 64-bit samples; bit i of
// `constant_mask` says channel i holds one value for the whole block.
struct clap_audio_buffer {
    float** data32;
    double** data64;
    std::uint32_t channel_count;
    std::uint32_t latency;
    // With 64 bits, only channels 0 to 63 can be described. A stereo buffer with both channels
    // constant has mask 3.
    std::uint64_t constant_mask;
};

enum : std::int32_t {
    // Error is 0, so a zeroed status reads as a failure, not as success.
    CLAP_PROCESS_ERROR = 0,
    CLAP_PROCESS_CONTINUE = 1,
    CLAP_PROCESS_CONTINUE_IF_NOT_QUIET = 2,
    CLAP_PROCESS_TAIL = 3,
    CLAP_PROCESS_SLEEP = 4,
};
typedef std::int32_t clap_process_status;

struct clap_process {
    std::int64_t steady_time;  // -1 when the host has none
    std::uint32_t frames_count;
    const clap_event_transport* transport;
    // The const covers the buffer records, not the samples: data32 and data64 still lead to
    // writable memory, so the compiler won't stop a write to an input.
    const clap_audio_buffer* audio_inputs;
    clap_audio_buffer* audio_outputs;
    std::uint32_t audio_inputs_count;
    std::uint32_t audio_outputs_count;
    const clap_input_events* in_events;
    const clap_output_events* out_events;
};

// Twelve pointers, 96 bytes. Calls nest: init before activate, activate before start_processing,
// and the reverse on the way down to destroy.
struct clap_plugin {
    const clap_plugin_descriptor* desc;
    void* plugin_data;
    bool (*init)(const clap_plugin* plugin);
    void (*destroy)(const clap_plugin* plugin);
    bool (*activate)(const clap_plugin* plugin, double sample_rate, std::uint32_t min_frames_count,
                     std::uint32_t max_frames_count);
    void (*deactivate)(const clap_plugin* plugin);
    bool (*start_processing)(const clap_plugin* plugin);
    void (*stop_processing)(const clap_plugin* plugin);
    void (*reset)(const clap_plugin* plugin);
    clap_process_status (*process)(const clap_plugin* plugin, const clap_process* process);
    const void* (*get_extension)(const clap_plugin* plugin, const char* id);
    void (*on_main_thread)(const clap_plugin* plugin);
};

// Compare by content, not by address: host and plug-in are separate binaries, each with its own
// copy of the text.
inline constexpr char CLAP_PLUGIN_FACTORY_ID[] = "clap.plugin-factory";

struct clap_plugin_factory {
    std::uint32_t (*get_plugin_count)(const clap_plugin_factory* factory);
    const clap_plugin_descriptor* (*get_plugin_descriptor)(const clap_plugin_factory* factory,
                                                           std::uint32_t index);
    const clap_plugin* (*create_plugin)(const clap_plugin_factory* factory, const clap_host* host,
                                        const char* plugin_id);
};

struct clap_istream {
    void* ctx;
    // Bytes read; 0 at the end, negative on error.
    std::int64_t (*read)(const clap_istream* stream, void* buffer, std::uint64_t size);
};

struct clap_ostream {
    void* ctx;
    // Bytes written; negative on error.
    std::int64_t (*write)(const clap_ostream* stream, const void* buffer, std::uint64_t size);
};

}  // extern "C"

// These checks pin the layout for 8-byte pointers; a 32-bit build stops here. A changed field type
// or order that moves a checked size or offset fails to compile instead of misreading another
// binary's records.
static_assert(sizeof(clap_version) == 12);
static_assert(sizeof(clap_plugin_entry) == 40 && offsetof(clap_plugin_entry, init) == 16);
static_assert(sizeof(clap_host) == 88 && offsetof(clap_host, get_extension) == 56);
static_assert(sizeof(clap_plugin_descriptor) == 88 && offsetof(clap_plugin_descriptor, features) == 80);
static_assert(sizeof(clap_event_header) == 16);
static_assert(sizeof(clap_event_note) == 40 && offsetof(clap_event_note, velocity) == 32);
static_assert(sizeof(clap_event_note_expression) == 40 && offsetof(clap_event_note_expression, value) == 32);
static_assert(sizeof(clap_event_param_value) == 56 && offsetof(clap_event_param_value, cookie) == 24 &&
              offsetof(clap_event_param_value, value) == 48);
static_assert(sizeof(clap_event_param_mod) == 56);
static_assert(sizeof(clap_event_param_gesture) == 20);
static_assert(sizeof(clap_event_transport) == 104 && offsetof(clap_event_transport, song_pos_beats) == 24 &&
              offsetof(clap_event_transport, bar_number) == 96 && offsetof(clap_event_transport, tsig_denom) == 102);
static_assert(sizeof(clap_event_midi) == 24 && offsetof(clap_event_midi, data) == 18);
static_assert(sizeof(clap_event_midi_sysex) == 40);
static_assert(sizeof(clap_event_midi2) == 36);
static_assert(sizeof(clap_input_events) == 24 && sizeof(clap_output_events) == 16);
static_assert(sizeof(clap_audio_buffer) == 32 && offsetof(clap_audio_buffer, constant_mask) == 24);
static_assert(sizeof(clap_process) == 64 && offsetof(clap_process, in_events) == 48);
static_assert(sizeof(clap_plugin) == 96 && offsetof(clap_plugin, on_main_thread) == 88);
static_assert(sizeof(clap_plugin_factory) == 24);
static_assert(sizeof(clap_istream) == 16 && sizeof(clap_ostream) == 16);
