// The plain records that cross the synth runtime's boundary: timed events,
// transport segments, raw MIDI, the block and activation records, the static
// description and the readbacks, with the family's status codes. This header
// is the one definition that the runtime, the editor bridge, the format
// adapter and the engine's native-instrument path all include; the layout is a
// binary interface (little-endian, 64-bit pointers, fields at fixed offsets,
// padding only where named), so every size and offset is asserted below.
#pragma once

#include <stdint.h>

#include "synth/state/export.h"

#ifdef __cplusplus
extern "C" {
#endif

// Status codes returned by every runtime function, as u32.
enum {
  ZS_STATUS_OK = 0,
  ZS_STATUS_BAD_ARGUMENT = 1,
  ZS_STATUS_BAD_VALUE = 2,         // unknown parameter, voice out of range, value out of range
  ZS_STATUS_REFUSED = 3,           // event or transport refused
  ZS_STATUS_TOO_MANY = 4,          // too many or too large, full buffer, exhausted counter
  ZS_STATUS_UNSUPPORTED_VERSION = 5,
  ZS_STATUS_MALFORMED = 6,
  ZS_STATUS_BAD_EXTENSION = 7,     // also: "not my parameter" from the settings setters
  ZS_STATUS_UNKNOWN_BANK = 8,
  ZS_STATUS_BAD_DEVICE = 9,
  ZS_STATUS_IO_FAILURE = 10,
  ZS_STATUS_WRONG_STATE = 256,
  ZS_STATUS_BUSY = 257,
  ZS_STATUS_NOT_READY = 258,
  ZS_STATUS_OUT_OF_MEMORY = 259,
  ZS_STATUS_CORE_FAILED = 260,
  ZS_STATUS_STALE_GENERATION = 261,
};

// Settings setters answer this for a valid parameter they do not own, so the
// caller can offer it to the next handler.
#define ZS_STATUS_NOT_HANDLED ZS_STATUS_BAD_EXTENSION

enum {
  ZS_MAX_EVENTS = 1024,
  ZS_MAX_SEGMENTS = 32,
  ZS_MAX_BLOCK_FRAMES = 8192,
};

typedef enum ZS_EventType {
  ZS_EVENT_NOTE_ON = 0,
  ZS_EVENT_NOTE_OFF = 1,
  ZS_EVENT_CONTROLLER = 2,
  ZS_EVENT_NOTE_EXPRESSION = 3,
  ZS_EVENT_PARAMETER = 4,
  ZS_EVENT_GESTURE_BEGIN = 5,
  ZS_EVENT_GESTURE_END = 6,
  ZS_EVENT_ALL_NOTES_OFF = 7,
  ZS_EVENT_ALL_SOUND_OFF = 8,
  ZS_EVENT_RESET_CONTROLLERS = 9,
  ZS_EVENT_BEND_RANGE = 10,
  ZS_EVENT_NOTE_ON_ZERO = 11,
  ZS_EVENT_NOTE_CHOKE = 12,
} ZS_EventType;

enum {
  ZS_TRANSPORT_PLAYING = 0x001,
  ZS_TRANSPORT_TEMPO = 0x002,
  ZS_TRANSPORT_BEAT = 0x004,
  ZS_TRANSPORT_POSITION = 0x008,
  ZS_TRANSPORT_LOOP = 0x010,
  ZS_TRANSPORT_METER = 0x020,
  ZS_TRANSPORT_STARTED = 0x040,
  ZS_TRANSPORT_STOPPED = 0x080,
  ZS_TRANSPORT_JUMP = 0x100,
  ZS_TRANSPORT_LOOP_RESTART = 0x200,
};

// Identity of one note.
typedef struct ZS_NoteAddress {
  uint64_t source_key;   // non-zero: the sender
  uint64_t note_serial;  // the sender's id for the note, 0 when it has none
  uint32_t group;        // 0..15
  uint32_t channel;      // 0..15
  uint32_t note;         // 0..127
  uint32_t note_flag;    // 0, or 1 for the sequencer's own notes
} ZS_NoteAddress;

// Bodies of ZS_Event by kind (offsets in the comments are from the event start).
typedef struct ZS_EventNote {  // kinds 0, 1, 11, 12
  ZS_NoteAddress address;      // 16
  double velocity;             // 48; must be 0 for kinds 11 and 12
  uint8_t unused[8];
} ZS_EventNote;

typedef struct ZS_EventExpression {  // kind 3
  ZS_NoteAddress address;            // 16
  uint32_t expression;               // 48: 0 pitch (semitones), 1..3 normalized
  uint32_t unused;
  double value;                      // 56
} ZS_EventExpression;

typedef struct ZS_EventController {  // kind 2
  uint64_t source_key;               // 16
  uint32_t resolution;               // 24: 1 MIDI 1.0 ranges, 2 32-bit values
  uint32_t group;                    // 28
  uint32_t channel;                  // 32
  uint32_t controller;               // 36: 0 control change, 1 pitch bend, 2 channel pressure
  uint32_t number;                   // 40
  uint32_t unused;
  uint32_t value;                    // 48
  uint8_t unused_tail[12];
} ZS_EventController;

typedef struct ZS_EventParameter {  // kinds 4, 5, 6
  uint32_t parameter_id;            // 16
  uint32_t origin;                  // 20: 0..3
  uint64_t gesture;                 // 24
  double value;                     // 32; must be 0 for gesture events
  uint8_t unused[24];
} ZS_EventParameter;

typedef struct ZS_EventScope {  // kinds 7, 8, 9
  uint64_t source_key;          // 16: 0 means every source
  uint32_t group;               // 24: 0..15, 16 all groups
  uint32_t channel;             // 28: 0..15, 16 all channels
  uint8_t unused[32];
} ZS_EventScope;

typedef struct ZS_EventBendRange {  // kind 10
  uint64_t source_key;              // 16
  uint32_t group;                   // 24
  uint32_t channel;                 // 28
  double semitones;                 // 32: 0..96
  uint8_t unused[24];
} ZS_EventBendRange;

typedef struct ZS_Event {
  uint32_t size;      // 64
  uint32_t frame;     // offset in the block, non-decreasing
  uint32_t kind;      // ZS_EventType
  uint32_t reserved;  // 0
  union {
    ZS_EventNote note;
    ZS_EventExpression expression;
    ZS_EventController controller;
    ZS_EventParameter parameter;
    ZS_EventScope scope;
    ZS_EventBendRange bend_range;
    uint8_t body[48];
  };
} ZS_Event;

typedef struct ZS_TransportSegment {
  uint32_t start_frame;
  uint32_t flags;          // ZS_TRANSPORT_*, below 1024
  int64_t position;        // samples; |position| <= 2^50
  int64_t tempo_origin;    // samples at which beat and tempo hold
  double beat;             // beats at the tempo origin
  double tempo;            // beats per minute at the tempo origin
  double tempo_slope;      // beats per minute per sample
  double loop_start;       // beats
  double loop_end;         // beats
  uint32_t meter_numerator;
  uint32_t meter_denominator;
} ZS_TransportSegment;

typedef union ZS_MidiData {
  uint8_t bytes[16];   // protocol 1
  uint32_t words[4];   // protocol 2, machine order
} ZS_MidiData;

typedef struct ZS_RawMidi {
  uint32_t frame;
  uint32_t stream;    // index of a stream bound at activation
  uint32_t protocol;  // 1 MIDI 1.0 bytes, 2 UMP words
  uint32_t length;    // 1..4 bytes or words
  ZS_MidiData data;
} ZS_RawMidi;

typedef struct ZS_MidiPacket {
  uint32_t frame;
  uint32_t adapter;   // 0 or 1; protocol 1 goes to adapter 0 only
  uint32_t protocol;
  uint32_t length;
  ZS_MidiData data;
} ZS_MidiPacket;

typedef struct ZS_MidiStream {
  uint64_t source_key;  // non-zero
  uint32_t group;       // 0..15
  uint32_t protocol;    // 1 or 2
} ZS_MidiStream;

typedef struct ZS_RuntimeBlock {
  uint32_t size;  // 72
  uint32_t frames;
  float* left;
  float* right;
  const ZS_Event* events;
  uint32_t event_count;
  uint32_t raw_count;
  const ZS_RawMidi* raw;
  const ZS_TransportSegment* segments;
  uint32_t segment_count;
  uint32_t reserved;              // 0
  uint64_t expected_generation;   // 0 accepts any
} ZS_RuntimeBlock;

typedef struct ZS_RuntimeConfig {
  uint32_t size;  // 56
  uint32_t max_frames;
  uint32_t voices;
  uint32_t streams;
  double sample_rate;
  ZS_MidiStream stream_bindings[2];
} ZS_RuntimeConfig;

typedef struct ZS_RuntimeInfo {
  uint32_t size;          // 80
  uint32_t version;       // 1
  uint32_t abi_revision;  // always 1
  uint32_t capabilities;
  const char* plugin_id;
  const char* display_name;
  const char* version_text;
  const char* build_identity;
  const char* midi_capabilities;
  uint32_t outputs;
  uint32_t voices;
  uint32_t max_frames;
  uint32_t max_events;
  uint32_t streams;
  uint32_t reserved;
} ZS_RuntimeInfo;

typedef struct ZS_RuntimeReadback {
  uint64_t playing_generation;
  uint32_t status;        // block outcome code
  uint32_t render_state;  // 0 silent, 1 sounding, 2 decaying tail
  uint32_t tail_frames;   // 0xFFFFFFFF when unknown
  uint32_t reserved0;
  uint32_t wet_latency_frames;
  uint32_t active_voices;
  uint32_t held_notes;
  uint32_t sequence_running;
  uint32_t sequence_step;
  uint32_t transport_flags;
  int64_t transport_position;
  double transport_beat;
  double transport_tempo;
  uint64_t pattern_generation;
  uint64_t sequence_events;
  uint32_t sequence_enabled;
  uint32_t sequence_free_running;
  uint32_t sequence_latched;
  // MIDI system messages (exclusive, time code, song position and select,
  // tune request) the bound streams passed by since activation, saturating.
  uint32_t skipped_system;
} ZS_RuntimeReadback;

// A free slot reads all zero but for timbre, which reads 0.5.
typedef struct ZS_RuntimeVoice {
  ZS_NoteAddress address;
  uint32_t active;
  uint32_t held;
  double velocity;      // 0..1
  double pitch_offset;  // semitones
  double pressure;      // 0..1
  double timbre;        // 0..1, 0.5 untouched
} ZS_RuntimeVoice;

typedef struct ZS_RuntimeParameterValue {
  double base;
  double effective;
  uint64_t gesture;
  uint32_t origin;
  uint32_t has_effective;
} ZS_RuntimeParameterValue;

typedef struct ZS_RuntimeStep {
  uint32_t kind;       // 0 rest, 1 note, 2 tie
  int32_t semitones;   // -24..24
  uint32_t velocity;   // 1..127
  uint32_t reserved;   // 0
  double gate;         // 0.05..0.95
} ZS_RuntimeStep;

typedef struct ZS_RuntimePattern {
  ZS_RuntimeStep steps[16];
} ZS_RuntimePattern;

typedef struct ZS_SidechainInput {
  uint32_t size;   // 24
  uint32_t flags;  // 0
  const float* left;
  const float* right;
} ZS_SidechainInput;

typedef struct ZS_DuckingReadback {
  uint32_t size;  // 24
  uint32_t input_present;
  double minimum_gain;
  uint64_t faults;
} ZS_DuckingReadback;

// Checks a block's event array; a status code. Pure, any thread.
ZS_EXPORT uint32_t zs_v1_validate_events(const ZS_Event* events, uint32_t count, uint32_t frames);
// Checks a block's transport segments; a status code. Pure, any thread.
ZS_EXPORT uint32_t zs_v1_validate_transport(const ZS_TransportSegment* segments, uint32_t count,
                                            uint32_t frames, double sample_rate);

#ifdef __cplusplus
}  // extern "C"

