// The control side of an EQ instance: it follows the audio side through
// published snapshots and changes it only through the processor's queues.
#include <algorithm>

#include "eq/runtime/control.h"

namespace zendri::eq::control {

using state::Bytes;
using state::Device;

// Adds up only the steps below count, both sides of each. push asks again after each eviction, so
// no running total has to be kept in step with the entries.
uint64_t History::held() const noexcept {
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) total += entries[i].first.size() + entries[i].second.size();
    return total;
}

// Empties all slots, not just those below count, so no container outlives the history it belonged
// to.
void History::clear() noexcept {
    for (auto& e : entries) e = {};
    count = cursor = 0;
}

// Records one step as the encoded device before and after it. Equal containers record nothing and
// leave the redo part alone. Otherwise the steps that could still be redone are dropped: with
// count 3 and cursor 1, entries 1 and 2 go and the new step becomes entry 1.
void History::push(Bytes before, Bytes after) {
    if (before == after) return;
    for (uint32_t i = cursor; i < count; ++i) entries[i] = {};
    count = cursor;
    const uint64_t pair = before.size() + after.size();
    // Evicts the oldest steps until the pair has both a free slot and room in the byte budget.
    // With all 64 slots taken, entries 1 to 63 move down to 0 to 62, entry 63 is emptied and count
    // becomes 63.
    while (count == kEntries || (count > 0 && kOverhead + held() + pair > kBudget)) {
        std::move(entries.begin() + 1, entries.begin() + count, entries.begin());
        entries[count - 1] = {};
        --count;
        if (cursor > 0) --cursor;
    }
    // This can only hold once the loop has emptied the history: the pair is too big on its own, so
    // the change goes through without an undo step.
    if (kOverhead + held() + pair > kBudget) return;
    entries[count] = {std::move(before), std::move(after)};
    cursor = ++count;
}

// Brings the session up to date in a fixed order: settle the pending change, check which restore
// played last, take over the audible sound, then settle the gesture. Edits are built on device_,
// which is current only after an APPLIED answer. BUSY means no snapshot could be read, and the
// session is left as it was.
uint32_t Session::poll(Snapshot& snap) {
    if (!processor_.read(snap)) return ZEQ_STATUS_BUSY;
    if (pending_) {
        const Pending& p = *pending_;
        const ZEQ_Receipt* r = snap.receipt(p.epoch, p.transaction);
        bool complete_it = false, keep = false;
        if (p.mode != Mode::Patch) {
            // A change of the whole sound is done when the snapshot names it as the last restore,
            // whatever its receipt says. Until then it is kept while the epoch stands and its
            // receipt is absent, applied or queued; a higher status or a new epoch drops it.
            if (snap.restore_epoch == p.epoch && snap.restore_transaction == p.transaction)
                complete_it = true;
            else
                keep = p.epoch == snap.epoch && (!r || r->status <= ZEQ_STATUS_QUEUED);
        } else if (r) {
            // A nonzero applied_generation shows that the patch was taken, whatever status the
            // receipt carries.
            if (r->applied_generation != 0)
                complete_it = true;
            else
                keep = p.epoch == snap.epoch && r->status <= ZEQ_STATUS_QUEUED;
        } else {
            keep = p.epoch == snap.epoch;
        }
        if (complete_it) {
            // p refers into pending_, so the value is moved out before the reset, and p must not
            // be read from here on.
            Pending done = std::move(*pending_);
            pending_.reset();
            complete(done);
        } else if (!keep) {
            pending_.reset();
        }
    }
    // Tested after the pending change, because complete moves the expected identity on to the
    // session's own restore. A mismatch means the sound was replaced from elsewhere; returning
    // here keeps that sound out of device_.
    if (snap.restore_epoch != expected_restore_epoch_ || snap.restore_transaction != expected_restore_transaction_)
        return ZEQ_STATUS_STALE;
    // Only the active slot follows the audio; the other keeps its stored sound.
    device_.slots[device_.active].sound = snap.base;
    if (!gesture_) return ZEQ_STATUS_APPLIED;
    Gesture& g = *gesture_;
    // Patches may join the gesture only once its begin has been applied. A begin that was neither
    // applied nor left queued drops the gesture without an undo step.
    if (const ZEQ_Receipt* r = snap.receipt(g.epoch, g.begin_transaction)) {
        if (r->applied_generation != 0) {
            g.began = true;
        } else if (r->status != ZEQ_STATUS_QUEUED) {
            gesture_.reset();
            return ZEQ_STATUS_APPLIED;
        }
    }
    // The gesture stays open until the receipt for its end arrives. A new epoch closes it too,
    // with or without an end.
    if ((g.end_transaction == 0 || !snap.receipt(g.epoch, g.end_transaction)) && g.epoch == snap.epoch)
        return ZEQ_STATUS_APPLIED;
    // device_ already holds the snapshot's sound here, so the step runs from the state saved at
    // the begin to the values reached at the end.
    if (g.began && !host_history_) {
        Bytes now;
        if (state::encode(device_, now) == ZEQ_STATUS_APPLIED) history_.push(std::move(g.before), std::move(now));
    }
    gesture_.reset();
    return ZEQ_STATUS_APPLIED;
}

