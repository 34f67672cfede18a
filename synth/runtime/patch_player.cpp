/*
 * Replaces the playing sound while audio runs by moving core slots through the states 0 free, 1
 * prepared, 2 in use and back to 0. try_submit builds into a free slot, begin_block adopts it at a
 * block start, process mixes old and new, and end_fade gives the old slot back for collect_retired
 * to empty. A slot's state is stored with release and loaded with acquire, so whoever sees a new
 * state also sees the core and generation written before it. The playing and retiring indices and
 * the fade counter are plain fields that belong to the rendering side.
 */
#include "synth/runtime/patch_player.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace zendri_synth {

// With 4096-byte pages, 1 and 4096 both give 4096, 4097 gives 8192, and 0 stays 0.
uint64_t page_rounded(std::size_t bytes) {
  static const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) return bytes;
  const uint64_t p = static_cast<uint64_t>(page);
  return (bytes + p - 1) / p * p;
}

namespace {

bool step_valid(const state::Step& s) {
  return s.kind <= 2 && s.semitones >= -24 && s.semitones <= 24 && s.velocity >= 1 && s.velocity <= 127 &&
         std::isfinite(s.gate) && s.gate >= 0.05 && s.gate <= 0.95;
}

}  // namespace

bool PatchPlayer::prepare(uint32_t max_frames, std::shared_ptr<const Resources> resources, const state::Patch& patch,
                          uint32_t voices, double sample_rate) {
  // The old sound goes first, so a failed prepare leaves the player unprepared and try_submit
  // answers kNotPrepared.
  release();
  if (next_generation_ == UINT64_MAX) return false;
  if (!slots_[0].core.prepare_patch(max_frames, resources, patch, voices, sample_rate)) return false;
  resources_ = std::move(resources);
  sample_rate_ = sample_rate;
  max_frames_ = max_frames;
  voices_ = voices;
  // 48000 Hz gives 960 frames; 11025 Hz gives 220.5, rounded up to 221.
  fade_length_ = static_cast<uint32_t>(std::ceil(0.02 * sample_rate));
  const uint64_t g = next_generation_++;
  slots_[0].generation = g;
  slots_[0].seed = patch.seed;
  // The first slot skips state 1, as there is no earlier sound to fade from.
  slots_[0].state.store(2, std::memory_order_release);
  playing_generation_.store(g, std::memory_order_release);
  accepted_generation_.store(g, std::memory_order_release);
  return true;
}

// Clears all slots whatever their state, so no other call may be running on the player.
// next_generation_ is kept, which keeps generation numbers unique across prepares.
void PatchPlayer::release() {
  for (Slot& s : slots_) {
    s.core.clear();
    s.state.store(0, std::memory_order_release);
  }
  resources_.reset();
  playing_ = 0;
  retiring_ = kNone;
  fade_remaining_ = 0;
  playing_generation_.store(0, std::memory_order_release);
  accepted_generation_.store(0, std::memory_order_release);
}

uint32_t PatchPlayer::try_submit(const state::Patch& patch, uint64_t& generation) {
  if (resources_ == nullptr) return kNotPrepared;
  if (state::validate_patch(patch) != 0 || next_generation_ == UINT64_MAX) return kRefused;
  // One sound waits for a block at a time.
  uint32_t index = kNone;
  // The scan goes on after a free slot is found, because a later slot may already hold a waiting
  // sound.
  for (uint32_t i = 0; i < kSlots; ++i) {
    const uint32_t state = slots_[i].state.load(std::memory_order_acquire);
    if (state == 1) return kBusy;
    if (state == 0 && index == kNone) index = i;
  }
  if (index == kNone) return kBusy;
  Slot& slot = slots_[index];
  // The slot stays in state 0 while it is built, so begin_block passes over it. collect_retired
  // would clear it in that state, so the two calls must not overlap. A failure uses up no
  // generation number.
  if (!slot.core.prepare_patch(max_frames_, resources_, patch, voices_, sample_rate_)) return kRefused;
  const uint64_t g = next_generation_++;
  slot.generation = g;
  slot.seed = patch.seed;
  // Published before the slot state, so a generation is not seen playing before it is seen
  // accepted.
  accepted_generation_.store(g, std::memory_order_release);
  slot.state.store(1, std::memory_order_release);
  generation = g;
  return kAccepted;
}

uint64_t PatchPlayer::begin_block() {
  const uint64_t playing = playing_generation_.load(std::memory_order_relaxed);
  if (playing == 0) return 0;
  // A prepared sound waits here until the running fade has ended.
  if (retiring_ != kNone) return playing;
  uint32_t other = kNone;
  for (uint32_t i = 0; i < kSlots && other == kNone; ++i)
    if (i != playing_ && slots_[i].state.load(std::memory_order_acquire) == 1) other = i;
  if (other == kNone) return playing;
  retiring_ = playing_;
  playing_ = other;
  fade_remaining_ = fade_length_;
  // State 2 comes before the new generation: submit_pattern needs both and must find the slot once
  // it sees that number.
  slots_[other].state.store(2, std::memory_order_release);
  playing_generation_.store(slots_[other].generation, std::memory_order_release);
  return slots_[other].generation;
}

void PatchPlayer::end_fade() {
  if (retiring_ == kNone) return;
  // From this store on a control thread may clear or rebuild the core, so rendering must be done
  // with it.
  slots_[retiring_].state.store(0, std::memory_order_release);
  retiring_ = kNone;
  fade_remaining_ = 0;
}

