/*
 * Checks and edits the synth's in-memory sounds and instance state, working in place on the
 * fixed-size records. Validation is layered: validate_device checks the identity, then hands the
 * patch to validate_patch, then checks expression settings and links, and both end in
 * extensions_valid. The first broken rule decides the returned status, so the order of checks is
 * visible to callers. Counts are tested before the loops that use them, and the text setters
 * zero-fill fields because the validators demand it. No state is shared between calls.
 */
#include "synth/state/patch.h"

#include <cmath>
#include <cstring>

#include "synth/state/identifiers.h"
#include "synth/state/little_endian.h"
#include "platform/plugin_io/utf8.h"

namespace zendri_synth {

namespace {

// Ends with the dot, so what follows it in an id starts directly with the family or with the
// level's 'v'.
constexpr std::string_view kBankPrefix = ZS_VENDOR_DOMAIN ".synth.bank.";

// The family part of a bank id ("", "kick.", "driven.") and its level 1..3,
// or level 0 when `bank` is not one of the nine bank ids.
struct BankName {
  // Points at one of the literals in parse_bank, not into the caller's text, so a BankName may
  // outlive the id it came from.
  std::string_view family;
  int level = 0;
};

// Example: for the prefix plus "kick.v2" the rest has 7 bytes, which is 5 for "kick." plus 2; byte
// 5 is 'v' and the last byte gives level 2.
BankName parse_bank(std::string_view bank) {
  if (bank.substr(0, kBankPrefix.size()) != kBankPrefix) return {};
  std::string_view rest = bank.substr(kBankPrefix.size());
  for (std::string_view family : {std::string_view(""), std::string_view("kick."), std::string_view("driven.")}) {
    // The exact size test makes 'v' and one digit the whole tail, so "v10" or a trailing blank
    // fails. It also guarantees that the two indexed reads are in range.
    if (rest.size() == family.size() + 2 && rest.substr(0, family.size()) == family &&
        rest[family.size()] == 'v' && rest.back() >= '1' && rest.back() <= '3')
      return {family, rest.back() - '0'};
  }
  return {};
}

}  // namespace

bool driven_bank(std::string_view bank) {
  const BankName parsed = parse_bank(bank);
  return parsed.level != 0 && !parsed.family.empty();
}

// An unknown id has level 0 and so fails this comparison too.
bool musical_bank(std::string_view bank) { return parse_bank(bank).level >= 2; }

namespace state {

namespace {

// Route targets with their own source rule in route_valid. The first one is also the target of
// macro 2 in the initial sound.
constexpr uint32_t kLfo1Depth = 1542;
constexpr uint32_t kLfo2Depth = 1558;

// Plain ASCII ranges keep the result independent of the locale. Bytes from 0x80 up match none of
// them, so no UTF-8 sequence passes.
bool is_identifier_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == ':' || c == '_';
}

// Length of the text in a field, or `width` when the field holds no NUL; also
// checks that every byte behind the NUL is zero.
bool terminated(const char* field, std::size_t width, std::size_t& length) {
  const void* nul = std::memchr(field, 0, width);
  if (!nul) return false;
  length = static_cast<std::size_t>(static_cast<const char*>(nul) - field);
  for (std::size_t i = length; i < width; ++i)
    if (field[i] != 0) return false;
  return true;
}

// Shows as text: no C0 or C1 control and no DEL.
bool strict_utf8_display(const unsigned char* s, std::size_t length) {
  // The predicate judges decoded code points, not bytes: C2 85 is refused as U+0085, while C2 A0
  // passes as U+00A0.
  return zendri::plugin_io::valid_utf8(std::string_view(reinterpret_cast<const char*>(s), length), [](char32_t code) {
    return code >= 0x20 && code != 0x7F && !(code >= 0x80 && code < 0xA0);
  });
}

// Both bounds are inclusive. NaN and infinities fail, and -0.0 passes a lower bound of 0.0 because
// the two compare equal.
bool finite_in(double value, double low, double high) {
  return std::isfinite(value) && value >= low && value <= high;
}

// Compares a route only with those before it, so the caller has to run it over all indexes to
// cover each pair once.
bool route_valid(const Patch& patch, unsigned index) {
  const Route& route = patch.routes[index];
  const unsigned row = parameter_row(route.target);
  // The missing row must be ruled out first, since kNoRow is no index into the parameter table.
  if (row == kNoRow || !(parameters[row].flags & kModulatable)) return false;
  if (route.source > kRoundRobin) return false;
  if (!finite_in(route.amount, -1.0, 1.0)) return false;
  // These two depths take macros only (sources 0 to 3); velocity to 1542, for example, is refused.
  if ((route.target == kLfo1Depth || route.target == kLfo2Depth) && route.source > kMacro4) return false;
  // Targets 1280 to 1299 refuse the envelopes and LFOs, sources 4 to 7. Macros and the sources
  // from velocity upwards remain allowed.
  if (route.target >= 1280 && route.target <= 1299 && route.source >= kVolumeEnvelope &&
      route.source <= kLfo2)
    return false;
  // Amount and enabled do not count here: a disabled route still occupies its source and target
  // pair.
  for (unsigned earlier = 0; earlier < index; ++earlier)
    if (patch.routes[earlier].source == route.source && patch.routes[earlier].target == route.target)
      return false;
  return true;
}

bool step_valid(const Step& step) {
  return step.kind <= 2 && step.semitones >= -24 && step.semitones <= 24 && step.velocity >= 1 &&
         step.velocity <= 127 && finite_in(step.gate, 0.05, 0.95);
}

// Comparing whole fields works only because identifier_valid has required zeros behind the NUL.
// Links must therefore be validated before they are compared.
bool same_address(const LearnLink& a, const LearnLink& b) {
  return std::memcmp(a.source_id, b.source_id, kIdWidth) == 0 &&
         std::memcmp(a.port_id, b.port_id, kIdWidth) == 0 && a.protocol == b.protocol &&
         a.group == b.group && a.channel == b.channel && a.controller_kind == b.controller_kind &&
         a.controller == b.controller;
}

// Accepts 36 lowercase characters in the 8-4-4-4-12 layout with at least one digit other than 0. A
// shorter text fails in the loop, because its NUL is neither a hex digit nor a dash.
bool identity_valid(const char* identity) {
  if (identity[36] != '\0') return false;
  bool nonzero = false;
  for (int i = 0; i < 36; ++i) {
    const char c = identity[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) {
      nonzero = nonzero || c != '0';
    } else {
      return false;
    }
  }
  return nonzero;
}


}  // namespace

// The view points into the field and is valid only as long as the field is. Unlike the validators,
// this ignores bytes behind the NUL.
std::string_view field_text(const char* field, std::size_t width) {
  const void* nul = std::memchr(field, 0, width);
  return {field, nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - field) : width};
}

