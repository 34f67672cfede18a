// The two halves of an EQ instance: the real-time Processor (audio side: the
// authoritative parameter state, rings in, snapshots and receipts out) and
// the control Session (device with A/B slots, pending change, gesture,
// capture, undo). They meet only through the processor's rings, atomics and
// its five-slot publication of snapshots.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "eq/runtime/analysis.h"
#include "eq/runtime/dsp.h"
#include "eq/runtime/parameters.h"
#include "eq/runtime/state.h"

namespace zendri::eq::control {

inline constexpr uint32_t kRingSlots = 17;
inline constexpr uint32_t kReceiptCount = 32;

struct Owner {
    uint64_t token = 0;
    uint32_t origin = 0;
};

// Host events the processor could not take, by cause, and whole blocks it
// refused. Saturating counters of the processor's life (no epoch resets them).
struct EventDrops {
    uint64_t malformed = 0;        // origin, syntax or value not valid, or beyond the block
    uint64_t foreign = 0;          // the parameter is held by another owner
    uint64_t out_of_sequence = 0;  // sequence not above the last one taken, or offset already passed
    uint64_t refused_blocks = 0;
    uint64_t refused_by_rules = 0;  // well formed, but the band's values together break a band rule
};

struct Snapshot {
    uint64_t epoch = 1;
    uint64_t clock = 0;
    uint64_t generation = 0, base_generation = 0, applied_generation = 0, settled_generation = 0;
    Sound base = Sound::defaults(), requested = Sound::defaults(), applied = Sound::defaults();
    std::array<Owner, kParameterCount> owners{};
    std::array<uint8_t, kParameterCount> automated{};
    std::array<ZEQ_Receipt, kReceiptCount> receipts{};
    std::array<double, kBandCount> dynamic_gain{};
    std::array<double, kBandCount> detector_level{};
    dsp::AuditionControl audition{};
    uint32_t detector_available = 0;
    uint32_t dynamics_return_frames = 0;
    uint8_t audition_level_valid = 0;
    std::array<double, 2> input_peak{}, output_peak{};
    uint64_t faults = 0, rejected = 0;
    uint64_t restore_epoch = 1, restore_transaction = 0;
    uint32_t available_bands = 0;
    uint32_t remaining_ramps = 0, topology_frames = 0;
    uint64_t tail_frames = 0;
    uint32_t valid_observations = 0;
    uint32_t sidechain_channels = 0;
    uint32_t sample_bits = 32;
    uint8_t active = 0;
    uint8_t tail_valid = 0;
    uint32_t waiting_values = 0;  // host values waiting for a topology transition to end

    // The receipt of (epoch, transaction) among the 32 most recent, if any.
    const ZEQ_Receipt* receipt(uint64_t epoch, uint64_t transaction) const noexcept;
};

// Latest-value publication: one writer that never waits, readers on any
// thread that never wait. The control word holds the current slot in its top
// byte and the readers that entered through it in the low 56 bits; a slot is
// reused only when its reader count is 0.
template <typename T, uint32_t N>
class Publication {
public:
    static constexpr uint64_t kShift = 56;
    static constexpr uint64_t kCountMask = (uint64_t(1) << kShift) - 1;

