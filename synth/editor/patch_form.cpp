// The flat editor form of a sound: values, steps, routes, name and macro
// labels out of a blob, and the editable parts written back over a base blob.
// Everything the form does not hold passes through from the base blob.
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "synth/editor/editor_api.h"
#include "synth/state/codec.h"

using namespace zendri_synth;

namespace {

// Replaces the text only on an exact match, so a name the user chose stays. strcmp needs a
// terminated field, so the caller writes the terminators first.
void rename_field(char* field, std::size_t width, const char* stored, const char* shown) {
  if (std::strcmp(field, stored) == 0) state::set_text(field, width, shown);
}

// Keeps exceptions from crossing the C interface and turns them into a status code. Every
// allocation in the two functions below happens inside the body passed here.
template <typename F>
uint32_t guarded(F&& body) {
  try {
    return body();
  } catch (...) {  // the codec throws only when memory runs out
    return ZS_STATUS_OUT_OF_MEMORY;
  }
}

}  // namespace

extern "C" {

// Fills a local form and copies it to out as the last step, so a failed decode leaves the caller's
// form unchanged.
uint32_t zs_editor_decode(const uint8_t* blob, uint64_t length, ZS_EditorPatch* out) {
  if (blob == nullptr || out == nullptr) return ZS_STATUS_BAD_ARGUMENT;
  return guarded([&]() -> uint32_t {
    auto patch = std::make_unique<state::Patch>();
    if (const int status = state::decode_patch(std::span<const uint8_t>(blob, length), *patch))
      return static_cast<uint32_t>(status);
    ZS_EditorPatch form;
    // Gives unused routes and reserved fields a fixed value of zero; the fuzz target compares
    // whole forms with memcmp.
    std::memset(&form, 0, sizeof form);
    std::memcpy(form.values, patch->values, sizeof form.values);
    std::memcpy(form.name, patch->name, sizeof form.name);
    std::memcpy(form.macro_labels, patch->macro_labels, sizeof form.macro_labels);
    form.name[sizeof form.name - 1] = '\0';
    for (auto& label : form.macro_labels) label[sizeof label - 1] = '\0';
    // These are display words only. Encoding copies neither the name nor the labels from the form,
    // so the base blob's own text is kept.
    if (patch->origin == 0) {
      rename_field(form.name, sizeof form.name, "Init", "New sound");
      rename_field(form.macro_labels[2], sizeof form.macro_labels[2], "Attack", "Fade in");
      rename_field(form.macro_labels[3], sizeof form.macro_labels[3], "Release", "Fade out");
    }
    form.route_count = patch->route_count;
    for (uint32_t i = 0; i < patch->route_count && i < 16; ++i) {
      const state::Route& r = patch->routes[i];
      form.routes[i] = {r.source, r.target, r.amount, r.enabled ? 1u : 0u, 0};
    }
    for (uint32_t i = 0; i < 16; ++i) {
      const state::Step& s = patch->pattern.steps[i];
      form.steps[i] = {s.kind, s.semitones, s.velocity, 0, s.gate};
    }
    std::memcpy(out, &form, sizeof form);
    return ZS_STATUS_OK;
  });
}

// Decodes the base, replaces its values, routes and steps with the form's, and encodes the result.
// Reserved fields must be zero.
uint32_t zs_editor_encode(const uint8_t* base, uint64_t base_length, const ZS_EditorPatch* form, uint8_t* out,
                          uint64_t capacity, uint64_t* out_size) {
  if (base == nullptr || form == nullptr || out == nullptr || out_size == nullptr || form->route_count > 16 ||
      form->reserved != 0)
    return ZS_STATUS_BAD_ARGUMENT;
  return guarded([&]() -> uint32_t {
    auto patch = std::make_unique<state::Patch>();
    if (const int status = state::decode_patch(std::span<const uint8_t>(base, base_length), *patch))
      return static_cast<uint32_t>(status);
    std::memcpy(patch->values, form->values, sizeof patch->values);
    patch->route_count = form->route_count;
    // Clears all slots first, so a base with five routes and a form with three leaves none of the
    // old routes in slots 3 and 4.
    for (uint32_t i = 0; i < 16; ++i) patch->routes[i] = state::Route{};
    for (uint32_t i = 0; i < form->route_count; ++i) {
      const ZS_EditorRoute& r = form->routes[i];
      if (r.reserved != 0 || r.enabled > 1) return ZS_STATUS_BAD_ARGUMENT;
      patch->routes[i] = {r.source, r.destination, r.amount, r.enabled == 1};
    }
    for (uint32_t i = 0; i < 16; ++i) {
      const ZS_RuntimeStep& s = form->steps[i];
      if (s.reserved != 0) return ZS_STATUS_BAD_ARGUMENT;
      patch->pattern.steps[i] = {s.kind, s.semitones, s.velocity, 0, s.gate};
    }
    std::vector<uint8_t> blob;
    if (const int status = state::encode_patch(*patch, blob)) return static_cast<uint32_t>(status);
    *out_size = blob.size();
    // The needed size is already stored at this point, so a caller whose buffer is too small can
    // allocate that much and call again. Nothing is written to out in that case.
    if (blob.size() > capacity) return ZS_STATUS_TOO_MANY;
    std::memcpy(out, blob.data(), blob.size());
    return ZS_STATUS_OK;
  });
}

}  // extern "C"