std::size_t utf8_prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  // text[cut] is the first byte to be dropped. While it is a continuation byte the cut would split
  // a sequence, so it moves back to the lead byte. For 61 62 C3 BC and limit 3, byte 3 is BC and
  // the result is 2.
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

// The field is cleared before the copy, so `text` must not point into the same field. At most
// width - 1 bytes are copied, which keeps the last byte as NUL.
void set_text(char* field, std::size_t width, std::string_view text) {
  std::memset(field, 0, width);
  std::memcpy(field, text.data(), text.size() < width ? text.size() : width - 1);
}

bool text_valid(const char* field, std::size_t width) {
  std::size_t length;
  // The order matters: length is set only once a NUL has been found.
  if (!terminated(field, width, length) || length == 0) return false;
  return strict_utf8_display(reinterpret_cast<const unsigned char*>(field), length);
}

bool identifier_valid(const char* field, std::size_t width) {
  std::size_t length;
  if (!terminated(field, width, length) || length == 0 || length > 64) return false;
  for (std::size_t i = 0; i < length; ++i)
    if (!is_identifier_char(static_cast<unsigned char>(field[i]))) return false;
  return true;
}

bool bank_accepted(std::string_view bank) {
  return bank == ZS_VENDOR_DOMAIN ".synth.bank.v1" || driven_bank(bank) || musical_bank(bank);
}

