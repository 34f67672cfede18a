/*
 * Keeps a VST3 host and one EQ instance in step. Observations reach the bridge through the table's
 * observe or the editor's changed callback; on the owner thread they are compared with the values
 * last reported, and differences become begin, perform and end calls. Each reported value also
 * passes through a ring to the audio thread, where audio_begin must run once per block before echo
 * is asked whether a host change is that value coming back. A restore is adopted without reports
 * and drops earlier echoes. HostControl fills a table of functions that unwrap its address from
 * the context and forward to the runtime or to itself.
 */
#include "adapters/eq/host_control.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "eq/runtime/parameters.h"

namespace zendri::eq::adapter {

// ---------------------------------------------------------------- bridge

EditorBridge::EditorBridge(Runtime& runtime) : runtime_(&runtime), owner_(std::this_thread::get_id()) {
    // An observation takes more than 17,000 bytes, so it is kept off the host thread's stack.
    auto observation = std::make_unique<ZEQ_Observation>();
    std::memset(observation.get(), 0, sizeof(ZEQ_Observation));
    observation->size = sizeof(ZEQ_Observation);
    observation->version = 1;
    // Without these starting values, the first observation would report each parameter that is not
    // zero as a user's edit.
    if (runtime.api->observe(runtime.instance, observation.get()) == ZEQ_STATUS_APPLIED)
        std::memcpy(values_, observation->base, sizeof values_);
    host_.size = sizeof(ZEQ_EditorHost);
    host_.version = 1;
    // The editor gets this address back in each callback, so the bridge must stay where it was
    // built. Its copy operations are deleted for the same reason.
    host_.context = this;
    host_.flush = [](void* context) { static_cast<EditorBridge*>(context)->runtime_->flush_unless_audio_runs(); };
    host_.changed = [](void* context, const ZEQ_Observation* observation) {
        if (observation) static_cast<EditorBridge*>(context)->changed(*observation);
    };
    // Edits are found by comparing observations in changed, so this notice has nothing to do.
    host_.edited = [](void*) {};
}

// Works in two stages. A pending restore is settled first, and the call returns early while its
// values may not be playing yet. Then each parameter is compared with values_, the values the host
// already knows.
void EditorBridge::changed(const ZEQ_Observation& o) {
    // The values, gesture flags and the ring's write side belong to the
    // owner thread, and the callbacks reach the host's component handler,
    // which only the main thread may call.
    if (!on_owner_thread()) return;
    // A restore sent since, by any thread (a held host state the hold's retry
    // thread sent late among them), brings the host's values, not edits.
    const Runtime::Pending sent = runtime_->pending();
    // Serial 0 means no restore was sent. Serial and epoch are compared together, since the same
    // serial in another epoch is another restore.
    if (sent.serial != 0 && (sent.serial != known_serial_ || sent.epoch != known_epoch_))
        mark_restore(sent.serial, sent.epoch);
    if (pending_serial_ != 0) {
        bool landed = false;
        // A restore from an epoch other than the observation's is not waited for: landed stays
        // false and the observed values are adopted.
        if (o.epoch == pending_epoch_) {
            ZEQ_Receipt receipt{};
            receipt.size = sizeof receipt;
            const ZEQ_Status status =
                runtime_->api->receipt(runtime_->instance, pending_epoch_, pending_serial_, &receipt);
            // Accepted but not applied yet: values_ must stay as it is, or the old sound would be
            // adopted and the restored values then reported as edits.
            if (status == ZEQ_STATUS_APPLIED && receipt.status < ZEQ_STATUS_INVALID && receipt.applied_generation == 0)
                return;
            // A receipt decides by its status, and a refused restore counts as not landed. Without
            // a receipt the runtime is asked directly.
            landed = status == ZEQ_STATUS_APPLIED ? receipt.status < ZEQ_STATUS_INVALID
                                                  : runtime_->restore_landed(pending_epoch_, pending_serial_);
            // No receipt: not stored yet (the first block that takes the
            // restore stores it), or no longer kept (the runtime keeps the
            // latest 32). The wait is bounded so that it cannot last for ever.
            if (status != ZEQ_STATUS_APPLIED && !landed && ++missed_receipts_ < kMissedReceiptLimit) return;
        }
        pending_serial_ = 0;
        // Cleared so that the next restore gets a full count. With a limit of 32, observations 1
        // to 31 without a receipt return early and the 32nd goes on.
        missed_receipts_ = 0;
        // The host's values are what the restore brought: an edit that
        // landed after it, before this look, differs from them and is the
        // user's, reported below. Without them, all that plays is taken.
        if (landed && sent.sound && sent.serial == known_serial_ && sent.epoch == known_epoch_) {
            // The two arrays have different types, so their sizes in bytes must match for the copy
            // to stay within both.
            static_assert(sizeof values_ == sizeof sent.sound->values);
            std::memcpy(values_, sent.sound->values.data(), sizeof values_);
        } else {
            std::memcpy(values_, o.base, sizeof values_);
        }
        // Edits made into a held host state came in with it: they are the
        // user's, reported below as any edit is.
        std::vector<uint32_t> edits;
        // HostControl::observe is noexcept and calls this method, so an exception that got out
        // would end the process. After a failure the list is empty.
        try {
            edits = runtime_->take_held_edits();
        } catch (...) {
        }
        // Without held edits this call only adopts. A value that already differs from the adopted
        // ones is reported by the next observation.
        if (edits.empty()) return;
        // NaN is unequal to every number, so these parameters count as changed below even when the
        // observed value is the one just adopted. An id that index_of does not know is skipped.
        for (uint32_t id : edits)
            if (const uint32_t i = index_of(id); i < kParameters) values_[i] = std::numeric_limits<double>::quiet_NaN();
    }
    for (uint32_t i = 0; i < kParameters; ++i) {
        const uint32_t id = id_at(i);
        // Held by the editor or the engine (host automation's own gestures
        // are the host's business).
        const bool gesture = o.owner_token[i] != 0 && o.owner_origin[i] != ZEQ_ORIGIN_AUTOMATION;
        const double observed = o.base[i];
        const bool differs = observed != values_[i];
        // VST3 wants begin before perform and perform before end. A single change gets all three
        // in this pass, while a held parameter gets its end only in the pass that finds it
        // released.
        if ((gesture || differs) && !begun_[i]) {
            if (begin_) begin_(context_, id);
            begun_[i] = 1;
        }
        if (differs) {
            const uint32_t write = ring_write_.load(std::memory_order_relaxed);
            const uint32_t next = (write + 1) % kRingSlots;
            // One slot stays empty to tell a full ring from an empty one, so 2049 slots hold 2048
            // records. When it is full, values_ and begun_ are left alone: the next observation
            // finds the same difference and reports it without a second begin.
            if (next == ring_read_.load(std::memory_order_acquire)) continue;  // reported later
            ring_[write] = Echo{id, kEchoBlocks, observed};
            // The release store comes after the record is written, so the audio thread never reads
            // a half-written one. It also comes before perform, so the record is waiting before
            // the host can play the value back.
            ring_write_.store(next, std::memory_order_release);
            values_[i] = observed;
            if (perform_) perform_(context_, id, observed);
        }
        if (begun_[i] && !gesture) {
            if (end_) end_(context_, id);
            begun_[i] = 0;
        }
    }
}

// The known and the pending pair are set together, so changed does not take a restore marked here
// for a new one and mark it again.
void EditorBridge::mark_restore(uint64_t serial, uint64_t epoch) noexcept {
    known_serial_ = serial;
    known_epoch_ = epoch;
    pending_serial_ = serial;
    missed_receipts_ = 0;
    pending_epoch_ = epoch;
    // echoes_ belongs to the audio thread, so the main thread only raises a flag and audio_begin
    // does the clearing.
    restored_.store(1, std::memory_order_release);
}

void EditorBridge::audio_begin() noexcept {
    // Read first: a block after no restore spends no locked exchange.
    if (restored_.load(std::memory_order_acquire) && restored_.exchange(0, std::memory_order_acq_rel)) {
        echo_count_ = 0;
        // Moving the read position up to the write position discards the records that were not
        // taken yet.
        ring_read_.store(ring_write_.load(std::memory_order_acquire), std::memory_order_release);
    }
    // Ageing comes before new records are taken, so a record arrives with its full 32, is down to
    // 1 after 31 more blocks and can still match then, and goes in the block after. The last
    // record fills a freed place, so i stays put to look at it too.
    for (uint32_t i = 0; i < echo_count_;) {
        if (echoes_[i].remaining <= 1) {
            echoes_[i] = echoes_[--echo_count_];
        } else {
            --echoes_[i].remaining;
            ++i;
        }
    }
    uint32_t read = ring_read_.load(std::memory_order_relaxed);
    const uint32_t write = ring_write_.load(std::memory_order_acquire);
    // When the list is full, the remaining records wait in the ring, and their 32 blocks start
    // only once they are taken.
    while (read != write && echo_count_ < kEchoCapacity) {
        echoes_[echo_count_++] = ring_[read];
        read = (read + 1) % kRingSlots;
    }
    // Published after the copying, so the owner thread cannot reuse a slot that is still being
    // read.
    ring_read_.store(read, std::memory_order_release);
}

bool EditorBridge::echo(uint32_t id, double plain) noexcept {
    // The host returns a normalized value, so converting it back may round. The tolerance grows
    // with the value: 1e-7 at 1000, and never below 1e-10. A NaN matches nothing.
    const double tolerance = std::fmax(std::fabs(plain), 1.0) * 1e-10;
    for (uint32_t i = 0; i < echo_count_; ++i) {
        if (echoes_[i].id == id && std::fabs(echoes_[i].value - plain) <= tolerance) {
            // Each record answers for one host change only. A second identical change finds no
            // record and counts as automation.
            echoes_[i] = echoes_[--echo_count_];
            return true;
        }
    }
    return false;
}

// Changes seen while no callbacks are installed still update values_, so a later install does not
// bring them up again.
void EditorBridge::install(void* context, Begin begin, Perform perform, End end) noexcept {
    context_ = context;
    begin_ = begin;
    perform_ = perform;
    end_ = end;
}

// Only the bridge's flags are cleared, not the engine's hold: a parameter still held is begun
// again by the next observation on the owner thread.
void EditorBridge::end_open_gestures() noexcept {
    for (uint32_t i = 0; i < kParameters; ++i) {
        if (!begun_[i]) continue;
        if (end_) end_(context_, id_at(i));
        begun_[i] = 0;
    }
}

// ---------------------------------------------------------------- table

namespace {

HostControl& control(void* context) { return *static_cast<HostControl*>(context); }
Runtime& runtime_of(void* context) { return *control(context).runtime; }

}  // namespace

HostControl::HostControl(Runtime& r, EditorBridge& b) : runtime(&r), bridge(&b) {
    table_.size = sizeof(ZEQ_Control);
    table_.version = 1;
    table_.context = this;
    // info, parameter and factory are passed on unchanged, while the entries below that act on the
    // instance first turn the context back into this object.
    table_.info = r.api->info;
    table_.parameter = r.api->parameter;
    // Goes through this object and not straight to the runtime, so that the bridge sees what the
    // caller observes.
    table_.observe = [](void* c, ZEQ_Observation* o) { return control(c).observe(o); };
    table_.command = [](void* c, const ZEQ_Command* command, ZEQ_Receipt* receipt) {
        return runtime_of(c).dispatch(command, receipt);
    };
    table_.receipt = [](void* c, uint64_t epoch, uint64_t serial, ZEQ_Receipt* receipt) {
        return runtime_of(c).api->receipt(runtime_of(c).instance, epoch, serial, receipt);
    };
    table_.restore = [](void* c, const void* bytes, uint32_t size, uint64_t epoch, ZEQ_Receipt* receipt) {
        return runtime_of(c).restore_dispatch(bytes, size, epoch, receipt);
    };
    table_.load_preset = [](void* c, const void* bytes, uint32_t size, uint64_t epoch, ZEQ_Receipt* receipt) {
        return runtime_of(c).preset_dispatch(bytes, size, epoch, receipt);
    };
    table_.current_state = [](void* c, void* buffer, uint32_t capacity, uint32_t* size) {
        return runtime_of(c).api->current_state(runtime_of(c).instance, buffer, capacity, size);
    };
    table_.export_preset = [](void* c, const void* metadata, uint32_t metadata_size, void* buffer,
                              uint32_t capacity, uint32_t* size) {
        return runtime_of(c).api->export_preset(runtime_of(c).instance, metadata, metadata_size, buffer, capacity, size);
    };
    table_.factory = r.api->factory;
    table_.subscribe = [](void* c, uint64_t owner, uint32_t mask, uint32_t selector, uint32_t on) {
        return control(c).subscribe(owner, mask, selector, on);
    };
    table_.spectrum = [](void* c, uint64_t owner, ZEQ_Spectrum* spectrum) {
        return runtime_of(c).api->spectrum(runtime_of(c).instance, owner, spectrum);
    };
    table_.owner_token = [](void* c, uint64_t* owner) {
        return runtime_of(c).api->owner_token(runtime_of(c).instance, owner);
    };
    table_.reset = [](void* c) { return control(c).reset(); };
}

ZEQ_Status HostControl::observe(ZEQ_Observation* observation) noexcept {
    // Flushing first lets commands queued while no audio runs show in this observation. It happens
    // even when the argument is then refused.
    runtime->flush_unless_audio_runs();
    if (!observation || observation->size < sizeof(ZEQ_Observation)) return ZEQ_STATUS_INVALID;
    if (const ZEQ_Status status = runtime->api->observe(runtime->instance, observation)) return status;
    bridge->changed(*observation);
    return ZEQ_STATUS_APPLIED;
}

ZEQ_Status HostControl::subscribe(uint64_t owner, uint32_t mask, uint32_t selector, uint32_t on) noexcept {
    if (owner == 0 || mask > 7 || selector > 7 || on > 1) return ZEQ_STATUS_INVALID;
    Subscription* slot = nullptr;
    // An owner's existing slot is looked for before a free one, so no owner takes up two. With
    // eight owners held, a ninth gets ZEQ_STATUS_CAPACITY until one of them subscribes with mask 0
    // and selector 0.
    for (Subscription& s : slots_)
        if (!slot && s.owner == owner) slot = &s;
    for (Subscription& s : slots_)
        if (!slot && s.owner == 0) slot = &s;
    if (!slot) return ZEQ_STATUS_CAPACITY;
    const bool had_owner = slot->owner != 0;
    const uint32_t old_mask = slot->mask;
    if (const ZEQ_Status status = runtime->api->observe_subscribe(runtime->instance, owner, mask)) return status;
    if (const ZEQ_Status status = runtime->api->analysis_subscribe(runtime->instance, owner, selector, on)) {
        // The two subscriptions change together or not at all. If an owner goes from mask 1 to 7
        // and the analysis part fails, 1 is put back; a new owner goes back to 0.
        runtime->api->observe_subscribe(runtime->instance, owner, had_owner ? old_mask : 0);
        return status;
    }
    *slot = mask == 0 && selector == 0 ? Subscription{} : Subscription{owner, mask, selector, on};
    return ZEQ_STATUS_APPLIED;
}

ZEQ_Status HostControl::reset() noexcept {
    // Read once, so both rounds below take the same path. Active, the order is reset, flush,
    // reset, flush; inactive, it is two flushes. The first failing status ends the sequence.
    const bool active = runtime->active.load(std::memory_order_relaxed) != 0;
    ZEQ_Instance* instance = runtime->instance;
    if (active)
        if (const ZEQ_Status status = runtime->api->reset_audio(instance)) return status;
    if (const ZEQ_Status status = runtime->api->flush(instance, runtime->current_epoch())) return status;
    if (active)
        if (const ZEQ_Status status = runtime->api->reset_audio(instance)) return status;
    // The epoch is read again, so the second flush uses the one current after the first.
    return runtime->api->flush(instance, runtime->current_epoch());
}

}  // namespace zendri::eq::adapter
