/*
 * Drives the registry through its public calls and checks which entry index each note gets. The
 * cases cover matching without serials, identity by serial, the two separate capacity limits, and
 * hash deletion among colliding keys. Each test builds its own registry on the heap, so indices
 * start from 0.
 */
#include "synth/runtime/note_registry.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>

using zendri_synth::dsp::NoteRegistry;

namespace {

ZS_NoteAddress address(uint64_t serial, uint32_t note, uint32_t channel = 0, uint64_t source = 1) {
  return ZS_NoteAddress{source, serial, 0, channel, note, 0};
}

// Failures are shifted by 1000 to keep them apart from indices 0 to 255: a duplicate reads 1007, a
// full registry 1008.
uint32_t add(NoteRegistry& r, const ZS_NoteAddress& a, uint64_t stamp) {
  uint32_t index = NoteRegistry::kNone;
  const uint32_t status = r.add(a, stamp, index);
  return status == 0 ? index : 1000 + status;
}

}  // namespace

TEST(NoteRegistry, HandsOutEntryZeroFirstAndMatchesNotesWithoutSerialOldestFirst) {
  auto r = std::make_unique<NoteRegistry>();
  const uint32_t first = add(*r, address(0, 60), 1);
  const uint32_t second = add(*r, address(0, 60), 2);
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(second, 1u);
  EXPECT_EQ(r->find_off(address(0, 60)), first);
  // No voice was bound, so lifting the key releases the entry and leaves the younger note as the
  // only match.
  r->key_up(first);
  EXPECT_EQ(r->find_off(address(0, 60)), second);
  EXPECT_EQ(r->find_off(address(0, 60, 1)), NoteRegistry::kNone);  // another channel
  // Neither held nor bound: freed at once.
  EXPECT_EQ(r->active_count(), 1u);
}

TEST(NoteRegistry, SerialsIdentifyNotes) {
  auto r = std::make_unique<NoteRegistry>();
  const uint32_t a = add(*r, address(42, 60), 1);
  // Note and channel differ, yet it is a duplicate: source, serial and flag alone form the key.
  EXPECT_EQ(add(*r, address(42, 61, 3), 2), 1000u + NoteRegistry::kDuplicate);
  EXPECT_EQ(add(*r, address(42, 60, 0, 2), 3), 1u);  // another sender may reuse it
  EXPECT_EQ(r->find_off(address(42, 61)), NoteRegistry::kNone);  // other note number
  EXPECT_EQ(r->find_off(address(42, 60)), a);
  r->entry(a).voice = 3;
  r->key_up(a);
  // Its key is up but its voice still sounds: no note-off matches it, the
  // serial still finds it, and unbinding frees it.
  EXPECT_EQ(r->find_off(address(42, 60)), NoteRegistry::kNone);
  EXPECT_EQ(r->lookup(1, 42, 0), a);
  r->unbind(a);
  EXPECT_EQ(r->lookup(1, 42, 0), NoteRegistry::kNone);
  EXPECT_EQ(add(*r, address(42, 60), 4), a);
}

TEST(NoteRegistry, LimitsOfHeldKeysAndEntries) {
  auto r = std::make_unique<NoteRegistry>();
  for (uint32_t i = 0; i < 128; ++i) ASSERT_LT(add(*r, address(i + 1, i % 128), i), 256u);
  // Here 128 entries are still free, so it is the limit on held keys that refuses.
  EXPECT_EQ(add(*r, address(500, 1), 500), 1000u + NoteRegistry::kFull);
  // Released notes whose voices still sound keep their entries.
  for (uint32_t i = 0; i < 128; ++i) {
    r->entry(i).voice = i % 64;
    r->key_up(i);
  }
  // These take the other 128 entries, 128 to 255, and bring the held count back to its limit.
  for (uint32_t i = 0; i < 128; ++i) ASSERT_LT(add(*r, address(1000 + i, 5), i), 256u);
  EXPECT_EQ(r->free_count(), 0u);
  r->entry(200).voice = 1;
  r->key_up(200);  // 127 keys held, all 256 entries in use
  EXPECT_EQ(add(*r, address(5000, 1), 1), 1000u + NoteRegistry::kFull);
  // Key 7 went up earlier, so dropping its voice frees the entry, and the next add receives it.
  r->unbind(7);
  EXPECT_EQ(add(*r, address(5000, 1), 1), 7u);
  r->clear();
  EXPECT_EQ(r->free_count(), 256u);
  EXPECT_EQ(r->lookup(1, 5000, 0), NoteRegistry::kNone);
}

TEST(NoteRegistry, DeletionKeepsCollidingChainsFindable) {
  auto r = std::make_unique<NoteRegistry>();
  // Serials that share one home slot, plus their neighbours.
  std::vector<uint64_t> serials;
  const uint32_t home = NoteRegistry::home_slot(1, 1, 0);
  for (uint64_t s = 1; serials.size() < 6 && s < 1000000; ++s) {
    const uint32_t h = NoteRegistry::home_slot(1, s, 0);
    // Two adjacent homes make the probe chains overlap, so a deletion must weigh each entry's own
    // home before moving it.
    if (h == home || h == (home + 1) % 512) serials.push_back(s);
  }
  ASSERT_EQ(serials.size(), 6u);
  std::vector<uint32_t> index;
  for (uint64_t s : serials) index.push_back(add(*r, address(s, 60), s));
  for (size_t gone = 0; gone < serials.size(); ++gone) {
    // With no voice bound this frees the entry and erases its hash slot; all later serials must
    // still be found.
    r->key_up(index[gone]);
    for (size_t i = gone + 1; i < serials.size(); ++i) EXPECT_EQ(r->lookup(1, serials[i], 0), index[i]);
    EXPECT_EQ(r->lookup(1, serials[gone], 0), NoteRegistry::kNone);
  }
}