Patch init_patch() {
  Patch patch;
  set_text(patch.id, kIdWidth, ZS_VENDOR_DOMAIN ".synth.init");
  set_text(patch.name, kNameWidth, "Init");
  set_text(patch.category, kCategoryWidth, "Init");
  set_text(patch.bank, kIdWidth, ZS_VENDOR_DOMAIN ".synth.bank.v1");
  patch.origin = 0;
  patch.revision = 1;
  patch.seed = 1;
  // Values are stored by table row, not by parameter id; parameter_row translates between the two.
  for (unsigned row = 0; row < kParameterCount; ++row) patch.values[row] = parameters[row].default_value;
  const char* labels[4] = {"Brightness", "Movement", "Attack", "Release"};
  for (int i = 0; i < 4; ++i) set_text(patch.macro_labels[i], kLabelWidth, labels[i]);
  // The order is relied on elsewhere: build_sound adjusts these base amounts by index.
  const Route routes[5] = {{kMacro1, 1026, 0.5, true},
                           {kMacro2, kLfo1Depth, 1.0, true},
                           {kMacro3, 1280, 0.5, true},
                           {kMacro4, 1283, 0.5, true},
                           {kLfo1, 1026, 0.15, true}};
  for (int i = 0; i < 5; ++i) patch.routes[i] = routes[i];
  patch.route_count = 5;
  return patch;
}

// Unknown ids and unacceptable values give the same status, and in both cases the patch stays
// unchanged.
int set_parameter(Patch& patch, uint32_t id, double value) {
  const unsigned row = parameter_row(id);
  if (row == kNoRow || !value_valid(parameters[row], value)) return kBadValue;
  patch.values[row] = value;
  return kOk;
}

int parameter_value(const Patch& patch, uint32_t id, double& out) {
  const unsigned row = parameter_row(id);
  if (row == kNoRow) return kBadValue;
  out = patch.values[row];
  return kOk;
}

int extensions_valid(const Extensions& extensions) {
  if (extensions.size > kExtensionCapacity) return kTooLarge;
  uint16_t seen[kMaxChunks];
  unsigned chunks = 0;
  std::size_t offset = 0;
  while (offset < extensions.size) {
    const std::size_t left = extensions.size - offset;
    // The count is tested before `seen` is written, so a 33rd chunk cannot run past the array.
    // Fewer than 8 remaining bytes cannot hold a header.
    if (left < sizeof(ChunkHeader) || chunks == kMaxChunks) return kMalformed;
    const uint8_t* header = extensions.bytes + offset;
    const uint16_t id = load16(header);
    const uint16_t version = load16(header + 2);
    const uint32_t length = load32(header + 4);
    if (!(id & 0x8000)) return kBadExtension;
    // Comparing against the remaining space avoids the overflow that adding a huge length to the
    // offset could cause. With size 20 and a first length of 4, the limit is 20 - 8 = 12 and the
    // next header starts at 12.
    if (version != 1 || length > left - sizeof(ChunkHeader)) return kBadExtension;
    for (unsigned k = 0; k < chunks; ++k)
      if (seen[k] == id) return kMalformed;
    seen[chunks++] = id;
    offset += sizeof(ChunkHeader) + length;
  }
  return kOk;
}

