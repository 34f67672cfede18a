// The real-time side of an instance: blocks rendered in chunks of at most 512
// frames and 256 events, events queued by other threads, control receipts
// handed back to the service thread, and the lock-free readback.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>

#include "amp/native/instance.h"

namespace zendri::amp::native {
namespace {

// The frame is passed apart from e.frame because a chunk needs it relative to its own start.
// Callers number a batch from 1 in the order its events are to apply.
ParameterEvent to_parameter_event(const zendri_amp_event& e, std::uint32_t frame, std::uint64_t sequence) {
  return {e.id, e.value, frame, sequence, e.gesture, e.source, e.phase};
}

// Clears what a batch reports without touching the lists' storage.
void clear_effects(EventEffects& effects) {
  // Old receipts stay in the array; with receipt_count at 0 they no longer count, so readers must
  // go by the counts and not by the contents.
  effects.generation = 0;
  effects.sequence = 0;
  effects.change_count = 0;
  effects.receipt_count = 0;
  effects.deferred = 0;
  effects.raised = 0;
}

// Compares addresses as integers, since ordering pointers into different arrays is not defined by
// the language. Buffers that just touch count as apart: with 4-byte floats, 512 frames span 2048
// bytes and a distance of exactly 2048 passes.
bool apart(const float* a, const float* b, std::uint32_t frames) {
  const auto x = reinterpret_cast<std::uintptr_t>(a), y = reinterpret_cast<std::uintptr_t>(b);
  const std::uintptr_t span = std::uintptr_t{frames} * sizeof(float);
  return x >= y ? x - y >= span : y - x >= span;
}

// An input may be processed in place, or must not touch the output at all.
bool input_fits(const float* input, const float* output, std::uint32_t frames) {
  // Processing in place works because process copies a chunk's input into block_input_ before it
  // writes that chunk's output. With a partial overlap, an early chunk's output could overwrite
  // input that a later chunk still has to read.
  return input == output || apart(input, output, frames);
}

// One entry per parameter, at its first place: first "before", last "after".
void compact(EventEffects& effects) {
  // Merges in place; kept never passes i, so no unread receipt is overwritten. Receipts A 0.2→0.4,
  // B, A 0.4→0.7 become A 0.2→0.7, B. Ids without a table slot share the last place, so at most
  // kParameterCount + 1 entries remain.
  std::array<int, kParameterCount + 1> place;
  place.fill(-1);
  std::uint64_t kept = 0;
  for (std::uint64_t i = 0; i < effects.receipt_count; ++i) {
    const ControlReceipt r = effects.receipts[i];
    const int slot = parameter_slot(r.id);
    const std::size_t key = slot < 0 ? kParameterCount : static_cast<std::size_t>(slot);
    if (place[key] < 0) {
      place[key] = static_cast<int>(kept);
      effects.receipts[kept++] = r;
    } else {
      ControlReceipt& first = effects.receipts[static_cast<std::size_t>(place[key])];
      first.after = r.after;
      first.gesture = r.gesture;
    }
  }
  effects.receipt_count = kept;
}

}  // namespace

// Copies the waiting events to the front of chunk_events_ and returns how many the runtime would
// take. The caller must hold the busy flag, and must move the tail to `head` once the runtime has
// taken them; until then they stay queued and are gathered again.
std::uint32_t Instance::gather_commands(AmpRuntime& runtime, std::uint32_t frames, std::uint32_t& head,
                                       std::uint32_t& earlier) {
  const std::uint32_t tail = queue_tail_.load(std::memory_order_relaxed);
  // Acquire pairs with the release store in enqueue, so the slots below this head are fully
  // written before they are read.
  head = queue_head_.load(std::memory_order_acquire);
  // Unsigned subtraction stays right when the indices wrap: head 3 and tail 4294967290 give 9
  // waiting events.
  const std::uint32_t count = head - tail;
  earlier = 0;
  if (count == 0) return 0;
  // Indices run freely; the mark lies within or just past the waiting ones.
  const auto before_mark = static_cast<std::int32_t>(restore_mark_.load(std::memory_order_acquire) - tail);
  // With tail 100 and head 110, a mark of 104 gives 4 earlier events and a mark of 98 gives 0. The
  // mark is read after the head and may have moved beyond it: 112 is limited to the 10 events
  // gathered.
  earlier = before_mark <= 0 ? 0 : std::min(count, static_cast<std::uint32_t>(before_mark));
  for (std::uint32_t i = 0; i < count; ++i)
    chunk_events_[i] = to_parameter_event(queue_[(tail + i) % kQueueSlots], 0, i + 1);
  if (runtime.validate_current(0, std::span(chunk_events_.data(), count), frames) == EventStatus::ok) {
    refused.store(false, std::memory_order_release);
    return count;
  }
  // The batch holds edits of several makers (an editor's drag, a command's
  // values): one the sound refuses is left out alone, and each edit is kept
  // when it fits after those kept before it, so the others go in in the
  // order made. The batch stays queued until its block took it.
  std::uint32_t kept_earlier = 0;
  // From here callers use just the first `kept` entries of chunk_events_, so `earlier` has to be
  // replaced by its count among those kept.
  const std::uint32_t kept = runtime.fit_current(0, std::span(chunk_events_.data(), count), frames, earlier, kept_earlier);
  refused.store(true, std::memory_order_release);
  earlier = kept_earlier;
  // With 0 returned, callers do not move the tail themselves. Left in the ring, the refused events
  // would be tried again in the next block.
  if (kept == 0) queue_tail_.store(head, std::memory_order_release);
  return kept;
}

// Checks the arguments, buffers and events before it writes output, then renders chunk by chunk.
// Queued events join the first chunk ahead of the host's own. The chunks' receipts are collected
// in block_effects_ and handed on once at the end. A busy flag held elsewhere gives BUSY instead
// of a wait.
std::uint32_t Instance::process(const zendri_amp_audio& audio) {
  if (!active.load(std::memory_order_acquire) || !processing.load(std::memory_order_acquire)) return ZENDRI_AMP_REFUSED;
  RuntimeRef ref(*this);
  AmpRuntime* runtime = ref.get();
  if (!runtime) return ZENDRI_AMP_REFUSED;
  BusyClaim busy(*this);
  if (!busy.held()) return ZENDRI_AMP_BUSY;
  const std::uint32_t frames = audio.frames, count = audio.event_count, channels = audio.channels;
  // The limit on count also keeps queued plus block events inside block_events_, which has room
  // for ZENDRI_AMP_MAX_BLOCK_EVENTS and one full batch.
  if (audio.size < sizeof(zendri_amp_audio) || frames > ZENDRI_AMP_MAX_FRAMES || count > ZENDRI_AMP_MAX_BLOCK_EVENTS ||
      channels != channels_.load(std::memory_order_relaxed) || (audio.events == nullptr && count > 0))
    return ZENDRI_AMP_INVALID_ARGUMENT;
  // An empty block is a valid call that does nothing, but it cannot carry events, as no event
  // frame could lie below 0 frames.
  if (frames == 0) return count > 0 ? ZENDRI_AMP_INVALID_ARGUMENT : ZENDRI_AMP_OK;

  const float* left = audio.input[0];
  // One input channel feeds both sides, while the output is stereo in either case, so both output
  // buffers are required.
  const float* right = channels == 2 ? audio.input[1] : audio.input[0];
  float* out_left = audio.output[0];
  float* out_right = audio.output[1];
  if (left == nullptr || right == nullptr || out_left == nullptr || out_right == nullptr ||
      !apart(out_left, out_right, frames))
    return ZENDRI_AMP_BUFFER;
  for (const float* input : {left, right})
    if (!input_fits(input, out_left, frames) || !input_fits(input, out_right, frames)) return ZENDRI_AMP_BUFFER;

  std::uint32_t head = 0, earlier = 0;
  // Gathering does not use up the events it returns: if a check below refuses the block, they are
  // still queued for the next one.
  const std::uint32_t queued = gather_commands(*runtime, frames, head, earlier);

  // One pass checks the block's events and lays out the whole block's
  // stream (queued events first) for the runtime's single check.
  const zendri_amp_event* events = audio.events;
  const ParameterInfo* table = parameters();
  std::copy_n(chunk_events_.begin(), queued, block_events_.begin());
  std::uint32_t editor_events = 0, at_zero = 0, run = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const zendri_amp_event& e = events[i];
    const int slot = parameter_slot(e.id);
    // Frames must not go backwards, because the chunk loop walks the events once and stops at the
    // first one beyond the chunk's end.
    if (slot < 0 || e.source > 3 || e.phase > 3 || e.reserved != 0 || e.frame >= frames ||
        (i > 0 && e.frame < events[i - 1].frame))
      return ZENDRI_AMP_INVALID_ARGUMENT;
    const ParameterInfo& row = table[slot];
    if (e.phase == 0 && !valid_value(row, e.value)) return ZENDRI_AMP_INVALID_ARGUMENT;
    // Events of source 0 need an automatable parameter, no gesture number, and phase 0 or 2.
    if (e.source == 0 && (!row.automatable || e.gesture != 0 || (e.phase != 0 && e.phase != 2)))
      return ZENDRI_AMP_INVALID_ARGUMENT;
    run = i > 0 && e.frame == events[i - 1].frame ? run + 1 : 1;
    // Chunks are cut between frames, so events sharing one frame cannot be split. With a batch
    // limit of 256, 257 events at one frame fit in no chunk.
    if (run > kMaxEventsPerBatch) return ZENDRI_AMP_EXHAUSTED;
    if (e.source == 1 || e.source == 2) ++editor_events;
    if (e.frame == 0) ++at_zero;
    // Numbering goes on after the queued events: with 3 queued, the first block event gets 4.
    // Frames stay relative to the block here, unlike in the chunks' own lists.
    block_events_[queued + i] = to_parameter_event(e, e.frame, queued + i + 1);
  }
  // Queued events apply at frame 0, so they share the first chunk with the block's events there:
  // 250 queued and 7 at frame 0 make 257, one too many for a batch of 256.
  if (queued + editor_events > kMaxEventsPerBatch || queued + at_zero > kMaxEventsPerBatch)
    return ZENDRI_AMP_EXHAUSTED;
  const std::span<const ParameterEvent> stream(block_events_.data(), std::size_t{queued} + count);

