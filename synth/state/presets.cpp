/*
 * Builds the built-in sounds from the factory table and offers them, with inspection, conversion
 * and file access for patch blobs, through a flat C interface. Calls that take a blob or a file
 * decode it into a local Patch, and those that return one encode that patch again and copy it to
 * the caller's buffer. Calls doing such work run inside guarded, which turns exceptions into a
 * status. Nothing is kept between calls.
 */
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "synth/state/codec.h"
#include "synth/state/factory_sounds.h"
#include "synth/state/files.h"
#include "synth/state/identifiers.h"
#include "synth/state/presets_api.h"

namespace zendri_synth::presets {

namespace {

constexpr std::string_view kInitialDescription = "A simple starting sound. Open Edit sound to make it your own.";
constexpr uint32_t kOutputLevel = 1;
constexpr uint32_t kAmpVelocity = 1284;
constexpr uint32_t kLfo1Rate = 1538;

// The sequence pattern that every "Sequence" sound starts from:
// kind, semitones, velocity per step, gate 0.48.
constexpr int kSequenceSteps[state::kSteps][3] = {
    {1, 0, 110}, {1, 7, 83},  {1, 12, 83}, {1, 7, 83},  {1, 3, 110}, {1, 10, 83}, {1, 15, 83}, {0, 10, 83},
    {1, 0, 110}, {1, 7, 83},  {1, 12, 83}, {1, 19, 83}, {1, 3, 110}, {1, 10, 83}, {1, 7, 83},  {0, 3, 83}};
constexpr int kSoftStepSemitones[4] = {0, 7, 12, 3};

// Replaces the amount and enabled flag when the source and target pair exists, since
// validate_patch refuses duplicates. A factory route from macro 1 to 1026, for example, overrides
// the base amount in slot 0. Replacing works with a full table too; only a new pair then throws.
void add_route(state::Patch& patch, const state::Route& route, const char* limit_text) {
  for (unsigned i = 0; i < patch.route_count; ++i) {
    state::Route& existing = patch.routes[i];
    if (existing.source == route.source && existing.target == route.target) {
      existing.amount = route.amount;
      existing.enabled = route.enabled;
      return;
    }
  }
  if (patch.route_count == state::kMaxRoutes) throw std::runtime_error(limit_text);
  patch.routes[patch.route_count++] = route;
}

bool ends_with(std::string_view text, std::string_view tail) {
  // The size test has to come first: with a shorter text the subtraction would wrap around and
  // substr would throw.
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

// Keeps the family and raises the level, so kick.v1 becomes kick.v3. Everything else, unknown ids
// included, ends up as the plain v3 bank.
std::string lift_bank(std::string_view bank) {
  const std::string prefix = ZS_VENDOR_DOMAIN ".synth.bank.";
  for (const char* family : {"kick.", "driven."}) {
    for (char level = '1'; level <= '3'; ++level) {
      if (bank == prefix + family + 'v' + level) return prefix + family + "v3";
    }
  }
  return prefix + "v3";
}

// The result points into the static sound table and is not owned by the caller; an unknown id
// gives nullptr.
const FactorySound* find_sound(std::string_view id) {
  for (const FactorySound& sound : sounds)
    if (id == sound.id) return &sound;
  return nullptr;
}

// Index 0 is the initial sound and index n is sounds[n - 1]. Later steps override earlier ones:
// shared defaults, then the sound's settings, the sequence pattern, its routes and its own
// pattern, with the variation routes last.
state::Patch build_sound(unsigned index) {
  if (index >= kBuiltInCount) throw std::out_of_range("No such built-in sound");
  state::Patch patch = state::init_patch();
  patch.revision = 3;
  state::set_text(patch.bank, state::kIdWidth, ZS_VENDOR_DOMAIN ".synth.bank.v3");
  state::set_parameter(patch, kOutputLevel, -6.0);
  if (index == 0) return patch;

  const FactorySound& sound = sounds[index - 1];
  // Origin 1 is what later makes zs_presets_inspect look up the factory description by id.
  patch.origin = 1;
  state::set_text(patch.bank, state::kIdWidth, lift_bank(sound.bank));
  state::set_text(patch.id, state::kIdWidth, sound.id);
  state::set_text(patch.name, state::kNameWidth, sound.name);
  state::set_text(patch.category, state::kCategoryWidth, sound.category);
  state::set_text(patch.macro_labels[2], state::kLabelWidth, "Fade in");
  state::set_text(patch.macro_labels[3], state::kLabelWidth, "Fade out");
  // Base routes in init_patch order: macro 1, macro 2, macro 3, macro 4, LFO 1.
  patch.routes[0].amount = 0.28;
  // Slot 1, macro 2 to the LFO 1 depth, is skipped on purpose of its amount: it stays at 1.0.
  patch.routes[2].amount = 0.22;
  patch.routes[3].amount = 0.18;
  patch.routes[4].amount = 0.08;
  state::set_parameter(patch, kOutputLevel, -6.0);
  state::set_parameter(patch, kAmpVelocity, 0.8);
  state::set_parameter(patch, kLfo1Rate, 0.7);

  // Runs after the shared defaults, so a sound can replace the output level or any other value set
  // above. A refused setting throws instead of leaving a half-configured sound.
  for (const Setting& setting : sound.settings)
    if (state::set_parameter(patch, setting.id, setting.value) != kOk)
      throw std::runtime_error("Invalid factory setting");

  if (std::string_view(sound.category) == "Sequence") {
    const bool soft = ends_with(sound.id, "soft-steps");
    for (unsigned i = 0; i < state::kSteps; ++i) {
      state::Step& step = patch.pattern.steps[i];
      step.kind = static_cast<uint32_t>(kSequenceSteps[i][0]);
      // The soft variant repeats 0, 7, 12, 3 four times, while kind and velocity still come from
      // the sequence table.
      step.semitones = soft ? kSoftStepSemitones[i % 4] : kSequenceSteps[i][1];
      step.velocity = static_cast<uint32_t>(kSequenceSteps[i][2]);
      step.gate = 0.48;
    }
  }

  for (const state::Route& route : sound.routes) add_route(patch, route, "Factory route limit");

  if (!sound.pattern.empty()) {
    // A sound's own pattern replaces all 16 steps, including those just filled for a sequence, so
    // a partial one is refused.
    if (sound.pattern.size() != state::kSteps) throw std::runtime_error("Factory pattern length");
    for (unsigned i = 0; i < state::kSteps; ++i) patch.pattern.steps[i] = sound.pattern[i];
  }

  // Three slots must be free, so a sound may arrive here with at most 13 routes; the five base
  // routes count towards that.
  if (patch.route_count + 3 > state::kMaxRoutes) throw std::runtime_error("Factory variation route limit");
  for (uint32_t target : {1026u, 260u, 516u}) {
    const double amount = target == 1026u ? 0.01 : 0.005;
    // Appended without the merge in add_route. A factory sound must not bring its own round-robin
    // route to one of these targets, or the patch would hold a duplicate and fail validation.
    patch.routes[patch.route_count++] = {state::kRoundRobin, target, amount, true};
  }
  return patch;
}

}  // namespace zendri_synth::presets

using namespace zendri_synth;

namespace {

// Has static storage, so the pointer returned by zs_presets_abi needs no release.
constexpr ZS_PresetsAbi kAbi = {1, sizeof(ZS_PresetInfo), state::kMaxBlob, 1};

std::span<const uint8_t> bytes_of(const void* blob, size_t len) {
  return {static_cast<const uint8_t*>(blob), len};
}

// Output rule shared by every function that returns a blob.
int deliver(const std::vector<uint8_t>& blob, void* dst, size_t dst_len, size_t* out_len) {
  *out_len = blob.size();
  // The needed size is already stored at this point. With a 900-byte blob and room for 500, the
  // caller gets kTooLarge and 900, the buffer stays untouched, and the call can be repeated.
  if (dst_len < blob.size()) return kTooLarge;
  std::memcpy(dst, blob.data(), blob.size());
  return kOk;
}

int encode_and_deliver(const state::Patch& patch, void* dst, size_t dst_len, size_t* out_len) {
  // Asking only for the size therefore still takes a non-null buffer, with a small dst_len.
  if (!dst || !out_len) return kBadArgument;
  std::vector<uint8_t> blob;
  // When encoding fails, neither the buffer nor the length is written.
  if (const int status = state::encode_patch(patch, blob)) return status;
  return deliver(blob, dst, dst_len, out_len);
}

// Runs `body` so that no exception leaves the flat interface: exhausted
// memory and internal failures both become status 4.
template <typename Body>
int guarded(const char* what, Body body) noexcept {
  // bad_alloc derives from std::exception, so its handler must stand first. It returns without
  // printing anything.
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return kTooLarge;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "zendri_synth_presets: %s: %s\n", what, error.what());
    return kTooLarge;
  } catch (...) {
    std::fprintf(stderr, "zendri_synth_presets: %s: unknown failure\n", what);
    return kTooLarge;
  }
}

// The limit counts bytes without the NUL; callers pass the field width less one.
bool text_argument(const char* text, size_t limit) {
  return text && *text && std::strlen(text) <= limit;
}

// Copies no terminator. It relies on the destination having been zeroed, as zs_presets_inspect
// does before its first call.
void copy_field(char* dst, const char* src, size_t width) {
  const std::string_view text = state::field_text(src, width);
  std::memcpy(dst, text.data(), text.size());
}

}  // namespace

