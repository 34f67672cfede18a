// The audio-thread side of the runtime: takes no lock, allocates nothing, throws nothing.
#include <algorithm>
#include <cmath>

#include "amp/core/amp_runtime.h"
#include "amp/core/amp_runtime_impl.h"

namespace zendri::amp {

using runtime_detail::as_resource;
using runtime_detail::Resource;

namespace {

// Both limits bound the work of one stream check on the audio thread. Beyond them stream_check
// answers too_many and fit_current keeps nothing.
constexpr std::uint32_t kMaxStreamEvents = 16640;
constexpr std::uint32_t kMaxStreamFrames = 16384;
// These are dense parameter indices, used both to read a value and as bit positions in the masks:
// the cabinet switch is bit 1024, the calibration switch bit 2048.
constexpr std::size_t kCabinetEnabled = 10;
constexpr std::size_t kCalibrationEnabled = 11;

// Takes the runtime's audio side for one call; the loser returns at once.
class AudioClaim {
 public:
  // The exchange returns the previous flag, so exactly the caller that finds false holds the
  // claim. Its acquire pairs with the release below, which lets the next holder see the slots'
  // plain fields as the last one left them.
  explicit AudioClaim(std::atomic<bool>& flag) : flag_(flag), held_(!flag.exchange(true, std::memory_order_acquire)) {}
  ~AudioClaim() {
    // A loser must leave the flag alone: clearing it would let a third caller in while the first
    // still works.
    if (held_) flag_.store(false, std::memory_order_release);
  }
  bool held() const { return held_; }

 private:
  std::atomic<bool>& flag_;
  bool held_;
};

// Identical pointers are allowed, since rendering copies or reads each input frame before it
// writes that frame. Partial overlap is refused, because output would overwrite input still to be
// read. With 256 floats, or 1024 bytes, an output starting 4 bytes after the input overlaps, while
// one starting 1024 bytes after it does not.
bool overlapping(std::span<const float> in, std::span<float> out, std::size_t count) {
  if (in.data() == out.data()) return false;
  const auto a = reinterpret_cast<std::uintptr_t>(in.data()), b = reinterpret_cast<std::uintptr_t>(out.data());
  const std::uintptr_t bytes = count * sizeof(float);
  return a < b + bytes && b < a + bytes;
}

// Only the counts and masks are cleared. The arrays keep old entries, so readers must go by the
// counts.
void clear_counters(EventEffects& effects) {
  effects.change_count = 0;
  effects.receipt_count = 0;
  effects.deferred = 0;
  effects.raised = 0;
}

}  // namespace

// A switch counts as wanted if its value is nonzero or its bit is set in `raised`, so a batch can
// fail here even when the switch ends at zero. Without an engine, or without its info, nothing is
// refused.
bool AmpRuntime::Impl::support_check(const Resource* resource, const ParameterValues& values, std::uint32_t raised) {
  if (!resource || !resource->engine) return true;
  const AmpInfo* info = resource->engine->info();
  if (!info) return true;
  if ((values[kCabinetEnabled] != 0.0f || (raised & (1u << kCabinetEnabled))) && !info->has_cabinet) return false;
  return !((values[kCalibrationEnabled] != 0.0f || (raised & (1u << kCalibrationEnabled))) &&
           info->calibration_origin == 0);
}

// The mask has one bit per dense index. A sound that takes events and calibrates but has no
// cabinet gives 1024; one lacking both gives 3072. A sound that takes no events gives every
// parameter's bit, so nothing is carried over its document.
std::uint32_t AmpRuntime::Impl::lacking_switches(bool accepts_events, bool has_cabinet, bool calibrates) {
  if (!accepts_events) return (1u << kParameterCount) - 1;
  return (has_cabinet ? 0u : 1u << kCabinetEnabled) | (calibrates ? 0u : 1u << kCalibrationEnabled);
}

// No resource lacks nothing, because the idle processor takes the events. Without engine info only
// the refusal of events counts, so the two switches are passed as present.
std::uint32_t AmpRuntime::Impl::lacking(const Resource* resource) {
  if (!resource) return 0;
  const AmpInfo* info = resource->engine ? resource->engine->info() : nullptr;
  if (!info) return lacking_switches(resource->accepts_events, true, true);
  return lacking_switches(resource->accepts_events, info->has_cabinet, info->calibration_origin != 0);
}

std::uint32_t AmpRuntime::Impl::lacking(const runtime_detail::Request& request) {
  // A removal brings no engine; a prepared engine has a cabinet exactly
  // when its document names an impulse response, and calibrates from the
  // document's origin.
  if (request.kind == 2) return 0;
  const DeviceState& state = request.document.state;
  // A document with a non-empty `future` counts as taking no events. Every bit is then set, and
  // kept_after() returns 0 for it.
  return lacking_switches(request.document.future.empty(), state.ir.location != 0, state.calibration_origin != 0);
}

namespace {

// An unknown id has a negative index and is not skipped, so it reaches the processor, which judges
// it.
bool skipped(const ParameterEvent& e, std::uint32_t mask) {
  const int index = parameter_index(e.id);
  return index >= 0 && (mask & (1u << index)) != 0;
}

}  // namespace

// The result may point into `kept`, which the next filtering call overwrites. That is why
// process() filters again when it renders instead of holding on to the span from validation: other
// blocks and the claim use the same array in between.
std::span<const ParameterEvent> AmpRuntime::Impl::taken_events(std::uint32_t yield,
                                                               std::span<const ParameterEvent> events,
                                                               std::uint32_t& earlier) {
  // More than a batch is refused by the processor whatever it holds.
  if (yield == 0 || events.size() > kept.size()) return events;
  std::size_t n = 0;
  std::uint32_t leading = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    // Say the mask holds bit 10, `earlier` is 3 and the second of five events is on parameter 10.
    // Four events remain and `earlier` becomes 2, so the count still marks the same boundary
    // between old and new events.
    if (skipped(events[i], yield)) continue;
    if (i < earlier) ++leading;
    kept[n++] = events[i];
  }
  earlier = leading;
  return {kept.data(), n};
}