    // False when nothing was ever published.
    bool read(T& out) noexcept {
        const uint64_t old = control_.fetch_add(1);
        const uint64_t index = old >> kShift;
        if (index >= N) return false;
        out = slots_[index].value;
        slots_[index].readers.fetch_sub(1);
        return true;
    }
    // Calls f on the current value in place (no copy of the whole record);
    // false when nothing was ever published.
    template <typename F>
    bool visit(F&& f) noexcept {
        const uint64_t old = control_.fetch_add(1);
        const uint64_t index = old >> kShift;
        if (index >= N) return false;
        f(static_cast<const T&>(slots_[index].value));
        slots_[index].readers.fetch_sub(1);
        return true;
    }
    // False when every other slot is being read (this publication is skipped).
    bool publish(const T& value) noexcept {
        return publish_in_place([&](T& slot, uint32_t) { slot = value; });
    }
    // Like publish, but fill(slot value, slot index) writes the free slot in
    // place: no reader can be inside it until it becomes current, so the
    // writer may leave alone whatever it knows that slot already holds.
    template <typename F>
    bool publish_in_place(F&& fill) noexcept {
        const uint64_t current = control_.load() >> kShift;
        uint32_t chosen = N;
        for (uint32_t i = 0; i < N && chosen == N; ++i)
            if (i != current && slots_[i].readers.load() == 0) chosen = i;
        if (chosen == N) return false;
        fill(slots_[chosen].value, chosen);
        const uint64_t old = control_.exchange(uint64_t(chosen) << kShift);
        const uint64_t old_index = old >> kShift;
        if (old_index < N) slots_[old_index].readers.fetch_add(int64_t(old & kCountMask));
        return true;
    }

private:
    struct Slot {
        std::atomic<int64_t> readers{0};
        T value{};
    };
    std::array<Slot, N> slots_{};
    std::atomic<uint64_t> control_{uint64_t(N) << kShift};
};

struct Request {
    uint64_t epoch = 0, transaction = 0, expected_generation = ZEQ_ANY_GENERATION, gesture = 0;
    uint32_t origin = 0, kind = 0;
    const Value* values = nullptr;
    uint64_t count = 0;
    uint64_t audition = 0;  // band in the low half, mode in the high half
};

// The block as ZEQ_Audio describes it.
struct AudioView {
    uint32_t frames = 0, channels = 0, sidechain_channels = 0, sample_bits = 0;
    const void* inputs[2] = {};
    const void* sidechain[2] = {};
    void* outputs[2] = {};
    uint8_t offline = 0;
};

class Processor {
public:
    enum Kind : uint32_t { Patch = 0, BeginGesture = 1, ReleaseAutomation = 2, Barrier = 3, Replace = 4, Verify = 5,
                           Audition = 6 };

    struct Ramp {
        double from = 0, to = 0;
        uint32_t position = 0, length = 0;
    };
    // A host value that changes the filter topology while a transition is
    // still running: it waits, and the latest value per parameter is applied
    // as soon as the transition has ended.
    struct Waiting {
        double value = 0;
        uint8_t held = 0;
        uint8_t write_base = 0;
        // The step the value came in (ascending): waiting values apply in
        // their steps, in order, each meeting the band rules on its own.
        uint64_t step = 0;
    };
    struct State {
        Sound base = Sound::defaults(), requested = Sound::defaults(), applied = Sound::defaults();
        std::array<Owner, kParameterCount> owners{};
        std::array<uint8_t, kParameterCount> automated{};
        std::array<Ramp, kParameterCount> ramps{};
        std::array<uint32_t, kParameterCount> ramping{};
        uint32_t remaining_ramps = 0;
        uint32_t topology_frames = 0;
        std::array<Waiting, kParameterCount> waiting{};
        uint32_t waiting_count = 0;
        dsp::AuditionControl audition{};
        uint8_t offline = 0;
        uint64_t clock = 0;
        uint64_t last_sequence = 0;
        uint64_t generation = 0, base_generation = 0, settled_generation = 0;
        uint64_t restore_epoch = 1, restore_transaction = 0;
    };
    struct Command {
        uint64_t epoch = 0, transaction = 0, expected_generation = 0, gesture = 0;
        uint32_t origin = 0, kind = 0, count = 0;
        uint8_t guarded = 0;
        uint32_t band = 0, mode = 0;
        std::array<Value, kParameterCount> values{};
    };
    struct Terminate {
        uint64_t epoch = 0, transaction = 0, token = 0;
        uint32_t origin = 0;
    };
    struct Change {
        uint32_t bands = 0;
        uint8_t output = 0, topology = 0, values = 0, replaced = 0, audition = 0;
        void merge(const Change& o) noexcept {
            bands |= o.bands;
            output |= o.output;
            topology |= o.topology;
            values |= o.values;
            replaced |= o.replaced;
            audition |= o.audition;
        }
    };