  // An editor's gesture holds back a new sound on the audio path only: the
  // host's blocks would otherwise swap the sound under the user's hand.
  const bool handover = may_hand_over(queued, editor_events) && !runtime->gesturing(0);

  // Checked, the block renders: a reset left to it comes first.
  take_owed_reset(*runtime);
  clear_effects(block_effects_);
  std::uint32_t result = ZENDRI_AMP_OK;
  std::uint32_t next = 0;  // the first block event not yet taken
  bool first = true;
  // At the top of each pass, `next` is the first event at or after `start`. A pass takes up to
  // kChunkFrames frames, or fewer when the events would overfill the batch.
  for (std::uint32_t start = 0; start < frames;) {
    std::uint32_t end = std::min(start + kChunkFrames, frames);
    const std::uint32_t room = first ? kMaxEventsPerBatch - queued : kMaxEventsPerBatch;
    std::uint32_t last = next;
    while (last < count && events[last].frame < end) ++last;
    // Cuts the chunk at the first event that no longer fits. With room for 256 and one event per
    // frame from frame 0, `end` becomes 256. The recount from `next` leaves all events at the cut
    // frame to the next chunk, including those that would still have fitted.
    if (last - next > room) {
      end = events[next + room].frame;
      last = next;
      while (events[last].frame < end) ++last;
    }
    // The checks on events sharing a frame already rule this out; it is a backstop, since a chunk
    // of no length would leave `start` in place and the loop would not end.
    if (end == start) return ZENDRI_AMP_EXHAUSTED;
    const std::uint32_t length = end - start;

    float* interleaved = block_input_.data();
    for (std::uint32_t f = 0; f < length; ++f) {
      interleaved[2 * f] = left[start + f];
      interleaved[2 * f + 1] = right[start + f];
    }
    // The first chunk's queued events still lie at the front of chunk_events_ from
    // gather_commands, so the block's events are added behind them. Frames become relative to the
    // chunk: frame 600 in a chunk starting at 512 becomes 88.
    std::uint32_t chunk_count = first ? queued : 0;
    for (std::uint32_t i = next; i < last; ++i, ++chunk_count)
      chunk_events_[chunk_count] = to_parameter_event(events[i], events[i].frame - start, chunk_count + 1);

    clear_effects(chunk_effects_);
    RuntimeBlock block{0, block_input_, block_output_, std::span(chunk_events_.data(), chunk_count), &chunk_effects_, {}, 0};
    // The first chunk carries the stream of the whole block, so an event due in a later chunk can
    // be refused before anything is rendered.
    if (first) {
      block.stream = stream;
      block.stream_frames = frames;
      block.earlier_events = earlier;
    }
    // A hand-over is offered with the first chunk alone, so the later chunks of a block do not ask
    // for a change of sound.
    const RuntimeResult r = runtime->process(std::span(&block, 1), length, first && handover);
    // An event refusal in the first chunk returns before the tail moves and before output is
    // copied, so the queued events remain for another try.
    if (r.status == 0 && r.event_status != 0) return ZENDRI_AMP_INVALID_ARGUMENT;
    if (r.event_status != 0) return ZENDRI_AMP_PROCESS_FAILED;
    // Other failures do not end the block: the chunk's output is still copied and the rest
    // rendered, and the caller gets PROCESS_FAILED at the end. Status 5 is let through like 0.
    if (r.status != 0 && r.status != 5) result = ZENDRI_AMP_PROCESS_FAILED;
    // Released after the runtime has taken the events; from here enqueue may reuse their slots.
    if (first && queued > 0) queue_tail_.store(head, std::memory_order_release);

    const float* rendered = block_output_.data();
    for (std::uint32_t f = 0; f < length; ++f) {
      out_left[start + f] = rendered[2 * f];
      out_right[start + f] = rendered[2 * f + 1];
    }
    for (std::uint64_t i = 0; i < chunk_effects_.receipt_count && block_effects_.receipt_count < kMaxEventsPerBatch; ++i)
      block_effects_.receipts[block_effects_.receipt_count++] = chunk_effects_.receipts[i];
    next = last;
    start = end;
    first = false;
  }
  // Also called without new receipts when older ones are pending, so a block retries what an
  // earlier one could not hand over.
  if (block_effects_.receipt_count > 0 || pending_effects_.receipt_count > 0) receipt(*runtime, block_effects_);
  return result;
}

