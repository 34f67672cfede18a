// The amp's VST3 audio component: a thin translator between the host and
// one amp runtime instance. It accepts the set-ups the runtime supports,
// turns host parameter changes into sorted runtime events, starts the runtime
// when the host processes, carries the device state, answers its
// controller's edit, query and command messages, and hands the engine the
// amp's control table.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "adapters/amp/host_control.h"
#include "amp/native/amp_api.h"
#include "engine/control/control_tables.h"
#include "platform/vst3/plugin_base.h"

namespace zendri::amp::vst3 {

inline constexpr Steinberg::uint32 kInfiniteTail = 0xFFFFFFFFu;

class Processor final : public Steinberg::Vst::AudioEffect, public zendri_control::IZendriControl {
public:
    static constexpr std::uint32_t kMaxChanges = ZENDRI_AMP_MAX_BLOCK_EVENTS;
    static constexpr std::uint32_t kMaxReplyBytes = 262144;

    struct Timed {
        zendri_amp_event event;
        std::uint32_t order;
    };

    // `get_api` is the loaded runtime's entry; the table stays zero when it
    // refuses, and initialize then reports no interface.
    explicit Processor(zendri_amp_get_api_fn get_api);
    ~Processor() override;

    // The factory's creation function; `context` is the bundle's `Entries`.
    static Steinberg::FUnknown* create(void* context);

    Steinberg::tresult queryInterface(const Steinberg::TUID iid, void** obj) override;
    Steinberg::uint32 addRef() override { return AudioEffect::addRef(); }
    Steinberg::uint32 release() override { return AudioEffect::release(); }

    Steinberg::tresult initialize(Steinberg::FUnknown* context) override;
    Steinberg::tresult terminate() override;
    Steinberg::tresult notify(Steinberg::Vst::IMessage* message) override;
    Steinberg::tresult setActive(Steinberg::TBool state) override;
    Steinberg::tresult setState(Steinberg::IBStream* state) override;
    Steinberg::tresult getState(Steinberg::IBStream* state) override;
    Steinberg::tresult setBusArrangements(Steinberg::Vst::SpeakerArrangement* inputs, Steinberg::int32 numIns,
                                          Steinberg::Vst::SpeakerArrangement* outputs,
                                          Steinberg::int32 numOuts) override;
    Steinberg::tresult canProcessSampleSize(Steinberg::int32 symbolicSampleSize) override;
    Steinberg::uint32 getLatencySamples() override;
    Steinberg::tresult setupProcessing(Steinberg::Vst::ProcessSetup& setup) override;
    Steinberg::tresult setProcessing(Steinberg::TBool state) override;
    Steinberg::tresult process(Steinberg::Vst::ProcessData& data) override;
    Steinberg::uint32 getTailSamples() override;

    const zendri_control_table* control(std::uint32_t version, std::uint32_t size) override;

private:
    void release_instance() noexcept;
    std::uint32_t collect(Steinberg::Vst::ProcessData& data) noexcept;
    Steinberg::tresult flush_only(std::uint32_t count) noexcept;
    Steinberg::tresult edit(Steinberg::Vst::IMessage* message);
    Steinberg::tresult answer(Steinberg::Vst::IMessage* message, bool command, std::uint32_t result);
    bool keep(const zendri_amp_event& event);
    void apply_kept() noexcept;
    // Puts the kept values into the inactive instance before a save; false
    // while the runtime is too busy to take them.
    bool settle_kept() noexcept;
    struct Kept;
    // Whether a host value of the parameter came after the kept edit.
    bool kept_overtaken(const Kept& kept) const noexcept;
    std::uint32_t host_values_of(std::uint32_t id) const noexcept;
    // Whether the runtime holds a gesture open on the parameter.
    bool runtime_gesturing(std::uint32_t id) const noexcept;
    std::uint32_t index_of(std::uint32_t id) const noexcept;
    // Puts in the gesture ends the runtime was too busy for, oldest first;
    // false while one still waits.
    bool settle_closing() noexcept;
    std::uint32_t put_edit(const zendri_amp_event& event) noexcept;
    // Keeps the last value of each parameter among the block's changes for
    // whatever puts values in next (audio thread).
    void owe(std::uint32_t count) noexcept;
    // Puts the values owed in first, oldest first; false while the runtime
    // is still busy. Only with the turn held.
    bool put_owed() noexcept;
    // The main thread's put before a save or a deactivation: false while
    // a block holds the turn or the runtime.
    bool settle_owed() noexcept;
    bool owing() const noexcept;
    // Before anything the main thread sends the runtime (an editor edit or
    // command, a control-table change, the edits kept for an activation, a
    // save, a deactivation): the values owed were made earlier and go in
    // first, or nothing is sent (false). While the host processes, its next
    // block puts them in and this waits for it; the main thread takes the
    // turn itself only when no block has come for a while.
    bool owed_in() noexcept;
    // The runtime's queue, counted: the editor edits queued by the main
    // thread, and those the blocks are known to have taken.
    std::uint32_t enqueue(const zendri_amp_event& event) noexcept;

