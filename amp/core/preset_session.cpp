/*
 * Turns editing calls into generation-numbered runtime requests and moves the history once the
 * slot reports such a generation applied. An editing call first runs sync, which settles or drops
 * the pending request, then refuses if one is still open; request stores the new one with the
 * snapshots before and after it. Nothing enters the undo or redo lists at that point: a later sync
 * compares what landed with what was asked and does that. Recorded control moves and kept previews
 * need no request and go straight to remember. All of this shares one Impl without a lock.
 */
#include "amp/core/preset_session.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "amp/core/asset_resolution.h"
#include "amp/core/impulse_response.h"
#include "amp/core/model_admission.h"
#include "amp/core/preset_session_impl.h"
#include "amp/core/state_files.h"

namespace zendri::amp {

using session_detail::fail;
using session_detail::require_editable;

namespace {

// In bytes, as counted by size and root_bytes. It limits a single step as well as the sum over the
// undo list.
constexpr std::uint64_t kHistoryBudget = 1048576;
constexpr std::size_t kMaxUndo = 32;
constexpr std::size_t kMaxRootBytes = 4096;
constexpr int kReadAttempts = 500;  // 50 ms of blocks

// The length of a document's encoded state: its share of the history.
std::uint64_t size(const StateDocument& document) {
  // Encodes the whole document just for its length. Results 0 and 1 of encode_state pass and
  // anything from 2 up throws, which is why open calls this for the check alone.
  std::vector<std::uint8_t> bytes;
  if (static_cast<std::uint32_t>(encode_state(document, bytes)) >= 2) fail("Invalid session state");
  return bytes.size();
}

void valid_roots(const AssetRoots& roots) {
  if (!valid_utf8(roots.factory_root.native(), kMaxRootBytes) || !valid_utf8(roots.project_root.native(), kMaxRootBytes)) {
    fail("Invalid asset root path");
  }
}

// A step holds roots for both of its sides, so remember adds this twice to the step's cost.
std::uint64_t root_bytes(const AssetRoots& roots) {
  return roots.factory_root.native().size() + roots.project_root.native().size();
}

// Equal once the parameters the host automates (bits of `mask`) are taken
// from the applied document `a`: those belong to the host, not the history.
bool equivalent(const StateDocument& a, StateDocument b, std::uint32_t mask) {
  // A document carrying future data is compared as it stands. Otherwise `b`, a private copy, takes
  // a's value wherever the mask has a bit: mask 2 overwrites values[1] alone, so -6 there against
  // -2 no longer counts as a difference.
  if (a.future.empty() && b.future.empty()) {
    for (std::size_t i = 0; i < kParameterCount; ++i) {
      if (mask & (1u << i)) b.state.values[i] = a.state.values[i];
    }
  }
  return a == b;
}

// Takes the snapshot by value, so record_controls can build both sides of several steps from one
// base.
SessionSnapshot with_values(SessionSnapshot snapshot, const ParameterValues& values) {
  snapshot.document.state.values = values;
  return snapshot;
}

}  // namespace

namespace session_detail {

void fail(const char* text) { throw std::runtime_error(text); }

// Both halves matter: a document with future data is refused even if the part understood here is
// valid.
bool editable(const StateDocument& document) { return document.future.empty() && valid_state(document.state); }

void require_editable(const StateDocument& document) {
  if (!editable(document)) fail("Newer or invalid state is read-only");
}

}  // namespace session_detail

// A block publishing the applied state, or an audio thread preempted while
// it does, fails a read for a moment; that is no answer to give the editor
// or a control receipt. Only a slot with nothing applied refuses at once:
// busy while a request of ours may still bring it a sound, and a plain
// refusal when none is on its way, since asking again changes nothing then.
StateDocument PresetSession::Impl::read() const {
  constexpr const char* kNoState = "No coherent applied state available; retry after audio acknowledgement";
  StateDocument document;
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    // A successful read returns at once; the rest of the loop only sorts out why one failed.
    if (runtime.read_state(slot, document)) return document;
    AppliedState applied;
    // The applied record tells a slot that has no sound yet from one that is merely changing.
    // Waiting longer helps only the second, so the first leaves the loop on its first pass.
    if (runtime.read_applied(slot, applied) && (applied.applied == 0 || applied.availability == 0)) {
      if (!pending) fail(kNoState);
      break;
    }
    // 500 sleeps of 100 microseconds add up to at least 50 ms before SessionBusy, so callers must
    // be able to block that long.
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  throw SessionBusy(kNoState);
}

// The document is what the slot plays now, while the roots and sound baseline are the session's
// own record. Run sync first, or the parts may belong to different generations.
SessionSnapshot PresetSession::Impl::current() const { return {read(), roots, sound_baseline}; }

void PresetSession::Impl::require_idle() const {
  if (pending) fail("Wait for the pending command to apply or cancel it");
}

// Common path of the requests that carry a document. It returns the runtime's generation, which
// sync later looks for in the applied state; one request may be open at a time, since there is a
// single pending slot.
std::uint64_t PresetSession::Impl::request(SessionSnapshot next, Action action, RestorePolicy policy) {
  sync();
  require_idle();
  SessionSnapshot before;
  if (action != Action::open) {
    // An edit needs a readable, editable starting point, because that becomes the undo side of its
    // step. Opening skips these checks, so it works on an empty slot and can bring in a document
    // that is read-only here.
    before = current();
    require_editable(before.document);
    require_editable(next.document);
    if (next.document.state.instance != before.document.state.instance) {
      fail("Editing cannot change the device instance ID");
    }
  } else {
    StateDocument applied;
    // One attempt without waiting is enough here: an open clears the history when it lands, so its
    // `before` does not become an undo step.
    if (!runtime.read_state(slot, applied)) applied = StateDocument{};
    before = {std::move(applied), roots, sound_baseline};
  }
  const std::uint64_t generation =
      runtime.request(slot, next.document, next.roots, policy, action != Action::open);
  // Generation 0 is the refusal. It throws before `pending` and `message` are touched, so the
  // session stays as it was.
  if (generation == 0) fail("Runtime refused the request; state retained (check schema, queue and byte limits)");
  pending = SessionPending{generation, std::move(before), std::move(next), action};
  message.clear();
  return generation;
}

// Brings the session in line with the runtime, in three cases: our request landed, our request
// failed or was replaced, or a sound arrived that this session did not ask for. When a read fails
// it changes nothing for that case and leaves the work to the next call.
void PresetSession::Impl::sync(const EventEffects*, const AppliedParameters* parameters) {
  AppliedState applied_state;
  if (!runtime.read_applied(slot, applied_state)) return;
  const std::uint64_t applied = applied_state.applied;
  // Receipts from an older generation must be recorded before the newer one is reconciled.
  // Returning here keeps seen_generation and pending->before as they were, so the control steps go
  // in ahead of the pending edit's step.
  if (parameters != nullptr && parameters->generation != applied) return;

  if (pending && pending->generation == applied) {
    // The document and the parameters come from separate reads. Both must succeed and the
    // parameters must carry this generation, or a step could pair one sound with another's values.
    StateDocument document;
    AppliedParameters committed;
    if (!runtime.read_state(slot, document) || !runtime.read_committed_parameters(slot, committed) ||
        committed.generation != applied) {
      return;  // torn or changing: the next call tries again
    }
    // The committed values go into both the comparison and the recorded step. A document with
    // future data is left exactly as read.
    if (document.future.empty()) document.state.values = committed.values;
    SessionPending& p = *pending;
    const SessionSnapshot reached{document, p.after.roots, p.after.sound};
    switch (p.action) {
      case Action::undo:
      case Action::redo:
      case Action::revert:
        // The step moves between the lists only after its target was reached, apart from automated
        // parameters. On a mismatch both lists, or the preview, stay as they are and the message
        // says so.
        if (equivalent(document, p.after.document, committed.automation_mask)) {
          if (p.action == Action::undo) {
            redo.push_back(std::move(undo.back()));
            undo.pop_back();
          } else if (p.action == Action::redo) {
            undo.push_back(std::move(redo.back()));
            redo.pop_back();
          } else {
            preview.reset();
          }
        } else {
          message = "Host-owned controls changed the requested restoration; history retained for reconciliation";
        }
        break;
      case Action::open:
        undo.clear();
        redo.clear();
        preview.reset();
        // Taken from the requested document, not the one read back, so a value that landed
        // differently shows as dirty.
        document_baseline = document_digest(p.after.document);
        break;
      default:
        // Load, edit, reset and variation end here. While a preview is open they add no step,
        // because keep_preview records the whole span as one; a landing equal to the start adds
        // none either and so leaves the redo list alone.
        if (!preview && !(p.before.document == document)) remember({p.before, reached, 0});
        break;
    }
    if (p.action == Action::variation) document_baseline = document_digest(p.after.document);
    roots = reached.roots;
    // An edit hands its old baseline through, so `modified` still measures against the loaded
    // sound. Open, load and variation bring a new one, and undo or redo returns the one stored
    // with the step.
    sound_baseline = p.after.sound;
    // Marks this generation as ours; otherwise the block at the end would take it for an outside
    // change and clear the history just updated.
    seen_generation = applied;
    pending.reset();
    // The request did land, so the history above stands; this only explains the missing sound.
    // Failure codes are added only if they belong to this same generation, not to an earlier
    // attempt.
    if (applied_state.availability == 2) {
      message = document.future.empty() ? "Saved resources are unavailable"
                                        : "Newer state preserved unchanged; editing disabled";
      const RuntimeFailure failure = runtime.last_failure(slot);
      if (failure.generation == applied) {
        message += std::string(": ") + nam_load_message(static_cast<NamLoadResult>(failure.code)) + " / " +
                   ir_load_message(failure.detail);
      }
    }
  } else if (pending) {
    // Not applied yet. The request is given up if the runtime reports its failure or now wants
    // another generation; otherwise it stays pending.
    if (runtime.last_failure(slot).generation == pending->generation || runtime.desired(slot) != pending->generation) {
      message = "Request failed or was superseded; previous applied sound and undo history retained";
      pending.reset();
    }
  }

  // A sound applied without this session.
  if (applied_state.availability == 0) {
    // The slot lost its sound, so everything that described it goes too. The generation test makes
    // this happen once, not on every call.
    if (applied != seen_generation) {
      seen_generation = applied;
      roots = {};
      document_baseline = {};
      sound_baseline = {};
      undo.clear();
      redo.clear();
      preview.reset();
      message.clear();
    }
  } else if (applied != 0 && applied != seen_generation) {
    StateDocument document;
    if (runtime.read_state(slot, document)) {
      // Set only after the document was read, so a failed read is tried again on the next call.
      // The steps in the old history start from a sound that is no longer there and cannot be
      // replayed, hence the clearing.
      seen_generation = applied;
      document_baseline = document_digest(document);
      sound_baseline = sound_digest(document);
      undo.clear();
      redo.clear();
      preview.reset();
    }
  }
}

// Adds a step as the newest undo entry and drops the redo list, whose steps started from a state
// now left behind. The caller's cost is ignored and worked out here.
void PresetSession::Impl::remember(SessionEdit edit) {
  edit.cost = size(edit.before.document) + size(edit.after.document) + root_bytes(edit.before.roots) +
              root_bytes(edit.after.roots);
  // Checked before anything is changed, so a step too large on its own throws with both lists
  // intact.
  if (edit.cost > kHistoryBudget) fail("Undo snapshot exceeds history budget");
  redo.clear();
  std::uint64_t total = edit.cost;
  for (const SessionEdit& e : undo) total += e.cost;
  // Makes room before the push, oldest first. With 32 steps stored, a 33rd drops the front one
  // even when the bytes would fit; a large step may push out several. The check above ensures that
  // emptying the list is enough.
  while (!undo.empty() && (undo.size() >= kMaxUndo || total > kHistoryBudget)) {
    total -= undo.front().cost;
    undo.pop_front();
  }
  undo.push_back(std::move(edit));
}

// Tells whether the slot still plays `document`, leaving aside parameters under automation. It
// throws when the answer would be unreliable: the parameters belong to another generation, or a
// gesture is still moving them.
bool PresetSession::Impl::matches(const StateDocument& document) const {
  AppliedParameters live;
  if (!runtime.read_parameters(slot, live) || live.generation != seen_generation) fail("Parameter snapshot busy");
  if (live.gesture_mask != 0) fail("Finish the current gesture before undo or redo");
  return equivalent(read(), document, live.automation_mask);
}

std::uint64_t PresetSession::Impl::edit(const StateDocument& document, const AssetRoots& next_roots,
                                        std::string_view description) {
  if (!valid_utf8(description, 512)) fail("Invalid edit description");
  valid_roots(next_roots);
  require_editable(document);
  // request does both of these again, but sound_baseline is copied into the argument before that,
  // so it must be up to date here.
  sync();
  require_idle();
  // The description is checked but not stored with the step.
  return request({document, next_roots, sound_baseline}, Action::edit, RestorePolicy::strict);
}

PresetSession::PresetSession(AmpRuntime& runtime, std::uint32_t slot) {
  if (slot >= kSlotCount) fail("Invalid session slot");
  impl_ = std::make_unique<Impl>(runtime, slot);
}

// Defined here because unique_ptr needs the complete Impl to delete it, and the public header only
// declares it.
PresetSession::~PresetSession() = default;

PresetSession::Status PresetSession::status() {
  Impl& s = *impl_;
  // Polling status is enough to complete a pending request. Unlike snapshot it tries each read
  // once and does not wait, so a moment of contention shows as has_state false, with modified,
  // dirty and future false too.
  s.sync();
  Status out;
  AppliedState applied;
  if (s.runtime.read_applied(s.slot, applied)) {
    out.applied = applied.applied;
    out.settled = applied.settled;
    out.availability = applied.availability;
  }
  StateDocument document;
  if (s.runtime.read_state(s.slot, document)) {
    out.has_state = true;
    out.future = !document.future.empty();
    out.modified = sound_digest(document) != s.sound_baseline;
    out.dirty = document_digest(document) != s.document_baseline;
  }
  out.preview = s.preview.has_value();
  out.pending = s.pending ? s.pending->generation : 0;
  out.undo = static_cast<std::uint32_t>(s.undo.size());
  out.redo = static_cast<std::uint32_t>(s.redo.size());
  out.error = s.message;
  return out;
}

StateDocument PresetSession::snapshot() {
  impl_->sync();
  return impl_->read();
}

AssetRoots PresetSession::roots() const {
  // Allowed in a const method because constness stops at the impl_ pointer; the call may still
  // update history and roots.
  impl_->sync();
  return impl_->roots;
}

std::uint64_t PresetSession::open(const StateDocument& document, const AssetRoots& roots, RestorePolicy policy) {
  // Called for its check alone: a document that cannot be encoded is refused before the runtime
  // sees it. There is no editable check, as newer state may be opened and kept unchanged.
  size(document);
  valid_roots(roots);
  // Switches its sound cannot honour (another version's state, a hand-made
  // or damaged one) are off in what lands, as the hand-over's events its
  // sound cannot take yield: refused, the state played dry with a missing-
  // file reason for files that were there.
  StateDocument landing = document;
  yield_unhonoured_switches(landing.state);
  // Computed after the switches yield, so the baseline matches what lands, and before the move
  // below empties `landing`.
  const Digest sound = sound_digest(landing);
  return impl_->request({std::move(landing), roots, sound}, Action::open, policy);
}

std::uint64_t PresetSession::load_preset(const StateDocument& document, const AssetRoots& roots) {
  Impl& s = *impl_;
  s.sync();
  s.require_idle();
  require_editable(document);
  valid_roots(roots);
  StateDocument loaded = reference_state(document, roots);
  // read throws when nothing is applied, so a preset can be loaded only into a slot that already
  // has a state. Without this line request would refuse the preset for its different instance ID.
  loaded.state.instance = s.read().state.instance;  // the device keeps its identity
  yield_unhonoured_switches(loaded.state);  // as a restore's (open)
  AssetRoots next = roots;
  // Only the factory root falls back to the current one; the project root is taken as given, even
  // if empty.
  if (next.factory_root.empty()) next.factory_root = s.roots.factory_root;
  const Digest sound = sound_digest(loaded);
  return s.request({std::move(loaded), std::move(next), sound}, Action::load, RestorePolicy::strict);
}

std::uint64_t PresetSession::edit(const StateDocument& document, const AssetRoots& roots,
                                  std::string_view description) {
  return impl_->edit(document, roots, description);
}

std::uint64_t PresetSession::reset() {
  Impl& s = *impl_;
  s.sync();
  s.require_idle();
  SessionSnapshot current = s.current();
  require_editable(current.document);
  const std::uint64_t generation = s.runtime.reset(s.slot);
  if (generation == 0) fail("Reset unavailable");
  // The result of a reset is not known beforehand, so `after` repeats the current snapshot. That
  // works because sync, for an edit, takes from it just the roots and the sound, and the document
  // from what the slot reports; the reset thus becomes an undoable step.
  s.pending = SessionPending{generation, current, current, Action::edit};
  s.message.clear();
  return generation;
}

std::uint32_t PresetSession::cancel() {
  Impl& s = *impl_;
  // A request that has landed since the last call is settled here first, and then there is nothing
  // left to cancel.
  s.sync();
  if (!s.pending) fail("No pending session request");
  const std::uint32_t code = s.runtime.cancel(s.slot, s.pending->generation);
  if (code == 0) {
    s.pending.reset();
    s.message = "Request cancelled; previous sound retained";
  } else {
    s.sync();  // a request already taken completes or fails the normal way
  }
  return code;
}

void PresetSession::begin_preview() {
  Impl& s = *impl_;
  s.sync();
  s.require_idle();
  SessionSnapshot current = s.current();
  require_editable(current.document);
  // A second begin keeps the first snapshot, so revert_preview returns to where the first one
  // started.
  if (!s.preview) s.preview = std::move(current);
}

void PresetSession::keep_preview() {
  Impl& s = *impl_;
  s.sync();
  s.require_idle();
  if (!s.preview) fail("No preview to keep");
  SessionSnapshot current = s.current();
  // Recorded before the preview is cleared, so a refused step leaves the preview open. If nothing
  // changed, no step is added and the redo list survives.
  if (!(s.preview->document == current.document)) s.remember({*s.preview, std::move(current), 0});
  s.preview.reset();
}

std::uint64_t PresetSession::revert_preview() {
  Impl& s = *impl_;
  s.sync();
  s.require_idle();
  if (!s.preview) fail("No preview to revert");
  // The preview stays set until sync sees its document land, so a revert that fails can be asked
  // for again.
  return s.request(*s.preview, Action::revert, RestorePolicy::tolerate_failure);
}

// Undo requests the newest undo step's starting state, redo the newest redo
// step's result; either only while the slot still plays the other side.
std::uint64_t PresetSession::Impl::travel(bool backward) {
  sync();
  require_idle();
  // An open preview blocks both directions, since its edits are not in the list and the newest
  // step does not lead to what is playing.
  if (preview || (backward ? undo : redo).empty()) {
    fail(backward ? "No undo available or preview is active" : "No redo available or preview is active");
  }
  const SessionEdit& entry = backward ? undo.back() : redo.back();
  // A step fits only if the slot still stands at its far end. For a step 0 to -6, undo needs -6
  // playing and redo needs 0; a different value that automation does not own stops it.
  if (!matches(backward ? entry.after.document : entry.before.document)) {
    fail(backward ? "Unrecorded changes prevent safe undo" : "Unrecorded changes prevent safe redo");
  }
  // request takes its snapshot by value, so the entry is copied before the sync inside can change
  // the lists.
  return request(backward ? entry.before : entry.after, backward ? Action::undo : Action::redo,
                 RestorePolicy::tolerate_failure);
}

std::uint64_t PresetSession::undo() { return impl_->travel(true); }

std::uint64_t PresetSession::redo() { return impl_->travel(false); }

void PresetSession::record_controls(const EventEffects& effects) {
  AppliedParameters live;
  // Uses the parameters as they are now. If a later block has already changed their sequence, the
  // call below refuses the receipts as stale, so a caller that may lag should pass the matching
  // parameters itself.
  if (!impl_->runtime.read_parameters(impl_->slot, live)) fail("Parameter receipt snapshot unavailable");
  record_controls(effects, live);
}

void PresetSession::record_controls(const EventEffects& effects, const AppliedParameters& applied) {
  Impl& s = *impl_;
  const std::uint64_t count = effects.receipt_count;
  if (count > kMaxEventsPerBatch) fail("Invalid control receipts");
  if (count == 0) return;
  // Passing `applied` lets sync hold back a newer generation until these receipts are in the
  // history.
  s.sync(&effects, &applied);
  // The receipts and the parameters must describe the same moment, and the sequence must grow, so
  // the same batch cannot be recorded twice.
  if (effects.generation != applied.generation || effects.sequence != applied.sequence ||
      effects.sequence <= s.recorded_sequence) {
    fail("Stale control receipt");
  }
  // With a request pending, its `before` is the right base: the slot may already play the new
  // document, while these receipts belong to the old one.
  SessionSnapshot base =
      s.pending && effects.generation == s.seen_generation ? s.pending->before : s.current();
  if (applied.generation != s.seen_generation) fail("Receipt resource generation is no longer available");
  require_editable(base.document);
  base.document.state.values = applied.values;

  std::vector<ParameterValues> before(count), after(count);
  ParameterValues running = applied.values;
  // Receipts hold one parameter each, so whole value sets are rebuilt from the final values
  // backwards. With moves 0 to -1, -1 to -2 and -2 to -3, the last gives after -3 and before -2,
  // then -2 and -1, then -1 and 0. Other parameters keep the value they had at that point.
  for (std::uint64_t k = count; k-- > 0;) {
    const ControlReceipt& receipt = effects.receipts[k];
    const int index = parameter_index(receipt.id);
    // Every receipt is checked in this pass, before the first step is recorded, so a bad one
    // leaves the history unchanged.
    if (index < 0 || !valid_value(parameters()[index], receipt.before) ||
        !valid_value(parameters()[index], receipt.after)) {
      fail("Invalid control receipt value");
    }
    after[k] = running;
    after[k][index] = receipt.after;
    before[k] = running;
    before[k][index] = receipt.before;
    running[index] = receipt.before;
  }
  // During a preview the moves count as part of it, and keep_preview covers them. The sequence
  // below still advances, so they are not recorded later.
  if (!s.preview) {
    for (std::uint64_t k = 0; k < count; ++k) {
      if (before[k] != after[k]) s.remember({with_values(base, before[k]), with_values(base, after[k]), 0});
    }
  }
  s.recorded_sequence = applied.sequence;
  // The pending edit's step must start where the controls now stand. Otherwise its undo would jump
  // back past these moves, and the step before would no longer join up with it.
  if (s.pending && applied.generation == s.seen_generation) s.pending->before = std::move(base);
}

}  // namespace zendri::amp