    explicit Processor(analysis::Service* analysis = nullptr);

    // Lifecycle (control side).
    uint32_t prepare(const ZEQ_Config& config, bool flexible) noexcept;
    uint32_t activate() noexcept;
    uint32_t deactivate() noexcept;
    uint32_t reset_audio() noexcept;

    // Hand-over (control side, under the instance mutex).
    uint32_t submit(const Request& request, ZEQ_Receipt& receipt) noexcept;
    // `replaces`: an earlier restore of this epoch, not yet taken by a block,
    // that this one cancels once it is sure of its own place (0: none). A
    // refused restore leaves the earlier one queued.
    uint32_t restore(const Sound& sound, uint64_t epoch, uint64_t transaction, ZEQ_Receipt& receipt,
                     bool unchanged, bool guarded, uint64_t replaces = 0) noexcept;
    uint32_t cancel_restore(uint64_t epoch, uint64_t transaction) noexcept;
    uint32_t terminate(uint64_t epoch, uint64_t transaction, uint32_t origin, uint64_t token,
                       ZEQ_Receipt& receipt) noexcept;

    // Audio side.
    uint32_t process(const float* const* inputs, float* const* outputs, uint32_t frames,
                     std::span<const ZEQ_Event> events, uint64_t epoch, const AudioView* view = nullptr) noexcept;
    uint32_t process(const double* const* inputs, double* const* outputs, uint32_t frames,
                     std::span<const ZEQ_Event> events, uint64_t epoch, const AudioView* view = nullptr) noexcept;
    uint32_t process_view(const AudioView& view, std::span<const ZEQ_Event> events, uint64_t epoch) noexcept;
    uint32_t flush(uint64_t epoch) noexcept;

    // Any thread.
    bool read(Snapshot& out) noexcept { return publication_.read(out); }
    template <typename F>
    bool visit(F&& f) noexcept {
        return publication_.visit(f);
    }
    uint64_t epoch() const noexcept { return epoch_.load(std::memory_order_acquire); }
    bool active() const noexcept { return active_.load(std::memory_order_acquire) != 0; }
    bool prepared() const noexcept { return prepared_; }
    uint64_t last_accepted() const noexcept { return last_accepted_plain_; }
    void set_observations(uint32_t mask) noexcept { observations_.store(mask, std::memory_order_release); }
    const dsp::Engine& engine() const noexcept { return engine_; }
    // Refusals of whole blocks (status other than 0) and host events dropped,
    // by cause; readable from any thread.
    EventDrops drops() const noexcept;
    uint64_t refused_blocks() const noexcept { return refused_blocks_.load(std::memory_order_relaxed); }
    uint64_t dropped_events() const noexcept {
        const EventDrops d = drops();
        return d.malformed + d.foreign + d.out_of_sequence + d.refused_by_rules;
    }

private:
    template <typename T>
    uint32_t render(const T* const* inputs, T* const* outputs, uint32_t frames, std::span<const ZEQ_Event> events,
                    uint64_t epoch, const AudioView* view) noexcept;
    template <typename T>
    void pass_through(const T* const* inputs, T* const* outputs, uint32_t frames, uint32_t channels) noexcept;
    template <typename T>
    void feed(const T* const* buffers, uint32_t first, uint32_t frames, uint32_t signal, uint32_t channels,
              uint32_t offset) noexcept;