// While active, the busy flag alone guards the call; otherwise the control lock is taken first.
// With a runtime the events go through flush_locked together with the queue, without one they are
// applied to the stored document.
std::uint32_t Instance::flush(const zendri_amp_event* events, std::uint32_t count) {
  std::unique_lock lock(control_mutex, std::defer_lock);
  if (!active.load(std::memory_order_acquire)) lock.lock();
  RuntimeRef ref(*this);
  BusyClaim busy(*this);
  if (!busy.held()) return ZENDRI_AMP_BUSY;
  if (AmpRuntime* runtime = ref.get()) return flush_locked(events, count, runtime);

  // Without a runtime the events change the stored state.
  if (!lock.owns_lock()) lock.lock();
  // Tested before count, so even an empty flush is refused for a document with an opaque payload.
  if (has_opaque_payload(document_)) return ZENDRI_AMP_REFUSED;
  if (count == 0) return ZENDRI_AMP_OK;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (events[i].source == 1 || events[i].source == 2) return ZENDRI_AMP_REFUSED;
    if (events[i].frame != 0 || events[i].reserved != 0) return ZENDRI_AMP_INVALID_ARGUMENT;
    chunk_events_[i] = to_parameter_event(events[i], 0, i + 1);
  }
  // The batch is applied to the processor first; the document is replaced once the whole batch has
  // passed, so a refused batch leaves the stored state as it was.
  EventProcessor processor(document_.state.values);
  clear_effects(chunk_effects_);
  if (processor.apply(std::span(chunk_events_.data(), count), 1, chunk_effects_) != EventStatus::ok)
    return ZENDRI_AMP_INVALID_ARGUMENT;
  StateDocument changed = document_;
  changed.state.values = processor.values();
  set_document(std::move(changed));
  pristine_ = false;
  return ZENDRI_AMP_OK;
}