// The stream is applied to the caller's copy in batches the processor can hold. A failure can
// leave that copy partly advanced, so a caller that tries again must start from a fresh one.
EventStatus AmpRuntime::Impl::stream_check(const Resource* resource, EventProcessor& copy,
                                           std::span<const ParameterEvent> events, std::uint32_t frames,
                                           std::uint32_t skip) const {
  if (events.size() > kMaxStreamEvents || frames > kMaxStreamFrames) return EventStatus::too_many;
  std::array<ParameterEvent, kMaxEventsPerBatch> chunk;
  EventEffects local;
  for (std::size_t at = 0; at < events.size(); at += kMaxEventsPerBatch) {
    const std::size_t n = std::min<std::size_t>(kMaxEventsPerBatch, events.size() - at);
    std::size_t taken = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const ParameterEvent& e = events[at + i];
      if (e.frame >= frames) return EventStatus::out_of_order;
      // Order is checked over the whole stream, across batch borders and including skipped events.
      // Frames may repeat but sequences must rise: frames 5, 5 with sequences 1, 2 pass, while
      // sequences 2, 2 fail.
      if (at + i > 0) {
        const ParameterEvent& previous = events[at + i - 1];
        if (e.frame < previous.frame || e.sequence <= previous.sequence) return EventStatus::out_of_order;
      }
      if (skipped(e, skip)) continue;
      chunk[taken] = e;
      // The real frame was checked above. The batch is applied as if it were one frame long, so
      // each event moves to frame 0.
      chunk[taken++].frame = 0;
    }
    if (taken == 0) continue;
    // This comes after the skip, so a stream whose events all yield passes even for a resource
    // that takes no events.
    if (resource && !resource->accepts_events) return EventStatus::unsupported;
    if (const EventStatus c = copy.apply({chunk.data(), taken}, 1, local); c != EventStatus::ok) return c;
    if (!support_check(resource, copy.values(), local.raised)) return EventStatus::unsupported;
  }
  return EventStatus::ok;
}