int validate_patch(const Patch& patch) {
  if (patch.origin > 2 || patch.revision == 0) return kMalformed;
  if (!identifier_valid(patch.id, kIdWidth)) return kMalformed;
  if (!text_valid(patch.name, kNameWidth) || !text_valid(patch.category, kCategoryWidth)) return kMalformed;
  if (!identifier_valid(patch.bank, kIdWidth)) return kMalformed;
  // Comes after the identifier check, so only a well-formed but unlisted id yields kUnknownBank.
  if (!bank_accepted(field_text(patch.bank, kIdWidth))) return kUnknownBank;
  for (const auto& label : patch.macro_labels)
    if (!text_valid(label, kLabelWidth)) return kMalformed;
  for (unsigned row = 0; row < kParameterCount; ++row)
    if (!value_valid(parameters[row], patch.values[row])) return kBadValue;
  if (patch.route_count > kMaxRoutes) return kTooLarge;
  for (unsigned i = 0; i < patch.route_count; ++i)
    if (!route_valid(patch, i)) return kBadValue;
  for (const Step& step : patch.pattern.steps)
    if (!step_valid(step)) return kBadValue;
  return extensions_valid(patch.extensions);
}

int validate_link(const LearnLink& link) {
  if (!identifier_valid(link.source_id, kIdWidth) || !identifier_valid(link.port_id, kIdWidth))
    return kBadDevice;
  if ((link.protocol != 1 && link.protocol != 2) || link.group >= 16 || link.channel >= 16 ||
      link.controller_kind > 2)
    return kBadDevice;
  // Kind 0 uses controller numbers 0 to 127; the other kinds have no number and must store 0.
  if (link.controller_kind == 0 ? link.controller >= 128 : link.controller != 0) return kBadDevice;
  if (parameter_row(link.parameter_id) == kNoRow) return kBadDevice;
  if (link.mode >= 4) return kBadDevice;
  if (!finite_in(link.minimum, 0.0, 1.0)) return kBadDevice;
  if (!finite_in(link.maximum, 0.0, 1.0) || !(link.maximum > link.minimum)) return kBadDevice;
  // Any mode but 0 needs protocol 1, kind 0 and pickup switched off. As pickup defaults to true, a
  // caller has to clear it when setting the mode.
  if (link.mode != 0 && (link.protocol != 1 || link.controller_kind != 0 || link.pickup)) return kBadDevice;
  if (link.controller_kind != 0) return link.override_performance ? kOk : kBadDevice;
  const uint32_t cc = link.controller;
  // In MIDI 64 is the sustain pedal and 120 to 127 are channel mode messages; the override flag
  // does not unlock them.
  if (cc == 64 || cc >= 120) return kBadDevice;
  if ((cc == 1 || cc == 11 || cc == 74) && !link.override_performance) return kBadDevice;
  return kOk;
}

int validate_device(const DeviceState& device) {
  if (!identity_valid(device.identity)) return kMalformed;
  if (const int status = validate_patch(device.patch)) return status;
  const ExpressionPreferences& e = device.expression;
  if (e.mode > 2 || e.lower_members > 15 || e.upper_members > 15) return kBadDevice;
  // With both zones in use, two of the 16 MIDI channels are managers, leaving 14: 7 + 7 passes, 7
  // + 8 does not. A single zone may have 15.
  if (e.lower_members != 0 && e.upper_members != 0 && e.lower_members + e.upper_members > 14)
    return kBadDevice;
  if (e.mode == 2 && e.lower_members == 0 && e.upper_members == 0) return kBadDevice;
  for (double range : e.bend_ranges)
    if (!finite_in(range, 0.0, 96.0)) return kBadDevice;
  if (device.link_count > kMaxLinks) return kTooLarge;
  for (unsigned i = 0; i < device.link_count; ++i) {
    const LearnLink& link = device.links[i];
    if (validate_link(link) != kOk) return kBadDevice;
    // A controller address drives one parameter and a parameter has one link, so a match on either
    // side is enough to refuse.
    for (unsigned earlier = 0; earlier < i; ++earlier) {
      if (same_address(device.links[earlier], link) ||
          device.links[earlier].parameter_id == link.parameter_id)
        return kBadDevice;
    }
  }
  return extensions_valid(device.extensions);
}

}  // namespace state
}  // namespace zendri_synth