    void reset_epoch() noexcept;
    bool take_busy() noexcept { return busy_.exchange(1, std::memory_order_acquire) == 0; }
    void release_busy() noexcept { busy_.store(0, std::memory_order_release); }
    uint32_t queue(const Command& command) noexcept;
    uint32_t merge(State& state, uint64_t watermark, uint32_t commands, uint32_t terminates) noexcept;
    uint32_t apply(State& state, const Command& command, Change& change) noexcept;
    uint32_t apply_events(State& state, std::span<const ZEQ_Event> group, uint32_t frames, Change& change) noexcept;
    uint32_t apply_waiting(State& state, Change& change) noexcept;
    static void set_host_value(State& state, uint32_t index, double value, bool write_base) noexcept;
    uint32_t conclude(const State& before, State& state, Change& change) noexcept;
    uint64_t refuse_broken_bands(const State& before, State& state, uint32_t bands,
                                 const std::array<uint32_t, kBandCount>& values) noexcept;
    void settle_waiting(State& state) noexcept;
    void terminate_in(State& state, const Terminate& entry) noexcept;
    uint32_t finish(const Sound& old_applied, State& next, Change& change) noexcept;
    void advance(State& state, uint32_t frames, Change& change) noexcept;
    void send(const State& state, const Change& change) noexcept;
    void hand_audition(const dsp::AuditionControl& audition) noexcept;
    void settle_all(State& state) noexcept;
    bool settled(const State& state) const noexcept;
    void record(uint64_t transaction, uint32_t status, bool values_changed, bool audition_changed) noexcept;
    void supersede() noexcept;
    // unchanged: the sounds, owners and automation flags are known to be as
    // at the previous publication, so slots that already hold them keep them.
    void publish(bool unchanged = false) noexcept;
    void fill(Snapshot& slot, uint32_t index) noexcept;
    void count_rejected() noexcept;
    uint32_t ten_ms() const noexcept;

    State live_{};
    State work_{};  // the copy apply and the event step commit from
    State step_before_{};  // apply_waiting: the state before the step it applies
    dsp::Engine engine_{};
    std::array<Command, kRingSlots> commands_{};
    std::atomic<uint32_t> command_write_{0}, command_read_{0};
    std::array<Terminate, kRingSlots> terminates_{};
    std::atomic<uint32_t> terminate_write_{0}, terminate_read_{0};
    Publication<Snapshot, 5> publication_{};
    // Receipts, peaks and the block's observation fields; the rest of a
    // snapshot is written straight into its slot.
    Snapshot staging_{};
    // What each slot holds of the live sounds, owners and automation flags
    // (state_revision_ when written) and of the staging receipts
    // (receipt_revision_); both grow on every change that could alter them.
    std::array<uint64_t, 5> slot_state_{UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX};
    std::array<uint64_t, 5> slot_receipts_{UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX};
    uint64_t state_revision_ = 0, receipt_revision_ = 0;
    std::atomic<uint32_t> sample_bits_{32};
    std::atomic<uint64_t> epoch_{1};
    std::atomic<uint64_t> last_accepted_{0};
    uint64_t last_accepted_plain_ = 0;
    std::atomic<uint8_t> active_{0};
    std::atomic<uint32_t> observations_{0};
    // The queued restore: its transaction above two bits of state (0 none,
    // 1 queued, 2 cancellation asked, 3 taken by the audio side), one word,
    // so a restore that replaces an unclaimed one and the block that meets
    // the replaced one's command agree on which of the two is current.
    static constexpr uint64_t kRestoreNone = 0, kRestoreQueued = 1, kRestoreCancel = 2, kRestoreTaken = 3;
    static constexpr uint64_t restore_word(uint64_t transaction, uint64_t state) noexcept {
        return transaction << 2 | state;
    }
    std::atomic<uint64_t> restore_flag_{0};
    std::atomic<uint8_t> busy_{0};
    bool prepared_ = false;
    uint32_t receipt_write_ = 0;
    uint64_t rejected_ = 0;
    analysis::Service* analysis_ = nullptr;
    std::atomic<uint64_t> refused_blocks_{0};
    std::atomic<uint64_t> dropped_malformed_{0}, dropped_foreign_{0}, dropped_out_of_sequence_{0};
    std::atomic<uint64_t> dropped_by_rules_{0};
    Command building_{};  // the control side's command under construction
    uint64_t tail_epoch_ = 0, tail_generation_ = 0, tail_value_ = 0;  // last tail measured
};

// Undo history: up to 64 (before, after) device containers within a byte budget.
struct History {
    static constexpr uint32_t kEntries = 64;
    static constexpr uint64_t kBudget = 1900544;
    static constexpr uint64_t kOverhead = 3080;
    std::array<std::pair<state::Bytes, state::Bytes>, kEntries> entries{};
    uint32_t count = 0;
    uint32_t cursor = 0;