// Makes a change the audio side has taken the session's own state; poll calls it for queued
// changes, stage_after_poll for those applied at once. Each mode but Patch also sets a new
// expected identity, without which the next poll would answer STALE.
void Session::complete(Pending& p) {
    device_ = std::move(p.device);
    if (p.mode != Mode::Patch) {
        expected_restore_epoch_ = p.epoch;
        expected_restore_transaction_ = p.transaction;
    }
    switch (p.mode) {
        case Mode::Redo:
            // Undo and redo move the cursor only now, so a refused or cancelled one leaves the
            // history as it was.
            if (history_.cursor < history_.count) ++history_.cursor;
            return;
        case Mode::Undo:
            if (history_.cursor > 0) --history_.cursor;
            return;
        case Mode::Restore:
            history_.clear();
            gesture_.reset();
            saved_ = device_;
            return;
        default:
            // A patch inside a gesture adds no step of its own, since poll records one for the
            // whole gesture.
            if (!gesture_ && !host_history_) history_.push(std::move(p.before), std::move(p.after));
            return;
    }
}

// An edit must not build on a sound the session did not stage, so STALE ends here too, unlike in
// replace.
uint32_t Session::stage(Device device, Mode mode, uint64_t transaction, ZEQ_Receipt& receipt) {
    if (const uint32_t status = poll(latest_)) return status;
    return stage_after_poll(std::move(device), mode, transaction, receipt, latest_);
}

uint32_t Session::stage_after_poll(Device device, Mode mode, uint64_t transaction, ZEQ_Receipt& receipt,
                                   const Snapshot& snap) {
    // The host's restore is the later word: a change of the session's
    // still on its way lands first at the next block, in order, and the
    // restore right after it; an earlier restore no block has taken yet
    // is cancelled and never plays (the processor cancels it once this one
    // is sure of its place). One a block has taken stands: busy, and the
    // restore is tried again. Until the restore is queued, what the session
    // holds stays as it is, so a refused restore changes nothing.
    const bool overtakes = mode == Mode::Restore && pending_ && !capture_requested_ && !capture_held_;
    if ((!overtakes && outstanding()) || (mode != Mode::Restore && gesture_)) return ZEQ_STATUS_BUSY;
    Pending p;
    p.epoch = processor_.epoch();
    p.transaction = transaction;
    p.mode = mode;
    // Encoded before anything is queued: a device that does not fit a container is refused here,
    // and complete later finds both sides of the undo step ready.
    if (const uint32_t status = state::encode(device, p.after)) return status;
    if (const uint32_t status = validate_sound(device.slots[0].sound)) return status;
    if (const uint32_t status = validate_sound(device.slots[1].sound)) return status;
    if (const uint32_t status = state::encode(device_, p.before)) return status;
    // This refers into device, so it may be read only until device is moved into p below.
    const Sound& sound = device.slots[device.active].sound;
    bool unchanged = false;
    if (mode != Mode::Restore) {
        // True when the audible sound stays the same, as when slot 0 is active and is copied onto
        // slot 1. Any other edit replaces the whole sound, so it is refused while an owner in the
        // snapshot holds a token. A restore skips this test.
        unchanged = device.active == device_.active && sound == snap.base;
        if (!unchanged)
            for (const Owner& o : snap.owners)
                if (o.token != 0) return ZEQ_STATUS_BUSY;
    }
    p.device = std::move(device);
    const uint64_t replaces = overtakes && pending_->mode != Mode::Patch ? pending_->transaction : 0;
    const uint32_t status = processor_.restore(p.device.slots[p.device.active].sound, p.epoch, transaction, receipt,
                                               unchanged, mode != Mode::Restore, replaces);
    if (status == ZEQ_STATUS_APPLIED) {
        pending_.reset();
        complete(p);
    } else if (status == ZEQ_STATUS_QUEUED) {
        // An overtaken change is no longer followed after this. It needs no undo step, since the
        // restore clears the history when it completes.
        pending_ = std::move(p);
    }
    return status;
}

