// libzendri_eq's flat interface: one versioned table of 32 functions over an
// instance that holds the control session (with its real-time processor), the
// analysis service and the captured state. No exception leaves this file.
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <vector>

#include "eq/runtime/api.h"
#include "eq/runtime/control.h"
#include "eq/runtime/status_guard.h"

using namespace zendri::eq;
using control::Processor;
using control::Session;
using control::Snapshot;

// One instance joins the control side and the audio side. The mutex covers the control side: slots
// that use the session, the snapshot, the observers or the captured bytes hold it for the whole
// call through locked, while through_front only copies the front under it. zeq_process, zeq_flush,
// zeq_audio_snapshot and zeq_reset_audio reach the processor without it, so an audio block is not
// held up by a control call's lock.
struct ZEQ_Instance {
    std::mutex mutex;
    analysis::Service analysis;
    // Members are built in this order and destroyed in reverse, so the service exists before the
    // session takes its address and is destroyed after it. Swapping the two would break that.
    Session session{&analysis};
    std::vector<uint8_t> captured;
    // True while captured holds a finished container. A new capture request that is taken, or a
    // cancel, clears it; capture and drain set it.
    bool captured_valid = false;
    bool prepared = false;
    uint32_t own_mask = 0;
    uint64_t token_counter = ZEQ_FIRST_OWNER_TOKEN;
    struct Observer {
        uint64_t owner = 0;
        uint32_t mask = 0;
        uint32_t reserved = 0;
    };
    std::array<Observer, 8> observers{};
    Snapshot snapshot{};  // the poll's scratch, kept off the stack
    ZEQ_Front front{};    // the adapter's gate, when it installed one

    Processor& processor() noexcept { return session.processor(); }
    // Refreshes the snapshot in place. Slots that read it under the mutex poll first, otherwise
    // they would judge by an older state.
    uint32_t poll() { return session.poll(snapshot); }
    void publish_mask() noexcept {
        // The mask is rebuilt each time, so a bit goes away only when nobody asks for it any more.
        // With own_mask 1 and observers at 2 and 3 the processor gets 3; when the observer at 3
        // leaves, it is still 3.
        uint32_t mask = own_mask;
        for (const Observer& o : observers) mask |= o.mask;
        processor().set_observations(mask);
    }
};

