/*
 * Moves one resource at a time from the worker to the audio side and back to the worker for
 * deletion. Control calls put a generation number per slot into desired_, worker_poll builds the
 * resource for it, audio_begin claims it, and audio_finish counts any cross-fade to its end. The
 * atomic stage_ decides who may touch pending_, retired_ and active_, so those fields are set
 * before the release store of the next stage. The audio side edits working_ and copies it to
 * published_ for readers on other threads.
 */
#include "amp/core/prepared_exchange.h"

#include <cstring>
#include <stdexcept>

namespace zendri::amp {

namespace loading_detail {
// Kept for the process's life: threads still preparing while statics are
// destroyed at exit take it.
std::recursive_mutex& preparation_mutex() {
  static std::recursive_mutex* const mutex = new std::recursive_mutex;
  return *mutex;
}
}  // namespace loading_detail

void PreparedExchange::AtomicApplied::store(const AppliedState& s) {
  std::array<std::uint64_t, 7> w{};
  w[0] = s.applied;
  w[1] = s.settled;
  std::memcpy(&w[2], s.digest.data(), 32);
  // The upper half of the last word holds the flags: bit 32 fading, 33 faulted, 34 future. An
  // inert resource in mid-fade gives 2 + 2^32. read must unpack the same bits.
  w[6] = std::uint64_t{s.availability} | std::uint64_t{s.fading} << 32 |
         std::uint64_t{s.faulted} << 33 | std::uint64_t{s.future} << 34;
  words_.publish(w, {});
}

bool PreparedExchange::AtomicApplied::read(AppliedState& out) const {
  std::array<std::uint64_t, 7> w;
  std::array<std::uint32_t, 0> none;
  if (!words_.read(w, none)) return false;
  out.applied = w[0];
  out.settled = w[1];
  std::memcpy(out.digest.data(), &w[2], 32);
  out.availability = static_cast<std::uint32_t>(w[6]);
  out.fading = (w[6] >> 32) & 1u;
  out.faulted = (w[6] >> 33) & 1u;
  out.future = (w[6] >> 34) & 1u;
  return true;
}

// The fade lasts a hundredth of a second: 441 frames at 44100, 480 at 48000, 960 at 96000.
PreparedExchange::PreparedExchange(std::uint32_t rate, std::uint32_t latency,
                                   bool crossfade_always)
    : rate_(rate), latency_(latency), fade_length_(rate / 100), crossfade_always_(crossfade_always) {
  if ((rate != 44100 && rate != 48000 && rate != 96000) || latency > kMaxExchangeLatency) {
    throw std::invalid_argument("invalid exchange rate/latency");
  }
  for (std::uint32_t slot = 0; slot < kSlotCount; ++slot) published_[slot].store(working_[slot]);
}

PreparedExchange::~PreparedExchange() {
  delete pending_;
  delete retired_;
  for (PreparedResource* resource : active_) delete resource;
}

// Generations rise across all slots together and start at 1, which leaves 0 free to mean refusal.
// Stopping at kGenerationMask keeps the two flag bits clear. The plain store also wipes a
// cancelled or claimed flag of the slot's previous generation.
std::uint64_t PreparedExchange::request(std::uint32_t slot) {
  if (slot >= kSlotCount || next_generation_ >= kGenerationMask) return 0;
  const std::uint64_t generation = ++next_generation_;
  desired_[slot].store(generation, std::memory_order_release);
  return generation;
}

// Returns 0 when the generation is cancelled, now or earlier, 1 when audio_begin claimed it first,
// 2 when the slot wants another generation and 3 for bad arguments. The atomic compare and
// exchange settles the race with the claim: whichever comes first makes the other fail.
std::uint32_t PreparedExchange::cancel(std::uint32_t slot, std::uint64_t generation) {
  if (slot >= kSlotCount || generation == 0 || generation >= kCancelled) return 3;
  std::uint64_t found = generation;
  if (desired_[slot].compare_exchange_strong(found, generation | kCancelled,
                                             std::memory_order_acq_rel)) {
    return 0;
  }
  if (found == (generation | kClaimed)) return 1;
  if (found == (generation | kCancelled)) return 0;
  return 2;
}

std::uint64_t PreparedExchange::desired(std::uint32_t slot) const {
  if (slot >= kSlotCount) return 0;
  return desired_[slot].load(std::memory_order_acquire) & kGenerationMask;
}

std::uint64_t PreparedExchange::last_failed(std::uint32_t slot) const {
  if (slot >= kSlotCount) return 0;
  return last_failed_[slot].load(std::memory_order_acquire);
}

bool PreparedExchange::read_applied(std::uint32_t slot, AppliedState& out) const {
  if (slot >= kSlotCount) return false;
  return published_[slot].read(out);
}

// active_ changes only while the stage is prepared or fading, so during preparing the factory can
// read the slot's current resource.
const PreparedResource* PreparedExchange::worker_active(std::uint32_t slot) const {
  if (slot >= kSlotCount || stage_.load(std::memory_order_acquire) != preparing) return nullptr;
  return active_[slot];
}

// Returns 0 with nothing to do, 1 while a hand-over is under way, 2 once a resource is prepared, 3
// when the request changed during preparation and 4 when it failed. Only one thread may call it,
// as attempted_ and cursor_ are plain fields.
std::uint32_t PreparedExchange::worker_poll(Factory factory, void* context) {
  std::uint32_t stage = stage_.load(std::memory_order_acquire);
  if (stage == retired) {
    delete retired_;
    retired_ = nullptr;
    stage_.store(idle, std::memory_order_release);
    stage = idle;
  }
  if (stage != idle) return 1;

  std::uint32_t slot = kSlotCount;
  std::uint64_t wanted = 0;
  for (std::uint32_t n = 0; n < kSlotCount; ++n) {
    const std::uint32_t s = (cursor_ + n) % kSlotCount;
    const std::uint64_t d = desired_[s].load(std::memory_order_acquire);
    // A cancelled or claimed value is at least kCancelled and is passed over. A generation already
    // attempted is not built twice, even after failing.
    if (d >= 1 && d < kCancelled && d != attempted_[s]) {
      slot = s;
      wanted = d;
      break;
    }
  }
  if (slot == kSlotCount) return 0;

  attempted_[slot] = wanted;
  // The next search starts after this slot, so constant requests for one slot can't starve the
  // others.
  cursor_ = (slot + 1) % kSlotCount;
  stage_.store(preparing, std::memory_order_release);

  std::unique_ptr<PreparedResource> resource;
  if (factory != nullptr) {
    try {
      resource = factory(context, slot, wanted);
    } catch (...) {
      resource.reset();
    }
  }

  // A newer request or a cancel may arrive while the factory runs. The result is then dropped
  // without setting last_failed_, and the next poll finds a newer generation.
  if (desired_[slot].load(std::memory_order_acquire) != wanted) {
    resource.reset();
    stage_.store(idle, std::memory_order_release);
    return 3;
  }
  if (resource && resource->latency == latency_ && resource->rate == rate_ &&
      resource->availability <= 2 && !empty_digest(resource->digest)) {
    pending_ = resource.release();
    pending_slot_ = slot;
    pending_generation_ = wanted;
    stage_.store(prepared, std::memory_order_release);
    return 2;
  }
  resource.reset();
  last_failed_[slot].store(wanted, std::memory_order_release);
  stage_.store(idle, std::memory_order_release);
  return 4;
}

void PreparedExchange::publish(std::uint32_t slot) { published_[slot].store(working_[slot]); }

void PreparedExchange::retire_pending() {
  retired_ = pending_;
  pending_ = nullptr;
  stage_.store(retired, std::memory_order_release);
}

bool PreparedExchange::audio_begin(std::uint32_t frames, std::uint32_t slots, ClaimCheck check,
                                   void* context, bool allow) {
  const bool ok = frames <= 512 && period_frames_ == 0;
  if (frames == 0 || !ok) return ok;
  period_frames_ = frames;
  period_slots_ = slots;
  if (!allow || stage_.load(std::memory_order_acquire) != prepared) return ok;

  const std::uint32_t e = pending_slot_;
  const std::uint64_t c = pending_generation_;
  // Tested before the slot mask, so an outdated resource is retired even in a period that leaves
  // its slot out.
  if (desired_[e].load(std::memory_order_acquire) != c) {
    retire_pending();
    return ok;
  }
  if ((slots & (1u << e)) == 0) return ok;
  if (check != nullptr && !check(context, e, active_[e], pending_)) {
    last_failed_[e].store(c, std::memory_order_release);
    retire_pending();
    return ok;
  }
  std::uint64_t expected = c;
  // A cancel or request can still slip in after the load above. This step then fails, before
  // working_ has been changed.
  if (!desired_[e].compare_exchange_strong(expected, c | kClaimed, std::memory_order_acq_rel)) {
    retire_pending();
    return ok;
  }

  AppliedState& state = working_[e];
  state.applied = c;
  state.digest = pending_->digest;
  state.availability = pending_->availability;
  state.future = pending_->future;
  state.faulted = false;
  // While fading, active_ keeps the old resource and pending_ the new one. The slot counts as
  // active even when the new one is empty, because the old one still has to fade out.
  if (active_[e] != nullptr || crossfade_always_) {
    active_slots_ |= 1u << e;
    fade_position_ = 0;
    // A ready resource delays the fade by latency_: with 79 at 48000 the hand-over takes 79 + 480
    // = 559 frames, against 480 for the other kinds.
    fade_offset_ = pending_->availability == 1 ? latency_ : 0;
    state.fading = true;
    publish(e);
    stage_.store(fading, std::memory_order_release);
  } else {
    active_[e] = pending_;
    pending_ = nullptr;
    state.settled = c;
    state.fading = false;
    if (state.availability != 0) active_slots_ |= 1u << e;
    publish(e);
    stage_.store(idle, std::memory_order_release);
  }
  return ok;
}

PreparedExchange::AudioView PreparedExchange::audio_view(std::uint32_t slot) const {
  AudioView view;
  if (slot >= kSlotCount) return view;
  view.old = active_[slot];
  view.length = fade_length_;
  view.faulted = working_[slot].faulted;
  if (stage_.load(std::memory_order_acquire) == fading && slot == pending_slot_) {
    view.current = pending_;
    view.position = fade_position_;
    view.fading = true;
    view.offset = fade_offset_;
  } else {
    view.current = active_[slot];
  }
  return view;
}

// The old resource, possibly null, goes to retired_ for worker_poll to delete. The stage store
// comes last, as it gives the worker access to retired_.
void PreparedExchange::complete_handover() {
  const std::uint32_t e = pending_slot_;
  retired_ = active_[e];
  active_[e] = pending_;
  pending_ = nullptr;
  AppliedState& state = working_[e];
  state.settled = state.applied;
  state.fading = false;
  publish(e);
  if (state.availability == 0) active_slots_ &= ~(1u << e);
  stage_.store(retired, std::memory_order_release);
}

bool PreparedExchange::audio_finish(std::uint32_t frames) {
  if (frames == 0) return period_frames_ == 0;
  if (frames != period_frames_) return false;
  // The fade advances only in periods that include the slot and pauses in the others.
  if (stage_.load(std::memory_order_acquire) == fading && (period_slots_ & (1u << pending_slot_))) {
    fade_position_ += frames;
    if (fade_position_ >= fade_offset_ + fade_length_) complete_handover();
  }
  period_frames_ = 0;
  return true;
}

void PreparedExchange::audio_fault(std::uint32_t slot) {
  if (slot >= kSlotCount || working_[slot].faulted) return;
  working_[slot].faulted = true;
  publish(slot);
}

void PreparedExchange::audio_settle() {
  if (period_frames_ != 0) return;
  const std::uint32_t stage = stage_.load(std::memory_order_acquire);
  if (stage == fading) {
    complete_handover();
  } else if (stage == prepared && desired_[pending_slot_].load(std::memory_order_acquire) != pending_generation_) {
    retire_pending();
  }
}

void PreparedExchange::audio_reset(std::uint32_t slot) {
  if (slot >= kSlotCount) return;
  working_[slot].faulted = false;
  // This may run inside an open period: audio_finish then finds the stage retired and adds nothing
  // to the fade.
  if (stage_.load(std::memory_order_acquire) == fading && slot == pending_slot_) {
    complete_handover();  // publishes
    return;
  }
  publish(slot);
}

}  // namespace zendri::amp
