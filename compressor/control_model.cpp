/*
 * Keeps the editor's side of the sound: two slots, each with a saved baseline and preset name, a
 * preset preview, and undo and redo. The public calls lock the mutex; those that change or read
 * the sound first call refresh(), then build a changed copy of the state and pass it to send().
 * The copy waits in transition_ under a ticket and replaces state_ only when poll_locked() sees
 * the runtime's receipt for it. Only one such transition can be open, so further changes get
 * kPending until it ends.
 */
#include "compressor/control_model.h"

#include "compressor/presets.h"

namespace zendri::compressor {
namespace {

ControlModel::Slot default_slot() { return ControlModel::Slot{}; }

}  // namespace

ControlModel::ControlModel(Runtime& runtime, bool host_history, Delegate delegate)
    : runtime_(runtime), host_history_(host_history), delegate_(delegate) {
  SoundState sound;
  std::uint64_t generation = 0;
  if (runtime_.sound(sound, generation) == 0) {
    // Both slots start with the runtime's sound as their baseline too, so neither counts as
    // changed.
    for (Slot& s : state_.slots) s.sound = s.baseline = sound;
    generation_ = generation;
  }
}

// Compares the encoded bytes, which covers everything the encoding holds. A sound that cannot be
// encoded equals nothing, not even itself, so it counts as changed.
bool ControlModel::equal(const SoundState& a, const SoundState& b) {
  const EncodedState ea = encode_state(a);
  const EncodedState eb = encode_state(b);
  return ea.ok() && eb.ok() && ea.bytes == eb.bytes;
}

// Counts capacities, not sizes, because the history limit is about memory held. The opaque
// extension fields can make up the larger part.
std::size_t ControlModel::estimate(const State& s) noexcept {
  std::size_t bytes = sizeof(State);
  auto sound = [&](const SoundState& x) {
    bytes += sizeof(SoundState) + x.extensions.capacity() * sizeof(OpaqueField);
    for (const OpaqueField& f : x.extensions) bytes += f.bytes.capacity();
  };
  for (const Slot* slot : {&s.slots[0], &s.slots[1], &s.before_preview}) {
    sound(slot->sound);
    sound(slot->baseline);
    bytes += slot->preset.capacity();
  }
  return bytes;
}

// Needs mutex_ held. A receipt for another ticket is treated as not finished. A refused request
// drops the transition and leaves state_ and both stacks as they were.
int ControlModel::poll_locked() {
  if (!transition_) return 0;
  const Receipt r = runtime_.receipt();
  if (r.ticket != transition_->ticket || r.status == Receipt::kUnfinished) return kPending;
  receipt_ = r;
  if (r.status != Receipt::kApplied) {
    transition_.reset();
    return r.result;
  }
  SoundState applied;
  if (const int code = runtime_.applied_sound(r.ticket, applied); code != 0) return code;
  Transition& t = *transition_;
  // The slot takes the sound the runtime reports as applied, which replaces the one that was
  // requested.
  t.target.slots[t.target.slot].sound = std::move(applied);
  switch (t.history) {
    case History::none:
      break;
    case History::record:
      if (host_history_) {
        // With host history the model stores no steps itself. The delegate gets the active slot
        // before and after, and runs while mutex_ is held.
        if (delegate_.record != nullptr)
          delegate_.record(delegate_.context, t.previous.slots[t.previous.slot], t.target.slots[t.target.slot],
                           r.ticket);
      } else {
        undo_.push_back(t.previous);
        if (undo_.size() > kMaxHistoryStates) undo_.pop_front();
        redo_.clear();
      }
      break;
    case History::undo:
      // The entry leaves its stack only now that the runtime has applied it, so a refused undo can
      // be tried again. The state being left becomes the redo step.
      redo_.push_back(t.previous);
      if (!undo_.empty()) undo_.pop_back();
      break;
    case History::redo:
      undo_.push_back(t.previous);
      if (!redo_.empty()) redo_.pop_back();
      break;
  }
  trim_history();
  state_ = std::move(t.target);
  generation_ = r.generation;
  transition_.reset();
  return 0;
}

// Settles an open transition first, then reads the runtime's present sound and generation. Without
// this, a change would be built on an old sound and sent with an old generation.
int ControlModel::refresh() {
  if (const int r = poll_locked(); r != 0) return r;
  const int r = runtime_.sound(state_.slots[state_.slot].sound, generation_);
  if (r == kPending) return kBusy;
  return r;
}

// Sends single edits if there are any, otherwise the whole active sound. The previous state can be
// given by the caller, which keep_preview() needs. On refusal, or without a ticket, nothing in the
// model changes.
int ControlModel::send(State target, History step, const State* previous, std::span<const Edit> edits, bool force) {
  Transition t;
  t.previous = previous != nullptr ? *previous : state_;
  t.history = step;
  std::uint64_t ticket = 0;
  const int r = edits.empty() ? runtime_.load(target.slots[target.slot].sound, generation_, ticket, force)
                              : runtime_.edit(edits, generation_, ticket);
  if (r != 0 && r != kPending) return r;
  if (ticket == 0) return kBusy;
  t.target = std::move(target);
  t.ticket = ticket;
  receipt_ = Receipt{};
  receipt_.status = Receipt::kUnfinished;
  receipt_.ticket = ticket;
  receipt_.generation = generation_;
  receipt_.result = kPending;
  transition_ = std::move(t);
  // Polling at once lets a request that is already finished return 0 instead of kPending.
  return poll_locked();
}

int ControlModel::edit(std::span<const Edit> edits) {
  std::lock_guard lock(mutex_);
  if (const int r = refresh(); r != 0) return r;
  Event scratch[kMaxEvents];
  std::size_t count = 0;
  // Run only for its verdict on the edits, since the merged events are not used. It must come
  // before the loop below, which indexes with parameter - 1.
  if (const int r = merge_events(edits, {}, 0, scratch, count); r != 0) return r;
  if (edits.empty()) return 1;
  State target = state_;
  SoundState& sound = target.slots[target.slot].sound;
  for (const Edit& e : edits) sound.values[e.parameter - 1] = e.value;
  // An edit that changes nothing succeeds without a request or a history step.
  if (equal(sound, state_.slots[state_.slot].sound)) return 0;
  return send(std::move(target), state_.preview ? History::none : History::record, nullptr, edits, false);
}

int ControlModel::lookahead(double ms) {
  std::lock_guard lock(mutex_);
  if (const int r = refresh(); r != 0) return r;
  State target = state_;
  target.slots[target.slot].sound.lookahead_ms = ms;
  return send(std::move(target), state_.preview ? History::none : History::record, nullptr, {}, false);
}

int ControlModel::preset(std::uint32_t index, bool preview) {
  std::lock_guard lock(mutex_);
  if (const int r = refresh(); r != 0) return r;
  const auto table = factory_presets();
  if (index >= table.size()) return 1;
  if (state_.preview && !preview) return 3;
  State target = state_;
  // Only the first preview saves the slot. Trying presets A, then B, and returning gives the sound
  // from before A.
  if (preview && !target.preview) {
    target.preview = true;
    target.before_preview = target.slots[target.slot];
  }
  Slot& active = target.slots[target.slot];
  active.baseline = active.sound = table[index].sound;
  active.preset = std::string(table[index].id);
  return send(std::move(target), preview ? History::none : History::record, nullptr, {}, false);
}

int ControlModel::keep_preview() {
  std::lock_guard lock(mutex_);
  if (const int r = refresh(); r != 0) return r;
  if (!state_.preview) return 3;
  State target = state_;
  target.preview = false;
  target.before_preview = default_slot();
  // Previewing records no history, so the step is made up here: the previous state gets the slot
  // from before the preview, and one undo goes back past all presets tried.
  State previous = state_;
  previous.preview = false;
  previous.slots[previous.slot] = previous.before_preview;
  previous.before_preview = default_slot();
  return send(std::move(target), History::record, &previous, {}, false);
}

int ControlModel::return_preview() {
  std::lock_guard lock(mutex_);
  if (const int r = refresh(); r != 0) return r;
  if (!state_.preview) return 3;
  State target = state_;
  // Brings back the whole slot, including its baseline and preset name.
  target.slots[target.slot] = target.before_preview;
  target.preview = false;
  target.before_preview = default_slot();
  return send(std::move(target), History::none, nullptr, {}, false);
}

int ControlModel::select_slot(std::uint32_t slot) {
  std::lock_guard lock(mutex_);
  if (const int r = refresh(); r != 0) return r;
  if (slot >= 2) return 1;
  if (state_.preview) return 3;
  if (slot == state_.slot) return 0;
  State target = state_;
  target.slot = slot;
  return send(std::move(target), History::record, nullptr, {}, false);
}

int ControlModel::copy_to_other() {
  std::lock_guard lock(mutex_);
  if (const int r = refresh(); r != 0) return r;
  if (state_.preview) return 3;
  State target = state_;
  // The active sound stays the same but is still sent, so that the copy becomes an ordinary
  // history step.
  target.slots[1 - target.slot] = target.slots[target.slot];
  return send(std::move(target), History::record, nullptr, {}, false);
}

// Unlike an import, this is allowed during a preview, which it ends, and it is not recorded. The
// ticket is nonzero only while the request is still pending.
int ControlModel::restore(const SoundState& sound, bool force, std::uint64_t* ticket) {
  std::lock_guard lock(mutex_);
  if (const int r = refresh(); r != 0) return r;
  State target = state_;
  target.preview = false;
  target.before_preview = default_slot();
  Slot& active = target.slots[target.slot];
  active.baseline = active.sound = sound;
  active.preset.clear();
  const int r = send(std::move(target), History::none, nullptr, {}, force);
  if (ticket != nullptr) *ticket = r == kPending && transition_ ? transition_->ticket : 0;
  return r;
}

int ControlModel::import_file(std::string_view path) {
  std::lock_guard lock(mutex_);
  if (const int r = refresh(); r != 0) return r;
  if (state_.preview) return 3;
  SoundState sound;
  if (const int r = read_sound_file(path, sound); r != 0) return r;
  return import_locked(std::move(sound));
}

int ControlModel::import_sound(const SoundState& sound) {
  std::lock_guard lock(mutex_);
  if (const int r = refresh(); r != 0) return r;
  if (state_.preview) return 3;
  return import_locked(sound);
}

int ControlModel::import_locked(SoundState sound) {
  State target = state_;
  Slot& active = target.slots[target.slot];
  active.baseline = active.sound = std::move(sound);
  active.preset.clear();
  return send(std::move(target), History::record, nullptr, {}, false);
}

int ControlModel::mark_saved(const SoundState& saved) {
  std::lock_guard lock(mutex_);
  if (const int r = refresh(); r != 0) return r;
  if (state_.preview) return 3;
  Slot& active = state_.slots[state_.slot];
  // The baseline is the sound that was saved, not the present one, so edits made since the save
  // still show as changes.
  active.baseline = saved;
  active.preset.clear();
  return 0;
}

int ControlModel::save_file(std::string_view path) {
  std::lock_guard lock(mutex_);
  if (const int r = refresh(); r != 0) return r;
  if (state_.preview) return 3;
  Slot& active = state_.slots[state_.slot];
  if (const int r = write_sound_file(path, active.sound); r != 0) return r;
  // The baseline moves only after the write has succeeded. export_file() leaves it alone and also
  // works during a preview.
  active.baseline = active.sound;
  active.preset.clear();
  return 0;
}

int ControlModel::export_file(std::string_view path) {
  std::lock_guard lock(mutex_);
  if (const int r = refresh(); r != 0) return r;
  return write_sound_file(path, state_.slots[state_.slot].sound);
}

int ControlModel::undo() {
  std::lock_guard lock(mutex_);
  return history(false);
}

int ControlModel::redo() {
  std::lock_guard lock(mutex_);
  return history(true);
}

int ControlModel::history(bool redo) {
  if (const int r = refresh(); r != 0) return r;
  if (state_.preview) return 3;
  if (host_history_) return delegate_.step != nullptr ? delegate_.step(delegate_.context, redo) : 2;
  std::deque<State>& stack = redo ? redo_ : undo_;
  if (stack.empty()) return 3;
  // Sends a copy of the top entry, which stays on the stack until poll_locked() sees it applied.
  return send(stack.back(), redo ? History::redo : History::undo, nullptr, {}, false);
}

// Both stacks share one limit on states and one on bytes. The oldest undo steps go first, and redo
// steps only when no undo is left.
void ControlModel::trim_history() {
  for (;;) {
    std::size_t bytes = 0;
    for (const State& s : undo_) bytes += estimate(s);
    for (const State& s : redo_) bytes += estimate(s);
    if (undo_.size() + redo_.size() <= kMaxHistoryStates && bytes <= kMaxHistoryBytes) return;
    if (!undo_.empty())
      undo_.pop_front();
    else if (!redo_.empty())
      redo_.pop_front();
    else
      return;
  }
}

int ControlModel::poll() {
  std::lock_guard lock(mutex_);
  return poll_locked();
}

int ControlModel::status(ControlStatus& out) {
  std::lock_guard lock(mutex_);
  const int p = poll_locked();
  // A pending transition is no error here: the caller still gets the present state, with pending
  // set.
  if (p != 0 && p != kPending) return p;
  SoundState scratch;
  std::uint64_t generation = 0;
  if (const int r = runtime_.sound(scratch, generation); r != 0) return r;
  out.receipt = receipt_;
  out.slot = state_.slot;
  out.preview = state_.preview;
  out.preset = state_.slots[state_.slot].preset;
  // Compares the sound just read from the runtime, so changes that did not pass through this model
  // count too.
  out.dirty = !equal(scratch, state_.slots[state_.slot].baseline);
  out.pending = transition_.has_value();
  return 0;
}

}  // namespace zendri::compressor