uint32_t PatchPlayer::process(float* left, float* right, uint32_t frames, const ZS_Event* events,
                              uint64_t event_count, uint64_t generation, const ZS_TransportSegment* segments,
                              uint64_t segment_count, const float* side_left, const float* side_right) {
  const uint64_t playing = playing_generation_.load(std::memory_order_relaxed);
  // Clamping before the cast stops a huge count from wrapping to a small one: 2^32 + 1 would
  // become 1.
  const uint32_t counted = event_count > ZS_MAX_EVENTS ? ZS_MAX_EVENTS + 1 : static_cast<uint32_t>(event_count);
  const bool stale = generation != playing;
  const bool valid = zs_v1_validate_events(events, counted, frames) == 0;
  // Events meant for another generation are dropped if well formed. Malformed ones still reach the
  // core, and a nonzero status from it takes precedence over kStale.
  const ZS_Event* given = stale && valid ? nullptr : events;
  const uint64_t count = stale && valid ? 0 : event_count;
  uint32_t status = slots_[playing_].core.process(left, right, frames, given, count, segments, segment_count,
                                                  side_left, side_right);
  if (status != 0) {
    reset();
    return status;
  }
  if (frames > 0 && retiring_ != kNone) {
    const uint32_t n = std::min(fade_remaining_, frames);
    uint32_t fade_count = 0;
    for (uint64_t i = 0; i < count; ++i)
      if (given[i].kind == ZS_EVENT_ALL_SOUND_OFF && given[i].frame < n) fade_events_[fade_count++] = given[i];
    uint64_t fade_segments = 0;
    while (fade_segments < segment_count && segments[fade_segments].start_frame < n) ++fade_segments;
    status = slots_[retiring_].core.process(scratch_left_, scratch_right_, n, fade_events_, fade_count, segments,
                                            fade_segments, side_left, side_right);
    if (status != 0) {
      reset();
      // The new core has already written its output, so the block is silenced before the error is
      // returned.
      std::fill(left, left + frames, 0.0f);
      std::fill(right, right + frames, 0.0f);
      return status;
    }
    const float d = static_cast<float>(fade_length_);
    for (uint32_t i = 0; i < n; ++i) {
      // With a length of 960, x runs from 1/960 on the first frame to 1 on the last, where the old
      // core no longer contributes.
      const float x = static_cast<float>(fade_length_ - fade_remaining_ + 1) / d;
      left[i] = left[i] * x + scratch_left_[i] * (1.0f - x);
      right[i] = right[i] * x + scratch_right_[i] * (1.0f - x);
      --fade_remaining_;
    }
    if (fade_remaining_ == 0) end_fade();
  }
  return stale ? kStale : 0;
}

// Cuts a running fade short, but a prepared sound keeps its slot and can be adopted by the next
// begin_block.
void PatchPlayer::reset() {
  Slot& slot = slots_[playing_];
  slot.core.reset(slot.seed);
  end_fade();
}

void PatchPlayer::panic_source(uint64_t source_key) {
  if (source_key == 0) return;
  slots_[playing_].core.panic_source(source_key);
  // The old core can still be heard during a fade, so it has to drop the source too.
  if (retiring_ != kNone) slots_[retiring_].core.panic_source(source_key);
}

uint32_t PatchPlayer::submit_pattern(const state::Pattern& pattern, uint64_t expected_generation,
                                     uint64_t& pattern_generation) {
  if (expected_generation == 0 || expected_generation != playing_generation()) return kRefused;
  Slot* found = nullptr;
  for (Slot& s : slots_)
    if (found == nullptr && s.state.load(std::memory_order_acquire) == 2 && s.generation == expected_generation)
      found = &s;
  if (found == nullptr || found->core.empty()) return kRefused;
  // Every step is checked before the hand-over, so one bad step means that nothing of the pattern
  // is passed on.
  for (const state::Step& step : pattern.steps)
    if (!step_valid(step)) return kBadStep;
  return found->core.hand_pattern(pattern, pattern_generation);
}

uint32_t PatchPlayer::advance_idle(uint64_t frames) {
  if ((render_state() & 0xffffffffu) != 0) return Core::kStillSounding;
  const uint32_t status = slots_[playing_].core.advance_idle(frames);
  if (status != 0) return status;
  if (retiring_ != kNone) {
    // Time skipped in silence also counts toward the fade: 300 frames take 960 down to 660. The
    // clamp keeps the cast within 32 bits.
    const uint64_t step = std::min<uint64_t>(frames, 0xffffffffu);
    fade_remaining_ = step >= fade_remaining_ ? 0 : fade_remaining_ - static_cast<uint32_t>(step);
    if (fade_remaining_ == 0) end_fade();
  }
  return 0;
}

uint64_t PatchPlayer::render_state() const {
  const uint64_t own = slots_[playing_].core.render_state();
  uint64_t code = own & 0xffffffffu, tail = own >> 32;
  if (retiring_ != kNone) {
    // The old core lasts no longer than its own tail or the fade, whichever is shorter. With 500
    // fade frames left, an old tail of 2000 and a silent new core, the result is code 2 with tail
    // 500.
    const uint64_t d = std::min<uint64_t>(fade_remaining_, slots_[retiring_].core.render_state() >> 32);
    if (code == 0 && d != 0) code = 2;
    tail = std::max(tail, d);
  }
  return tail << 32 | code;
}

void PatchPlayer::collect_retired() {
  // The acquire pairs with the release in end_fade, so the last render into this core is finished
  // before it is cleared.
  for (Slot& s : slots_)
    if (s.state.load(std::memory_order_acquire) == 0 && !s.core.empty()) s.core.clear();
}

uint64_t PatchPlayer::owned_bytes() const {
  uint64_t bytes = sizeof(PatchPlayer);
  // A retired core counts until collect_retired has emptied it.
  for (const Slot& s : slots_)
    if (!s.core.empty()) bytes += page_rounded(s.core.mapped_bytes()) + s.core.heap_bytes();
  return bytes;
}

}  // namespace zendri_synth