// "Locked" means the busy flag: an active flush comes here without the control lock. Queued events
// go before the caller's, and with no events of its own the call just applies the queue.
std::uint32_t Instance::flush_locked(const zendri_amp_event* events, std::uint32_t count, AmpRuntime* runtime) {
  std::uint32_t head = 0, earlier = 0;
  const std::uint32_t queued = gather_commands(*runtime, 1, head, earlier);
  // Both groups must fit in chunk_events_: with a batch limit of 256, 200 queued and 60 new events
  // are refused, and the queued ones stay for a later call.
  if (queued + count > kMaxEventsPerBatch) return ZENDRI_AMP_EXHAUSTED;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (events[i].frame != 0 || events[i].reserved != 0) return ZENDRI_AMP_INVALID_ARGUMENT;
    chunk_events_[queued + i] = to_parameter_event(events[i], 0, queued + i + 1);
  }
  clear_effects(chunk_effects_);
  const RuntimeResult r = runtime->flush(0, std::span(chunk_events_.data(), queued + count), chunk_effects_, earlier);
  if (r.status != 0 || r.event_status != 0) return ZENDRI_AMP_INVALID_ARGUMENT;
  if (queued > 0) queue_tail_.store(head, std::memory_order_release);
  if (chunk_effects_.receipt_count > 0 || pending_effects_.receipt_count > 0) receipt(*runtime, chunk_effects_);
  return ZENDRI_AMP_OK;
}