namespace {

constexpr uint32_t kCommandSize = 72;
constexpr uint32_t kReceiptSize = 48;

// Runs a locked slot: the instance mutex for the whole call, memory
// exhaustion as 4 and anything else thrown as 2.
template <typename F>
ZEQ_Status locked(ZEQ_Instance* instance, F&& f) noexcept {
    // Has to come before the lock, which lives inside the instance.
    if (!instance) return ZEQ_STATUS_INVALID;
    return guarded_status([&] {
        std::lock_guard lock(instance->mutex);
        return f(*instance);
    });
}

bool fillable(const void* record) noexcept {
    if (!record) return false;
    uint32_t header[2];
    std::memcpy(header, record, 8);
    return header[0] >= 8 && header[1] == 1;
}

template <typename T>
void copy_out(const T& full, void* record) noexcept {
    uint32_t size;
    // The size is read before the copy, since the copy overwrites that field. If T has 200 bytes,
    // a record of 120 gets the first 120, and one of 300 gets 200 with its last 100 left as they
    // were.
    std::memcpy(&size, record, 4);
    std::memcpy(record, &full, std::min<size_t>(size, sizeof(T)));
}

void copy_text(char* out, size_t capacity, std::string_view text) noexcept {
    // Keeps one byte for the terminator but does not write it: the target must already be zeroed,
    // as the callers' records are. A 20-character text in a 16-byte field becomes 15 characters
    // and a zero. A capacity of 0 is not allowed, because the subtraction would wrap.
    const size_t n = std::min(text.size(), capacity - 1);
    std::memcpy(out, text.data(), n);
}

bool valid_receipt(const ZEQ_Receipt* r) noexcept { return r && r->size == kReceiptSize; }

// Fills the receipt with INVALID before the work starts, so it names the epoch and transaction and
// reports failure even if the call ends in an exception.
void preset_receipt(ZEQ_Receipt* r, uint64_t epoch, uint64_t transaction) noexcept {
    *r = ZEQ_Receipt{kReceiptSize, ZEQ_STATUS_INVALID, epoch, transaction, 0, 0, 0};
}

// State-buffer rules shared by every slot that hands out a container.
ZEQ_Status check_buffer(const void* destination, uint32_t capacity, const uint32_t* size) noexcept {
    // A null destination is accepted only together with capacity 0, which asks for the size alone.
    // && binds tighter than ?:, so the whole condition picks the status.
    return size && (destination || capacity == 0) ? ZEQ_STATUS_APPLIED : ZEQ_STATUS_INVALID;
}

ZEQ_Status hand_out(const state::Bytes& bytes, void* destination, uint32_t capacity, uint32_t* size) noexcept {
    *size = uint32_t(bytes.size());
    // The size is already written at this point, also for a buffer that is too small. A 500-byte
    // container offered 400 bytes returns CAPACITY with size 500 and copies nothing, so the caller
    // can come back with enough room.
    if (!destination && capacity == 0) return ZEQ_STATUS_APPLIED;
    if (capacity < bytes.size()) return ZEQ_STATUS_CAPACITY;
    std::memcpy(destination, bytes.data(), bytes.size());
    return ZEQ_STATUS_APPLIED;
}

// Settles outstanding work while the processor is inactive: prepare, activate and deactivate call
// it at such a point. It flushes twice under the current epoch, polls afterwards, then tries to
// finish a pending capture. It does nothing before the first prepare. The caller holds the mutex.
ZEQ_Status drain(ZEQ_Instance& in) {
    if (!in.prepared) return ZEQ_STATUS_APPLIED;
    for (int i = 0; i < 2; ++i)
        if (const uint32_t status = in.processor().flush(in.processor().epoch())) return status;
    if (const uint32_t status = in.poll()) return status;
    state::Bytes out;
    // Three outcomes: a finished capture is stored for zeq_get_state and zeq_save_file, a queued
    // one gives BUSY so the caller stops here and can try again, and other statuses are ignored.
    const uint32_t status = in.session.finish_capture(out);
    if (status == ZEQ_STATUS_APPLIED) {
        in.captured = std::move(out);
        in.captured_valid = true;
    } else if (status == ZEQ_STATUS_QUEUED) {
        return ZEQ_STATUS_BUSY;
    }
    return ZEQ_STATUS_APPLIED;
}

ZEQ_Status prepare_with(ZEQ_Instance* instance, const ZEQ_Config* config, bool flexible) noexcept {
    return locked(instance, [&](ZEQ_Instance& in) -> ZEQ_Status {
        if (!config) return ZEQ_STATUS_INVALID;
        // A status used as a condition relies on ZEQ_STATUS_APPLIED being 0: success falls through
        // and anything else is returned at once. The file uses this form throughout.
        if (const uint32_t status = validate_config(*config)) return status;
        if (in.processor().active()) return ZEQ_STATUS_LIFECYCLE;
        // Pending work is drained under the old setup before the processor takes the new one. The
        // analysis is cleared and prepared is set only after that succeeded, so a refused
        // configuration leaves both as they were. A status from the closing poll arrives when the
        // processor is already prepared.
        if (const uint32_t status = drain(in)) return status;
        if (const uint32_t status = in.processor().prepare(*config, flexible)) return status;
        in.analysis.reset_quiescent();
        in.prepared = true;
        return in.poll();
    });
}

ZEQ_Status next_transaction(ZEQ_Instance& in, uint64_t& transaction) noexcept {
    // The number is derived and not reserved: until the processor accepts it, the next call
    // computes the same one. Both callers hold the mutex, so two assigning calls cannot draw it at
    // once. At UINT64_MAX the sum would wrap to 0, which is refused as a transaction elsewhere.
    const uint64_t last = in.processor().last_accepted();
    if (last == UINT64_MAX) return ZEQ_STATUS_CAPACITY;
    transaction = last + 1;
    return ZEQ_STATUS_APPLIED;
}

// The operation of one command kind, after the common checks.
ZEQ_Status run_command(ZEQ_Instance& in, const ZEQ_Command& c, uint64_t t, ZEQ_Receipt& receipt) {
    Session& s = in.session;
    // Reads the caller's array in place, so Value and the element type of c.values must keep the
    // same layout.
    const auto* values = reinterpret_cast<const Value*>(c.values);
    switch (c.kind) {
        case 0:
            return s.patch(std::span(values, c.count), t, receipt, c.origin, c.gesture);
        case 1: {
            std::vector<uint32_t> ids(c.count);
            for (uint32_t i = 0; i < c.count; ++i) ids[i] = c.values[i].id;
            return s.begin_gesture(ids, t, c.origin, c.gesture, receipt);
        }
        case 2:
        case 3:
            return s.close_gesture(c.origin, c.gesture, t, receipt);
        case 4:
            return s.select(c.argument, t, receipt);
        case 5:
            return s.copy(c.argument, c.destination, t, receipt);
        case 6:
            return s.reset(t, receipt);
        case 7:
            return s.undo(t, receipt);
        case 8:
            return s.redo(t, receipt);
        case 9: {
            const uint32_t status = s.request_capture(t, receipt);
            // A status up to QUEUED means the request was taken, so the container from the
            // previous capture no longer counts. A refused request leaves it readable.
            if (status <= ZEQ_STATUS_QUEUED) in.captured_valid = false;
            return status;
        }
        case 10:
            s.cancel_capture();
            in.captured_valid = false;
            return ZEQ_STATUS_APPLIED;
        case 11:
            return s.mark_clean();
        case 12: {
            control::Request r;
            r.epoch = c.epoch;
            r.transaction = t;
            r.origin = c.origin;
            r.kind = Processor::ReleaseAutomation;
            return in.processor().submit(r, receipt);
        }
        case 13:
            if (c.argument > 1) return ZEQ_STATUS_INVALID;
            return s.host_history(c.argument == 1);
        case 14:
            return s.cancel_restore();
        case 15: {
            control::Request r;
            r.epoch = c.epoch;
            r.transaction = t;
            r.expected_generation = c.generation;
            r.gesture = c.gesture;
            r.origin = c.origin;
            r.kind = Processor::Audition;
            // Packs two 32-bit fields into one word, argument in the low half. Argument 2 and
            // destination 5 give 5 * 2^32 + 2 = 21474836482. The cast must come before the shift,
            // since shifting a 32-bit value by 32 is undefined.
            r.audition = uint64_t(c.argument) | uint64_t(c.destination) << 32;
            return in.processor().submit(r, receipt);
        }
        case 16: {
            // A factory preset is encoded and then loaded as bytes, so it takes the same path as a
            // preset handed in by the caller.
            state::Preset preset;
            if (const uint32_t status = state::factory_preset(c.argument, preset)) return status;
            state::Bytes bytes;
            if (const uint32_t status = state::encode(preset, bytes)) return status;
            return s.load_preset(bytes, t, receipt);
        }
        default:
            return ZEQ_STATUS_INVALID;
    }
}

// Checks a command, draws a transaction number if assign is set, and runs it. Up to preset_receipt
// a failure leaves the caller's receipt untouched; after it each return goes through finish, so
// the returned status and the one in the receipt agree.
ZEQ_Status command_procedure(ZEQ_Instance* instance, const ZEQ_Command* c, ZEQ_Receipt* receipt,
                             bool assign) noexcept {
    return locked(instance, [&](ZEQ_Instance& in) -> ZEQ_Status {
        if (!c || c->size != kCommandSize || c->version != 1 || c->reserved != 0 || !valid_receipt(receipt))
            return ZEQ_STATUS_INVALID;
        uint64_t t = c->transaction;
        if (assign) {
            // With assign set the caller must leave the transaction at 0, so a number of its own
            // is refused and not silently replaced.
            if (t != 0) return ZEQ_STATUS_INVALID;
            if (const uint32_t status = next_transaction(in, t)) return status;
        }
        preset_receipt(receipt, c->epoch, t);
        auto finish = [&](uint32_t status) {
            receipt->status = status;
            return status;
        };
        if (c->epoch != in.processor().epoch()) return finish(ZEQ_STATUS_STALE);
        if (t == 0 || c->origin > 2) return finish(ZEQ_STATUS_INVALID);
        // The count is limited before an element is read, and a null array is accepted only with
        // count 0. Further down, only kinds 0 and 1 may carry values.
        if (c->values && c->count > kParameterCount) return finish(ZEQ_STATUS_CAPACITY);
        if (!c->values && c->count != 0) return finish(ZEQ_STATUS_INVALID);
        if (c->kind > 16) return finish(ZEQ_STATUS_INVALID);
        if (c->count != 0 && c->kind > 1) return finish(ZEQ_STATUS_INVALID);
        // The poll has to precede the generation check, which needs the current base generation.
        // If that is 7, a command made for 6 is stale; ZEQ_ANY_GENERATION skips the comparison.
        if (const uint32_t status = in.poll()) return finish(status);
        if (c->generation != ZEQ_ANY_GENERATION && c->generation != in.snapshot.base_generation)
            return finish(ZEQ_STATUS_STALE);
        for (uint32_t i = 0; i < c->count; ++i)
            if (c->values[i].reserved != 0) return finish(ZEQ_STATUS_INVALID);
        ZEQ_Receipt working = *receipt;
        const uint32_t status = run_command(in, *c, t, working);
        *receipt = working;
        return finish(status);
    });
}

// Set while a front runs on this thread: its own calls go to the runtime.
thread_local bool t_in_front = false;

// A call through the instance's front, once; straight on without one.
template <typename Front, typename Direct>
ZEQ_Status through_front(ZEQ_Instance* instance, Front&& front, Direct&& direct) noexcept {
    // The flag belongs to the thread and not to an instance: while a front runs, calls from its
    // thread go straight to the runtime, for other instances too. Without it a front that forwards
    // to zeq_dispatch would call itself without end.
    if (!instance || t_in_front) return direct();
    ZEQ_Front installed{};
    {
        // The front is copied and the mutex released before the call. The front's own calls lock
        // the same non-recursive mutex, so holding it here would deadlock.
        std::lock_guard lock(instance->mutex);
        installed = instance->front;
    }
    // Both functions must be set; a front with just one of them is treated as absent for both
    // slots.
    if (!installed.dispatch || !installed.preset_dispatch) return direct();
    t_in_front = true;
    const ZEQ_Status status = front(installed);
    t_in_front = false;
    return status;
}

enum class RestoreKind { Device, Preset };

// Shared path of the four slots that take a container to load as bytes. Unlike a command it does
// not poll here and has no generation to compare. With assign the transaction argument is 0 on
// entry and is replaced by the drawn number.
ZEQ_Status restore_procedure(ZEQ_Instance* instance, const void* bytes, uint32_t size, uint64_t epoch,
                             uint64_t transaction, ZEQ_Receipt* receipt, RestoreKind kind, bool assign) noexcept {
    return locked(instance, [&](ZEQ_Instance& in) -> ZEQ_Status {
        if (!valid_receipt(receipt)) return ZEQ_STATUS_INVALID;
        preset_receipt(receipt, epoch, transaction);
        auto finish = [&](uint32_t status) {
            receipt->status = status;
            return status;
        };
        if (assign) {
            // The epoch is checked before a number is drawn, and the receipt is then preset again
            // because the first preset still carries transaction 0.
            if (epoch != in.processor().epoch()) return finish(ZEQ_STATUS_STALE);
            if (const uint32_t status = next_transaction(in, transaction)) return finish(status);
            preset_receipt(receipt, epoch, transaction);
        }
        if (epoch != in.processor().epoch()) return finish(ZEQ_STATUS_STALE);
        if (transaction == 0 || !bytes || size < state::kHeaderSize || size > state::kMaxContainer)
            return finish(ZEQ_STATUS_INVALID);
        const std::span data(static_cast<const uint8_t*>(bytes), size);
        ZEQ_Receipt working = *receipt;
        const uint32_t status = kind == RestoreKind::Device ? in.session.restore(data, transaction, working)
                                                            : in.session.load_preset(data, transaction, working);
        *receipt = working;
        return finish(status);
    });
}

// The captured device container for get_state and save_file.
ZEQ_Status capture(ZEQ_Instance& in) {
    // A stored capture is handed out again until it is invalidated, so a size query and the fetch
    // after it see the same bytes. When there is none, a capture still queued returns its own
    // status to the caller, where drain would turn it into BUSY.
    if (in.captured_valid) return ZEQ_STATUS_APPLIED;
    state::Bytes out;
    const uint32_t status = in.session.finish_capture(out);
    if (status == ZEQ_STATUS_APPLIED) {
        in.captured = std::move(out);
        in.captured_valid = true;
    }
    return status;
}

// ---------------------------------------------------------------- the 32 slots

ZEQ_Status zeq_info(ZEQ_Info* info) noexcept {
    if (!fillable(info)) return ZEQ_STATUS_INVALID;
    ZEQ_Info full{};
    full.size = sizeof(ZEQ_Info);
    full.version = 1;
    full.fixed_word = ZEQ_INFO_FIXED_WORD;
    full.parameter_count = kParameterCount;
    full.factory_preset_count = state::kFactoryPresetCount;
    copy_text(full.identity, sizeof full.identity, ZEQ_IDENTITY);
    copy_text(full.plugin_id, sizeof full.plugin_id, ZEQ_PLUGIN_ID);
    copy_out(full, info);
    return ZEQ_STATUS_APPLIED;
}

ZEQ_Status zeq_parameter(uint32_t index, ZEQ_Parameter* parameter) noexcept {
    if (index >= kParameterCount || !fillable(parameter)) return ZEQ_STATUS_INVALID;
    // The function is noexcept and has no guarded_status around it, so whatever is thrown is
    // turned into CAPACITY here.
    try {
        const uint32_t id = id_at(index);
        const auto d = descriptor(id);
        if (!d) return ZEQ_STATUS_INVALID;
        ZEQ_Parameter full{};
        full.size = sizeof(ZEQ_Parameter);
        full.version = 1;
        full.id = id;
        full.scale = d->scale;
        full.flags = d->flags;
        full.fixed_word = 1;
        full.minimum = d->minimum;
        full.maximum = d->maximum;
        full.default_value = d->default_value;
        copy_text(full.key, sizeof full.key, key_for(id));
        copy_text(full.label, sizeof full.label, d->label);
        copy_text(full.unit, sizeof full.unit, d->unit);
        copy_out(full, parameter);
        return ZEQ_STATUS_APPLIED;
    } catch (...) {
        return ZEQ_STATUS_CAPACITY;
    }
}

ZEQ_Status zeq_convert(uint32_t id, double value, uint32_t direction, double* result) noexcept {
    // Direction 1 normalises and 0 goes back. The result is written only after a successful
    // conversion.
    if (direction > 1 || !result) return ZEQ_STATUS_INVALID;
    const auto converted = direction == 1 ? normalize(id, value) : denormalize(id, value);
    if (!converted) return ZEQ_STATUS_INVALID;
    *result = *converted;
    return ZEQ_STATUS_APPLIED;
}

ZEQ_Status zeq_create(ZEQ_Instance** out) noexcept {
    // *out is assigned once construction has finished, so after a failure it still has the
    // caller's old value.
    if (!out) return ZEQ_STATUS_INVALID;
    // new (std::nothrow) covers the allocation only, not what the
    // instance's construction may throw.
    return guarded_status([&]() -> ZEQ_Status {
        *out = new ZEQ_Instance;
        return ZEQ_STATUS_APPLIED;
    });
}

ZEQ_Status zeq_destroy(ZEQ_Instance* instance) noexcept {
    if (!instance) return ZEQ_STATUS_INVALID;
    // No lock is taken, because the mutex is destroyed together with the instance. The caller must
    // see to it that no other call on it is running, and must deactivate first.
    if (instance->processor().active()) return ZEQ_STATUS_LIFECYCLE;
    delete instance;
    return ZEQ_STATUS_APPLIED;
}

ZEQ_Status zeq_prepare(ZEQ_Instance* instance, const ZEQ_Config* config) noexcept {
    return prepare_with(instance, config, false);
}

ZEQ_Status zeq_prepare_flexible(ZEQ_Instance* instance, const ZEQ_Config* config) noexcept {
    return prepare_with(instance, config, true);
}

ZEQ_Status zeq_activate(ZEQ_Instance* instance) noexcept {
    return locked(instance, [&](ZEQ_Instance& in) -> ZEQ_Status {
        if (in.processor().active()) return ZEQ_STATUS_LIFECYCLE;
        if (const uint32_t status = drain(in)) return status;
        // The analysis is cleared while the processor still feeds it nothing
        // (inactive): once active, the audio thread owns the staging packet.
        in.analysis.reset_quiescent();
        if (const uint32_t status = in.processor().activate()) return status;
        return in.poll();
    });
}

ZEQ_Status zeq_deactivate(ZEQ_Instance* instance) noexcept {
    return locked(instance, [&](ZEQ_Instance& in) -> ZEQ_Status {
        // The processor is stopped before draining. A failure from drain therefore comes from an
        // instance that is already inactive.
        if (const uint32_t status = in.processor().deactivate()) return status;
        return drain(in);
    });
}

ZEQ_Status zeq_process(ZEQ_Instance* instance, const ZEQ_Audio* audio, const ZEQ_Event* events, uint32_t count,
                       uint64_t epoch) noexcept {
    if (!instance || !audio || audio->size != sizeof(ZEQ_Audio) || audio->version != 1 || audio->reserved != 0 ||
        audio->offline > 1 || (!events && count != 0))
        return ZEQ_STATUS_INVALID;
    if (count > 32768) return ZEQ_STATUS_CAPACITY;
    control::AudioView view;
    view.frames = audio->frames;
    view.channels = audio->channels;
    view.sidechain_channels = audio->sidechain_channels;
    view.sample_bits = audio->sample_bits;
    view.offline = uint8_t(audio->offline);
    for (int c = 0; c < 2; ++c) {
        view.inputs[c] = audio->inputs[c];
        view.outputs[c] = audio->outputs[c];
        view.sidechain[c] = audio->sidechain[c];
    }
    return instance->processor().process_view(view, std::span(events, count), epoch);
}

ZEQ_Status zeq_flush(ZEQ_Instance* instance, uint64_t epoch) noexcept {
    if (!instance) return ZEQ_STATUS_INVALID;
    return instance->processor().flush(epoch);
}

ZEQ_Status zeq_observe(ZEQ_Instance* instance, ZEQ_Observation* observation) noexcept {
    return locked(instance, [&](ZEQ_Instance& in) -> ZEQ_Status {
        if (!fillable(observation)) return ZEQ_STATUS_INVALID;
        if (const uint32_t status = in.poll()) return status;
        const Snapshot& s = in.snapshot;
        const Session& session = in.session;
        // The full record is built on the heap and trimmed by copy_out at the end, so a caller
        // with a shorter record gets its first part. An early return leaves the caller's record
        // untouched.
        auto full = std::make_unique<ZEQ_Observation>();
        ZEQ_Observation& o = *full;
        std::memset(&o, 0, sizeof o);
        o.size = sizeof(ZEQ_Observation);
        o.version = 1;
        o.epoch = s.epoch;
        o.clock = s.clock;
        o.generation = s.generation;
        o.base_generation = s.base_generation;
        o.applied_generation = s.applied_generation;
        o.settled_generation = s.settled_generation;
        o.faults = s.faults;
        o.rejected = s.rejected;
        o.tail_frames = s.tail_frames;
        o.active = s.active;
        o.available_bands = s.available_bands;
        o.remaining_ramps = s.remaining_ramps;
        o.topology_frames = s.topology_frames;
        o.valid_observations = s.valid_observations;
        o.sidechain_channels = s.sidechain_channels;
        o.tail_valid = s.tail_valid;
        o.selected = session.device().active;
        o.dirty = session.device() == session.saved() ? 0 : 1;
        o.history_count = session.history().count;
        o.history_cursor = session.history().cursor;
        for (uint32_t i = 0; i < kParameterCount; ++i) {
            o.base[i] = s.base.values[i];
            o.requested[i] = s.requested.values[i];
            o.applied[i] = s.applied.values[i];
            o.owner_token[i] = s.owners[i].token;
            o.owner_origin[i] = s.owners[i].origin;
            o.automated[i] = s.automated[i];
        }
        for (uint32_t b = 0; b < kBandCount; ++b) {
            o.dynamic_gain[b] = s.dynamic_gain[b];
            o.detector_level[b] = s.detector_level[b];
        }
        for (int c = 0; c < 2; ++c) {
            o.input_peak[c] = s.input_peak[c];
            o.output_peak[c] = s.output_peak[c];
        }
        o.detector_available = s.detector_available;
        o.dynamics_return_frames = s.dynamics_return_frames;
        const dsp::AuditionControl& a = s.audition;
        o.audition_mode = a.mode;
        o.audition_slot = a.band;
        o.audition_request_mode = a.requested_mode;
        o.audition_request_slot = a.requested_band;
        o.audition_origin = a.origin;
        o.audition_level_valid = s.audition_level_valid;
        o.audition_hold_frames = a.remaining;
        // Counts the frames until the audition settles. While one fades out (target 0) and another
        // mode is requested, a full fade-in still follows. With 100 of 480 frames remaining that
        // makes 580; without a new request it is 100.
        o.audition_settle_frames =
            a.fade_remaining + (a.fade_remaining != 0 && a.target == 0 && a.requested_mode != 0 ? a.fade_length : 0);
        o.audition_owner = a.owner;
        o.audition_mix = a.level;
        const auto& engine = in.processor().engine();
        o.sample_rate = engine.prepared ? engine.config.sample_rate : 0;
        o.main_channels = engine.prepared ? engine.config.input_channels : 0;
        o.sample_bits = s.sample_bits;
        const control::EventDrops drops = in.processor().drops();
        o.dropped_malformed_events = drops.malformed;
        o.dropped_foreign_events = drops.foreign;
        o.dropped_unordered_events = drops.out_of_sequence;
        o.refused_blocks = drops.refused_blocks;
        o.waiting_values = s.waiting_values;
        // The 64-bit count saturates in the 32-bit field. A plain cast would turn 2^32 + 5 into 5.
        o.dropped_refused_values = uint32_t(std::min<uint64_t>(drops.refused_by_rules, UINT32_MAX));
        copy_out(o, observation);
        return ZEQ_STATUS_APPLIED;
    });
}

ZEQ_Status zeq_subscribe(ZEQ_Instance* instance, uint32_t mask) noexcept {
    return locked(instance, [&](ZEQ_Instance& in) -> ZEQ_Status {
        // Masks use three bits, so 7 is the largest. The new mask replaces the one set here before
        // and leaves the observers' masks alone.
        if (mask > 7) return ZEQ_STATUS_INVALID;
        in.own_mask = mask;
        in.publish_mask();
        return ZEQ_STATUS_APPLIED;
    });
}

ZEQ_Status zeq_command(ZEQ_Instance* instance, const ZEQ_Command* command, ZEQ_Receipt* receipt) noexcept {
    return command_procedure(instance, command, receipt, false);
}

ZEQ_Status zeq_dispatch(ZEQ_Instance* instance, const ZEQ_Command* command, ZEQ_Receipt* receipt) noexcept {
    return through_front(
        instance, [&](const ZEQ_Front& f) { return f.dispatch(f.context, command, receipt); },
        [&] { return command_procedure(instance, command, receipt, true); });
}

ZEQ_Status zeq_receipt(ZEQ_Instance* instance, uint64_t epoch, uint64_t transaction, ZEQ_Receipt* receipt) noexcept {
    return locked(instance, [&](ZEQ_Instance& in) -> ZEQ_Status {
        if (!valid_receipt(receipt) || transaction == 0) return ZEQ_STATUS_INVALID;
        if (const uint32_t status = in.poll()) return status;
        // The epoch is compared with the snapshot just polled. For a receipt already gone from it,
        // suppose the last restore in this epoch was transaction 12: asking for 10 answers
        // APPLIED, asking for 13 UNAVAILABLE.
        if (epoch != in.snapshot.epoch) return ZEQ_STATUS_STALE;
        const ZEQ_Receipt* found = in.snapshot.receipt(epoch, transaction);
        if (!found) {
            // The receipts of newer commands push a restore's out of the ring;
            // the identity of the last restore applied stays, so a restore
            // that landed is never taken for one still on its way. One at or
            // before it in the epoch has had its turn: it landed, or a later
            // restore took its place in order (an editor's preset after a
            // host's state).
            if (in.snapshot.restore_epoch != epoch || transaction > in.snapshot.restore_transaction)
                return ZEQ_STATUS_UNAVAILABLE;
            *receipt = ZEQ_Receipt{};
            receipt->size = sizeof(ZEQ_Receipt);
            receipt->status = ZEQ_STATUS_APPLIED;
            receipt->epoch = epoch;
            receipt->transaction = transaction;
            // The real generations are gone with the receipt, so the current base generation is
            // reported for all three, raised to at least 1.
            receipt->accepted_generation = receipt->applied_generation = receipt->settled_generation =
                std::max<uint64_t>(in.snapshot.base_generation, 1);
            return ZEQ_STATUS_APPLIED;
        }
        *receipt = *found;
        return ZEQ_STATUS_APPLIED;
    });
}

ZEQ_Status zeq_restore(ZEQ_Instance* instance, const void* bytes, uint32_t size, uint64_t epoch,
                       uint64_t transaction, ZEQ_Receipt* receipt) noexcept {
    return restore_procedure(instance, bytes, size, epoch, transaction, receipt, RestoreKind::Device, false);
}

ZEQ_Status zeq_restore_dispatch(ZEQ_Instance* instance, const void* bytes, uint32_t size, uint64_t epoch,
                                ZEQ_Receipt* receipt) noexcept {
    // Draws its number like zeq_preset_dispatch but does not pass through a front.
    return restore_procedure(instance, bytes, size, epoch, 0, receipt, RestoreKind::Device, true);
}

ZEQ_Status zeq_load_preset(ZEQ_Instance* instance, const void* bytes, uint32_t size, uint64_t epoch,
                           uint64_t transaction, ZEQ_Receipt* receipt) noexcept {
    return restore_procedure(instance, bytes, size, epoch, transaction, receipt, RestoreKind::Preset, false);
}

ZEQ_Status zeq_preset_dispatch(ZEQ_Instance* instance, const void* bytes, uint32_t size, uint64_t epoch,
                               ZEQ_Receipt* receipt) noexcept {
    return through_front(
        instance, [&](const ZEQ_Front& f) { return f.preset_dispatch(f.context, bytes, size, epoch, receipt); },
        [&] { return restore_procedure(instance, bytes, size, epoch, 0, receipt, RestoreKind::Preset, true); });
}

// Returns the container of a requested capture and not the live state, which zeq_current_state
// encodes.
ZEQ_Status zeq_get_state(ZEQ_Instance* instance, void* destination, uint32_t capacity, uint32_t* size) noexcept {
    return locked(instance, [&](ZEQ_Instance& in) -> ZEQ_Status {
        if (const uint32_t status = check_buffer(destination, capacity, size)) return status;
        if (const uint32_t status = capture(in)) return status;
        return hand_out(in.captured, destination, capacity, size);
    });
}

// Encodes the live device anew on each call. If it changes between a size query and the fetch, the
// second call can answer CAPACITY with the new size.
ZEQ_Status zeq_current_state(ZEQ_Instance* instance, void* destination, uint32_t capacity, uint32_t* size) noexcept {
    return locked(instance, [&](ZEQ_Instance& in) -> ZEQ_Status {
        if (const uint32_t status = check_buffer(destination, capacity, size)) return status;
        if (const uint32_t status = in.poll()) return status;
        state::Bytes bytes;
        if (const uint32_t status = state::encode(in.session.device(), bytes)) return status;
        return hand_out(bytes, destination, capacity, size);
    });
}

ZEQ_Status zeq_load_file(ZEQ_Instance* instance, const char* path, uint64_t epoch, uint64_t transaction,
                         ZEQ_Receipt* receipt) noexcept {
    return locked(instance, [&](ZEQ_Instance& in) -> ZEQ_Status {
        if (!valid_receipt(receipt)) return ZEQ_STATUS_INVALID;
        preset_receipt(receipt, epoch, transaction);
        auto finish = [&](uint32_t status) {
            receipt->status = status;
            return status;
        };
        // Epoch, path and transaction are checked before the file is read. The read happens under
        // the instance mutex, so other locked calls wait for it, while zeq_process does not.
        if (epoch != in.processor().epoch()) return finish(ZEQ_STATUS_STALE);
        if (!path || !*path || transaction == 0) return finish(ZEQ_STATUS_INVALID);
        state::Bytes bytes;
        if (const uint32_t status = state::read_file(path, bytes)) return finish(status);
        ZEQ_Receipt working = *receipt;
        const uint32_t status = in.session.restore(bytes, transaction, working);
        *receipt = working;
        return finish(status);
    });
}

ZEQ_Status zeq_save_file(ZEQ_Instance* instance, const char* path) noexcept {
    return locked(instance, [&](ZEQ_Instance& in) -> ZEQ_Status {
        if (!path || !*path) return ZEQ_STATUS_INVALID;
        if (const uint32_t status = capture(in)) return status;
        // The checkpoint follows only after the file was written, so a failed write does not mark
        // the state as saved. It gets the captured bytes, the same ones that went to the file.
        if (const uint32_t status = state::write_file_atomic(in.captured, path)) return status;
        return in.session.saved_checkpoint(in.captured);
    });
}

ZEQ_Status zeq_factory(uint32_t index, void* destination, uint32_t capacity, uint32_t* size) noexcept {
    if (const uint32_t status = check_buffer(destination, capacity, size)) return status;
    return guarded_status([&]() -> ZEQ_Status {
        state::Preset preset;
        if (const uint32_t status = state::factory_preset(index, preset)) return status;
        state::Bytes bytes;
        if (const uint32_t status = state::encode(preset, bytes)) return status;
        return hand_out(bytes, destination, capacity, size);
    });
}

ZEQ_Status zeq_export_preset(ZEQ_Instance* instance, const void* metadata, uint32_t metadata_size,
                             void* destination, uint32_t capacity, uint32_t* size) noexcept {
    return locked(instance, [&](ZEQ_Instance& in) -> ZEQ_Status {
        if (!metadata || metadata_size < state::kHeaderSize || metadata_size > state::kMaxContainer)
            return ZEQ_STATUS_INVALID;
        if (const uint32_t status = check_buffer(destination, capacity, size)) return status;
        state::Preset preset;
        // The metadata is itself a preset container. It is decoded first and then moved into the
        // session's export, which produces the bytes to hand out.
        if (const uint32_t status =
                state::decode(std::span(static_cast<const uint8_t*>(metadata), metadata_size), preset))
            return status;
        state::Bytes bytes;
        if (const uint32_t status = in.session.export_preset(std::move(preset), bytes)) return status;
        return hand_out(bytes, destination, capacity, size);
    });
}

ZEQ_Status zeq_analysis_subscribe(ZEQ_Instance* instance, uint64_t owner, uint32_t selector, uint32_t on) noexcept {
    return locked(instance, [&](ZEQ_Instance& in) -> ZEQ_Status {
        if (on > 1) return ZEQ_STATUS_INVALID;
        return in.analysis.subscribe(owner, selector, on != 0);
    });
}

ZEQ_Status zeq_spectrum(ZEQ_Instance* instance, uint64_t owner, ZEQ_Spectrum* spectrum) noexcept {
    return locked(instance, [&](ZEQ_Instance& in) -> ZEQ_Status {
        if (!fillable(spectrum)) return ZEQ_STATUS_INVALID;
        auto local = std::make_unique<ZEQ_Spectrum>();
        std::memset(local.get(), 0, sizeof(ZEQ_Spectrum));
        if (const uint32_t status = in.analysis.read(owner, *local)) return status;
        copy_out(*local, spectrum);
        return ZEQ_STATUS_APPLIED;
    });
}

ZEQ_Status zeq_observe_subscribe(ZEQ_Instance* instance, uint64_t owner, uint32_t mask) noexcept {
    return locked(instance, [&](ZEQ_Instance& in) -> ZEQ_Status {
        if (owner == 0 || mask > 7) return ZEQ_STATUS_INVALID;
        ZEQ_Instance::Observer* slot = nullptr;
        for (auto& o : in.observers)
            if (o.owner == owner) slot = &o;
        if (!slot) {
            // Leaving without being subscribed counts as done. A new owner takes the first free
            // slot, and a ninth one while all eight are in use gets CAPACITY.
            if (mask == 0) return ZEQ_STATUS_APPLIED;
            for (auto& o : in.observers)
                if (!slot && o.owner == 0) slot = &o;
            if (!slot) return ZEQ_STATUS_CAPACITY;
        }
        *slot = mask == 0 ? ZEQ_Instance::Observer{} : ZEQ_Instance::Observer{owner, mask, 0};
        in.publish_mask();
        return ZEQ_STATUS_APPLIED;
    });
}

ZEQ_Status zeq_owner_token(ZEQ_Instance* instance, uint64_t* token) noexcept {
    return locked(instance, [&](ZEQ_Instance& in) -> ZEQ_Status {
        if (!token) return ZEQ_STATUS_INVALID;
        // At 0 tokens are refused. The counter gets there by wrapping past UINT64_MAX, so no token
        // is given twice, and 0, the mark of a free observer slot, is never handed out.
        if (in.token_counter == 0) return ZEQ_STATUS_CAPACITY;
        *token = in.token_counter++;
        return ZEQ_STATUS_APPLIED;
    });
}

ZEQ_Status zeq_audio_snapshot(ZEQ_Instance* instance, ZEQ_AudioSnapshot* out) noexcept {
    if (!instance || !fillable(out)) return ZEQ_STATUS_INVALID;
    // Any thread, the audio thread included: no lock, no allocation; the
    // published snapshot is read in place. The format adapter asks for it
    // on blocks that start host ramps, so a caller's full-size record is
    // filled directly rather than through a cleared copy.
    auto fill = [](const Snapshot& s, ZEQ_AudioSnapshot& full) {
        full.size = sizeof(ZEQ_AudioSnapshot);
        full.version = 1;
        full.epoch = s.epoch;
        full.generation = s.generation;
        full.base_generation = s.base_generation;
        full.tail_frames = s.tail_frames;
        full.tail_valid = s.tail_valid;
        full.reserved = 0;
        // The byte counts come from the target arrays, so the snapshot's value arrays must be at
        // least as long.
        std::memcpy(full.requested, s.requested.values.data(), sizeof full.requested);
        std::memcpy(full.applied, s.applied.values.data(), sizeof full.applied);
    };
    if (out->size >= sizeof(ZEQ_AudioSnapshot))
        return instance->processor().visit([&](const Snapshot& s) { fill(s, *out); }) ? ZEQ_STATUS_APPLIED
                                                                                        : ZEQ_STATUS_BUSY;
    ZEQ_AudioSnapshot full;
    if (!instance->processor().visit([&](const Snapshot& s) { fill(s, full); })) return ZEQ_STATUS_BUSY;
    copy_out(full, out);
    return ZEQ_STATUS_APPLIED;
}

ZEQ_Status zeq_reset_audio(ZEQ_Instance* instance) noexcept {
    if (!instance) return ZEQ_STATUS_INVALID;
    return instance->processor().reset_audio();
}

// The entries are positional and must follow the slot order of ZEQ_Api. Several slots have the
// same signature, such as zeq_activate and zeq_deactivate, so a swap would compile without
// complaint. New slots belong at the end, because callers with a shorter table rely on the earlier
// positions.
constexpr ZEQ_Api kApi = {
    sizeof(ZEQ_Api),     1,
    zeq_info,            zeq_parameter,
    zeq_convert,         zeq_create,
    zeq_destroy,         zeq_prepare,
    zeq_activate,        zeq_deactivate,
    zeq_process,         zeq_flush,
    zeq_observe,         zeq_subscribe,
    zeq_command,         zeq_receipt,
    zeq_restore,         zeq_get_state,
    zeq_load_file,       zeq_save_file,
    zeq_factory,         zeq_load_preset,
    zeq_export_preset,   zeq_analysis_subscribe,
    zeq_spectrum,        zeq_dispatch,
    zeq_preset_dispatch, zeq_observe_subscribe,
    zeq_owner_token,     zeq_audio_snapshot,
    zeq_current_state,   zeq_restore_dispatch,
    zeq_prepare_flexible, zeq_reset_audio,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const ZEQ_Api* zeq_runtime_get_api(uint32_t version,
                                                                                      uint64_t size) {
    // A caller may know a shorter table than this one and gets the whole of it; asking for a
    // larger one returns null, since the slots it expects are not there. The table is a constant,
    // so nothing has to be freed.
    if (version != 1 || size < 8 || size > sizeof(ZEQ_Api)) return nullptr;
    return &kApi;
}

extern "C" __attribute__((visibility("default"))) ZEQ_Status zeq_runtime_set_front(ZEQ_Instance* instance,
                                                                                   const ZEQ_Front* front) {
    return locked(instance, [&](ZEQ_Instance& in) -> ZEQ_Status {
        // The record is copied, but its context pointer must stay valid while the front is
        // installed. It must also outlive calls under way, since through_front may already have
        // copied the old front when this one replaces it. A null argument removes the front.
        in.front = front ? *front : ZEQ_Front{};
        return ZEQ_STATUS_APPLIED;
    });
}

extern "C" __attribute__((visibility("default"))) ZEQ_Status zeq_runtime_last_restore(ZEQ_Instance* instance,
                                                                                      uint64_t* epoch,
                                                                                      uint64_t* transaction) {
    // Takes no mutex: it reads the published snapshot through visit, like zeq_audio_snapshot, and
    // answers BUSY if that fails.
    if (!instance || !epoch || !transaction) return ZEQ_STATUS_INVALID;
    return instance->processor().visit([&](const control::Snapshot& s) {
        *epoch = s.restore_epoch;
        *transaction = s.restore_transaction;
    })
               ? ZEQ_STATUS_APPLIED
               : ZEQ_STATUS_BUSY;
}
