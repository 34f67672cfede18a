/*
 * Carries changes from the control side to the audio thread through one slot and reports back what
 * became of them. Control methods hold mutex_ and first call collect() to take in a finished
 * command; submit() then fills command_ and marks the slot submitted. While active, run_block()
 * claims the command, applies it with the block and completes it; while inactive, apply_inactive()
 * does this on the control thread. generation_ rises with applied changes, and a command based on
 * an older generation is refused as stale unless it is forced or a monitor change.
 */
#include "compressor/runtime.h"

#include <array>

namespace zendri::compressor {

int merge_events(std::span<const Edit> edits, std::span<const Event> host, std::uint32_t frames,
                 std::span<Event> out, std::size_t& count) noexcept {
  if (const int r = validate_events(host, frames, kMaxBlockFrames); r != 0) return r;
  const std::size_t total = edits.size() + host.size();
  // run_block() takes status 4 to mean that the block has no room and keeps the command for the
  // next one, so lack of space needs a status of its own. Nothing is written to out or count until
  // the checks have passed.
  if (edits.size() > kMaxEdits || total > kMaxEvents || out.size() < total) return 4;
  for (std::size_t i = 0; i < edits.size(); ++i) {
    if (!valid(edits[i].parameter, edits[i].value)) return 1;
    // A parameter may appear once per command. For ids 3, 2, 3 the third entry matches the first
    // and the whole set is refused with 1.
    for (std::size_t j = 0; j < i; ++j)
      if (edits[j].parameter == edits[i].parameter) return 1;
  }
  std::size_t n = 0;
  for (const Edit& e : edits) {
    Event ev;
    ev.offset = 0;
    ev.parameter = e.parameter;
    ev.value = e.value;
    ev.order = n;
    out[n++] = ev;
  }
  // Two edits and three host events get orders 0, 1 and 2, 3, 4, so a host event at offset 0 still
  // comes after the edits.
  for (const Event& h : host) {
    out[n] = h;
    out[n].order = n;
    ++n;
  }
  count = n;
  return 0;
}

Runtime::Runtime() {
  history_.restart();
  publish();
}

// Called by the thread that is working on the processor at that moment. The snapshot carries
// completion_, not receipt_, so a withdrawn command shows its failure through receipt() only.
void Runtime::publish() noexcept {
  RuntimeSnapshot s;
  s.values = processor_.values();
  s.configuration = processor_.configuration();
  s.meters = processor_.meters();
  s.routing = processor_.routing();
  s.receipt = completion_;
  s.generation = generation_;
  s.sound_ticket = sound_ticket_;
  s.owned_bytes = processor_.owned_bytes() + sizeof(Runtime);
  s.latency = processor_.latency();
  s.monitor = processor_.monitor();
  snapshots_.publish(s);
}

// Needs mutex_ held. The acquire load pairs with the release store in write_completion(), which
// makes the plain completion fields readable here.
void Runtime::collect() {
  if (slot_.load(std::memory_order_acquire) != kCompleted) return;
  receipt_ = completion_;
  collected_values_ = completed_values_;
  collected_lookahead_ = completed_lookahead_;
  // The audio thread gets only values and lookahead; the extensions stay on this side and become
  // current once the load is known to have been applied.
  if (command_.kind == Command::kLoad && completion_.status == Receipt::kApplied) {
    current_sound_ = std::move(pending_sound_);
    pending_sound_ = SoundState{};
    current_sound_ticket_ = command_.ticket;
  }
  // An unfinished change keeps the slot occupied, with command_ and pending_sound_ intact, until
  // it is adopted or cancelled.
  slot_.store(completion_.status == Receipt::kUnfinished ? kWaiting : kIdle, std::memory_order_release);
}

void Runtime::complete(int result, bool waiting) noexcept {
  // A waiting change has not altered the sound yet, so it raises no generation.
  if (result == 0 && !waiting) {
    ++generation_;
    if (command_.kind == Command::kLoad) {
      sound_ticket_ = command_.ticket;
      sound_landed_.store(sound_ticket_, std::memory_order_release);
    }
  }
  write_completion(waiting ? Receipt::kUnfinished : result == 0 ? Receipt::kApplied : Receipt::kFailed, result);
}

void Runtime::write_completion(std::int32_t status, int result) noexcept {
  completion_.status = status;
  completion_.ticket = command_.ticket;
  completion_.generation = generation_;
  completion_.result = result;
  completed_values_ = processor_.values();
  completed_lookahead_ = processor_.bus().lookahead_ms;
  publish();
  // This store must come last. Once the control side sees kCompleted it may free the slot and
  // overwrite command_, and a caller who then reads the snapshot expects the published result.
  slot_.store(kCompleted, std::memory_order_release);
}

int Runtime::prepare(const BusConfiguration& b) {
  std::lock_guard lock(mutex_);
  collect();
  if (active_.load(std::memory_order_acquire) || slot_.load(std::memory_order_acquire) != kIdle) return 3;
  if (const int r = processor_.prepare_buses(b); r != 0) return r;
  configured_ = true;
  history_.restart();
  ++generation_;
  publish();
  return 0;
}

int Runtime::activate() {
  std::lock_guard lock(mutex_);
  collect();
  // A change still waiting for the restart blocks activation with 5 until adopt_pending() or
  // cancel_pending() clears it.
  if (slot_.load(std::memory_order_acquire) != kIdle) return 5;
  if (const int r = processor_.activate(); r != 0) return r;
  active_.store(true, std::memory_order_release);
  return 0;
}

int Runtime::deactivate() {
  std::lock_guard lock(mutex_);
  collect();
  if (const int r = processor_.deactivate(); r != 0) return r;
  active_.store(false, std::memory_order_release);
  // No further block will serve what is left over, so an unserved cancel, an unclaimed command and
  // a monitor request are settled here. A waiting change that nobody cancelled stays for
  // adopt_pending().
  if (cancel_request_.load(std::memory_order_acquire) && slot_.load(std::memory_order_acquire) == kWaiting)
    cancel_inactive();
  if (slot_.load(std::memory_order_acquire) == kSubmitted) {
    apply_inactive();
    collect();
  }
  if (close_monitor_request_.exchange(false)) processor_.set_monitor(kMonitorNormal);
  publish();
  return 0;
}

int Runtime::withdraw_submitted() {
  std::lock_guard lock(mutex_);
  collect();
  int expected = kSubmitted;
  // Races with the claim in run_block(), and just one of the two exchanges succeeds. On failure
  // expected holds the state found; a command completed since collect() gives 0, and its receipt
  // comes with the next collect().
  if (!slot_.compare_exchange_strong(expected, kIdle, std::memory_order_acq_rel))
    return expected == kTaking || expected == kWaiting ? kPending : 0;
  receipt_.status = Receipt::kFailed;
  receipt_.result = kStale;
  if (command_.kind == Command::kLoad) pending_sound_ = SoundState{};
  return 0;
}

int Runtime::adopt_pending() {
  std::lock_guard lock(mutex_);
  collect();
  if (active_.load(std::memory_order_acquire) || slot_.load(std::memory_order_acquire) != kWaiting) return 3;
  // Automation may have raised generation_ while the change waited; without the new base
  // apply_inactive() would refuse it as stale.
  command_.base_generation = generation_;
  const int r = apply_inactive();
  collect();
  return r;
}

int Runtime::cancel_pending() {
  std::lock_guard lock(mutex_);
  collect();
  if (slot_.load(std::memory_order_acquire) != kWaiting) return 3;
  if (active_.load(std::memory_order_acquire)) {
    cancel_request_.store(true, std::memory_order_release);
    return kPending;
  }
  cancel_inactive();
  return 0;
}

void Runtime::cancel_inactive() {
  // A flag left set would make the audio thread refuse the next waiting change.
  cancel_request_.store(false, std::memory_order_relaxed);
  processor_.reject_configuration();
  write_completion(Receipt::kFailed, kStale);
  collect();
}

int Runtime::reset() {
  std::lock_guard lock(mutex_);
  collect();
  if (active_.load(std::memory_order_acquire) || slot_.load(std::memory_order_acquire) != kIdle) return 3;
  if (const int r = processor_.reset(); r != 0) return r;
  history_.restart();
  ++generation_;
  publish();
  return 0;
}

int Runtime::edit(std::span<const Edit> edits, std::uint64_t base_generation, std::uint64_t& ticket) {
  if (edits.empty()) return 1;
  if (edits.size() > kMaxEdits) return 4;
  for (std::size_t i = 0; i < edits.size(); ++i) {
    if (!valid(edits[i].parameter, edits[i].value)) return 1;
    for (std::size_t j = 0; j < i; ++j)
      if (edits[j].parameter == edits[i].parameter) return 1;
  }
  std::lock_guard lock(mutex_);
  Command c;
  c.kind = Command::kEdit;
  for (std::size_t i = 0; i < edits.size(); ++i) c.edits[i] = edits[i];
  c.edit_count = edits.size();
  c.base_generation = base_generation;
  return submit(c, ticket);
}

int Runtime::load(const SoundState& sound, std::uint64_t base_generation, std::uint64_t& ticket, bool force) {
  std::lock_guard lock(mutex_);
  collect();
  // Checked before pending_sound_ is written, because a waiting load still keeps its extensions
  // there.
  if (slot_.load(std::memory_order_acquire) != kIdle) return 4;
  if (!encode_state(sound).ok()) return 1;
  pending_sound_ = sound;
  Command c;
  c.kind = Command::kLoad;
  c.values = sound.values;
  c.lookahead_ms = sound.lookahead_ms;
  c.base_generation = base_generation;
  c.force = force;
  return submit(c, ticket);
}

int Runtime::monitor(std::uint32_t mode, std::uint64_t& ticket) {
  if (mode > kMonitorDelta) return 1;
  std::lock_guard lock(mutex_);
  Command c;
  c.kind = Command::kMonitor;
  c.monitor = mode;
  return submit(c, ticket);
}

// Uses a flag of its own instead of the slot, so it works while another command occupies the slot.
void Runtime::close_monitor() {
  std::lock_guard lock(mutex_);
  collect();
  if (active_.load(std::memory_order_acquire)) {
    close_monitor_request_.store(true);
  } else {
    processor_.set_monitor(kMonitorNormal);
    publish();
  }
}

Receipt Runtime::receipt() {
  std::lock_guard lock(mutex_);
  collect();
  return receipt_;
}

int Runtime::applied_sound(std::uint64_t ticket, SoundState& out) {
  std::lock_guard lock(mutex_);
  collect();
  // Answers for the latest command only: submit() replaces receipt_, and older tickets then read
  // stale.
  if (receipt_.ticket != ticket || receipt_.status != Receipt::kApplied) return kStale;
  out.values = collected_values_;
  out.lookahead_ms = collected_lookahead_;
  out.extensions = current_sound_.extensions;
  return 0;
}

// Joins the snapshot's values with extensions held on this side, which must come from the same
// load. If load 7 lands just after collect(), the snapshot says 7 while current_sound_ticket_ is
// still older, and the extensions are taken from pending_sound_. After three failed attempts it
// returns kPending.
int Runtime::sound(SoundState& out, std::uint64_t& generation) {
  std::lock_guard lock(mutex_);
  for (int attempt = 0; attempt < 3; ++attempt) {
    collect();
    RuntimeSnapshot s;
    if (snapshots_.read(s) != 0) continue;
    const SoundState* source = nullptr;
    if (s.sound_ticket == current_sound_ticket_) {
      source = &current_sound_;
    } else {
      const int slot = slot_.load(std::memory_order_acquire);
      if (slot != kIdle && command_.kind == Command::kLoad && s.sound_ticket == command_.ticket)
        source = &pending_sound_;
    }
    if (source == nullptr) continue;
    out.values = s.values;
    out.lookahead_ms = s.configuration.applied.lookahead_ms;
    out.extensions = source->extensions;
    generation = s.generation;
    return 0;
  }
  return kPending;
}

int Runtime::submit(Command& command, std::uint64_t& ticket) {
  collect();
  if (slot_.load(std::memory_order_acquire) != kIdle) return 4;
  RuntimeSnapshot s;
  if (snapshots_.read(s) != 0) return 4;
  if (command.kind != Command::kMonitor && !command.force && command.base_generation != s.generation) return kStale;
  // Tickets start at 1, so the initial 0 stands for the sound before any load.
  command.ticket = ++ticket_counter_;
  command_ = command;
  ticket = command.ticket;
  receipt_ = Receipt{};
  receipt_.status = Receipt::kUnfinished;
  receipt_.ticket = command.ticket;
  receipt_.generation = s.generation;
  receipt_.result = kPending;
  // Releases command_ to the audio thread, so it must be complete by now and is not touched
  // afterwards while active.
  slot_.store(kSubmitted, std::memory_order_release);
  if (active_.load(std::memory_order_acquire)) return kPending;
  const int r = apply_inactive();
  collect();
  return r;
}

int Runtime::set_keeping_monitor(const Values& values) noexcept {
  const Monitor mode = processor_.monitor();
  const int r = processor_.set_parameters(values);
  if (r == 0) processor_.set_monitor(mode);
  return r;
}

int Runtime::apply_inactive() {
  int r = 0;
  if (command_.base_generation != generation_ && command_.kind != Command::kMonitor && !command_.force) {
    r = kStale;
  } else if (command_.kind == Command::kLoad) {
    // With the lookahead unchanged on prepared buses, setting the parameters is enough; otherwise
    // the buses are prepared first and the values set after that.
    if (configured_ && command_.lookahead_ms == processor_.bus().lookahead_ms) {
      r = processor_.set_parameters(command_.values);
    } else {
      BusConfiguration b = processor_.bus();
      b.lookahead_ms = command_.lookahead_ms;
      r = processor_.prepare_buses(b);
      if (r == 0) {
        configured_ = true;
        r = processor_.set_parameters(command_.values);
      }
    }
  } else if (command_.kind == Command::kMonitor) {
    r = processor_.set_monitor(static_cast<Monitor>(command_.monitor));
  } else {
    Values v = processor_.values();
    for (std::uint64_t i = 0; i < command_.edit_count; ++i) v[command_.edits[i].parameter - 1] = command_.edits[i].value;
    r = set_keeping_monitor(v);
  }
  if (r != 0) {
    processor_.reject_configuration();
  } else {
    if (command_.kind != Command::kMonitor) history_.restart();
    ++generation_;
    if (command_.kind == Command::kLoad) {
      sound_ticket_ = command_.ticket;
      sound_landed_.store(sound_ticket_, std::memory_order_release);
    }
  }
  write_completion(r == 0 ? Receipt::kApplied : Receipt::kFailed, r);
  return r;
}

int Runtime::run_block(const AudioBlock& block, std::span<const Event> events) noexcept {
  // Comes before the slot is looked at, so a refused block leaves a submitted command untouched.
  if (const int r = processor_.validate_process(block, events); r != 0) return r;
  std::span<const Event> chosen = events;
  bool took = false;
  int result = 0;
  bool waiting = false;
  int slot = slot_.load(std::memory_order_acquire);
  // The block claims a submitted command before it reads it, so that the
  // control side can still take back one it has not claimed.
  if (slot == kSubmitted && !slot_.compare_exchange_strong(slot, kTaking, std::memory_order_acq_rel)) slot = kIdle;
  if (slot == kWaiting && cancel_request_.load(std::memory_order_acquire)) {
    // The control side gave the waiting change back to this thread to refuse.
    cancel_request_.store(false, std::memory_order_relaxed);
    processor_.reject_configuration();
    took = true;
    result = kStale;
  } else if (slot == kSubmitted) {  // claimed: kTaking now
    took = true;
    const Command& c = command_;
    if (c.kind == Command::kMonitor) {
      result = processor_.set_monitor(static_cast<Monitor>(c.monitor));
    } else if (!c.force && c.base_generation != generation_) {
      result = kStale;
    } else if (c.kind == Command::kLoad && c.lookahead_ms != processor_.bus().lookahead_ms) {
      // Only the configuration is requested here; the load's values are not applied until
      // adopt_pending() runs the command again.
      BusConfiguration b = processor_.bus();
      b.lookahead_ms = c.lookahead_ms;
      const int r = processor_.request_configuration(b);
      // The new lookahead changes the latency: it waits for the host to
      // restart the plug-in.
      result = r == 0 || r == kPending ? kPending : r;
      waiting = r == 0 || r == kPending;
    } else {
      Edit loaded[kMaxEdits];
      std::span<const Edit> edits;
      if (c.kind == Command::kLoad) {
        // Turns the load into one edit per parameter, index 0 becoming id 1, so that it merges
        // with the host events like an edit. parameter_count must not exceed kMaxEdits.
        for (std::uint32_t i = 0; i < parameter_count; ++i) loaded[i] = Edit{i + 1, 0, c.values[i]};
        edits = std::span<const Edit>(loaded, parameter_count);
      } else {
        edits = std::span<const Edit>(c.edits, c.edit_count);
      }
      std::size_t count = 0;
      const int r = merge_events(edits, events, block.frames, merged_, count);
      if (r == 4) {
        took = false;  // stays in the slot for the next block
        // Hands the claim back. If this block's own events raise generation_, an unforced command
        // is found stale at the next block.
        slot_.store(kSubmitted, std::memory_order_release);
      } else if (r != 0) {
        result = r;
      } else {
        chosen = std::span<const Event>(merged_.data(), count);
        if (c.kind == Command::kLoad) processor_.set_monitor(kMonitorNormal);
      }
    }
  }
  // Read first, so that a block with no request spends no locked exchange.
  if (close_monitor_request_.load(std::memory_order_acquire) &&
      close_monitor_request_.exchange(false, std::memory_order_acq_rel))
    processor_.set_monitor(kMonitorNormal);
  const int r = processor_.process(block, chosen);
  (void)r;  // validated above: the processor cannot refuse the block now
  history_.push(processor_.meters(), processor_.main().sample_rate);
  // Counts one step per block, however many events it has. With an applied edit in the same block
  // complete() adds another, so g becomes g + 2.
  if (!events.empty()) ++generation_;
  if (took)
    complete(result, waiting);
  else
    publish();
  return 0;
}

int Runtime::process(const AudioBlock& block, std::span<const Event> events) noexcept {
  // A block without frames carries only events: accepted in every state.
  if (block.frames == 0) return flush(events);
  return run_block(block, events);
}

int Runtime::flush(std::span<const Event> events) noexcept {
  const AudioBlock empty;
  if (active_.load(std::memory_order_acquire)) return run_block(empty, events);
  // Activates the processor just for this empty block. active_ stays false, so the control side
  // still sees the runtime as inactive.
  if (const int r = processor_.activate(); r != 0) return r;
  const int r = run_block(empty, events);
  processor_.deactivate();
  return r;
}

int Runtime::reset_audio() noexcept {
  if (!active_.load(std::memory_order_acquire)) return 3;
  if (const int r = processor_.reset_audio(); r != 0) return r;
  // generation_ stays as it is, so commands based on the current snapshot do not become stale.
  history_.restart();
  publish();
  return 0;
}

}  // namespace zendri::compressor
