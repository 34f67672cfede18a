/*
 * Checks the conversion between an encoded sound and the flat ZS_EditorPatch form the editor works
 * on. Tests get a blob by encoding a Patch or from the factory bank, decode it through one helper,
 * then compare fields, edit the form or damage the blob. Encoding takes the base blob together
 * with the form, so the tests can tell which data comes from which. Results are checked by status
 * number, and several refusals are also checked for leaving the caller's output alone.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "synth/editor/editor_api.h"
#include "synth/state/codec.h"
#include "synth/state/presets_api.h"

namespace {

using zendri_synth::state::Patch;

std::vector<uint8_t> blob_of(const Patch& patch) {
  std::vector<uint8_t> blob;
  EXPECT_EQ(zendri_synth::state::encode_patch(patch, blob), 0);
  return blob;
}

std::vector<uint8_t> factory(uint32_t index) {
  // The preset is written into a fixed 65536-byte buffer and its real length comes back
  // separately. Without the cut below, callers would pass on the unused tail as part of the blob.
  std::vector<uint8_t> blob(65536);
  size_t length = 0;
  EXPECT_EQ(zs_presets_factory(index, blob.data(), blob.size(), &length), 0);
  blob.resize(length);
  return blob;
}

ZS_EditorPatch decoded(const std::vector<uint8_t>& blob) {
  ZS_EditorPatch form;
  // A byte the decoder skips keeps 0xee, so the later checks that reserved fields, padding and
  // unused routes are zero can catch it.
  std::memset(&form, 0xee, sizeof form);
  EXPECT_EQ(zs_editor_decode(blob.data(), blob.size(), &form), 0u);
  return form;
}

TEST(EditorPatchForm, InitialSoundIsRenamedForDisplayOnly) {
  Patch patch = zendri_synth::state::init_patch();
  zendri_synth::state::set_text(patch.name, sizeof patch.name, "Init");
  zendri_synth::state::set_text(patch.macro_labels[2], 33, "Attack");
  zendri_synth::state::set_text(patch.macro_labels[3], 33, "Release");
  ZS_EditorPatch form = decoded(blob_of(patch));
  EXPECT_STREQ(form.name, "New sound");
  EXPECT_STREQ(form.macro_labels[2], "Fade in");
  EXPECT_STREQ(form.macro_labels[3], "Fade out");
  EXPECT_STREQ(form.macro_labels[0], patch.macro_labels[0]);
  // The same stored text comes back unchanged for origins 1 and 2, so the friendlier wording
  // depends on the origin and not on the text alone.
  for (uint32_t origin : {1u, 2u}) {
    patch.origin = origin;
    form = decoded(blob_of(patch));
    EXPECT_STREQ(form.name, "Init");
    EXPECT_STREQ(form.macro_labels[2], "Attack");
    EXPECT_STREQ(form.macro_labels[3], "Release");
  }
}

TEST(EditorPatchForm, DecodeLaysOutTheSound) {
  Patch patch = zendri_synth::state::init_patch();
  // The nonzero values all differ, so two fields swapped on the way to the form would show in the
  // checks below.
  patch.pattern.steps[3] = {2, -5, 90, 0, 0.25};
  ZS_EditorPatch form = decoded(blob_of(patch));
  EXPECT_EQ(std::memcmp(form.values, patch.values, sizeof form.values), 0);
  EXPECT_EQ(form.route_count, patch.route_count);
  for (uint32_t i = 0; i < 16; ++i) {
    if (i < patch.route_count) {
      EXPECT_EQ(form.routes[i].source, patch.routes[i].source);
      EXPECT_EQ(form.routes[i].destination, patch.routes[i].target);
      EXPECT_EQ(form.routes[i].amount, patch.routes[i].amount);
      EXPECT_EQ(form.routes[i].enabled, patch.routes[i].enabled ? 1u : 0u);
      EXPECT_EQ(form.routes[i].reserved, 0u);
    } else {
      // Slots past route_count must be zero in every byte, not left with the helper's fill.
      const ZS_EditorRoute zero{};
      EXPECT_EQ(std::memcmp(&form.routes[i], &zero, sizeof zero), 0) << i;
    }
  }
  EXPECT_EQ(form.steps[3].kind, 2u);
  EXPECT_EQ(form.steps[3].semitones, -5);
  EXPECT_EQ(form.steps[3].velocity, 90u);
  EXPECT_EQ(form.steps[3].gate, 0.25);
  EXPECT_EQ(form.reserved, 0u);
  EXPECT_EQ(form.padding[0] | form.padding[1] | form.padding[2], 0);
}

TEST(EditorPatchForm, EncodeRoundTripsAndKeepsWhatTheFormLeavesOut) {
  for (uint32_t index : {0u, 1u, 17u, 64u}) {
    const std::vector<uint8_t> base = factory(index);
    ZS_EditorPatch form = decoded(base);
    const ZS_EditorPatch before = form;
    // Edits to the name and macro labels are expected to be dropped: the output decodes to the
    // same bytes as the unedited form, so this text comes from the base blob.
    zendri_synth::state::set_text(form.name, sizeof form.name, "Renamed");
    zendri_synth::state::set_text(form.macro_labels[0], 33, "Other");
    // Routes past the count are ignored.
    form.routes[15] = {3, 1026, 0.5, 1, 0};
    // With 16 routes, slot 15 is in use and the made-up route would count as a real edit, so the
    // decoded one goes back.
    if (form.route_count == 16) form.routes[15] = before.routes[15];
    std::vector<uint8_t> out(65536);
    uint64_t size = 0;
    ASSERT_EQ(zs_editor_encode(base.data(), base.size(), &form, out.data(), out.size(), &size), 0u) << index;
    out.resize(size);
    ZS_EditorPatch again = decoded(out);
    EXPECT_EQ(std::memcmp(&again, &before, sizeof before), 0) << index;
    ZS_PresetInfo a, b;
    // Compares the two blobs without going through the form, which can reveal a loss that decoding
    // does not show.
    ASSERT_EQ(zs_presets_inspect(base.data(), base.size(), &a), 0);
    ASSERT_EQ(zs_presets_inspect(out.data(), out.size(), &b), 0);
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << index;
  }
}

TEST(EditorPatchForm, EncodeRefusals) {
  const std::vector<uint8_t> base = factory(0);
  const ZS_EditorPatch good = decoded(base);
  std::vector<uint8_t> out(65536, 0x5a);
  uint64_t size = 7;
  auto encode = [&](const ZS_EditorPatch& form) {
    return zs_editor_encode(base.data(), base.size(), &form, out.data(), out.size(), &size);
  };
  // Each case starts again from the good form, so one fault alone explains the status.
  ZS_EditorPatch form = good;
  form.route_count = 17;
  EXPECT_EQ(encode(form), 1u);
  form = good;
  form.reserved = 1;
  EXPECT_EQ(encode(form), 1u);
  form = good;
  form.routes[0].enabled = 2;
  EXPECT_EQ(encode(form), 1u);
  form = good;
  form.routes[0].reserved = 1;
  EXPECT_EQ(encode(form), 1u);
  form = good;
  form.steps[15].reserved = 1;
  EXPECT_EQ(encode(form), 1u);
  form = good;
  // A rejected parameter value answers 2, while a bad count, flag or reserved field answers 1.
  form.values[zendri_synth::parameter_row(1026)] = 5.0;
  EXPECT_EQ(encode(form), 2u);
  form = good;
  form.steps[0].gate = 1.5;
  EXPECT_NE(encode(form), 0u);
  // All the encodes above share size and out, so 7 and 0x5a here show that no refusal left a
  // length or a first byte behind.
  EXPECT_EQ(size, 7u);
  EXPECT_EQ(out[0], 0x5a);
  EXPECT_EQ(zs_editor_encode(nullptr, 0, &good, out.data(), out.size(), &size), 1u);
  EXPECT_EQ(zs_editor_encode(base.data(), base.size(), &good, out.data(), out.size(), nullptr), 1u);
  std::vector<uint8_t> broken = base;
  // One flipped bit in the base is enough for both encode and decode to answer 6.
  broken[30] ^= 1;
  EXPECT_EQ(zs_editor_encode(broken.data(), broken.size(), &good, out.data(), out.size(), &size), 6u);
  ZS_EditorPatch untouched;
  std::memset(&untouched, 0x11, sizeof untouched);
  EXPECT_EQ(zs_editor_decode(broken.data(), broken.size(), &untouched), 6u);
  EXPECT_EQ(untouched.route_count, 0x11111111u);
  EXPECT_EQ(zs_editor_decode(nullptr, 0, &untouched), 1u);
}

TEST(EditorPatchForm, ShortOutputReportsTheNeededLength) {
  const std::vector<uint8_t> base = factory(3);
  const ZS_EditorPatch form = decoded(base);
  uint64_t needed = 0;
  std::vector<uint8_t> out(65536, 0x5a);
  ASSERT_EQ(zs_editor_encode(base.data(), base.size(), &form, out.data(), out.size(), &needed), 0u);
  uint64_t size = 0;
  // One byte too few is the tightest failing case: the call answers 4, still reports the full
  // length, and leaves the first byte alone.
  std::vector<uint8_t> small(needed - 1, 0x5a);
  EXPECT_EQ(zs_editor_encode(base.data(), base.size(), &form, small.data(), small.size(), &size), 4u);
  EXPECT_EQ(size, needed);
  EXPECT_EQ(small[0], 0x5a);
}

}  // namespace