extern "C" {

const ZS_PresetsAbi* zs_presets_abi(void) { return &kAbi; }

uint32_t zs_presets_count(void) { return presets::kBuiltInCount; }

int zs_presets_factory(uint32_t index, void* dst, size_t dst_len, size_t* out_len) {
  return guarded("factory sound", [&] {
    // The cast keeps every return in the lambda an int, as its deduced return type must be a
    // single one.
    if (index >= presets::kBuiltInCount) return static_cast<int>(kBadArgument);
    const state::Patch patch = presets::build_sound(index);
    return encode_and_deliver(patch, dst, dst_len, out_len);
  });
}

int zs_presets_inspect(const void* blob, size_t len, ZS_PresetInfo* info) {
  return guarded("inspect", [&] {
    if (!blob || !info) return static_cast<int>(kBadArgument);
    state::Patch patch;
    if (const int status = state::decode_patch(bytes_of(blob, len), patch)) return status;
    // Cleared only after decoding succeeded, so a bad blob leaves the caller's struct as it was.
    // The zeros also terminate every text copied below.
    std::memset(info, 0, sizeof *info);
    info->origin = patch.origin;
    info->revision = patch.revision;
    copy_field(info->id, patch.id, state::kIdWidth);
    copy_field(info->name, patch.name, state::kNameWidth);
    copy_field(info->category, patch.category, state::kCategoryWidth);
    for (int i = 0; i < 4; ++i) copy_field(info->macro_labels[i], patch.macro_labels[i], state::kLabelWidth);
    copy_field(info->bank, patch.bank, state::kIdWidth);
    std::string_view description;
    // User sounds, and factory ones whose id is not in the table, keep an empty description.
    if (patch.origin == 0) {
      description = presets::kInitialDescription;
    } else if (patch.origin == 1) {
      if (const presets::FactorySound* sound = presets::find_sound(state::field_text(patch.id, state::kIdWidth)))
        description = sound->description;
    }
    // At most 192 bytes, never ending inside a UTF-8 sequence.
    const size_t length = state::utf8_prefix(description, sizeof info->description - 1);
    if (length) std::memcpy(info->description, description.data(), length);
    return static_cast<int>(kOk);
  });
}

int zs_presets_current_level(const void* blob, size_t len, void* dst, size_t dst_len, size_t* out_len) {
  return guarded("current level", [&] {
    if (!blob) return static_cast<int>(kBadArgument);
    state::Patch patch;
    if (const int status = state::decode_patch(bytes_of(blob, len), patch)) return status;
    // lift_bank returns a string of its own, which matters because set_text clears the bank field
    // before it copies.
    state::set_text(patch.bank, state::kIdWidth, presets::lift_bank(state::field_text(patch.bank, state::kIdWidth)));
    return encode_and_deliver(patch, dst, dst_len, out_len);
  });
}

int zs_presets_user(const void* blob, size_t len, const char* id, const char* name, const char* category,
                    uint32_t revision, void* dst, size_t dst_len, size_t* out_len) {
  return guarded("personal copy", [&] {
    if (!blob || revision == 0) return static_cast<int>(kBadArgument);
    state::Patch patch;
    if (const int status = state::decode_patch(bytes_of(blob, len), patch)) return status;
    // Lengths are tested here because set_text would cut a long text silently. The blob was
    // decoded first, so its error takes precedence over a bad text.
    if (!text_argument(id, 64) || !text_argument(name, 96) || !text_argument(category, 32))
      return static_cast<int>(kBadArgument);
    state::set_text(patch.id, state::kIdWidth, id);
    state::set_text(patch.name, state::kNameWidth, name);
    state::set_text(patch.category, state::kCategoryWidth, category);
    // Marks the copy as a user sound, so inspection shows no factory description even if the id
    // matches one.
    patch.origin = 2;
    patch.revision = revision;
    return encode_and_deliver(patch, dst, dst_len, out_len);
  });
}

int zs_presets_read(const char* path, void* dst, size_t dst_len, size_t* out_len) {
  return guarded("read", [&] {
    std::vector<uint8_t> bytes;
    if (const int status = state::read_file(path, bytes)) return status;
    state::Patch patch;
    if (const int status = state::decode_patch(bytes, patch)) return status;
    // The caller receives a fresh encoding of the decoded patch, not the raw bytes of the file.
    return encode_and_deliver(patch, dst, dst_len, out_len);
  });
}

int zs_presets_write(const char* path, const void* blob, size_t len, uint32_t overwrite) {
  return guarded("write", [&] {
    // Overwrite is a strict 0 or 1; other values are refused rather than read as true.
    if (!blob || overwrite > 1) return static_cast<int>(kBadArgument);
    state::Patch patch;
    if (const int status = state::decode_patch(bytes_of(blob, len), patch)) return status;
    std::vector<uint8_t> encoded;
    // Decoding and encoding both have to succeed before the path is used, so a bad blob never
    // reaches the file.
    if (const int status = state::encode_patch(patch, encoded)) return status;
    return state::write_file_atomic(path, encoded, overwrite == 1);
  });
}

}  // extern "C"