#include <cstddef>

static_assert(sizeof(ZS_NoteAddress) == 32);
static_assert(offsetof(ZS_NoteAddress, note_serial) == 8 && offsetof(ZS_NoteAddress, group) == 16 &&
              offsetof(ZS_NoteAddress, channel) == 20 && offsetof(ZS_NoteAddress, note) == 24 &&
              offsetof(ZS_NoteAddress, note_flag) == 28);

static_assert(sizeof(ZS_Event) == 64);
static_assert(offsetof(ZS_Event, frame) == 4 && offsetof(ZS_Event, kind) == 8 &&
              offsetof(ZS_Event, reserved) == 12 && offsetof(ZS_Event, body) == 16);
static_assert(offsetof(ZS_Event, note.address) == 16 && offsetof(ZS_Event, note.velocity) == 48);
static_assert(offsetof(ZS_Event, expression.expression) == 48 && offsetof(ZS_Event, expression.value) == 56);
static_assert(offsetof(ZS_Event, controller.source_key) == 16 && offsetof(ZS_Event, controller.resolution) == 24 &&
              offsetof(ZS_Event, controller.group) == 28 && offsetof(ZS_Event, controller.channel) == 32 &&
              offsetof(ZS_Event, controller.controller) == 36 && offsetof(ZS_Event, controller.number) == 40 &&
              offsetof(ZS_Event, controller.value) == 48);