// Asks that nothing is still to be applied or recorded against the current sound: no events in
// this block, no pending receipts, and none in the ring that drain has not taken.
bool Instance::may_hand_over(std::uint32_t queued, std::uint32_t editor_events) const {
  // A receipt names the sound its values were applied to; once another sound
  // replaced it, the session can no longer place the change in its history.
  // An open gesture is no reason here: its end may never come (the editor
  // went), and a stopped instance must still settle.
  return queued == 0 && editor_events == 0 && pending_effects_.receipt_count == 0 &&
         receipt_head_.load(std::memory_order_relaxed) == receipt_tail_.load(std::memory_order_acquire);
}

void Instance::apply_queue(AmpRuntime& runtime) {
  if (queue_head_.load(std::memory_order_acquire) == queue_tail_.load(std::memory_order_acquire)) return;
  // Leaving refused events in the ring would keep the queue from emptying, and with it hold back a
  // hand-over, so the tail is moved past them.
  if (flush_locked(nullptr, 0, &runtime) != ZENDRI_AMP_OK)
    queue_tail_.store(queue_head_.load(std::memory_order_acquire), std::memory_order_release);
}

// Applies the queue from the control side, with the control lock held. It drops events just when
// the runtime refuses them.
void Instance::discard_queue_into_runtime() {
  if (queue_head_.load(std::memory_order_acquire) == queue_tail_.load(std::memory_order_acquire)) return;
  AmpRuntime* runtime = runtime_owner_.get();
  if (!runtime) return;
  BusyClaim busy(*this);
  // While the host is processing, its blocks gather the queue themselves. The test is made with
  // the flag held, so a block already under way cannot be using the scratch arrays.
  if (!busy.held() || processing.load(std::memory_order_acquire)) return;
  apply_queue(*runtime);
}

