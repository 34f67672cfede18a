// Changes a running runtime's whole sound without a gap: a new patch is
// built into a free core slot on a control thread, adopted by the audio
// thread at the first block start with no crossfade under way, and
// crossfaded over 20 ms against the old core, which a later collect_retired
// frees off the audio thread. Only the slot states and the two published
// generations cross threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "synth/runtime/core.h"

namespace zendri_synth {

// `bytes` rounded up to whole pages (unrounded when the page size cannot be
// read); every mapping the runtime owns is counted this way.
uint64_t page_rounded(std::size_t bytes);

class PatchPlayer {
 public:
  // One slot plays, one may fade out, and one takes the next sound meanwhile:
  // a sound given during a crossfade waits in the runtime for its end rather
  // than on a control thread's next try, so the block that takes it does not
  // depend on when that thread runs.
  static constexpr uint32_t kSlots = 3;
  static constexpr uint32_t kNone = kSlots;
  static constexpr uint32_t kStale = 14;
  // Results of try_submit and submit_pattern.
  static constexpr uint32_t kAccepted = 0;
  static constexpr uint32_t kBusy = 1;
  static constexpr uint32_t kBadStep = 2;
  static constexpr uint32_t kRefused = 3;
  static constexpr uint32_t kNotPrepared = 4;
  static constexpr uint32_t kExhausted = 4;

  struct Slot {
    Core core;
    uint64_t generation = 0;
    uint64_t seed = 0;
    std::atomic<uint32_t> state{0};  // 0 free, 1 prepared, 2 in use
  };

  bool prepare(uint32_t max_frames, std::shared_ptr<const Resources> resources, const state::Patch& patch,
               uint32_t voices, double sample_rate);
  void release();
  uint32_t try_submit(const state::Patch& patch, uint64_t& generation);
  uint64_t begin_block();
  uint32_t process(float* left, float* right, uint32_t frames, const ZS_Event* events, uint64_t event_count,
                   uint64_t generation, const ZS_TransportSegment* segments, uint64_t segment_count,
                   const float* side_left, const float* side_right);
  void reset();
  void panic_source(uint64_t source_key);
  uint32_t submit_pattern(const state::Pattern& pattern, uint64_t expected_generation, uint64_t& pattern_generation);
  uint32_t advance_idle(uint64_t frames);
  uint64_t render_state() const;
  void collect_retired();
  uint64_t owned_bytes() const;

  uint64_t playing_generation() const { return playing_generation_.load(std::memory_order_acquire); }
  uint64_t accepted_generation() const { return accepted_generation_.load(std::memory_order_acquire); }
  // The core that plays (empty before prepare).
  const Core& playing_core() const { return slots_[playing_].core; }
  bool prepared() const { return resources_ != nullptr; }

 private:
  void end_fade();

  Slot slots_[kSlots];
  std::shared_ptr<const Resources> resources_;
  uint64_t next_generation_ = 1;
  std::atomic<uint64_t> playing_generation_{0};
  std::atomic<uint64_t> accepted_generation_{0};
  uint32_t playing_ = 0;
  uint32_t retiring_ = kNone;
  uint32_t fade_remaining_ = 0;
  uint32_t fade_length_ = 0;
  uint32_t max_frames_ = 0;
  uint32_t voices_ = 0;
  double sample_rate_ = 0.0;
  float scratch_left_[ZS_MAX_BLOCK_FRAMES] = {};
  float scratch_right_[ZS_MAX_BLOCK_FRAMES] = {};
  ZS_Event fade_events_[ZS_MAX_EVENTS] = {};
};

}  // namespace zendri_synth