    void push(state::Bytes before, state::Bytes after);
    void clear() noexcept;
    uint64_t held() const noexcept;
};

class Session {
public:
    enum class Mode : uint32_t { Restore = 0, Edit = 1, Undo = 2, Redo = 3, Patch = 4 };
    struct Pending {
        state::Device device;
        uint64_t epoch = 0, transaction = 0;
        Mode mode = Mode::Restore;
        state::Bytes before, after;
    };
    struct Gesture {
        uint64_t epoch = 0, token = 0, begin_transaction = 0, end_transaction = 0;
        uint32_t origin = 0;
        bool began = false;
        state::Bytes before;
    };

    explicit Session(analysis::Service* analysis = nullptr) : processor_(analysis) {}

    Processor& processor() noexcept { return processor_; }
    const state::Device& device() const noexcept { return device_; }
    const state::Device& saved() const noexcept { return saved_; }
    const History& history() const noexcept { return history_; }
    bool has_pending() const noexcept { return pending_.has_value(); }
    bool has_gesture() const noexcept { return gesture_.has_value(); }

    uint32_t poll(Snapshot& snapshot);
    uint32_t stage(state::Device device, Mode mode, uint64_t transaction, ZEQ_Receipt& receipt);
    uint32_t restore(std::span<const uint8_t> bytes, uint64_t transaction, ZEQ_Receipt& receipt);
    uint32_t replace(const state::Device& device, uint64_t transaction, ZEQ_Receipt& receipt);
    uint32_t patch(std::span<const Value> values, uint64_t transaction, ZEQ_Receipt& receipt, uint32_t origin,
                   uint64_t gesture);
    uint32_t begin_gesture(std::span<const uint32_t> ids, uint64_t transaction, uint32_t origin, uint64_t gesture,
                           ZEQ_Receipt& receipt);
    uint32_t end_gesture(uint64_t transaction, ZEQ_Receipt& receipt);
    uint32_t close_gesture(uint32_t origin, uint64_t gesture, uint64_t transaction, ZEQ_Receipt& receipt);
    uint32_t select(uint32_t slot, uint64_t transaction, ZEQ_Receipt& receipt);
    uint32_t copy(uint32_t from, uint32_t to, uint64_t transaction, ZEQ_Receipt& receipt);
    uint32_t reset(uint64_t transaction, ZEQ_Receipt& receipt);
    uint32_t load_preset(std::span<const uint8_t> bytes, uint64_t transaction, ZEQ_Receipt& receipt);
    uint32_t export_preset(state::Preset preset, state::Bytes& out);
    uint32_t undo(uint64_t transaction, ZEQ_Receipt& receipt);
    uint32_t redo(uint64_t transaction, ZEQ_Receipt& receipt);
    uint32_t mark_clean();
    uint32_t saved_checkpoint(std::span<const uint8_t> bytes);
    uint32_t host_history(bool on);
    uint32_t request_capture(uint64_t transaction, ZEQ_Receipt& receipt);
    uint32_t finish_capture(state::Bytes& out);
    void cancel_capture() noexcept;
    uint32_t cancel_restore();

private:
    void complete(Pending& pending);
    bool outstanding() const noexcept { return pending_ || capture_requested_ || capture_held_; }
    uint32_t stage_after_poll(state::Device device, Mode mode, uint64_t transaction, ZEQ_Receipt& receipt,
                              const Snapshot& snapshot);

    Processor processor_;
    state::Device device_{};
    state::Device saved_{};
    std::optional<Pending> pending_;
    uint64_t capture_epoch_ = 0, capture_transaction_ = 0;
    bool capture_requested_ = false;
    state::Bytes capture_result_;
    bool capture_held_ = false;
    std::optional<Gesture> gesture_;
    History history_;
    bool host_history_ = false;
    uint64_t expected_restore_epoch_ = 1, expected_restore_transaction_ = 0;
    Snapshot latest_{};  // what the last poll read
};

}  // namespace zendri::eq::control
