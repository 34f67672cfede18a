// The audio side of an EQ instance. Changes arrive through two single-producer
// rings and host events; each step works on a copy of the state and commits
// only when it succeeded. Nothing here allocates, locks or waits.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "eq/runtime/control.h"

namespace zendri::eq::control {
namespace {

// Fields whose change cannot be ramped: finish() snaps the band to its requested values and, if
// the band is audible, starts a transition of ten_ms() frames. apply_events() tests the same four
// fields by hand to decide what waits, so a new entry here needs one there too.
constexpr uint32_t kStructural[] = {kEnabled, kType, kSlope, kPlacement};

// Adding kRingSlots first keeps the unsigned subtraction from wrapping: write 1 and read
// kRingSlots - 1 give 2 entries. Equal indexes mean an empty ring, which is why queue() and
// terminate() leave one slot unused.
uint32_t ring_count(uint32_t write, uint32_t read) noexcept { return (write + kRingSlots - read) % kRingSlots; }

bool stepped(uint32_t id) noexcept {
    const auto d = descriptor(id);
    return d && d->scale == uint32_t(Scale::Stepped);
}

void bump(uint64_t& counter) noexcept {
    if (counter != UINT64_MAX) ++counter;
}

void bump(std::atomic<uint64_t>& counter, uint64_t n = 1) noexcept {
    // Load and store are two separate steps, so a counter needs a single writing thread to count
    // exactly. The comparison is arranged so that v + n is only formed when it fits: with v two
    // below the maximum and n = 3, the maximum is stored.
    const uint64_t v = counter.load(std::memory_order_relaxed);
    counter.store(UINT64_MAX - v < n ? UINT64_MAX : v + n, std::memory_order_relaxed);
}

// The field number of a band parameter index (index 2 and up), or a value
// above 16 for the two globals.
uint32_t field_of(uint32_t index) noexcept { return index < 2 ? 99 : (index - 2) % kBandFieldCount; }
// Valid for index 2 and up only: 0 or 1 would wrap to a huge number, and callers use the result as
// a shift count or array index. Index 19 gives 17 / 17 = band 1.
uint32_t band_of(uint32_t index) noexcept { return (index - 2) / kBandFieldCount; }

ZEQ_Receipt fresh_receipt(uint64_t epoch, uint64_t transaction) noexcept {
    return ZEQ_Receipt{sizeof(ZEQ_Receipt), ZEQ_STATUS_QUEUED, epoch, transaction, 0, 0, 0};
}

}  // namespace

// A slot counts only if its size matches a real record and the transaction is not 0, a number that
// requests may not use. The pointer leads into this snapshot and is valid no longer than the
// snapshot itself.
const ZEQ_Receipt* Snapshot::receipt(uint64_t e, uint64_t t) const noexcept {
    for (const ZEQ_Receipt& r : receipts)
        if (r.size == sizeof(ZEQ_Receipt) && r.epoch == e && r.transaction == t && t != 0) return &r;
    return nullptr;
}

Processor::Processor(analysis::Service* analysis) : analysis_(analysis) { publish(); }

uint32_t Processor::ten_ms() const noexcept { return dsp::ten_ms(engine_.config.sample_rate); }

void Processor::count_rejected() noexcept { bump(rejected_); }

EventDrops Processor::drops() const noexcept {
    return EventDrops{dropped_malformed_.load(std::memory_order_relaxed), dropped_foreign_.load(std::memory_order_relaxed),
                      dropped_out_of_sequence_.load(std::memory_order_relaxed),
                      refused_blocks_.load(std::memory_order_relaxed),
                      dropped_by_rules_.load(std::memory_order_relaxed)};
}

// ---------------------------------------------------------------- lifecycle

void Processor::reset_epoch() noexcept {
    // A waiting value that writes the base belongs to the device: the new
    // epoch keeps it; waiting automation ends with the epoch like the rest.
    for (uint32_t i = 0; i < kParameterCount; ++i)
        if (live_.waiting[i].held && live_.waiting[i].write_base) live_.base.values[i] = live_.waiting[i].value;
    // The new state is built from its defaults, so what has to outlive the epoch is saved first:
    // the base sound and the identity of the last restore. Automation, owners, ramps and waiting
    // values all end here, and requested and applied start equal to the base.
    const Sound base = live_.base;
    const uint64_t restore_epoch = live_.restore_epoch, restore_transaction = live_.restore_transaction;
    live_ = State{};
    live_.base = live_.requested = live_.applied = base;
    live_.restore_epoch = restore_epoch;
    live_.restore_transaction = restore_transaction;
    engine_.restore(base);
    // Moving the read index up to the write index throws away whatever was queued for the old
    // epoch, without touching the slots.
    command_read_.store(command_write_.load(std::memory_order_acquire), std::memory_order_release);
    terminate_read_.store(terminate_write_.load(std::memory_order_acquire), std::memory_order_release);
    staging_ = Snapshot{};
    ++receipt_revision_;
    receipt_write_ = 0;
    last_accepted_plain_ = 0;
    last_accepted_.store(0, std::memory_order_release);
    restore_flag_.store(0, std::memory_order_release);
    // The number moves last, when the rings and counters are already clear. From here on, requests
    // that carry the old epoch are answered as stale.
    epoch_.fetch_add(1, std::memory_order_acq_rel);
}

// Only works while inactive. The cheap refusals come before take_busy(), which keeps a concurrent
// render() out while the engine is prepared; every path after it must reach release_busy(). If the
// engine refuses, no new epoch starts and nothing is published. A success discards queued
// commands, and later requests need the new epoch.
uint32_t Processor::prepare(const ZEQ_Config& config, bool flexible) noexcept {
    if (active()) return ZEQ_STATUS_LIFECYCLE;
    if (const uint32_t status = validate_config(config)) return status;
    if (epoch() == UINT64_MAX) return ZEQ_STATUS_CAPACITY;
    if (!take_busy()) return ZEQ_STATUS_BUSY;
    const uint32_t status = engine_.prepare(config);
    if (status == ZEQ_STATUS_APPLIED) {
        // flush() reads this to choose the float or double path without an audio block at hand.
        sample_bits_.store(config.sample_bits, std::memory_order_release);
        engine_.flexible = flexible;
        prepared_ = true;
        reset_epoch();
        publish();
    }
    release_busy();
    return status;
}

// Starts a fresh epoch, so commands queued since prepare() are dropped and requests made for the
// earlier epoch become stale; the base sound carries over.
uint32_t Processor::activate() noexcept {
    if (active() || !prepared_) return ZEQ_STATUS_LIFECYCLE;
    if (epoch() == UINT64_MAX) return ZEQ_STATUS_CAPACITY;
    if (!take_busy()) return ZEQ_STATUS_BUSY;
    reset_epoch();
    active_.store(1, std::memory_order_release);
    publish();
    release_busy();
    return ZEQ_STATUS_APPLIED;
}

// Keeps the epoch, unlike activate(): commands still in the ring can be taken by a later flush().
// Gesture owners and the audition are dropped, while automated values stay as they are.
uint32_t Processor::deactivate() noexcept {
    if (!active()) return ZEQ_STATUS_LIFECYCLE;
    if (!take_busy()) return ZEQ_STATUS_BUSY;
    active_.store(0, std::memory_order_release);
    live_.owners = {};
    live_.audition = dsp::AuditionControl{};
    hand_audition(live_.audition);
    // Without audio no transition runs: host values still waiting for one
    // take effect now instead of being lost.
    if (live_.waiting_count) {
        settle_waiting(live_);
        engine_.restore(live_.applied);
    }
    publish();
    release_busy();
    return ZEQ_STATUS_APPLIED;
}

// Jumps to the end of everything in progress. Only ramps listed in ramping[] are cleared, which is
// enough because finish() lists each ramp with a length and advance() removes finished ones. The
// caller still has to hand the result to the engine.
void Processor::settle_all(State& s) noexcept {
    s.applied = s.requested;
    for (uint32_t i = 0; i < s.remaining_ramps; ++i) s.ramps[s.ramping[i]] = Ramp{};
    s.remaining_ramps = 0;
    s.topology_frames = 0;
}

// Settles, applies every waiting value at once and settles again: for paths
// that run no audio, where a transition has nothing to cross.
void Processor::settle_waiting(State& s) noexcept {
    // The first call ends a running transition, since finish() answers busy if a second one is
    // needed and the waiting values would then be lost. The second call ends the transition those
    // values start. change is dropped, so the caller must restore the engine itself.
    settle_all(s);
    if (s.waiting_count == 0) return;
    Change change;
    apply_waiting(s, change);
    settle_all(s);
}

// Puts the engine at the requested sound with no fade. Waiting host values are kept:
// topology_frames is now 0, so the next render() applies them before its first frame. The command
// rings and the epoch are not touched.
uint32_t Processor::reset_audio() noexcept {
    if (!prepared_ || !active()) return ZEQ_STATUS_LIFECYCLE;
    if (!take_busy()) return ZEQ_STATUS_BUSY;
    settle_all(live_);
    live_.audition = dsp::AuditionControl{};
    engine_.restore(live_.requested);
    hand_audition(live_.audition);
    publish();
    release_busy();
    return ZEQ_STATUS_APPLIED;
}

void Processor::hand_audition(const dsp::AuditionControl& audition) noexcept { engine_.audition(audition); }

// ---------------------------------------------------------------- control-side hand-over

uint32_t Processor::queue(const Command& command) noexcept {
    const uint32_t write = command_write_.load(std::memory_order_relaxed);
    const uint32_t next = (write + 1) % kRingSlots;
    // One slot stays free, as equal indexes mean empty. The ring therefore holds at most
    // kRingSlots - 1 commands.
    if (next == command_read_.load(std::memory_order_acquire)) return ZEQ_STATUS_CAPACITY;
    Command& slot = commands_[write];
    slot.epoch = command.epoch;
    slot.transaction = command.transaction;
    slot.expected_generation = command.expected_generation;
    slot.gesture = command.gesture;
    slot.origin = command.origin;
    slot.kind = command.kind;
    slot.count = command.count;
    slot.guarded = command.guarded;
    slot.band = command.band;
    slot.mode = command.mode;
    std::copy_n(command.values.begin(), command.count, slot.values.begin());
    // The release store makes the filled slot visible. The last accepted transaction must follow
    // it: render() reads that number first, as its watermark, and relies on every command up to it
    // being in the ring already.
    command_write_.store(next, std::memory_order_release);
    last_accepted_plain_ = command.transaction;
    last_accepted_.store(command.transaction, std::memory_order_release);
    return ZEQ_STATUS_QUEUED;
}

// Checks a request on the control side and copies it into the ring, so r.values need not outlive
// the call. Rules across the fields of a band are not tested here, since they depend on the state
// the command meets; apply() does that through finish(). fail() also carries the success path: it
// puts whatever queue() returns into the receipt.
uint32_t Processor::submit(const Request& r, ZEQ_Receipt& receipt) noexcept {
    receipt = fresh_receipt(r.epoch, r.transaction);
    auto fail = [&](uint32_t status) {
        receipt.status = status;
        return status;
    };
    if (!prepared_) return fail(ZEQ_STATUS_LIFECYCLE);
    if (r.epoch != epoch()) return fail(ZEQ_STATUS_STALE);
    // Transactions must rise strictly, because merge() orders the two rings by them and
    // cancel_restore() finds a restore by its number.
    if (r.transaction == 0 || r.transaction <= last_accepted_plain_) return fail(ZEQ_STATUS_INVALID);
    if (r.origin > 2) return fail(ZEQ_STATUS_INVALID);
    if (r.kind > Barrier && r.kind != Audition) return fail(ZEQ_STATUS_INVALID);
    if (r.count > 512) return fail(ZEQ_STATUS_CAPACITY);
    if (r.count > kParameterCount || (r.count != 0 && r.values == nullptr)) return fail(ZEQ_STATUS_INVALID);
    // The 64-bit word holds the band in its lower half and the mode in its upper half: 0x100000003
    // means band 3, mode 1.
    const uint32_t band = uint32_t(r.audition), mode = uint32_t(r.audition >> 32);
    switch (r.kind) {
        case BeginGesture:
            if (r.count == 0 || r.gesture == 0) return fail(ZEQ_STATUS_INVALID);
            break;
        case ReleaseAutomation:
            if (r.origin != 0 || r.count != 0) return fail(ZEQ_STATUS_INVALID);
            break;
        case Barrier:
            if (r.count != 0) return fail(ZEQ_STATUS_INVALID);
            break;
        case Audition:
            if (r.origin == 0 || r.count != 0 || r.gesture == 0 || band > 23 || mode > 2)
                return fail(ZEQ_STATUS_INVALID);
            break;
        default:
            break;
    }
    std::array<bool, kParameterCount> seen{};
    for (uint64_t i = 0; i < r.count; ++i) {
        const uint32_t index = index_of(r.values[i].id);
        if (index >= kParameterCount || seen[index]) return fail(ZEQ_STATUS_INVALID);
        seen[index] = true;
        if (!valid_value(*descriptor(r.values[i].id), r.values[i].value)) return fail(ZEQ_STATUS_INVALID);
    }
    // A member serves as scratch space, so submit() and restore() must not run on two threads at
    // the same time.
    Command& c = building_;
    c.epoch = r.epoch;
    c.transaction = r.transaction;
    c.expected_generation = r.expected_generation;
    c.gesture = r.gesture;
    c.origin = r.origin;
    c.kind = r.kind;
    c.count = uint32_t(r.count);
    c.guarded = 0;
    c.band = band;
    c.mode = mode;
    std::copy_n(r.values, r.count, c.values.begin());
    return fail(queue(c));
}

// Replaces the whole sound or, with unchanged, only confirms that the base still equals it. While
// active, the work goes through the ring and restore_flag_, and the receipt says queued; while
// inactive, it is done here under the busy flag. guarded refuses to replace the sound while any
// gesture owns a parameter.
uint32_t Processor::restore(const Sound& sound, uint64_t e, uint64_t t, ZEQ_Receipt& receipt, bool unchanged,
                            bool guarded, uint64_t replaces) noexcept {
    receipt = fresh_receipt(e, t);
    auto fail = [&](uint32_t status) {
        receipt.status = status;
        return status;
    };
    if (t == 0 || e != epoch() || t <= last_accepted_plain_) return fail(ZEQ_STATUS_STALE);
    if (const uint32_t status = validate_sound(sound)) return fail(status);
    if (active()) {
        // A full ring empties at the next block: the restore waits for room,
        // and the one it would replace stays queued until it has room.
        // Only the audio side frees places, so the room seen here holds.
        const uint32_t write = command_write_.load(std::memory_order_relaxed);
        if ((write + 1) % kRingSlots == command_read_.load(std::memory_order_acquire)) return fail(ZEQ_STATUS_BUSY);
        // One a block has taken (or has just applied) stands: busy.
        if (replaces != 0 && cancel_restore(e, replaces) != ZEQ_STATUS_QUEUED) return fail(ZEQ_STATUS_BUSY);
        // A restore no block has taken yet, whose cancellation was asked,
        // is replaced at once: the block that meets its command skips it.
        uint64_t current = restore_flag_.load(std::memory_order_acquire);
        // A failed exchange reloads current, so each turn judges the newest state. The low two
        // bits are the state, the rest the transaction; only an empty flag or a cancelled restore
        // may be overwritten.
        for (;;) {
            const uint64_t state = current & 3;
            if (state != kRestoreNone && state != kRestoreCancel) return fail(ZEQ_STATUS_BUSY);
            if (restore_flag_.compare_exchange_weak(current, restore_word(t, kRestoreQueued),
                                                    std::memory_order_acq_rel))
                break;
        }
        Command& c = building_;
        c.epoch = e;
        c.transaction = t;
        c.expected_generation = ZEQ_ANY_GENERATION;
        c.gesture = 0;
        c.origin = ZEQ_ORIGIN_HOST_CONTROL;
        c.kind = unchanged ? Verify : Replace;
        c.count = kParameterCount;
        c.guarded = guarded ? 1 : 0;
        c.band = c.mode = 0;
        // values[i] holds parameter index i, an order apply() relies on when it reads a Replace or
        // Verify by position.
        for (uint32_t i = 0; i < kParameterCount; ++i) c.values[i] = Value{id_at(i), sound.values[i]};
        const uint32_t status = queue(c);
        // Without this the flag would stay at queued with no command behind it, and later restores
        // would find it busy.
        if (status != ZEQ_STATUS_QUEUED) restore_flag_.store(kRestoreNone, std::memory_order_release);
        return fail(status == ZEQ_STATUS_CAPACITY ? ZEQ_STATUS_BUSY : status);
    }
    if (!take_busy()) return fail(ZEQ_STATUS_BUSY);
    auto refuse = [&](uint32_t status) {
        release_busy();
        return fail(status);
    };
    // Anything still in the rings carries an older transaction and would later be applied on top
    // of this sound, so it has to be flushed first.
    if (command_read_.load() != command_write_.load() || terminate_read_.load() != terminate_write_.load())
        return refuse(ZEQ_STATUS_BUSY);
    if (guarded && !unchanged)
        for (const Owner& o : live_.owners)
            if (o.token != 0) return refuse(ZEQ_STATUS_BUSY);
    if (live_.generation == UINT64_MAX || live_.base_generation == UINT64_MAX) return refuse(ZEQ_STATUS_CAPACITY);
    if (unchanged) {
        if (!(live_.base == sound)) return refuse(ZEQ_STATUS_STALE);
    } else {
        live_.base = live_.requested = live_.applied = sound;
        live_.ramps = {};
        live_.remaining_ramps = 0;
        live_.owners = {};
        live_.automated = {};
        live_.audition = dsp::AuditionControl{};
        ++live_.base_generation;
        engine_.restore(sound);
        hand_audition(live_.audition);
    }
    ++live_.generation;
    live_.restore_epoch = e;
    live_.restore_transaction = t;
    last_accepted_plain_ = t;
    last_accepted_.store(t, std::memory_order_release);
    record(t, ZEQ_STATUS_APPLIED, !unchanged, false);
    publish();
    receipt = staging_.receipts[(receipt_write_ - 1) % kReceiptCount];
    release_busy();
    return ZEQ_STATUS_APPLIED;
}

// Only asks for the cancellation: queued means the block that meets the command will skip it and
// record it as cancelled, busy that a block has already taken it, unavailable that the flag holds
// no such restore. Asking twice gives the same answer while the command is still queued.
uint32_t Processor::cancel_restore(uint64_t e, uint64_t t) noexcept {
    if (e != epoch()) return ZEQ_STATUS_STALE;
    uint64_t current = restore_flag_.load(std::memory_order_acquire);
    if (t == 0 || current >> 2 != t) return ZEQ_STATUS_UNAVAILABLE;
    for (;;) {
        switch (current & 3) {
            case kRestoreQueued:
                if (restore_flag_.compare_exchange_weak(current, restore_word(t, kRestoreCancel),
                                                        std::memory_order_acq_rel))
                    return ZEQ_STATUS_QUEUED;
                break;
            case kRestoreCancel:
                return ZEQ_STATUS_QUEUED;
            case kRestoreTaken:
                return ZEQ_STATUS_BUSY;
            default:
                return ZEQ_STATUS_UNAVAILABLE;
        }
    }
}

// Ends the gesture named by token and origin. It has a ring of its own, so a full command ring
// does not block it, but it shares the transaction numbers with queue(), which lets merge() put
// both rings in one order.
uint32_t Processor::terminate(uint64_t e, uint64_t t, uint32_t origin, uint64_t token,
                              ZEQ_Receipt& receipt) noexcept {
    receipt = fresh_receipt(e, t);
    auto fail = [&](uint32_t status) {
        receipt.status = status;
        return status;
    };
    if (t == 0 || e != epoch() || t <= last_accepted_plain_) return fail(ZEQ_STATUS_STALE);
    if (origin > 2 || token == 0) return fail(ZEQ_STATUS_INVALID);
    const uint32_t write = terminate_write_.load(std::memory_order_relaxed);
    const uint32_t next = (write + 1) % kRingSlots;
    if (next == terminate_read_.load(std::memory_order_acquire)) return fail(ZEQ_STATUS_CAPACITY);
    terminates_[write] = Terminate{e, t, token, origin};
    terminate_write_.store(next, std::memory_order_release);
    last_accepted_plain_ = t;
    last_accepted_.store(t, std::memory_order_release);
    return fail(ZEQ_STATUS_QUEUED);
}

// ---------------------------------------------------------------- state steps

uint32_t Processor::finish(const Sound& old, State& s, Change& change) noexcept {
    // old is the sound in use before the step, s the proposed state. A refusal can leave s half
    // changed, so callers pass a working copy and commit it only on success.
    bool topology = old.bypass() != s.applied.bypass();
    for (uint32_t b = 0; b < kBandCount; ++b) {
        bool structural = false;
        for (uint32_t f : kStructural) structural = structural || old.band(b, f) != s.applied.band(b, f);
        if (!structural) continue;
        // A structural change crossfades the whole band, so its ramps are dropped and each field
        // jumps to its target. This also finishes values that were still ramping before the step.
        for (uint32_t f = 0; f < kBandFieldCount; ++f) {
            const uint32_t index = 2 + b * kBandFieldCount + f;
            s.applied.values[index] = s.requested.values[index];
            s.ramps[index] = Ramp{};
        }
        const bool silent = old.bypass() == s.applied.bypass() && old.band(b, kEnabled) == 0 &&
                            s.applied.band(b, kEnabled) == 0;
        if (!silent) topology = true;
    }
    if (topology) {
        // Only one transition runs at a time; apply_events() and merge() hold back host values and
        // restores so that they do not end here.
        if (s.topology_frames > 0) return ZEQ_STATUS_BUSY;
        s.topology_frames = ten_ms();
        change.topology = 1;
    }
    // All three sounds must obey the rules on their own, as they can differ: automation moves
    // requested and applied but not base, and a ramp leaves applied behind requested.
    if (const uint32_t status = validate_sound(s.base)) return status;
    if (const uint32_t status = validate_sound(s.requested)) return status;
    if (const uint32_t status = validate_sound(s.applied)) return status;
    if (s.audition.requested_mode != 0 &&
        (s.applied.bypass() != 0 ||
         !placement_available(uint32_t(s.applied.band(s.audition.requested_band, kPlacement)),
                              engine_.config.input_channels))) {
        s.audition.cancel(ten_ms());
        change.audition = 1;
    }
    s.remaining_ramps = 0;
    for (uint32_t i = 0; i < kParameterCount; ++i)
        if (s.ramps[i].length != 0) s.ramping[s.remaining_ramps++] = i;
    if (old.values[0] != s.applied.values[0]) change.output = 1;
    for (uint32_t i = 2; i < kParameterCount; ++i) {
        const uint32_t f = field_of(i);
        if (f != kEnabled && f != kType && old.values[i] != s.applied.values[i]) change.bands |= 1u << band_of(i);
    }
    if (s.generation == UINT64_MAX) return ZEQ_STATUS_CAPACITY;
    ++s.generation;
    return ZEQ_STATUS_APPLIED;
}

// Runs one command as a whole: all edits go to a copy in work_, and state changes only after
// finish() and the generation checks pass. work_ is shared with apply_events() and
// apply_waiting(), so these steps must not be nested. out gains the changes only on success; the
// caller passes it to send().
uint32_t Processor::apply(State& state, const Command& c, Change& out) noexcept {
    if (c.epoch != epoch()) return ZEQ_STATUS_STALE;
    if (c.expected_generation != ZEQ_ANY_GENERATION && c.expected_generation != state.base_generation)
        return ZEQ_STATUS_STALE;
    State& s = work_;
    s = state;
    Change change;
    auto held = [&](uint32_t index) {
        // Both token and origin must match: a parameter owned by token 7 from origin 1 takes an
        // edit with gesture 7 from origin 1, but neither one from origin 2 nor one without a
        // gesture.
        const Owner& o = s.owners[index];
        return o.token != 0 && !(o.token == c.gesture && o.origin == c.origin);
    };
    switch (c.kind) {
        case Patch:
            for (uint32_t i = 0; i < c.count; ++i)
                if (held(index_of(c.values[i].id))) return ZEQ_STATUS_BUSY;
            for (uint32_t i = 0; i < c.count; ++i) {
                const uint32_t id = c.values[i].id, index = index_of(id);
                const double v = c.values[i].value;
                if (s.waiting[index].held) {  // the newer edit wins over an older waiting host value
                    s.waiting[index] = Waiting{};
                    --s.waiting_count;
                }
                s.requested.values[index] = v;
                s.ramps[index] = Ramp{};
                // Origin 0 is automation: it takes effect at once and leaves the base alone. Other
                // origins write the base, end automation of that parameter and glide there.
                if (c.origin != 0) {
                    s.base.values[index] = v;
                    s.automated[index] = 0;
                    if (stepped(id) || s.applied.values[index] == v) {
                        s.applied.values[index] = v;
                    } else {
                        // The ramp starts from the value in use now, so an edit in the middle of
                        // an older ramp does not jump. It runs in the normalised domain, which
                        // moves frequencies evenly by ratio. applied keeps its value until
                        // advance() moves it.
                        s.ramps[index] = Ramp{*normalize(id, s.applied.values[index]), *normalize(id, v), 0, ten_ms()};
                        if (s.ramps[index].length == 0) s.applied.values[index] = v;
                    }
                } else {
                    s.automated[index] = 1;
                    s.applied.values[index] = v;
                }
            }
            change.values = 1;
            break;
        case BeginGesture:
            for (uint32_t i = 0; i < c.count; ++i)
                if (held(index_of(c.values[i].id))) return ZEQ_STATUS_BUSY;
            for (uint32_t i = 0; i < c.count; ++i) s.owners[index_of(c.values[i].id)] = Owner{c.gesture, c.origin};
            break;
        case ReleaseAutomation:
            // One pass over all parameters: automation gestures lose ownership, waiting automation
            // is dropped, and automated values fall back to the base. Waiting base writes stay.
            for (uint32_t i = 0; i < kParameterCount; ++i) {
                if (s.owners[i].token != 0 && s.owners[i].origin == 0) s.owners[i] = Owner{};
                if (s.waiting[i].held && !s.waiting[i].write_base) {
                    s.waiting[i] = Waiting{};
                    --s.waiting_count;
                }
                if (s.automated[i]) {
                    if (s.owners[i].token != 0) return ZEQ_STATUS_BUSY;
                    s.automated[i] = 0;
                    s.ramps[i] = Ramp{};
                    s.requested.values[i] = s.applied.values[i] = s.base.values[i];
                }
            }
            change.values = 1;
            break;
        case Barrier:
            break;
        case Replace:
            if (s.topology_frames > 0) return ZEQ_STATUS_BUSY;
            if (c.guarded)
                for (const Owner& o : s.owners)
                    if (o.token != 0) return ZEQ_STATUS_BUSY;
            for (uint32_t i = 0; i < kParameterCount; ++i) s.base.values[i] = c.values[i].value;
            s.requested = s.applied = s.base;
            s.owners = {};
            s.automated = {};
            s.ramps = {};
            s.remaining_ramps = 0;
            s.waiting = {};
            s.waiting_count = 0;
            s.restore_epoch = c.epoch;
            s.restore_transaction = c.transaction;
            s.audition.cancel(ten_ms());
            change.values = change.replaced = change.audition = 1;
            break;
        case Verify:
            for (uint32_t i = 0; i < kParameterCount; ++i)
                if (s.base.values[i] != c.values[i].value) return ZEQ_STATUS_STALE;
            s.restore_epoch = c.epoch;
            s.restore_transaction = c.transaction;
            break;
        case Audition: {
            if (!active()) return ZEQ_STATUS_UNAVAILABLE;
            // Mode 0 turns the audition off and skips these tests, so it can still be ended when
            // bypass or offline would refuse a start.
            if (c.mode != 0 &&
                (s.offline || s.requested.bypass() != 0 ||
                 !placement_available(uint32_t(s.requested.band(c.band, kPlacement)), engine_.config.input_channels)))
                return ZEQ_STATUS_UNAVAILABLE;
            if (const uint32_t status =
                    s.audition.request(c.band, c.mode, c.origin, c.gesture, ten_ms(), uint32_t(std::llround(engine_.config.sample_rate * 5))))
                return status;
            change.audition = 1;
            break;
        }
        default:
            return ZEQ_STATUS_INVALID;
    }
    // A replaced sound crossfades as a whole: the structural test of finish()
    // does not apply to it.
    const Sound& old = change.replaced ? s.applied : state.applied;
    if (const uint32_t status = finish(old, s, change)) return status;
    if (change.replaced) {
        // finish() compared the replaced sound with itself and saw no structural change, so the
        // transition length is set here.
        s.topology_frames = ten_ms();
    }
    // Automation alone leaves base_generation as it was, so it does not make an editor's
    // expected_generation stale.
    if (change.replaced || !(s.base == state.base)) {
        if (s.base_generation == UINT64_MAX) return ZEQ_STATUS_CAPACITY;
        ++s.base_generation;
    }
    state = s;
    out.merge(change);
    return ZEQ_STATUS_APPLIED;
}

// A host value set at once, as automation or (write_base) as the base.
void Processor::set_host_value(State& s, uint32_t index, double value, bool write_base) noexcept {
    // A base write also ends automation of the parameter; automation leaves the base for
    // ReleaseAutomation to return to. Either way the value jumps and a running ramp is dropped.
    s.automated[index] = write_base ? 0 : 1;
    if (write_base) s.base.values[index] = value;
    s.requested.values[index] = s.applied.values[index] = value;
    s.ramps[index] = Ramp{};
}

// Finishes a step of host values (finish()) and counts a changed base.
uint32_t Processor::conclude(const State& before, State& s, Change& change) noexcept {
    if (const uint32_t status = finish(before.applied, s, change)) return status;
    if (s.base == before.base) return ZEQ_STATUS_APPLIED;
    if (s.base_generation == UINT64_MAX) return ZEQ_STATUS_CAPACITY;
    ++s.base_generation;
    return ZEQ_STATUS_APPLIED;
}

// A band whose host values of this step make, together, a sound the band
// rules refuse keeps what it had before the step; other bands go on. Returns
// how many values were refused.
uint64_t Processor::refuse_broken_bands(const State& before, State& s, uint32_t bands,
                                        const std::array<uint32_t, kBandCount>& values) noexcept {
    uint64_t refused = 0;
    for (uint32_t b = 0; b < kBandCount; ++b) {
        if ((bands >> b & 1u) == 0) continue;
        // Each of the three sounds is tested, because a write can break just one. With a bell in
        // the base and a high pass from automation, slope 4 written to the base suits applied but
        // not base.
        if (validate_band(s.base, b) == 0 && validate_band(s.requested, b) == 0 && validate_band(s.applied, b) == 0)
            continue;
        // Ramps and automation flags go back with the values, or advance() would move a restored
        // value along a ramp that was refused. Owners and waiting values are not touched.
        for (uint32_t f = 0; f < kBandFieldCount; ++f) {
            const uint32_t i = 2 + b * kBandFieldCount + f;
            s.base.values[i] = before.base.values[i];
            s.requested.values[i] = before.requested.values[i];
            s.applied.values[i] = before.applied.values[i];
            s.ramps[i] = before.ramps[i];
            s.automated[i] = before.automated[i];
        }
        refused += values[b];
    }
    return refused;
}

// Takes the host events of one frame as one step. It first finds the bands that must wait, then
// handles each event by itself, repairs and checks the touched bands, and commits. A bad event or
// a broken band costs only itself, while a failure in conclude() loses the whole step.
uint32_t Processor::apply_events(State& state, std::span<const ZEQ_Event> group, uint32_t frames,
                                 Change& out) noexcept {
    State& s = work_;
    s = state;
    Change change;
    uint32_t taken = 0;
    uint64_t last = s.last_sequence;
    // While a topology transition runs, a value that would start another one
    // waits (so does any later value of a parameter that already waits, to
    // keep their order); the others apply now. The values of a band wait
    // together: a band whose structure waits takes none of this group's or
    // later values before it, so that they meet the structure they were sent
    // with.
    const bool settling = state.topology_frames > 0;
    auto structure_waits = [&](uint32_t index, double value) {
        if (!settling || s.applied.values[index] == value) return false;
        if (index == 1) return true;  // bypass
        if (index < 2) return false;
        const uint32_t f = field_of(index);
        if (f == kEnabled) return true;
        const bool structural = f == kType || f == kSlope || f == kPlacement;
        // On a disabled band these fields change without a sound, and finish() starts no
        // transition for them.
        return structural && s.applied.band(band_of(index), kEnabled) != 0;
    };
    auto target_of = [](const ZEQ_Event& e) { return e.kind == 1 ? denormalize(e.id, e.value).value_or(0.0) : e.value; };
    uint32_t waiting_bands = 0;
    for (uint32_t i = 2; i < kParameterCount; ++i)
        if (s.waiting[i].held) waiting_bands |= 1u << band_of(i);
    // Scans the group before taking anything, so the order inside it does not matter: a gain
    // listed before a type change of the same enabled band waits with it instead of landing on the
    // old type.
    for (const ZEQ_Event& e : group) {
        const ZEQ_Event* one = &e;
        if (e.origin == 0 && (e.kind == 0 || e.kind == 1) && validate_event_syntax(std::span(one, 1), frames) == 0 &&
            index_of(e.id) >= 2 && structure_waits(index_of(e.id), target_of(e)))
            waiting_bands |= 1u << band_of(index_of(e.id));
    }
    auto must_wait = [&](uint32_t index, double value) {
        if (s.waiting[index].held) return true;
        if (index >= 2 && (waiting_bands >> band_of(index) & 1u)) return true;
        return structure_waits(index, value);
    };
    uint32_t touched = 0, base_written = 0;
    std::array<uint32_t, kBandCount> values{};
    uint32_t global_values = 0;
    auto count_value = [&](uint32_t index) {
        if (index < 2) {
            ++global_values;
            return;
        }
        touched |= 1u << band_of(index);
        ++values[band_of(index)];
    };
    for (const ZEQ_Event& e : group) {
        // Each event stands alone: a malformed one, one out of sequence or
        // one for a parameter another owner holds is dropped and counted.
        const ZEQ_Event* one = &e;
        if (e.origin != 0 || validate_event_syntax(std::span(one, 1), frames) != 0) {
            bump(dropped_malformed_);
            continue;
        }
        if (e.sequence <= last) {
            bump(dropped_out_of_sequence_);
            continue;
        }
        const uint32_t index = index_of(e.id);
        const Owner& o = s.owners[index];
        // An owned parameter takes only events that carry the owner's token, and only when the
        // host owns it. The sequence number of an event dropped here is not consumed.
        if (o.token != 0 && !(o.token == e.gesture && o.origin == 0)) {
            bump(dropped_foreign_);
            continue;
        }
        last = e.sequence;
        ++taken;
        switch (e.kind) {
            case 3:
            case 4:
                s.owners[index] = Owner{};
                break;
            case 2:
                s.owners[index] = Owner{e.gesture, 0};
                break;
            case 0:
            case 1:
                if (must_wait(index, target_of(e))) {
                    // A ramp that has to wait lands as its target.
                    if (!s.waiting[index].held) ++s.waiting_count;
                    // The step number is the same for the whole group, because s.last_sequence
                    // moves only at the end: with 40 stored, events 41 to 43 all wait as step 41,
                    // and the next group gets 44. apply_waiting() replays the steps in that order.
                    // A second value for the same parameter replaces the first and takes the newer
                    // step.
                    s.waiting[index] =
                        Waiting{target_of(e), 1, uint8_t(e.kind == 0 && (e.flags & 1)), s.last_sequence + 1};
                    if (index >= 2) waiting_bands |= 1u << band_of(index);
                    break;
                }
                if (e.kind == 0) {
                    set_host_value(s, index, e.value, e.flags & 1);
                    if ((e.flags & 1) && index >= 2) base_written |= 1u << band_of(index);
                } else {
                    // A host ramp is automation and does not touch the base. requested gets the
                    // target at once, while applied starts at e.start and follows through
                    // advance().
                    s.automated[index] = 1;
                    s.requested.values[index] = *denormalize(e.id, e.value);
                    s.applied.values[index] = *denormalize(e.id, e.start);
                    s.ramps[index] = Ramp{e.start, e.value, 0, e.frames};
                }
                count_value(index);
                change.values = 1;
                break;
            default:
                break;
        }
    }
    if (taken == 0) return ZEQ_STATUS_APPLIED;
    // A write of the base on a band whose structure automation holds is
    // meant for the band as it sounds: the base takes that structure along,
    // so it stays a sound the rules allow (and a state that loads back).
    for (uint32_t b = 0; b < kBandCount; ++b) {
        if ((base_written >> b & 1u) == 0 || validate_band(s.base, b) == 0) continue;
        for (uint32_t f : kStructural) {
            const uint32_t i = 2 + b * kBandFieldCount + f;
            if (!s.automated[i]) continue;
            s.base.values[i] = s.applied.values[i];
            s.automated[i] = 0;
        }
    }
    // Has to run before conclude(): finish() validates whole sounds, and one broken band would
    // refuse the values of all the others.
    bump(dropped_by_rules_, refuse_broken_bands(state, s, touched, values));
    if (const uint32_t status = conclude(state, s, change)) {
        // Valid values the step as a whole could not take.
        uint64_t lost = global_values;
        for (uint32_t v : values) lost += v;
        bump(dropped_by_rules_, lost);
        return status;
    }
    s.last_sequence = last;
    state = s;
    out.merge(change);
    return ZEQ_STATUS_APPLIED;
}

// Applies what apply_events() held back. No transition may be running, or finish() could answer
// busy and the values would be dropped. All steps are laid over one another in work_ and concluded
// once, so they share a single transition and generation.
uint32_t Processor::apply_waiting(State& state, Change& out) noexcept {
    State& s = work_;
    s = state;
    Change change;
    uint64_t foreign = 0, applied = 0;
    // Step by step, in the order they were sent: a step whose values break a
    // band's rules is refused alone, as it would have been without the
    // transition, and never takes the valid steps before it along.
    while (s.waiting_count > 0) {
        uint64_t step = UINT64_MAX;
        for (uint32_t i = 0; i < kParameterCount; ++i)
            if (s.waiting[i].held) step = std::min(step, s.waiting[i].step);
        // The way back for this step only. If step 41 sets high pass with slope 4 and step 44 sets
        // bell alone, step 44 breaks the slope rule and is undone to here, while step 41 stays.
        step_before_ = s;
        uint32_t touched = 0;
        uint64_t taken = 0;
        std::array<uint32_t, kBandCount> values{};
        for (uint32_t i = 0; i < kParameterCount; ++i) {
            Waiting& w = s.waiting[i];
            if (!w.held || w.step != step) continue;
            const Waiting value = w;
            w = Waiting{};
            --s.waiting_count;
            // An editor may have taken the parameter while the value waited.
            if (s.owners[i].token != 0 && s.owners[i].origin != 0) {
                ++foreign;
                continue;
            }
            ++taken;
            if (i >= 2) {
                touched |= 1u << band_of(i);
                ++values[band_of(i)];
            }
            set_host_value(s, i, value.value, value.write_base);
            change.values = 1;
        }
        // One band's refused values leave the others' in place.
        const uint64_t refused = refuse_broken_bands(step_before_, s, touched, values);
        bump(dropped_by_rules_, refused);
        applied += taken - refused;
    }
    bump(dropped_foreign_, foreign);
    // Compared with the state before all steps. When nothing is left to apply, finish() is not run
    // and no generation is counted, yet the emptied waiting list is still committed below.
    const uint32_t status = applied ? conclude(state, s, change) : ZEQ_STATUS_APPLIED;
    if (status != ZEQ_STATUS_APPLIED) {
        // Never retried: the values leave the queue either way.
        bump(dropped_by_rules_, applied);
        state.waiting = {};
        state.waiting_count = 0;
        return status;
    }
    state = s;
    out.merge(change);
    return ZEQ_STATUS_APPLIED;
}

void Processor::terminate_in(State& s, const Terminate& entry) noexcept {
    bool cancelled = false;
    const bool current = entry.epoch == epoch();
    if (current) {
        for (Owner& o : s.owners)
            if (o.token == entry.token && o.origin == entry.origin) o = Owner{};
        if (s.audition.owner == entry.token && s.audition.origin == entry.origin) {
            s.audition.cancel(ten_ms());
            cancelled = true;
        }
    }
    if (cancelled) hand_audition(s.audition);
    if (!current) {
        record(entry.transaction, ZEQ_STATUS_STALE, false, false);
        return;
    }
    record(entry.transaction, ZEQ_STATUS_APPLIED, false, cancelled);
}

// Takes queued commands and terminations in transaction order, up to the counts and watermark the
// block read at its start; what arrives later is left for another block. A command that apply()
// refuses is used up too, and its status recorded.
uint32_t Processor::merge(State& s, uint64_t watermark, uint32_t commands, uint32_t terminates) noexcept {
    uint32_t c_read = command_read_.load(std::memory_order_relaxed);
    uint32_t t_read = terminate_read_.load(std::memory_order_relaxed);
    uint32_t taken = 0;
    while (commands > 0 || terminates > 0) {
        const Command* c = commands > 0 && commands_[c_read].transaction <= watermark ? &commands_[c_read] : nullptr;
        const Terminate* t =
            terminates > 0 && terminates_[t_read].transaction <= watermark ? &terminates_[t_read] : nullptr;
        if (!c && !t) break;
        // The ring whose front has the lower number goes first: with command 7 and termination 6,
        // the gesture ends before the edit runs.
        if (c && t && t->transaction < c->transaction) c = nullptr;
        if (!c) {
            terminate_in(s, *t);
            t_read = (t_read + 1) % kRingSlots;
            --terminates;
            ++taken;
            continue;
        }
        if (c->kind == Replace || c->kind == Verify) {
            const uint64_t queued = restore_word(c->transaction, kRestoreQueued);
            uint64_t flag = queued;
            if (restore_flag_.compare_exchange_strong(flag, restore_word(c->transaction, kRestoreTaken),
                                                      std::memory_order_acq_rel)) {
                if (s.topology_frames > 0 && c->kind == Replace) {
                    // The command stays at the front with its flag back at queued, so it can still
                    // be cancelled, and everything behind it waits as well to keep the order.
                    restore_flag_.store(queued, std::memory_order_release);  // wait for the running transition
                    break;
                }
                Change change;
                const uint32_t status = apply(s, *c, change);
                if (status == ZEQ_STATUS_APPLIED) send(s, change);
                record(c->transaction, status, change.values != 0, change.audition != 0);
                restore_flag_.store(kRestoreNone, std::memory_order_release);
            } else if (flag >> 2 != c->transaction) {
                // Cancelled and replaced by a newer restore before any block took it.
                record(c->transaction, ZEQ_STATUS_CANCELLED, false, false);
            } else if ((flag & 3) == kRestoreCancel) {
                record(c->transaction, ZEQ_STATUS_CANCELLED, false, false);
                // Clears the flag only if it still holds this cancelled restore; restore() may
                // have just put a newer one there.
                restore_flag_.compare_exchange_strong(flag, kRestoreNone, std::memory_order_acq_rel);
            } else {
                break;
            }
        } else {
            Change change;
            const uint32_t status = apply(s, *c, change);
            if (status == ZEQ_STATUS_APPLIED) send(s, change);
            record(c->transaction, status, change.values != 0, change.audition != 0);
        }
        c_read = (c_read + 1) % kRingSlots;
        --commands;
        ++taken;
    }
    // The indexes are released at the end, since c and t point into the slots until then and the
    // control side may refill a slot as soon as it is released.
    command_read_.store(c_read, std::memory_order_release);
    terminate_read_.store(t_read, std::memory_order_release);
    return taken;
}

void Processor::advance(State& s, uint32_t n, Change& change) noexcept {
    for (uint32_t k = 0; k < s.remaining_ramps;) {
        const uint32_t index = s.ramping[k];
        Ramp& r = s.ramps[index];
        r.position += std::min(r.length - r.position, n);
        const uint32_t id = id_at(index);
        if (r.position >= r.length) {
            // The end uses the requested value itself, so it lands exactly and carries no rounding
            // from denormalize().
            s.applied.values[index] = s.requested.values[index];
        } else {
            // Halfway through a ramp from 0.5 to 0.75 on the output, the normalised value is
            // 0.625, which gives -24 + 48 * 0.625 = 6 dB.
            s.applied.values[index] = *denormalize(id, r.from + (r.to - r.from) * r.position / r.length);
        }
        if (index == 0) change.output = 1;
        const uint32_t f = field_of(index);
        if (index >= 2 && f != kEnabled && f != kType) change.bands |= 1u << band_of(index);
        if (r.position >= r.length) {
            r = Ramp{};
            // The last entry fills the gap, and k stays where it is so that this entry is handled
            // too.
            s.ramping[k] = s.ramping[--s.remaining_ramps];
        } else {
            ++k;
        }
    }
    s.topology_frames -= std::min(s.topology_frames, n);
    s.audition.advance(n);
    s.clock += n;
}

void Processor::send(const State& s, const Change& change) noexcept {
    // Picks the strongest kind of update that applies: a replaced sound, then a structural
    // transition, then plain values. Each hands over the full applied sound, so the weaker marks
    // need no separate call.
    if (change.replaced) {
        if (engine_.transition_to(s.applied) != ZEQ_STATUS_APPLIED) engine_.change(s.applied, 1, 0);
    } else if (change.topology) {
        engine_.change(s.applied, 1, 0);
    } else if (change.bands || change.output || change.values) {
        uint32_t forced = 0;
        for (uint32_t k = 0; k < s.remaining_ramps; ++k)
            if (s.ramping[k] >= 2) forced |= 1u << band_of(s.ramping[k]);
        engine_.apply_coordinates(s.applied, change.bands, change.output != 0, forced);
    }
    if (change.audition) hand_audition(s.audition);
}

// ---------------------------------------------------------------- receipts and publication

bool Processor::settled(const State& s) const noexcept {
    const bool audition_rest = s.audition.fade_remaining == 0 && s.audition.requested_mode == s.audition.mode;
    return s.remaining_ramps == 0 && s.topology_frames == 0 && engine_.bank.dynamic_returning_frames() == 0 &&
           audition_rest;
}

// A queued receipt with an applied generation belongs to a change that is in place but still
// settling. A newer change of values overtakes it, so it is closed here instead of being reported
// as settled later.
void Processor::supersede() noexcept {
    for (ZEQ_Receipt& r : staging_.receipts)
        if (r.status == ZEQ_STATUS_QUEUED && r.applied_generation != 0) {
            r.status = ZEQ_STATUS_SUPERSEDED;
            ++receipt_revision_;
        }
}

void Processor::record(uint64_t transaction, uint32_t status, bool values_changed, bool audition_changed) noexcept {
    // Done before the new entry is written, or the new receipt could be closed by its own change.
    if (status == ZEQ_STATUS_APPLIED && values_changed) supersede();
    ZEQ_Receipt& r = staging_.receipts[receipt_write_ % kReceiptCount];
    ++receipt_write_;
    ++receipt_revision_;
    r = ZEQ_Receipt{sizeof(ZEQ_Receipt), status, epoch(), transaction, 0, 0, 0};
    if (status != ZEQ_STATUS_APPLIED) {
        count_rejected();
        return;
    }
    r.accepted_generation = r.applied_generation = live_.generation;
    // Applied but not at rest yet: the receipt keeps saying queued until publish() finds
    // everything settled.
    if ((values_changed || audition_changed) && !settled(live_))
        r.status = ZEQ_STATUS_QUEUED;
    else
        r.settled_generation = live_.generation;
}

// unchanged may be true only when the sounds, owners and automation flags are as they were at the
// last call; fill() then skips copying them into slots that are up to date.
void Processor::publish(bool unchanged) noexcept {
    if (!unchanged) ++state_revision_;
    if (settled(live_)) {
        live_.settled_generation = live_.generation;
        bool settling = false;
        for (ZEQ_Receipt& r : staging_.receipts)
            if (r.status == ZEQ_STATUS_QUEUED && r.applied_generation != 0) {
                r.status = ZEQ_STATUS_APPLIED;
                r.settled_generation = r.applied_generation;
                settling = true;
            }
        if (settling) ++receipt_revision_;
    }
    publication_.publish_in_place([this](Snapshot& slot, uint32_t index) { fill(slot, index); });
}

void Processor::fill(Snapshot& s, uint32_t index) noexcept {
    const State& l = live_;
    const Snapshot& staged = staging_;
    s.epoch = epoch();
    s.clock = l.clock;
    s.generation = l.generation;
    s.base_generation = l.base_generation;
    s.applied_generation = l.generation;
    s.settled_generation = l.settled_generation;
    // Snapshot slots can be several revisions behind, so each remembers which one it holds. With
    // revision 8 current, a slot last filled at 7 is copied again even when this publish changed
    // nothing.
    if (slot_state_[index] != state_revision_) {
        s.base = l.base;
        s.requested = l.requested;
        s.applied = l.applied;
        s.owners = l.owners;
        s.automated = l.automated;
        slot_state_[index] = state_revision_;
    }
    if (slot_receipts_[index] != receipt_revision_) {
        s.receipts = staged.receipts;
        slot_receipts_[index] = receipt_revision_;
    }
    s.input_peak = staged.input_peak;
    s.output_peak = staged.output_peak;
    s.valid_observations = staged.valid_observations;
    s.sidechain_channels = staged.sidechain_channels;
    s.sample_bits = staged.sample_bits;
    s.faults = engine_.faults;
    s.rejected = rejected_;
    s.restore_epoch = l.restore_epoch;
    s.restore_transaction = l.restore_transaction;
    s.remaining_ramps = l.remaining_ramps;
    s.topology_frames = l.topology_frames;
    s.waiting_values = l.waiting_count;
    s.active = active() ? 1 : 0;
    s.audition = engine_.monitor.control;
    s.audition_level_valid = engine_.monitor.mode != 0 && engine_.monitor.detector.available() ? 1 : 0;
    s.dynamics_return_frames = engine_.bank.dynamic_returning_frames();
    s.detector_available = 0;
    for (uint32_t b = 0; b < kBandCount; ++b) {
        const dsp::Dynamics& d = engine_.bank.bands[b].dynamics;
        const double base = l.applied.band(b, kGain);
        // Gives the offset that is left once the sum is held within 24 dB: base 20 with offset 10
        // is cut to 24, so 4 is reported.
        s.dynamic_gain[b] = std::min(std::max(base + d.offset(), -24.0), 24.0) - base;
        const bool level = d.enabled() && d.detector().available();
        s.detector_level[b] = (s.valid_observations & 4) && level ? d.detector().level_dbfs() : -300.0;
        if (level) s.detector_available |= 1u << b;
    }
    s.available_bands = 0;
    for (uint32_t b = 0; b < kBandCount; ++b)
        if (placement_available(uint32_t(l.requested.band(b, kPlacement)), engine_.config.input_channels))
            s.available_bands |= 1u << b;
    s.tail_valid = 0;
    s.tail_frames = 0;
    if ((s.valid_observations & 2) && l.remaining_ramps == 0 && l.topology_frames == 0) {
        // The estimate depends only on the settled filter bank, which changes
        // only with the generation: measured once per generation.
        if (tail_epoch_ != s.epoch || tail_generation_ != l.generation) {
            if (const auto tail = engine_.tail_frames()) {
                tail_epoch_ = s.epoch;
                tail_generation_ = l.generation;
                tail_value_ = *tail;
            }
        }
        if (tail_epoch_ == s.epoch && tail_generation_ == l.generation) {
            s.tail_valid = 1;
            s.tail_frames = tail_value_;
        }
    }
}

// ---------------------------------------------------------------- blocks

template <typename T>
void Processor::pass_through(const T* const* inputs, T* const* outputs, uint32_t frames,
                             uint32_t channels) noexcept {
    if (!outputs || frames == 0) return;
    const uintptr_t bytes = uintptr_t(frames) * sizeof(T);
    auto usable = [&](const void* p) {
        const auto a = reinterpret_cast<uintptr_t>(p);
        return p && a % alignof(T) == 0 && a <= UINTPTR_MAX - bytes;
    };
    for (uint32_t c = 0; c < std::min<uint32_t>(channels, 2); ++c) {
        if (!usable(outputs[c])) continue;
        // memmove, because input and output may be the same buffer or overlap.
        if (inputs && usable(inputs[c]))
            std::memmove(outputs[c], inputs[c], bytes);
        else
            std::memset(outputs[c], 0, bytes);
    }
}

// Copies one signal into the analysis packet at offset. Signals are 0 input, 1 output and 2
// sidechain, two channels each, so the right sidechain goes to samples[5]. A missing channel is
// written as zeros, which keeps old packet data from showing through, and non-finite samples
// become 0. analysis_ must not be null.
template <typename T>
void Processor::feed(const T* const* buffers, uint32_t first, uint32_t frames, uint32_t signal, uint32_t channels,
                     uint32_t offset) noexcept {
    analysis::Packet& p = analysis_->staging();
    for (uint32_t c = 0; c < 2; ++c) {
        auto& out = p.samples[signal * 2 + c];
        for (uint32_t i = 0; i < frames; ++i) {
            double x = c < channels && buffers && buffers[c] ? double(buffers[c][first + i]) : 0.0;
            if (!std::isfinite(x)) x = 0;
            out[offset + i] = std::clamp(x, -1e100, 1e100);
        }
    }
}

// Handles one block: claim the processor, check everything that can refuse the block, merge the
// rings, then alternate between events and audio chunks, and publish. The refusals all come before
// merge(), so a refused block leaves commands queued and the sounds as they were. Zero frames are
// allowed even while inactive, which is how queued commands are taken without audio.
template <typename T>
uint32_t Processor::render(const T* const* inputs, T* const* outputs, uint32_t frames,
                           std::span<const ZEQ_Event> events, uint64_t e, const AudioView* view) noexcept {
    // A refused block still hands the host defined outputs: the dry signal
    // (or silence without inputs), over as many channels as are known for
    // sure, and only through buffers that are usable for the block.
    if (!take_busy()) {
        // Another thread holds the processor (perhaps preparing it): only the
        // block's own description can be trusted.
        if (view) pass_through(inputs, outputs, frames, view->channels);
        bump(refused_blocks_);
        return ZEQ_STATUS_BUSY;
    }
    auto refuse = [&](uint32_t status, bool buffers_ok) {
        if (buffers_ok)
            pass_through(inputs, outputs, frames, engine_.config.output_channels);
        else if (view && status != ZEQ_STATUS_CAPACITY)
            pass_through(inputs, outputs, frames, view->channels);
        bump(refused_blocks_);
        release_busy();
        return status;
    };
    if (!prepared_) return refuse(ZEQ_STATUS_LIFECYCLE, false);
    const bool is_active = active();
    const uint32_t sidechain_channels = view ? view->sidechain_channels : 0;
    const T* sidechain[2] = {};
    if (view) {
        if (view->channels != engine_.config.input_channels ||
            (sidechain_channels != 0 && sidechain_channels != engine_.config.sidechain_channels))
            return refuse(ZEQ_STATUS_INVALID, false);
        for (uint32_t c = 0; c < sidechain_channels; ++c) {
            sidechain[c] = static_cast<const T*>(view->sidechain[c]);
            if (frames == 0) continue;
            const auto a = reinterpret_cast<uintptr_t>(sidechain[c]);
            const uintptr_t bytes = uintptr_t(frames) * sizeof(T);
            bool bad = !a || a % alignof(T) != 0 || a > UINTPTR_MAX - bytes;
            for (uint32_t o = 0; o < engine_.config.output_channels && !bad; ++o) {
                const auto b = reinterpret_cast<uintptr_t>(outputs ? outputs[o] : nullptr);
                // Overlap is tested by distance: with 512 float frames (2048 bytes), a sidechain
                // 1024 bytes from an output is refused, as writing the output would change
                // sidechain samples.
                bad = b && (a > b ? a - b : b - a) < bytes;
            }
            if (bad) return refuse(ZEQ_STATUS_INVALID, false);
        }
    }
    if (const uint32_t status = engine_.check_buffers(inputs, outputs, frames)) return refuse(status, false);
    if (frames > 0 && !is_active) return refuse(ZEQ_STATUS_LIFECYCLE, true);
    if (e != epoch()) return refuse(ZEQ_STATUS_STALE, true);
    if (UINT64_MAX - live_.clock < frames) return refuse(ZEQ_STATUS_CAPACITY, true);

    // Must be read before the two counts. If command 7 and termination 8 arrive after the command
    // count was taken but before the other, the older watermark holds 8 back, so it cannot
    // overtake 7.
    const uint64_t watermark = last_accepted_.load(std::memory_order_acquire);
    const uint32_t commands = ring_count(command_write_.load(std::memory_order_acquire), command_read_.load());
    const uint32_t terminates = ring_count(terminate_write_.load(std::memory_order_acquire), terminate_read_.load());
    // Only commands, events, waiting values, running ramps and the inactive
    // path below change the sounds, owners or automation flags.
    const bool unchanged = is_active && commands == 0 && terminates == 0 && events.empty() &&
                           live_.remaining_ramps == 0 && live_.waiting_count == 0;

    if (view) {
        live_.offline = view->offline;
        if (view->offline && live_.audition.mode + live_.audition.requested_mode != 0) {
            live_.audition = dsp::AuditionControl{};
            hand_audition(live_.audition);
        }
    }
    merge(live_, watermark, commands, terminates);
    if (!is_active) {
        settle_waiting(live_);
        live_.audition = dsp::AuditionControl{};
        engine_.restore(live_.requested);
        hand_audition(live_.audition);
    }
    const uint32_t observations = observations_.load(std::memory_order_acquire);
    staging_.input_peak = {};
    staging_.output_peak = {};
    staging_.valid_observations = observations;
    staging_.sidechain_channels = sidechain_channels;
    if (frames > 0) staging_.sample_bits = view ? view->sample_bits : uint32_t(sizeof(T) * 8);

    const uint32_t channels = engine_.config.input_channels;
    const uint32_t wanted = analysis_ && frames > 0 ? analysis_->wanted() : 0;
    size_t next = 0;
    uint32_t h = 0;
    // Each turn first lands waiting values, then takes events due at h, and only then renders a
    // chunk. The continue after events brings waiting values and further groups up again before
    // the next frame, and events at frame 0 are still taken when the block is empty.
    for (;;) {
        if (live_.waiting_count && live_.topology_frames == 0) {
            Change change;
            if (apply_waiting(live_, change) == ZEQ_STATUS_APPLIED) {
                if (change.values) supersede();
                send(live_, change);
            }
        }
        if (next < events.size() && events[next].frame <= h) {
            size_t end = next;
            while (end < events.size() && events[end].frame == events[next].frame) ++end;
            if (events[next].frame < h) {  // out of order: its moment has passed
                bump(dropped_out_of_sequence_, end - next);
                next = end;
                continue;
            }
            Change change;
            if (apply_events(live_, events.subspan(next, end - next), frames, change) == ZEQ_STATUS_APPLIED) {
                if (change.values) supersede();
                send(live_, change);
            }
            next = end;
            continue;
        }
        if (h >= frames) break;
        // While a ramp runs each chunk is one frame, so the engine gets a new value for every
        // sample. Otherwise a chunk may fill an analysis packet but has to stop where the next
        // event is due.
        uint32_t chunk = live_.remaining_ramps ? 1 : std::min<uint32_t>(frames - h, analysis::kPacketFrames);
        if (next < events.size() && events[next].frame > h) chunk = std::min(chunk, events[next].frame - h);
        // Waiting values land on the frame their transition ends.
        if (live_.waiting_count && live_.topology_frames) chunk = std::min(chunk, live_.topology_frames);
        Change change;
        advance(live_, chunk, change);
        if (change.bands || change.output || chunk == 1) send(live_, change);
        const T* in[2] = {inputs[0] + h, channels == 2 ? inputs[1] + h : nullptr};
        T* out[2] = {outputs[0] + h, channels == 2 ? outputs[1] + h : nullptr};
        const T* sc[2] = {sidechain[0] ? sidechain[0] + h : nullptr, sidechain[1] ? sidechain[1] + h : nullptr};
        // Input peaks and the input and sidechain copies are taken before process(), because an
        // in-place block overwrites its input.
        if (observations & 1)
            for (uint32_t c = 0; c < channels; ++c)
                for (uint32_t i = 0; i < chunk; ++i)
                    if (std::isfinite(double(in[c][i])))
                        staging_.input_peak[c] = std::max(staging_.input_peak[c], std::fabs(double(in[c][i])));
        uint32_t offset = 0;
        if (wanted) {
            // advance() has already moved the clock past this chunk, so its first frame lies chunk
            // frames back.
            offset = analysis_->begin_chunk(epoch(), live_.clock - chunk, live_.generation, engine_.config.sample_rate,
                                            channels, sidechain_channels, wanted, chunk);
            if (wanted & 1) feed(in, 0, chunk, 0, channels, offset);
            if (wanted & 4) feed(sc, 0, chunk, 2, sidechain_channels, offset);
        }
        engine_.process(in, out, chunk, sidechain_channels ? sc : nullptr, sidechain_channels);
        if (wanted) {
            if (wanted & 2) feed(const_cast<const T* const*>(out), 0, chunk, 1, channels, offset);
            analysis_->end_chunk(chunk);
        }
        if (observations & 1)
            for (uint32_t c = 0; c < channels; ++c)
                for (uint32_t i = 0; i < chunk; ++i)
                    staging_.output_peak[c] = std::max(staging_.output_peak[c], std::fabs(double(out[c][i])));
        h += chunk;
    }
    // Events at or after the end of the block were never due; they are dropped and counted, not
    // carried over.
    if (next < events.size()) bump(dropped_malformed_, events.size() - next);  // beyond the block
    if (frames == 0 && !events.empty()) {
        bool all_write_base = true;
        for (const ZEQ_Event& ev : events) all_write_base = all_write_base && (ev.flags & 1);
        // A call without audio that only writes the base takes effect at once, since no frames
        // will run the transition the values may have started.
        if (all_write_base) {
            settle_waiting(live_);
            engine_.restore(live_.requested);
        }
    }
    // Must come before release_busy(): fill() reads live_ and the engine, which another thread may
    // change once the flag is free.
    publish(unchanged);
    release_busy();
    return ZEQ_STATUS_APPLIED;
}

uint32_t Processor::process(const float* const* in, float* const* out, uint32_t frames,
                            std::span<const ZEQ_Event> events, uint64_t e, const AudioView* view) noexcept {
    return render(in, out, frames, events, e, view);
}

uint32_t Processor::process(const double* const* in, double* const* out, uint32_t frames,
                            std::span<const ZEQ_Event> events, uint64_t e, const AudioView* view) noexcept {
    return render(in, out, frames, events, e, view);
}

// Checks the counts here because render() uses them to walk the pointer arrays. These refusals
// write no output and are not counted as refused blocks.
uint32_t Processor::process_view(const AudioView& v, std::span<const ZEQ_Event> events, uint64_t e) noexcept {
    if ((v.channels != 1 && v.channels != 2) || v.sidechain_channels > 2) return ZEQ_STATUS_INVALID;
    if (v.sample_bits == 64)
        return render(reinterpret_cast<const double* const*>(v.inputs), reinterpret_cast<double* const*>(v.outputs),
                      v.frames, events, e, &v);
    if (v.sample_bits == 32)
        return render(reinterpret_cast<const float* const*>(v.inputs), reinterpret_cast<float* const*>(v.outputs),
                      v.frames, events, e, &v);
    return ZEQ_STATUS_UNSUPPORTED;
}

// Runs an empty block so that queued commands are taken without audio. No buffers are given, so
// the sample size only selects which render() is used.
uint32_t Processor::flush(uint64_t e) noexcept {
    if (sample_bits_.load(std::memory_order_acquire) == 64)
        return render<double>(nullptr, nullptr, 0, {}, e, nullptr);
    return render<float>(nullptr, nullptr, 0, {}, e, nullptr);
}

}  // namespace zendri::eq::control
