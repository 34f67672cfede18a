// The synth's in-memory sound (Patch) and instance state (DeviceState), the
// initial sound, parameter access and the validators that every encoder and
// decoder applies. Records are plain fixed-size values; nothing here
// allocates, throws or keeps state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "synth/state/parameters.h"

namespace zendri_synth {

// Bank families: the kick and the driven family at any level.
bool driven_bank(std::string_view bank);
// Level 2 and 3 of all three families.
bool musical_bank(std::string_view bank);

namespace state {

inline constexpr std::size_t kIdWidth = 65;        // identifier texts: 1..64 bytes + NUL
inline constexpr std::size_t kNameWidth = 97;
inline constexpr std::size_t kCategoryWidth = 33;
inline constexpr std::size_t kLabelWidth = 33;
inline constexpr std::size_t kIdentityWidth = 37;
inline constexpr unsigned kMaxRoutes = 16;
inline constexpr unsigned kSteps = 16;
inline constexpr unsigned kMaxLinks = 64;
inline constexpr unsigned kMaxChunks = 32;
inline constexpr std::size_t kExtensionCapacity = 4096;
// The last five rows (ducking) may be left out of a stored parameter record.
inline constexpr unsigned kShortParameterCount = 73;

// Route sources.
enum RouteSource : uint32_t {
  kMacro1 = 0, kMacro2 = 1, kMacro3 = 2, kMacro4 = 3,
  kVolumeEnvelope = 4, kNoteEnvelope = 5, kLfo1 = 6, kLfo2 = 7,
  kVelocity = 8, kPlayedPitch = 9, kPressure = 10, kTimbre = 11,
  kModWheel = 12, kExpression = 13, kRandomPerNote = 14, kRoundRobin = 15,
};

struct Route {
  uint32_t source = 0;
  uint32_t target = 1026;  // filter.cutoff
  double amount = 0.0;
  bool enabled = false;
  friend bool operator==(const Route&, const Route&) = default;
};

// Laid out like the runtime's pattern step (the padding word is explicit and 0).
struct Step {
  uint32_t kind = 1;  // 0 rest, 1 note, 2 tie
  int32_t semitones = 0;
  uint32_t velocity = 100;
  uint32_t reserved = 0;
  double gate = 0.5;
  friend bool operator==(const Step&, const Step&) = default;
};

struct Pattern {
  Step steps[kSteps];
  friend bool operator==(const Pattern&, const Pattern&) = default;
};

// Little-endian header of one opaque extension chunk.
struct ChunkHeader {
  uint16_t chunk_id;  // bit 15 set
  uint16_t version;   // 1
  uint32_t length;
};

struct Extensions {
  uint32_t size = 0;
  uint8_t bytes[kExtensionCapacity] = {};
  friend bool operator==(const Extensions&, const Extensions&) = default;
};

struct Patch {
  uint32_t origin = 0;  // 0 initial sound, 1 factory, 2 user
  uint32_t revision = 1;
  char id[kIdWidth] = {};
  char name[kNameWidth] = {};
  char category[kCategoryWidth] = {};
  char bank[kIdWidth] = {};
  uint64_t seed = 1;
  double values[kParameterCount] = {};
  char macro_labels[4][kLabelWidth] = {};
  uint32_t route_count = 0;
  Route routes[kMaxRoutes];
  Pattern pattern;
  Extensions extensions;
  friend bool operator==(const Patch&, const Patch&) = default;
};

struct ExpressionPreferences {
  uint32_t mode = 0;  // 2: MPE
  uint32_t lower_members = 15;
  uint32_t upper_members = 0;
  double bend_ranges[4] = {2.0, 2.0, 2.0, 48.0};
  friend bool operator==(const ExpressionPreferences&, const ExpressionPreferences&) = default;
};

struct LearnLink {
  char source_id[kIdWidth] = {};
  char port_id[kIdWidth] = {};
  uint32_t protocol = 1;
  uint32_t group = 0;
  uint32_t channel = 0;
  uint32_t controller_kind = 0;
  uint32_t controller = 0;
  uint32_t parameter_id = 1026;
  uint32_t mode = 0;
  double minimum = 0.0;
  double maximum = 1.0;
  bool invert = false;
  bool pickup = true;
  bool override_performance = false;
  friend bool operator==(const LearnLink&, const LearnLink&) = default;
};

struct DeviceState {
  char identity[kIdentityWidth] = {};
  Patch patch;
  ExpressionPreferences expression;
  uint32_t link_count = 0;
  LearnLink links[kMaxLinks];
  Extensions extensions;
  friend bool operator==(const DeviceState&, const DeviceState&) = default;
};

static_assert(sizeof(Step) == 24 && offsetof(Step, gate) == 16);
static_assert(sizeof(ChunkHeader) == 8);

// Visible so that a library's version script may re-export them (the editor's does).
ZS_EXPORT Patch init_patch();
ZS_EXPORT int set_parameter(Patch& patch, uint32_t id, double value);
ZS_EXPORT int parameter_value(const Patch& patch, uint32_t id, double& out);
ZS_EXPORT int validate_patch(const Patch& patch);
ZS_EXPORT int validate_link(const LearnLink& link);
ZS_EXPORT int validate_device(const DeviceState& device);

// Walks the chunks of an extension area: 0, 4 (oversized), 6 (layout,
// duplicate id, too many chunks) or 7 (bad chunk header).
int extensions_valid(const Extensions& extensions);
// A display text in a field of `width` bytes: non-empty strict UTF-8 without
// control characters, NUL-terminated and zero behind the NUL.
bool text_valid(const char* field, std::size_t width);
// An identifier text: 1..64 bytes of letters, digits and "-.:_", zero behind the NUL.
bool identifier_valid(const char* field, std::size_t width);
// Bank id accepted for a patch.
bool bank_accepted(std::string_view bank);
// Longest prefix of `text` that fits in `limit` bytes without splitting a
// UTF-8 sequence.
std::size_t utf8_prefix(std::string_view text, std::size_t limit);
// Copies `text` into a field of `width` bytes, zero-filled; the text must fit.
void set_text(char* field, std::size_t width, std::string_view text);

// Text of a NUL-terminated field (never reads past the field).
std::string_view field_text(const char* field, std::size_t width);

}  // namespace state
}  // namespace zendri_synth