uint32_t Session::restore(std::span<const uint8_t> bytes, uint64_t transaction, ZEQ_Receipt& receipt) {
    Device device;
    if (const uint32_t status = state::decode(bytes, device)) return status;
    return replace(device, transaction, receipt);
}

uint32_t Session::replace(const Device& device, uint64_t transaction, ZEQ_Receipt& receipt) {
    // A restore is how a session whose expected identity went astray comes
    // back, so a poll answering "stale" does not stop it.
    const uint32_t status = poll(latest_);
    if (status != ZEQ_STATUS_APPLIED && status != ZEQ_STATUS_STALE) return status;
    return stage_after_poll(device, Mode::Restore, transaction, receipt, latest_);
}

uint32_t Session::patch(std::span<const Value> values, uint64_t transaction, ZEQ_Receipt& receipt, uint32_t origin,
                        uint64_t gesture) {
    if (const uint32_t status = poll(latest_)) return status;
    if (outstanding()) return ZEQ_STATUS_BUSY;
    // During a gesture only its own patches pass: same token and origin, after the begin was
    // applied and before an end was queued.
    if (gesture_ && (!gesture_->began || gesture_->end_transaction != 0 || gesture_->token != gesture ||
                     gesture_->origin != origin))
        return ZEQ_STATUS_BUSY;
    if (origin == 0) return ZEQ_STATUS_INVALID;
    // The patch is tried on a copy; device_ changes only when poll sees it applied, so a refusal
    // leaves the session as it was.
    Device copy = device_;
    Sound& sound = copy.slots[copy.active].sound;
    if (const uint32_t status = apply_patch(sound, values)) return status;
    if (const uint32_t status = validate_sound(sound)) return status;
    Pending p;
    if (const uint32_t status = state::encode(device_, p.before)) return status;
    if (const uint32_t status = state::encode(copy, p.after)) return status;
    Request r;
    r.epoch = processor_.epoch();
    r.transaction = transaction;
    // The values were checked against this base, so its generation is sent along with them.
    r.expected_generation = latest_.base_generation;
    r.gesture = gesture;
    r.origin = origin;
    r.kind = Processor::Patch;
    r.values = values.data();
    r.count = values.size();
    const uint32_t status = processor_.submit(r, receipt);
    if (status == ZEQ_STATUS_QUEUED) {
        p.device = std::move(copy);
        p.epoch = r.epoch;
        p.transaction = transaction;
        p.mode = Mode::Patch;
        pending_ = std::move(p);
    }
    return status;
}

uint32_t Session::begin_gesture(std::span<const uint32_t> ids, uint64_t transaction, uint32_t origin,
                                uint64_t gesture, ZEQ_Receipt& receipt) {
    if (const uint32_t status = poll(latest_)) return status;
    if (outstanding() || gesture_) return ZEQ_STATUS_BUSY;
    if (gesture == 0 || origin == 0 || ids.empty() || ids.size() > kParameterCount) return ZEQ_STATUS_INVALID;
    std::vector<Value> values;
    values.reserve(ids.size());
    // Each id is sent with its present value from the snapshot just polled. One unknown id refuses
    // the whole gesture before anything is queued.
    for (uint32_t id : ids) {
        const uint32_t index = index_of(id);
        if (index >= kParameterCount) return ZEQ_STATUS_INVALID;
        values.push_back({id, latest_.base.values[index]});
    }
    Bytes before;
    // Saved now because device_ will follow the patches, and the single undo step needs the state
    // from before them.
    if (const uint32_t status = state::encode(device_, before)) return status;
    Request r;
    r.epoch = processor_.epoch();
    r.transaction = transaction;
    r.gesture = gesture;
    r.origin = origin;
    r.kind = Processor::BeginGesture;
    r.values = values.data();
    r.count = values.size();
    const uint32_t status = processor_.submit(r, receipt);
    if (status == ZEQ_STATUS_QUEUED) gesture_ = Gesture{r.epoch, gesture, transaction, 0, origin, false, std::move(before)};
    return status;
}