static_assert(offsetof(ZS_Event, parameter.parameter_id) == 16 && offsetof(ZS_Event, parameter.origin) == 20 &&
              offsetof(ZS_Event, parameter.gesture) == 24 && offsetof(ZS_Event, parameter.value) == 32);
static_assert(offsetof(ZS_Event, scope.source_key) == 16 && offsetof(ZS_Event, scope.group) == 24 &&
              offsetof(ZS_Event, scope.channel) == 28);
static_assert(offsetof(ZS_Event, bend_range.group) == 24 && offsetof(ZS_Event, bend_range.channel) == 28 &&
              offsetof(ZS_Event, bend_range.semitones) == 32);
static_assert(sizeof(ZS_EventNote) == 48 && sizeof(ZS_EventExpression) == 48 && sizeof(ZS_EventController) == 48 &&
              sizeof(ZS_EventParameter) == 48 && sizeof(ZS_EventScope) == 48 && sizeof(ZS_EventBendRange) == 48);

static_assert(sizeof(ZS_TransportSegment) == 72);
static_assert(offsetof(ZS_TransportSegment, flags) == 4 && offsetof(ZS_TransportSegment, position) == 8 &&
              offsetof(ZS_TransportSegment, tempo_origin) == 16 && offsetof(ZS_TransportSegment, beat) == 24 &&
              offsetof(ZS_TransportSegment, tempo) == 32 && offsetof(ZS_TransportSegment, tempo_slope) == 40 &&
              offsetof(ZS_TransportSegment, loop_start) == 48 && offsetof(ZS_TransportSegment, loop_end) == 56 &&
              offsetof(ZS_TransportSegment, meter_numerator) == 64 &&
              offsetof(ZS_TransportSegment, meter_denominator) == 68);