    zendri_amp_api api_{};
    zendri_amp_instance* instance_ = nullptr;
    zendri_amp_parameter descriptors_[ZENDRI_AMP_PARAMETER_COUNT] = {};
    Timed changes_[kMaxChanges];
    zendri_amp_event events_[kMaxChanges];
    // Host changes a block had to leave out because the runtime refused them
    // (written only with the owed turn held, read by anyone: the control table's
    // description reports it as its status's "dropped_events").
    std::atomic<std::uint64_t> dropped_events_{0};
    bool active_ = false;
    std::atomic<std::uint8_t> running_{0};
    // Host changes of blocks the runtime answered busy for, the last of each
    // parameter by index: the order it was made in (high half) and its
    // value's bits; 0 for none. Written by the audio thread at any time;
    // put in and cleared only by the holder of `owed_turn_`, which the audio
    // thread holds over each call and the main thread takes (never waiting)
    // before a save or a deactivation. A value owed while it is held is
    // newer than those being put in and stays.
    std::atomic<std::uint64_t> owed_[ZENDRI_AMP_PARAMETER_COUNT] = {};
    std::atomic<std::uint32_t> owed_made_{0};
    // Values owed up to this order are older than a state the host restored.
    std::atomic<std::uint32_t> owed_before_{0};
    std::atomic<bool> owed_turn_{false};
    // Counts of events queued (main thread) and of those a block took
    // (audio thread): a control-table change made while the host's blocks
    // come waits until they match rather than put the queue in itself.
    std::atomic<std::uint32_t> enqueued_{0};
    std::atomic<std::uint32_t> taken_{0};
    // Bumped by every process call: by it the main thread tells whether the
    // host's blocks are coming.
    std::atomic<std::uint32_t> blocks_{0};
    std::uint32_t input_channels_ = 2;
    std::int64_t command_request_ = 0;
    host_control::Control control_;
    // Editor edits made while the component is inactive that the runtime
    // cannot take yet (an instance never activated keeps no live sound),
    // merged per parameter and applied at the next activation. Main thread.
    struct Kept {
        zendri_amp_event event;
        // The parameter's host values when the edit was made: a host value
        // made after it is the later word, and the edit is left out. Each
        // edit dates itself: a later edit of the parameter (a gesture's,
        // then cancelled) does not bring back one the host overtook.
        std::uint32_t host_values = 0;
        // A gesture's begin whose values a save already put in the stored
        // state: the value from before the gesture, which a cancel restores.
        bool stored = false;
        float before = 0.0f;
    };
    std::vector<Kept> kept_;
    // Host values of each parameter so far (bumped by each flush and each
    // value owed, audio thread).
    std::atomic<std::uint32_t> host_values_[ZENDRI_AMP_PARAMETER_COUNT] = {};
    // The bits of each parameter's last host value counted there: once the
    // host gave one, a gesture ends and cancels to it, as live.
    std::atomic<std::uint32_t> host_last_[ZENDRI_AMP_PARAMETER_COUNT] = {};
    // Editor gesture ends and cancels the active runtime was too busy to
    // take. The editor sends each once (the last of them as it closes), and
    // one lost would hold the gesture open for good: a host's load while
    // playing waits for it. Put in before anything else the main thread
    // does for the host or the editor. Main thread.
    std::vector<zendri_amp_event> closing_;
};

}  // namespace zendri::amp::vst3