uint32_t Session::close_gesture(uint32_t origin, uint64_t gesture, uint64_t transaction, ZEQ_Receipt& receipt) {
    // A gesture the session does not hold goes straight to the processor under the current epoch,
    // and gesture_ stays untouched.
    if (!gesture_ || gesture_->origin != origin || gesture_->token != gesture)
        return processor_.terminate(processor_.epoch(), transaction, origin, gesture, receipt);
    return end_gesture(transaction, receipt);
}

uint32_t Session::end_gesture(uint64_t transaction, ZEQ_Receipt& receipt) {
    if (!gesture_ || gesture_->end_transaction != 0) return ZEQ_STATUS_UNAVAILABLE;
    const uint32_t status =
        processor_.terminate(gesture_->epoch, transaction, gesture_->origin, gesture_->token, receipt);
    // Set only once the end is queued, so a refused end can be tried again.
    if (status == ZEQ_STATUS_QUEUED) gesture_->end_transaction = transaction;
    return status;
}

uint32_t Session::select(uint32_t slot, uint64_t transaction, ZEQ_Receipt& receipt) {
    if (slot > 1) return ZEQ_STATUS_INVALID;
    if (const uint32_t status = poll(latest_)) return status;
    Device copy = device_;
    copy.active = slot;
    return stage_after_poll(std::move(copy), Mode::Edit, transaction, receipt, latest_);
}

uint32_t Session::copy(uint32_t from, uint32_t to, uint64_t transaction, ZEQ_Receipt& receipt) {
    if (from == to || from > 1 || to > 1) return ZEQ_STATUS_INVALID;
    if (const uint32_t status = poll(latest_)) return status;
    Device copy = device_;
    copy.slots[to] = copy.slots[from];
    return stage_after_poll(std::move(copy), Mode::Edit, transaction, receipt, latest_);
}

uint32_t Session::reset(uint64_t transaction, ZEQ_Receipt& receipt) {
    if (const uint32_t status = poll(latest_)) return status;
    Device copy = device_;
    copy.slots[copy.active] = state::SoundState{};
    return stage_after_poll(std::move(copy), Mode::Edit, transaction, receipt, latest_);
}

uint32_t Session::load_preset(std::span<const uint8_t> bytes, uint64_t transaction, ZEQ_Receipt& receipt) {
    state::Preset preset;
    if (const uint32_t status = state::decode(bytes, preset)) return status;
    if (const uint32_t status = poll(latest_)) return status;
    Device copy = device_;
    // Only the preset's sound enters the device, with the sound's own extensions; its name,
    // identity and outer extensions are dropped.
    copy.slots[copy.active] = std::move(preset.sound);
    return stage_after_poll(std::move(copy), Mode::Edit, transaction, receipt, latest_);
}

uint32_t Session::export_preset(state::Preset preset, Bytes& out) {
    if (const uint32_t status = poll(latest_)) return status;
    if (outstanding()) return ZEQ_STATUS_BUSY;
    preset.sound = device_.slots[device_.active];
    return state::encode(preset, out);
}

// Goes back to the state before the last step still in force. With count 2 and cursor 2 it stages
// entries[1].first, and the cursor becomes 1 on completion; redo would then stage
// entries[1].second.
uint32_t Session::undo(uint64_t transaction, ZEQ_Receipt& receipt) {
    if (host_history_) return ZEQ_STATUS_UNSUPPORTED;
    if (history_.cursor == 0) return ZEQ_STATUS_UNAVAILABLE;
    Device device;
    if (const uint32_t status = state::decode(history_.entries[history_.cursor - 1].first, device)) return status;
    return stage(std::move(device), Mode::Undo, transaction, receipt);
}