static_assert(sizeof(ZS_RawMidi) == 32 && offsetof(ZS_RawMidi, stream) == 4 && offsetof(ZS_RawMidi, protocol) == 8 &&
              offsetof(ZS_RawMidi, length) == 12 && offsetof(ZS_RawMidi, data) == 16);
static_assert(sizeof(ZS_MidiPacket) == 32 && offsetof(ZS_MidiPacket, adapter) == 4 &&
              offsetof(ZS_MidiPacket, protocol) == 8 && offsetof(ZS_MidiPacket, length) == 12 &&
              offsetof(ZS_MidiPacket, data) == 16);
static_assert(sizeof(ZS_MidiStream) == 16 && offsetof(ZS_MidiStream, group) == 8 &&
              offsetof(ZS_MidiStream, protocol) == 12);

static_assert(sizeof(ZS_RuntimeBlock) == 72);
static_assert(offsetof(ZS_RuntimeBlock, frames) == 4 && offsetof(ZS_RuntimeBlock, left) == 8 &&
              offsetof(ZS_RuntimeBlock, right) == 16 && offsetof(ZS_RuntimeBlock, events) == 24 &&
              offsetof(ZS_RuntimeBlock, event_count) == 32 && offsetof(ZS_RuntimeBlock, raw_count) == 36 &&
              offsetof(ZS_RuntimeBlock, raw) == 40 && offsetof(ZS_RuntimeBlock, segments) == 48 &&
              offsetof(ZS_RuntimeBlock, segment_count) == 56 && offsetof(ZS_RuntimeBlock, reserved) == 60 &&
              offsetof(ZS_RuntimeBlock, expected_generation) == 64);

static_assert(sizeof(ZS_RuntimeConfig) == 56);
static_assert(offsetof(ZS_RuntimeConfig, max_frames) == 4 && offsetof(ZS_RuntimeConfig, voices) == 8 &&
              offsetof(ZS_RuntimeConfig, streams) == 12 && offsetof(ZS_RuntimeConfig, sample_rate) == 16 &&
              offsetof(ZS_RuntimeConfig, stream_bindings) == 24);