void AmpRuntime::Impl::note_changes(std::uint32_t s, const EventEffects& effects,
                                    std::span<const ParameterEvent> events, std::uint32_t earlier_events) {
  // Parameters that only events queued before the latest request changed
  // keep their stamps: applying them late does not make them newer.
  std::uint32_t older = 0;
  bool watched = false;  // a gesture begun or cancelled, or a host value
  for (std::size_t i = 0; i < events.size(); ++i) {
    const int index = parameter_index(events[i].id);
    if (index < 0) continue;
    watched = watched || events[i].phase == 1 || events[i].phase == 3 || events[i].source == 0 ||
               events[i].source == 3;
    // The last event on a parameter decides. With `earlier_events` 2 and events on parameters 4,
    // 7, 4, parameter 7 keeps its old stamp, while 4 was touched again after the request and gets
    // a new one.
    if (i < earlier_events)
      older |= 1u << index;
    else
      older &= ~(1u << index);
  }
  // Without a change or a watched event the clock stands still, so requests made before and after
  // such a batch see the same count.
  if (effects.change_count == 0 && !watched) return;
  Slot& slot = slots[s];
  std::array<std::uint64_t, kParameterCount> stamp{};
  // The stamps are copied before this batch writes its own, because a gesture must remember the
  // stamp from before it began.
  for (std::size_t i = 0; i < kParameterCount; ++i) stamp[i] = slot.changed_at[i].load(std::memory_order_relaxed);
  // A batch that begins a gesture counts too, so that a request after it
  // sees it as earlier and one before it as later.
  const std::uint64_t now = slot.change_clock.load(std::memory_order_relaxed) + 1;
  slot.change_clock.store(now, std::memory_order_release);
  for (std::uint64_t i = 0; i < effects.change_count; ++i) {
    const int index = parameter_index(effects.changes[i].id);
    if (index >= 0 && (older & (1u << index)) == 0)
      slot.changed_at[static_cast<std::size_t>(index)].store(now, std::memory_order_release);
  }
  if (!watched) return;
  std::uint32_t cancelled = 0;
  // Events are walked in order because one batch can hold a value, a begin and a cancel for the
  // same parameter. A value after a cancel withdraws that cancel, and a late value before a begin
  // makes this batch's count the stamp the gesture would go back to.
  for (std::size_t i = 0; i < events.size(); ++i) {
    const ParameterEvent& e = events[i];
    const int found = parameter_index(e.id);
    if (found < 0) continue;
    const auto index = static_cast<std::size_t>(found);
    const bool late = i >= earlier_events;
    const std::uint32_t bit = 1u << index;
    const bool host = e.source == 0 || e.source == 3;
    if (host && e.phase == 2) slot.host_automates &= ~bit;
    if (e.phase == 0) {
      cancelled &= ~bit;
      if (host) slot.host_automates |= bit;
      if (late) stamp[index] = now;
    } else if (e.phase == 1) {
      slot.gesture_begun[index] = late ? now : 0;
      slot.gesture_prior[index] = stamp[index];
      slot.first_begun[index] = slot.gesture_begun[index];
      slot.first_prior[index] = stamp[index];
      // Nothing changed since a cancel: undone, this gesture may go back as
      // far as that one did.
      if (late && slot.cancelled_at[index].load(std::memory_order_relaxed) == stamp[index] + 1) {
        slot.first_begun[index] = slot.cancelled_first_begun[index].load(std::memory_order_relaxed);
        slot.first_prior[index] = slot.cancelled_first_prior[index].load(std::memory_order_relaxed);
      }
    } else if (e.phase == 3) {
      cancelled |= bit;
      // The cancel of a parameter the host automates leaves the host's
      // value, its word whenever the gesture began.
      if (slot.host_automates & bit) slot.gesture_begun[index] = slot.first_begun[index] = 0;
    }
  }
  for (std::size_t i = 0; i < kParameterCount; ++i) {
    if ((cancelled & (1u << i)) == 0) continue;
    // Suppose a parameter was stamped 5, its gesture began at count 8 and a cancel stamped it 11.
    // This publishes begun 8, prior 5 and cancelled_at 12. For a request that saw 6,
    // changed_after() goes back to 5 and reports no change. For one that saw 9, the gesture was
    // already open, so 11 stands and the parameter is kept.
    slot.cancelled_begun[i].store(slot.gesture_begun[i], std::memory_order_release);
    slot.cancelled_prior[i].store(slot.gesture_prior[i], std::memory_order_release);
    slot.cancelled_first_begun[i].store(slot.first_begun[i], std::memory_order_release);
    slot.cancelled_first_prior[i].store(slot.first_prior[i], std::memory_order_release);
    // This store goes last. A reader that acquires a matching value here then also sees the four
    // values stored before it.
    slot.cancelled_at[i].store(slot.changed_at[i].load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }
}

// Each call takes the next publication number, and the effects receive the same number and
// generation, so a caller can match them to the readback. Generation 0 means no resource is
// active.
void AmpRuntime::Impl::publish_live(std::uint32_t s, const Resource* current, const EventProcessor& processor,
                                    EventEffects* effects) {
  Slot& slot = slots[s];
  const std::uint64_t generation = current ? current->generation : 0;
  ++slot.publications;
  slot.live.publish({generation, slot.publications, processor.values(), processor.automation_mask(),
                     processor.gesture_mask()});
  if (effects) {
    effects->generation = generation;
    effects->sequence = slot.publications;
  }
}

// The exchange is handed this function by audio_begin(), and process() sets `call` first so the
// block being played can be checked against the new sound. The new processor receives inherited
// and later values here, but the block's own events are only tried on a copy. Returning false
// refuses the hand-over and records a failure under the new generation.
bool AmpRuntime::Impl::claim(void* context, std::uint32_t slot, const PreparedResource* old_base,
                             const PreparedResource* next_base) noexcept {
  Impl& d = *static_cast<Impl*>(context);
  const Resource* old = as_resource(old_base);
  const Resource* next = as_resource(next_base);
  Slot& s = d.slots[slot];
  const auto refuse = [&] {
    d.write_failure(slot, next->generation, kHandoverRefused, 0);
    return false;
  };
  const EventProcessor& before = old ? old->processor : s.idle_processor;
  if (next->inherit) {
    // What the host automates carries over, except a switch the new sound
    // lacks: that yields to its document.
    const std::uint32_t lacks = lacking(next);
    // The prepared values are copied first because inherit() changes the processor, and the
    // lacking switches must be put back from them.
    const EventProcessor own = next->processor;
    next->processor.inherit(before, next->is_reset);
    if (lacks != 0) next->processor.take(own, lacks);
  }
  // A sound asked for in the background, opened or chosen, must not undo
  // what the host or the user changed after asking for it: those parameters
  // keep their values. Only carrying automation lost a knob the user turned
  // in the editor while a program change was on its way.
  // A later change the new sound cannot play (a cabinet it lacks) yields
  // to the document; the others stay.
  const std::uint32_t later = s.kept_after(next->changes_seen, lacking(next));
  if (later != 0) {
    // The later changes are tried on a separate processor. If the engine cannot play the result,
    // none of them is carried and the sound keeps what it had.
    EventProcessor carried = next->processor;
    carried.take(before, later);
    if (!next->engine || (support_check(next, carried.values(), 0) && next->engine->supports(carried.values())))
      next->processor = carried;
  }
  // The processor stays without this block's events, because process() applies them after the
  // hand-over. Putting them in here would apply them twice.
  EventProcessor copy = next->processor;
  const RuntimeBlock* block = nullptr;
  for (std::uint32_t i = 0; i < d.call.count; ++i)
    if (d.call.blocks[i].slot == slot) block = &d.call.blocks[i];
  EventEffects& local = d.claim_effects;
  clear_counters(local);
  // Events of this host block that the new sound cannot take yield to its
  // document, as later changes do: refusing them refused the sound, and the
  // host's next blocks brought the same events again.
  std::uint32_t yield = 0;
  if (block && !block->stream.empty()) {
    EventStatus c = d.stream_check(next, copy, block->stream, block->stream_frames);
    if (c == EventStatus::unsupported && (yield = lacking(next)) != 0) {
      // The first try may have advanced the copy, so the second starts again from the new sound's
      // own values.
      copy = next->processor;
      c = d.stream_check(next, copy, block->stream, block->stream_frames, yield);
    }
    if (c != EventStatus::ok) return refuse();
  } else if (block && !block->events.empty()) {
    EventStatus c = next->accepts_events ? copy.apply(block->events, d.call.frames, local) : EventStatus::unsupported;
    if ((c == EventStatus::unsupported || (c == EventStatus::ok && !support_check(next, copy.values(), local.raised))) &&
        (yield = lacking(next)) != 0) {
      copy = next->processor;
      clear_counters(local);
      std::uint32_t earlier = 0;
      c = copy.apply(d.taken_events(yield, block->events, earlier), d.call.frames, local);
    }
    if (c != EventStatus::ok) return refuse();
  }
  if (next->engine) {
    // The values after the events are checked for the switches, and those before them against the
    // engine. The engine adopts the latter, since the events reach it later as changes.
    if (!support_check(next, copy.values(), local.raised) || !next->engine->supports(next->processor.values()))
      return refuse();
    next->engine->adopt_values(next->processor.values());
  }
  s.yield_mask = yield;
  // With a stream of 512 frames and calls of 128, 384 frames remain after this call. The next
  // three calls count down to 256, 128 and 0, and the last of them clears the mask when it ends.
  // Without frames still to come, the mask ends with this call.
  s.yield_frames = yield != 0 && block && block->stream_frames > d.call.frames ? block->stream_frames - d.call.frames : 0;
  // The number is one ahead because the next publish_live() raises the counter to it.
  s.committed.publish({next->generation, s.publications + 1, next->processor.values(),
                       next->processor.automation_mask(), next->processor.gesture_mask()});
  return true;
}

// The work runs in two passes. The first checks every block against the currently active sounds,
// so a refusal there returns before any output is written or any parameter changes. Then
// audio_begin() may hand over, and the second pass applies events and renders. The result holds a
// code, an event status and the slot concerned.
RuntimeResult AmpRuntime::process(std::span<const RuntimeBlock> blocks, std::uint32_t frames, bool allow_handover) {
  Impl& d = *impl_;
  AudioClaim claim(d.audio_busy);
  if (!claim.held()) return {2, 0, 0};
  if (blocks.size() > runtime_detail::kMaxBlocks || frames > runtime_detail::kMaxFrames) return {4, 0, 0};
  const std::size_t count = std::size_t{2} * frames;
  d.has_saved = false;
  std::uint32_t seen = 0;
  for (const RuntimeBlock& block : blocks) {
    const std::uint32_t s = block.slot;
    // The slot is checked before the shift, so only a valid index reaches it. A slot named twice
    // is refused, since its delay line and processor would advance twice in one call.
    if (!d.slot_allowed(s) || (seen & (1u << s))) return {2, 0, s};
    seen |= 1u << s;
    if (frames == 0) {
      if (!block.events.empty()) return {0, static_cast<std::uint32_t>(EventStatus::invalid), s};
      continue;
    }
    if (!block.input.data() || !block.output.data() || block.input.size() < count || block.output.size() < count ||
        (!block.events.empty() && !block.effects) || overlapping(block.input, block.output, count))
      return {3, 0, s};
    // A stream opens a host block: the yield of the one before has ended.
    Impl::Slot& slot = d.slots[s];
    if (!block.stream.empty()) {
      slot.yield_mask = 0;
      slot.yield_frames = 0;
    } else if (slot.yield_mask != 0) {
      // The smaller of the two is subtracted, so the unsigned count stops at 0 instead of
      // wrapping.
      slot.yield_frames -= std::min(slot.yield_frames, frames);
    }
    std::uint32_t earlier = block.earlier_events;
    const std::span<const ParameterEvent> events = d.taken_events(slot.yield_mask, block.events, earlier);
    if (events.empty() && block.stream.empty()) continue;
    const Resource* current = as_resource(d.exchange.audio_view(s).current);
    if (current && !current->accepts_events) return {0, static_cast<std::uint32_t>(EventStatus::unsupported), s};
    EventProcessor copy = current ? current->processor : slot.idle_processor;
    // A block that brings a stream has the whole stream checked, not just its own events, so a bad
    // event further on is refused before its first part plays.
    if (!block.stream.empty()) {
      if (const EventStatus c = d.stream_check(current, copy, block.stream, block.stream_frames); c != EventStatus::ok)
        return {0, static_cast<std::uint32_t>(c), s};
    } else {
      if (const EventStatus c = copy.apply(events, frames, d.scratch_effects); c != EventStatus::ok)
        return {0, static_cast<std::uint32_t>(c), s};
      if (!Impl::support_check(current, copy.values(), d.scratch_effects.raised))
        return {0, static_cast<std::uint32_t>(EventStatus::unsupported), s};
      // The validated processor can be reused only for a lone block: with more, the next block's
      // check would overwrite the shared scratch effects that belong to it.
      if (blocks.size() == 1) {
        d.saved = copy;
        d.saved_for = current;
        d.has_saved = true;
      }
    }
  }
  // A call without frames ends here, so it validates but never hands over.
  if (frames == 0) return {0, 0, 0};

  // The claim reads this record during audio_begin(). It is emptied on both ways out because it
  // points at the caller's blocks.
  d.call = {blocks.data(), static_cast<std::uint32_t>(blocks.size()), frames};
  EventEffects& scratch = d.scratch_effects;
  if (!d.exchange.audio_begin(frames, seen, &Impl::claim, &d, allow_handover)) {
    d.call = {};
    return {2, 0, 0};
  }
  if (const HandoverHook hook = runtime_detail::handover_hook.load(std::memory_order_acquire)) {
    for (const RuntimeBlock& block : blocks) {
      const PreparedExchange::AudioView view = d.exchange.audio_view(block.slot);
      if (view.fading && view.position == 0) hook();
    }
  }
  const std::uint32_t active = d.exchange.active_slots();
  RuntimeResult result{0, 0, 0};
  for (const RuntimeBlock& block : blocks) {
    const std::uint32_t s = block.slot;
    Impl::Slot& slot = d.slots[s];
    if ((active & (1u << s)) || !block.events.empty()) {
      const PreparedExchange::AudioView view = d.exchange.audio_view(s);
      const Resource* old = as_resource(view.old);
      const Resource* current = as_resource(view.current);
      slot.quiet = false;
      EventProcessor& processor = current ? current->processor : slot.idle_processor;
      EventEffects& effects = block.effects ? *block.effects : d.scratch_effects;
      std::uint32_t earlier = block.earlier_events;
      const std::span<const ParameterEvent> events = d.taken_events(slot.yield_mask, block.events, earlier);
      if (!events.empty()) {
        // The saved result holds only if the same resource is still active. After a hand-over the
        // events are applied afresh to the new sound's processor.
        if (d.has_saved && d.saved_for == current) {
          processor = d.saved;
          if (&effects != &scratch) copy_event_effects(scratch, effects);
        } else {
          (void)processor.apply(events, frames, effects);
        }
        d.note_changes(s, effects, events, earlier);
      } else {
        clear_counters(effects);
      }
      const std::span<const ParameterChange> changes(effects.changes.data(),
                                                     static_cast<std::size_t>(effects.change_count));
      // The input is copied before any output is written, which lets a caller render in place.
      std::copy_n(block.input.data(), count, d.a.begin());
      bool non_finite = false;
      for (std::uint32_t j = 0; j < frames; ++j) {
        float pair[2] = {d.a[2 * j], d.a[2 * j + 1]};
        for (float& x : pair)
          if (!std::isfinite(x)) x = 0.0f, non_finite = true;
        // The latency line runs even while an engine plays, so the delayed dry signal is ready
        // when a fade or a removal needs it.
        d.delay_frame(slot, pair);
        d.b[2 * j] = pair[0];
        d.b[2 * j + 1] = pair[1];
      }
      std::uint32_t m = 0;
      if (current && current->engine) {
        // A nonzero result marks a fault for the meters, the exchange and the caller. Without an
        // engine the delayed input plays, and a non-finite sample gives code 5.
        m = current->engine->process_ready(d.a.data(), d.d.data(), frames, changes, processor.values(), false);
      } else {
        std::copy_n(d.b.begin(), count, d.d.begin());
        m = non_finite ? 5 : 0;
      }
      // During a fade the outgoing sound gets the same input and changes, with the new processor's
      // values. Its result is ignored, so only the incoming sound can fault the slot. If there was
      // no old engine, the fade starts from the delayed dry signal.
      if (view.fading) {
        if (old && old->engine)
          (void)old->engine->process_ready(d.a.data(), d.c.data(), frames, changes, processor.values(), false);
        else
          std::copy_n(d.b.begin(), count, d.c.begin());
      }
      slot.meters.generation = current ? current->generation : 0;
      const std::span<const float> gate =
          current && current->engine ? current->engine->gate_samples() : std::span<const float>{};
      float* out = block.output.data();
      for (std::uint32_t j = 0; j < frames; ++j) {
        float pair[2] = {d.d[2 * j], d.d[2 * j + 1]};
        if (view.fading) {
          // The weight rises linearly over the fade. With length 256 and offset 0, position 0
          // starts at 1/256 and reaches 0.5 at frame 127; position 128 continues at 129/256 and
          // ends at 1. The clamp holds the old sound before the offset and the new one past the
          // end.
          const double u = std::clamp((static_cast<double>(j) + view.position + 1 - view.offset) / view.length, 0.0, 1.0);
          pair[0] = static_cast<float>((1.0 - u) * d.c[2 * j] + u * d.d[2 * j]);
          pair[1] = static_cast<float>((1.0 - u) * d.c[2 * j + 1] + u * d.d[2 * j + 1]);
        }
        out[2 * j] = pair[0];
        out[2 * j + 1] = pair[1];
      }
      slot.meters.process(d.a.data(), out, gate.empty() ? nullptr : gate.data(), frames, m != 0);
      d.publish_live(s, current, processor, &effects);
      // A fault does not stop the loop: the other blocks still render, and the result names the
      // last slot that faulted.
      if (m != 0) {
        d.exchange.audio_fault(s);
        result = {m, 0, s};
      }
    } else {
      // A slot that is inactive and has no events passes its input through the latency line, with
      // non-finite samples set to zero. Each frame is read before it is written, so this also
      // works in place.
      bool non_finite = false;
      const float* in = block.input.data();
      float* out = block.output.data();
      for (std::uint32_t j = 0; j < frames; ++j) {
        float pair[2] = {in[2 * j], in[2 * j + 1]};
        for (float& x : pair)
          if (!std::isfinite(x)) x = 0.0f, non_finite = true;
        d.delay_frame(slot, pair);
        out[2 * j] = pair[0];
        out[2 * j + 1] = pair[1];
      }
      // The meters are reset once, on the first quiet block after an active one.
      if (!slot.quiet) {
        const Resource* current = as_resource(d.exchange.audio_view(s).current);
        slot.meters.reset(d.sample_rate, current ? current->generation : 0);
        slot.quiet = true;
      }
      if (block.effects) clear_counters(*block.effects);
      if (non_finite) {
        d.exchange.audio_fault(s);
        result = {5, 0, s};
      }
    }
  }
  d.exchange.audio_finish(frames);
  d.call = {};
  // The mask is cleared only after rendering, because the second pass still filters this call's
  // events with it.
  for (const RuntimeBlock& block : blocks)
    if (d.slots[block.slot].yield_frames == 0) d.slots[block.slot].yield_mask = 0;
  return result;
}

// Parameters change here without any audio being rendered. The events are tried on a copy first,
// so a refusal leaves the processor and the caller's effects as they were. They are applied to a
// length of one frame.
RuntimeResult AmpRuntime::flush(std::uint32_t slot, std::span<const ParameterEvent> events, EventEffects& effects,
                                std::uint32_t earlier_events) {
  Impl& d = *impl_;
  if (!d.slot_allowed(slot)) return {2, 0, 0};
  AudioClaim claim(d.audio_busy);
  if (!claim.held()) return {2, 0, 0};
  const PreparedExchange::AudioView view = d.exchange.audio_view(slot);
  const Resource* current = as_resource(view.current);
  if (current && !current->accepts_events) return {0, static_cast<std::uint32_t>(EventStatus::unsupported), 0};
  EventProcessor& processor = current ? current->processor : d.slots[slot].idle_processor;
  EventProcessor copy = processor;
  if (const EventStatus c = copy.apply(events, 1, d.scratch_effects); c != EventStatus::ok)
    return {0, static_cast<std::uint32_t>(c), 0};
  if (!Impl::support_check(current, copy.values(), d.scratch_effects.raised))
    return {0, static_cast<std::uint32_t>(EventStatus::unsupported), 0};
  processor = copy;
  copy_event_effects(d.scratch_effects, effects);
  d.note_changes(slot, effects, events, earlier_events);
  const std::span<const ParameterChange> changes(effects.changes.data(), static_cast<std::size_t>(effects.change_count));
  if (current && current->engine) current->engine->flush_changes(changes);
  const Resource* old = as_resource(view.old);
  // During a fade both engines are still heard, so the outgoing one must follow the change too.
  if (view.fading && old && old->engine) old->engine->flush_changes(changes);
  d.publish_live(slot, current, processor, &effects);
  return {0, 0, 0};
}

// Playback state is cleared while parameter values stay: the engine restarts from its processor's
// current values. The silent delay line and the dropped yield keep anything of the earlier audio
// or host block from reaching the next one. It returns false if another call holds the audio side.
bool AmpRuntime::reset_realtime(std::uint32_t slot) {
  Impl& d = *impl_;
  if (!d.slot_allowed(slot)) return false;
  AudioClaim claim(d.audio_busy);
  if (!claim.held()) return false;
  const Resource* current = as_resource(d.exchange.audio_view(slot).current);
  if (current && current->engine) current->engine->reset_realtime(current->processor.values());
  d.exchange.audio_reset(slot);
  Impl::Slot& s = d.slots[slot];
  s.delay.fill(0.0f);
  s.delay_index = 0;
  s.yield_mask = 0;
  s.yield_frames = 0;
  s.meters.reset(d.sample_rate, current ? current->generation : 0);
  return true;
}

// This takes no claim and reads the processor directly, so it must not run alongside process() or
// flush(). The same holds for the two functions below.
bool AmpRuntime::gesturing(std::uint32_t slot) const {
  if (slot >= kSlotCount) return false;
  const Resource* current = as_resource(impl_->exchange.audio_view(slot).current);
  const EventProcessor& processor = current ? current->processor : impl_->slots[slot].idle_processor;
  return processor.gesture_mask() != 0;
}

// Events are tried on a copy and nothing is kept, so a caller can ask before it commits to a
// stream.
EventStatus AmpRuntime::validate_current(std::uint32_t slot, std::span<const ParameterEvent> events,
                                         std::uint32_t frames) const {
  if (slot >= kSlotCount) return EventStatus::invalid;
  const Resource* current = as_resource(impl_->exchange.audio_view(slot).current);
  EventProcessor copy = current ? current->processor : impl_->slots[slot].idle_processor;
  return impl_->stream_check(current, copy, events, frames);
}

// The events that fit are packed at the front of the caller's array, each moved to frame 0 and
// renumbered from 1. With three events, `earlier` 2 and the second refused, it returns 2, with
// sequences 1 and 2 and `kept_earlier` 1. Entries past the returned count are left over.
std::uint32_t AmpRuntime::fit_current(std::uint32_t slot, std::span<ParameterEvent> events, std::uint32_t frames,
                                      std::uint32_t earlier, std::uint32_t& kept_earlier) const {
  kept_earlier = 0;
  if (slot >= kSlotCount || events.size() > kMaxStreamEvents || frames > kMaxStreamFrames) return 0;
  const Resource* current = as_resource(impl_->exchange.audio_view(slot).current);
  if (current && !current->accepts_events) return 0;
  EventProcessor working = current ? current->processor : impl_->slots[slot].idle_processor;
  // One record of effects serves every step: made anew for each, its
  // zeroed arrays would cost far more than the step itself.
  EventEffects local;
  std::uint32_t kept = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    ParameterEvent event = events[i];
    if (event.frame >= frames) continue;
    event.frame = 0;
    // The number follows the kept events, so a dropped one leaves no gap.
    event.sequence = kept + 1;
    clear_counters(local);
    const EventProcessor before = working;
    // A refused step leaves the working copy as it was; one the sound
    // cannot play is stepped back.
    if (working.apply({&event, 1}, 1, local) != EventStatus::ok) continue;
    if (!Impl::support_check(current, working.values(), local.raised)) {
      working = before;
      continue;
    }
    // Writing in place is possible because `kept` never exceeds `i`, so no unread event is
    // overwritten.
    events[kept++] = event;
    if (i < earlier) ++kept_earlier;
  }
  return kept;
}

}  // namespace zendri::amp