uint32_t Session::redo(uint64_t transaction, ZEQ_Receipt& receipt) {
    if (host_history_) return ZEQ_STATUS_UNSUPPORTED;
    if (history_.cursor == history_.count) return ZEQ_STATUS_UNAVAILABLE;
    Device device;
    if (const uint32_t status = state::decode(history_.entries[history_.cursor].second, device)) return status;
    return stage(std::move(device), Mode::Redo, transaction, receipt);
}

uint32_t Session::mark_clean() {
    if (const uint32_t status = poll(latest_)) return status;
    if (outstanding()) return ZEQ_STATUS_BUSY;
    saved_ = device_;
    return ZEQ_STATUS_APPLIED;
}

uint32_t Session::saved_checkpoint(std::span<const uint8_t> bytes) {
    Device device;
    if (const uint32_t status = state::decode(bytes, device)) return status;
    saved_ = std::move(device);
    return ZEQ_STATUS_APPLIED;
}

// While on, no steps are recorded and undo and redo answer UNSUPPORTED. Open work must finish
// first, so that no step straddles the switch.
uint32_t Session::host_history(bool on) {
    if (outstanding() || gesture_) return ZEQ_STATUS_BUSY;
    host_history_ = on;
    history_.clear();
    return ZEQ_STATUS_APPLIED;
}

uint32_t Session::request_capture(uint64_t transaction, ZEQ_Receipt& receipt) {
    if (const uint32_t status = poll(latest_)) return status;
    if (outstanding()) return ZEQ_STATUS_BUSY;
    // With audio running, a barrier is queued behind earlier changes and finish_capture waits for
    // its receipt. Otherwise the state is encoded at once and held until it is fetched.
    if (processor_.active()) {
        Request r;
        r.epoch = processor_.epoch();
        r.transaction = transaction;
        r.origin = ZEQ_ORIGIN_HOST_CONTROL;
        r.kind = Processor::Barrier;
        const uint32_t status = processor_.submit(r, receipt);
        if (status == ZEQ_STATUS_QUEUED) {
            capture_epoch_ = r.epoch;
            capture_transaction_ = transaction;
            capture_requested_ = true;
        }
        return status;
    }
    if (const uint32_t status = state::encode(device_, capture_result_)) return status;
    capture_held_ = true;
    receipt = ZEQ_Receipt{sizeof(ZEQ_Receipt), ZEQ_STATUS_APPLIED, latest_.epoch, transaction,
                          latest_.generation, latest_.applied_generation, latest_.settled_generation};
    return ZEQ_STATUS_APPLIED;
}

uint32_t Session::finish_capture(Bytes& out) {
    if (capture_held_) {
        out = std::move(capture_result_);
        capture_result_.clear();
        capture_held_ = false;
        return ZEQ_STATUS_APPLIED;
    }
    if (!capture_requested_) return ZEQ_STATUS_UNAVAILABLE;
    if (const uint32_t status = poll(latest_)) return status;
    // A barrier from an earlier epoch is not waited for; the request ends and must be made again.
    if (latest_.epoch != capture_epoch_) {
        capture_requested_ = false;
        return ZEQ_STATUS_STALE;
    }
    const ZEQ_Receipt* r = latest_.receipt(capture_epoch_, capture_transaction_);
    if (!r) return ZEQ_STATUS_QUEUED;
    if (r->status != ZEQ_STATUS_APPLIED) return r->status;
    if (const uint32_t status = state::encode(device_, out)) return status;
    capture_requested_ = false;
    return ZEQ_STATUS_APPLIED;
}

// A barrier already queued is not recalled; the session just stops waiting for its receipt.
void Session::cancel_capture() noexcept {
    capture_requested_ = false;
    capture_held_ = false;
    capture_result_.clear();
}

// Covers undo, redo and edits as well as restores, but not patches. pending_ stays until poll
// learns what became of it.
uint32_t Session::cancel_restore() {
    if (!pending_ || pending_->mode == Mode::Patch) return ZEQ_STATUS_UNAVAILABLE;
    return processor_.cancel_restore(pending_->epoch, pending_->transaction);
}

}  // namespace zendri::eq::control