static_assert(sizeof(ZS_RuntimeInfo) == 80);
static_assert(offsetof(ZS_RuntimeInfo, abi_revision) == 8 && offsetof(ZS_RuntimeInfo, capabilities) == 12 &&
              offsetof(ZS_RuntimeInfo, plugin_id) == 16 && offsetof(ZS_RuntimeInfo, display_name) == 24 &&
              offsetof(ZS_RuntimeInfo, version_text) == 32 && offsetof(ZS_RuntimeInfo, build_identity) == 40 &&
              offsetof(ZS_RuntimeInfo, midi_capabilities) == 48 && offsetof(ZS_RuntimeInfo, outputs) == 56 &&
              offsetof(ZS_RuntimeInfo, voices) == 60 && offsetof(ZS_RuntimeInfo, max_frames) == 64 &&
              offsetof(ZS_RuntimeInfo, max_events) == 68 && offsetof(ZS_RuntimeInfo, streams) == 72 &&
              offsetof(ZS_RuntimeInfo, reserved) == 76);

static_assert(sizeof(ZS_RuntimeReadback) == 104);
static_assert(offsetof(ZS_RuntimeReadback, status) == 8 && offsetof(ZS_RuntimeReadback, render_state) == 12 &&
              offsetof(ZS_RuntimeReadback, tail_frames) == 16 && offsetof(ZS_RuntimeReadback, reserved0) == 20 &&
              offsetof(ZS_RuntimeReadback, wet_latency_frames) == 24 &&
              offsetof(ZS_RuntimeReadback, active_voices) == 28 && offsetof(ZS_RuntimeReadback, held_notes) == 32 &&
              offsetof(ZS_RuntimeReadback, sequence_running) == 36 &&
              offsetof(ZS_RuntimeReadback, sequence_step) == 40 &&
              offsetof(ZS_RuntimeReadback, transport_flags) == 44 &&
              offsetof(ZS_RuntimeReadback, transport_position) == 48 &&
              offsetof(ZS_RuntimeReadback, transport_beat) == 56 &&
              offsetof(ZS_RuntimeReadback, transport_tempo) == 64 &&
              offsetof(ZS_RuntimeReadback, pattern_generation) == 72 &&
              offsetof(ZS_RuntimeReadback, sequence_events) == 80 &&
              offsetof(ZS_RuntimeReadback, sequence_enabled) == 88 &&
              offsetof(ZS_RuntimeReadback, sequence_free_running) == 92 &&
              offsetof(ZS_RuntimeReadback, sequence_latched) == 96 && offsetof(ZS_RuntimeReadback, skipped_system) == 100);

static_assert(sizeof(ZS_RuntimeVoice) == 72);
static_assert(offsetof(ZS_RuntimeVoice, active) == 32 && offsetof(ZS_RuntimeVoice, held) == 36 &&
              offsetof(ZS_RuntimeVoice, velocity) == 40 && offsetof(ZS_RuntimeVoice, pitch_offset) == 48 &&
              offsetof(ZS_RuntimeVoice, pressure) == 56 && offsetof(ZS_RuntimeVoice, timbre) == 64);

static_assert(sizeof(ZS_RuntimeParameterValue) == 32);
static_assert(offsetof(ZS_RuntimeParameterValue, effective) == 8 && offsetof(ZS_RuntimeParameterValue, gesture) == 16 &&
              offsetof(ZS_RuntimeParameterValue, origin) == 24 &&
              offsetof(ZS_RuntimeParameterValue, has_effective) == 28);

static_assert(sizeof(ZS_RuntimeStep) == 24 && offsetof(ZS_RuntimeStep, semitones) == 4 &&
              offsetof(ZS_RuntimeStep, velocity) == 8 && offsetof(ZS_RuntimeStep, reserved) == 12 &&
              offsetof(ZS_RuntimeStep, gate) == 16);
static_assert(sizeof(ZS_RuntimePattern) == 384);

static_assert(sizeof(ZS_SidechainInput) == 24 && offsetof(ZS_SidechainInput, flags) == 4 &&
              offsetof(ZS_SidechainInput, left) == 8 && offsetof(ZS_SidechainInput, right) == 16);
static_assert(sizeof(ZS_DuckingReadback) == 24 && offsetof(ZS_DuckingReadback, input_present) == 4 &&
              offsetof(ZS_DuckingReadback, minimum_gain) == 8 && offsetof(ZS_DuckingReadback, faults) == 16);

#endif