// Takes a batch whole or not at all: the slots are written first and the head moves once, after
// every event has passed. A lock held elsewhere gives BUSY instead of a wait. When inactive there
// is no queueing: the events go straight to flush, which can lock again because the control mutex
// is recursive.
std::uint32_t Instance::enqueue(const zendri_amp_event* events, std::uint32_t count) {
  if (!active.load(std::memory_order_acquire)) {
    std::unique_lock lock(control_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return ZENDRI_AMP_BUSY;
    return flush(events, count);
  }
  std::unique_lock producers(queue_mutex_, std::try_to_lock);
  if (!producers.owns_lock()) return ZENDRI_AMP_BUSY;
  RuntimeRef ref(*this);
  AppliedState applied;
  if (!ref.get() || !ref.get()->read_applied(0, applied)) return ZENDRI_AMP_BUSY;
  if (applied.future) return ZENDRI_AMP_REFUSED;
  // Relaxed is enough, as the head is written under queue_mutex_. The tail is read with acquire,
  // so slots it has freed are no longer being read by the audio side.
  const std::uint32_t head = queue_head_.load(std::memory_order_relaxed);
  const std::uint32_t used = head - queue_tail_.load(std::memory_order_acquire);
  if (used + count > kQueueSlots) return ZENDRI_AMP_BUSY;
  bool closing = true;
  for (std::uint32_t i = 0; i < count; ++i) {
    const zendri_amp_event& e = events[i];
    const int slot = parameter_slot(e.id);
    // The value must be valid in every phase here, while process checks it for phase 0 alone.
    if (slot < 0 || e.frame != 0 || e.reserved != 0 || e.source > 3 || e.phase > 3 || !valid_value(parameters()[slot], e.value))
      return ZENDRI_AMP_INVALID_ARGUMENT;
    closing = closing && (e.phase == 2 || e.phase == 3);
  }
  // Ordinary edits stop at 256 - 19 = 237 slots: with 230 used, a batch of 8 gets BUSY, while one
  // made up of phases 2 and 3 may still fill the ring. One other event in the batch makes it
  // ordinary.
  if (!closing && used + count > kQueueSlots - kQueueReserve) return ZENDRI_AMP_BUSY;
  for (std::uint32_t i = 0; i < count; ++i) queue_[(head + i) % kQueueSlots] = events[i];
  queue_head_.store(head + count, std::memory_order_release);
  attention.store(true, std::memory_order_release);
  return ZENDRI_AMP_OK;
}

// Adds the new receipts to pending_effects_, then tries to publish everything pending as one ring
// entry. If that fails they stay pending for a later block, flush or drain. The caller must hold
// the busy flag.
void Instance::receipt(AmpRuntime& runtime, const EventEffects& effects) {
  for (std::uint64_t i = 0; i < effects.receipt_count; ++i) {
    // Compacting leaves at most one entry per parameter plus one, which makes room to go on
    // without losing a first "before" or a last "after".
    if (pending_effects_.receipt_count == kMaxEventsPerBatch) compact(pending_effects_);
    pending_effects_.receipts[pending_effects_.receipt_count++] = effects.receipts[i];
  }
  if (pending_effects_.receipt_count == 0) return;
  const std::uint32_t head = receipt_head_.load(std::memory_order_relaxed);
  // With 8 slots, head 12 and tail 4 mean full. The overflow counter counts failed attempts to
  // publish, not lost receipts.
  if (head - receipt_tail_.load(std::memory_order_acquire) >= kReceiptSlots) {
    receipt_overflow_.fetch_add(1, std::memory_order_relaxed);
    receipt_pending_.store(true, std::memory_order_release);
    return;
  }
  Receipt& slot = receipts_[head % kReceiptSlots];
  // A failed read may leave the slot half filled, which does no harm: the head has not moved, so
  // drain does not look at it.
  if (!runtime.read_parameters(0, slot.parameters)) {
    receipt_overflow_.fetch_add(1, std::memory_order_relaxed);
    receipt_pending_.store(true, std::memory_order_release);
    return;
  }
  clear_effects(slot.effects);
  // Generation and sequence come from the same snapshot as the values, so the session can tell
  // which sound they belong to.
  slot.effects.generation = slot.parameters.generation;
  slot.effects.sequence = slot.parameters.sequence;
  std::copy_n(pending_effects_.receipts.begin(), pending_effects_.receipt_count, slot.effects.receipts.begin());
  slot.effects.receipt_count = pending_effects_.receipt_count;
  receipt_head_.store(head + 1, std::memory_order_release);
  attention.store(true, std::memory_order_release);
  pending_effects_.receipt_count = 0;
  receipt_pending_.store(false, std::memory_order_release);
}

// Empties the receipt ring into the session, with the control lock held. Receipts still pending on
// the audio side are published first, so the same pass can record them.
void Instance::drain() {
  AmpRuntime* runtime = runtime_owner_.get();
  if (!runtime) return;
  // Every control call that may make a request drains first.
  keep_failure();
  if (receipt_pending_.load(std::memory_order_acquire) && !processing.load(std::memory_order_acquire)) {
    BusyClaim busy(*this);
    // Processing may have begun between the first test and the claim; the host's blocks then
    // publish the pending receipts. The empty effects add nothing and just retry them, and if the
    // ring is full they wait for another pass.
    if (busy.held() && !processing.load(std::memory_order_acquire)) {
      clear_effects(chunk_effects_);
      receipt(*runtime, chunk_effects_);
    }
  }
  PresetSession& session = commands_->session(0);
  // Only the receipts there now: an audio thread flushing as fast as they are
  // recorded would otherwise keep this loop, and the host call waiting on it,
  // going for ever.
  const std::uint32_t head = receipt_head_.load(std::memory_order_acquire);
  // With tail 5 and head 7 two receipts are recorded; one published meanwhile waits for the next
  // drain.
  for (std::uint32_t tail = receipt_tail_.load(std::memory_order_relaxed); tail != head; ++tail) {
    const Receipt& r = receipts_[tail % kReceiptSlots];
    // A receipt the session refuses is dropped with its reason: one that
    // stayed in the ring would refuse every later control entry too. One met
    // by a read that stays torn stays, with those after it in order, for the
    // next pass: the refusal recorded nothing, so it is never recorded twice.
    try {
      session.record_controls(r.effects, r.parameters);
    } catch (const SessionBusy&) {
      break;
    } catch (const std::exception& e) {
      note_dropped_receipt(e.what());
    }
    // Moves after the last use of r, which refers into the ring: the audio side may overwrite the
    // slot as soon as it sees the new tail.
    receipt_tail_.store(tail + 1, std::memory_order_release);
  }
  session.status();
}

void Instance::note_dropped_receipt(const char* reason) {
  ++dropped_receipts_;
  try {
    // Storing the text may need memory. An exception escaping here would leave drain before its
    // tail moves, and the refused receipt would stay in the ring.
    receipt_error_ = reason;
  } catch (const std::bad_alloc&) {
    receipt_error_.clear();
  }
  std::fprintf(stderr, "zendri-amp: control receipt dropped: %s\n", reason);
}

// Builds the answer in a local copy and writes `out` on success alone, so after BUSY the caller's
// earlier values are intact.
std::uint32_t Instance::readback(zendri_amp_readback& out) const {
  if (out.size < sizeof(zendri_amp_readback)) return ZENDRI_AMP_VERSION_MISMATCH;
  zendri_amp_readback r{};
  r.size = sizeof(zendri_amp_readback);
  std::uint32_t flags = 0;
  if (active.load(std::memory_order_acquire)) flags |= ZENDRI_AMP_READBACK_ACTIVE;
  if (processing.load(std::memory_order_acquire)) flags |= ZENDRI_AMP_READBACK_PROCESSING;
  if (refused.load(std::memory_order_acquire)) flags |= ZENDRI_AMP_READBACK_REFUSED;
  if (pending_restore.load(std::memory_order_acquire) != 0) flags |= ZENDRI_AMP_READBACK_RESTORE_PENDING;
  RuntimeRef ref(*this);
  if (const AmpRuntime* runtime = ref.get()) {
    AppliedState applied;
    AppliedParameters values;
    RuntimeTail tail;
    // The three reads are separate, so a hand-over may fall between them. If the values are of
    // generation 6 and the applied sound is 7, the answer would mix two sounds; BUSY asks the
    // caller to try again.
    if (!runtime->read_applied(0, applied) || !runtime->read_parameters(0, values) || !runtime->read_tail(0, tail) ||
        values.generation != applied.applied || tail.generation != applied.applied)
      return ZENDRI_AMP_BUSY;
    r.availability = applied.availability;
    r.latency_frames = runtime->latency_frames();
    if (applied.fading) flags |= ZENDRI_AMP_READBACK_HANDOVER;
    if (applied.faulted) flags |= ZENDRI_AMP_READBACK_FAULT_MUTED;
    if (tail.unbounded) flags |= ZENDRI_AMP_READBACK_AUDIBLE;
    if (applied.future) flags |= ZENDRI_AMP_READBACK_READ_ONLY;
    r.requested = runtime->desired(0);
    // Flags a failure just when it concerns the latest request and nothing that new has settled:
    // requested 9, failure 9, settled 8 sets it, while an old failure 6 or settled 9 does not.
    if (const RuntimeFailure failure = runtime->last_failure(0);
        failure.generation != 0 && failure.generation >= r.requested && applied.settled < r.requested)
      flags |= ZENDRI_AMP_READBACK_REQUEST_FAILED;
    r.applied = applied.applied;
    r.settled = applied.settled;
    r.parameter_generation = values.generation;
    std::copy(values.values.begin(), values.values.end(), r.values);
    MeterSnapshot meters;
    // Meters are optional: if they cannot be read, the peaks stay at 0 and the rest of the answer
    // still goes out.
    if (runtime->read_meters(0, meters)) {
      std::copy(meters.input_peak.begin(), meters.input_peak.end(), r.input_peak);
      std::copy(meters.output_peak.begin(), meters.output_peak.end(), r.output_peak);
    }
    r.drain_frames = tail.drain_frames;
    r.receipt_overflow = receipt_overflow_.load(std::memory_order_relaxed);
    r.automation_mask = values.automation_mask;
    r.gesture_mask = values.gesture_mask;
  } else {
    // Without a runtime the values come from the stored document through stored_, without the
    // control lock. The last word is the read-only mark, and the words before it are copied bit
    // for bit into the values.
    std::array<std::uint64_t, 1> wide{};
    std::array<std::uint32_t, kParameterCount + 1> words{};
    if (!stored_.read(wide, words)) return ZENDRI_AMP_BUSY;
    r.availability = 2;
    std::memcpy(r.values, words.data(), sizeof(r.values));
    if (words[kParameterCount] != 0) flags |= ZENDRI_AMP_READBACK_READ_ONLY;
  }
  r.flags = flags;
  std::memcpy(&out, &r, sizeof(r));
  return ZENDRI_AMP_OK;
}

}  // namespace zendri::amp::native
