/*
 * Keeps every sounding or held note in one of 256 fixed entries, named by index. An entry is
 * either on the free stack or in the dense active list; while its key is down it is also in the
 * held list, and a nonzero serial puts it in the hash. Both key_up and unbind can end an entry's
 * life, and whichever comes second, leaving it neither held nor bound to a voice, releases it. The
 * lists drop an element by moving the last one into its place, so list order says nothing about
 * age; stamps do.
 */
#include "synth/runtime/note_registry.h"

#include <bit>

#include "synth/runtime/random.h"

namespace zendri_synth::dsp {

NoteRegistry::NoteRegistry() {
  // Entry 0 on top of the free stack, so it is the first one handed out.
  for (uint32_t i = 0; i < kEntries; ++i) free_[i] = kEntries - 1 - i;
  for (uint32_t& slot : hash_) slot = kNone;
}

// The shift keeps only bit 0 of note_flag. Flags that differ in higher bits merely collide here,
// since lookup compares the whole flag.
uint32_t NoteRegistry::home_slot(uint64_t source_key, uint64_t serial, uint32_t note_flag) {
  uint64_t k = std::rotl(source_key, 23) ^ (static_cast<uint64_t>(note_flag) << 63) ^ serial;
  return static_cast<uint32_t>(splitmix64_mix(k + kGoldenGamma) % kHashSlots);
}

uint32_t NoteRegistry::lookup(uint64_t source_key, uint64_t serial, uint32_t note_flag) const {
  uint32_t slot = home_slot(source_key, serial, note_flag);
  for (uint32_t probe = 0; probe < kHashSlots; ++probe, slot = (slot + 1) % kHashSlots) {
    const uint32_t index = hash_[slot];
    // An empty slot proves the key is absent: add takes the first empty slot from home on, and
    // erase_hash closes gaps.
    if (index == kNone) return kNone;
    const ZS_NoteAddress& a = entries_[index].address;
    if (a.note_serial == serial && a.source_key == source_key && a.note_flag == note_flag) return index;
  }
  return kNone;
}

uint32_t NoteRegistry::add(const ZS_NoteAddress& address, uint64_t stamp, uint32_t& index) {
  // Serial 0 means no serial: such notes skip the duplicate test and the hash, so equal addresses
  // may be registered side by side.
  if (address.note_serial != 0 &&
      lookup(address.source_key, address.note_serial, address.note_flag) != kNone)
    return kDuplicate;
  if (held_count_ == kHeld || free_count_ == 0) return kFull;
  index = free_[--free_count_];
  Entry& e = entries_[index];
  e.address = address;
  e.stamp = stamp;
  e.voice = kNoVoice;
  e.pending = 0;
  e.held = 1;
  e.performance = Performance{};
  e.held_position = held_count_;
  held_list_[held_count_++] = index;
  e.active_position = active_count_;
  active_[active_count_++] = index;
  if (address.note_serial != 0) {
    // The table never fills: at most 256 of its 512 slots are in use.
    uint32_t slot = home_slot(address.source_key, address.note_serial, address.note_flag);
    while (hash_[slot] != kNone) slot = (slot + 1) % kHashSlots;
    hash_[slot] = index;
    e.hash_slot = slot;
  }
  return ZS_STATUS_OK;
}

uint32_t NoteRegistry::find_off(const ZS_NoteAddress& address) const {
  if (address.note_serial != 0) {
    const uint32_t index = lookup(address.source_key, address.note_serial, address.note_flag);
    if (index == kNone) return kNone;
    const Entry& e = entries_[index];
    // A serial match alone is not enough, because lookup also returns notes whose key is already
    // up.
    if (e.held && e.address.group == address.group && e.address.channel == address.channel &&
        e.address.note == address.note)
      return index;
    return kNone;
  }
  // The whole held list is scanned because swaps disturb its order; the smallest stamp wins.
  uint32_t best = kNone;
  for (uint32_t p = 0; p < held_count_; ++p) {
    const Entry& e = entries_[held_list_[p]];
    const ZS_NoteAddress& a = e.address;
    if (a.source_key == address.source_key && a.note_flag == address.note_flag && a.group == address.group &&
        a.channel == address.channel && a.note == address.note &&
        (best == kNone || e.stamp < entries_[best].stamp))
      best = held_list_[p];
  }
  return best;
}

void NoteRegistry::key_up(uint32_t index) {
  Entry& e = entries_[index];
  if (!e.held) return;
  // Held entries 4, 9, 2 become 2, 9 when entry 4 leaves, and the moved entry must learn its new
  // position.
  const uint32_t last = held_list_[--held_count_];
  held_list_[e.held_position] = last;
  entries_[last].held_position = e.held_position;
  e.held = 0;
  if (e.voice == kNoVoice) release(index);
}

void NoteRegistry::unbind(uint32_t index) {
  Entry& e = entries_[index];
  e.voice = kNoVoice;
  e.pending = 0;
  if (!e.held) release(index);
}

void NoteRegistry::erase_hash(uint32_t hole) {
  // Backward-shift deletion keeps every probe chain unbroken without tombstones.
  uint32_t j = hole;
  for (uint32_t step = 1; step < kHashSlots; ++step) {
    j = (j + 1) % kHashSlots;
    const uint32_t index = hash_[j];
    if (index == kNone) break;
    const ZS_NoteAddress& a = entries_[index].address;
    const uint32_t home = home_slot(a.source_key, a.note_serial, a.note_flag);
    // The entry moves only if its home is not past the hole. With the hole at 5 and an entry at 7,
    // home 5 gives 2 >= 2 and it moves, while home 6 gives 1 >= 2 and it stays. Adding kHashSlots
    // keeps this right across the wrap.
    if ((j - home + kHashSlots) % kHashSlots >= (j - hole + kHashSlots) % kHashSlots) {
      hash_[hole] = index;
      entries_[index].hash_slot = hole;
      hole = j;
    }
  }
  hash_[hole] = kNone;
}

void NoteRegistry::release(uint32_t index) {
  Entry& e = entries_[index];
  if (e.address.note_serial != 0) erase_hash(e.hash_slot);
  const uint32_t last = active_[--active_count_];
  active_[e.active_position] = last;
  entries_[last].active_position = e.active_position;
  // The stack is last in, first out, so the next add reuses this index.
  free_[free_count_++] = index;
}

void NoteRegistry::clear() {
  for (uint32_t p = 0; p < active_count_; ++p) {
    const uint32_t index = active_[p];
    // No backward shift is needed, as every hashed note leaves in this same pass.
    if (entries_[index].address.note_serial != 0) hash_[entries_[index].hash_slot] = kNone;
    free_[free_count_++] = index;
  }
  active_count_ = 0;
  held_count_ = 0;
}

}  // namespace zendri_synth::dsp
