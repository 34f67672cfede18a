// The EQ plug-in's hold on its runtime: the two libraries in the bundle's
// Frameworks folder, the runtime table and one instance with the
// configuration, audio snapshot and counters the VST3 halves share.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "eq/editor/editor_api.h"
#include "eq/runtime/api.h"
#include "eq/runtime/state.h"

namespace zendri::eq::adapter {

// The folder holding libzendri_eq.so and libzendri_eq_editor.so: the one
// named with use_library_folder, else "../Frameworks" beside the real path of
// the file this code was loaded from.
std::string library_folder();
// For programs that link the adapter's classes directly (tests).
void use_library_folder(const std::string& folder);

// The runtime table (version 1, the size of the table this adapter knows),
// or null when the library or its entry cannot be found. Loaded once.
const ZEQ_Api* runtime_api();
// The editor table (version 1, size 72), or null.
const ZEQ_EditorApi* editor_api();

// Up to 65536 bytes of state on their way through a host stream.
struct Blob {
    static constexpr uint32_t kCapacity = 65536;
    uint8_t bytes[kCapacity];
    uint32_t total = 0;
};

struct Runtime {
    const ZEQ_Api* api = nullptr;
    ZEQ_Instance* instance = nullptr;
    ZEQ_Config config{sizeof(ZEQ_Config), 1, 48000.0, 1024, 2, 2, 2, 32, 0};
    ZEQ_AudioSnapshot snapshot{};
    // Written on the main thread, read by the control table on the engine's
    // thread as well: atomics, so no reader sees a torn value.
    std::atomic<uint8_t> active{0};
    std::atomic<uint8_t> processing{0};
    uint64_t last_serial = 0;
    std::atomic<uint64_t> epoch{0};
    // The last restore or preset load queued (its transaction and epoch),
    // written by whichever thread sent it and read by others: one pair,
    // never half of one.
    struct Pending {
        uint64_t serial = 0, epoch = 0;
        // The sound it plays once it lands (null: not known). Edits that
        // land after it and before the bridge next looks differ from it, and
        // are reported as edits rather than taken for its values.
        std::shared_ptr<const Sound> sound = {};
    };
    // The active sound of a device's saved bytes (null when they do not read).
    static std::shared_ptr<const Sound> sound_of(std::span<const uint8_t> bytes) noexcept;
    void set_pending(Pending p) noexcept {
        std::lock_guard lock(pending_mutex_);
        pending_ = p;
    }
    Pending pending() const noexcept {
        std::lock_guard lock(pending_mutex_);
        return pending_;
    }

    // Creates and prepares the instance with the initial configuration;
    // throws std::bad_alloc without a table or instance and
    // std::runtime_error "EQ prepare failed" when the runtime refuses.
    Runtime();
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // A fresh audio snapshot; the serials start again at 1 only when the
    // runtime's epoch moved on, as its event sequence does.
    void refresh() noexcept;
    uint64_t current_epoch() const noexcept { return epoch.load(std::memory_order_relaxed); }
    bool audio_runs() const noexcept {
        return active.load(std::memory_order_relaxed) != 0 && processing.load(std::memory_order_acquire) != 0;
    }
    // Applies pending changes without audio, unless audio runs.
    void flush_unless_audio_runs() noexcept;
    // Whether a block has taken the restore queued as (epoch, transaction),
    // or a later one in its place: lock-free, for the audio thread. False
    // when the runtime cannot tell (the hold's own look then decides).
    bool restore_landed(uint64_t epoch, uint64_t transaction) const noexcept;

    // The one gate every change to the sound passes, whoever makes it: the
    // engine's control table, the controller's program changes and preset
    // loads, and the editor, which reaches the runtime directly and is
    // routed here by the instance's front. A host state the plug-in still
    // holds, because the runtime could not take it yet, was given before
    // them, and the later word plays and is saved: a patch (outside a
    // gesture) or a preset goes into the held state, which then lands with
    // it; any other change answers busy (its caller repeats it) while the
    // held state is tried again. The runtime thus never plays the older
    // state over the newer change.
    ZEQ_Status dispatch(const ZEQ_Command* command, ZEQ_Receipt* receipt) noexcept;
    ZEQ_Status restore_dispatch(const void* bytes, uint32_t size, uint64_t epoch, ZEQ_Receipt* receipt) noexcept;
    ZEQ_Status preset_dispatch(const void* bytes, uint32_t size, uint64_t epoch, ZEQ_Receipt* receipt) noexcept;
    using DeviceEdit = std::function<bool(state::Device&)>;
    // Set by the owner of the host-state hold: tries a held state again and
    // answers whether one is still held; edits the held state's device in
    // one step (false when nothing is held or the edit failed). Cleared
    // (empty) before the hold goes; clearing waits for a call in progress.
    // `carried_in` is called around each change: the host values a block
    // the runtime refused as busy carried for the next are older than it.
    // `before`, as the change comes: they go in first or, where they cannot
    // (only blocks run the runtime's blocks while audio runs), they are kept
    // still until the change is judged (`kept`) and `after` is told its
    // answer, so that an accepted change (applied or queued) makes those of
    // the parameters it moves (`moved`, or every one with `whole`) go, and
    // a refused one leaves them all to land. False while a carried value
    // the change would be judged without (one of a band it moves but does
    // not name) waits for a block, or while the values cannot be kept: the
    // change answers busy.
    struct CarriedIn {
        std::function<bool(std::span<const ZEQ_Value> moved, bool whole, bool& kept)> before;
        std::function<void(std::span<const ZEQ_Value> moved, bool whole, bool accepted)> after;
    };
    void follow_host_states(std::function<bool()> still_held,
                            std::function<bool(const DeviceEdit&)> edit_held = nullptr,
                            std::function<int(std::vector<uint8_t>)> hold = nullptr, CarriedIn carried_in = {});
    // A host's program change the runtime answered busy (a host state held,
    // or one landing still settling): a VST3 host has no busy answer, so the
    // change is kept as the later word, in the held state or as a state of
    // its own held after it, and lands in order. False when it cannot be.
    bool keep_program(const state::SoundState& sound) noexcept;
    // The parameters that the user's changes (patches, the editor's presets)
    // moved in a held host state since the last call, which then clears
    // them: the bridge reports them as edits when it adopts the restore that
    // brings them.
    std::vector<uint32_t> take_held_edits();

private:
    // Busy, in the receipt as well, while a host state is held.
    bool behind_host_state(uint64_t epoch, ZEQ_Receipt* receipt) noexcept;
    // Busy, in the receipt as well, while host values a busy block carried
    // can neither go in before the change nor be kept still until it is
    // judged (`kept`: `after_carried` is then owed the change's answer).
    bool behind_carried(uint64_t epoch, std::span<const ZEQ_Value> moved, bool whole, bool& kept,
                        ZEQ_Receipt* receipt) noexcept;
    // The answer of a change `behind_carried` kept the carried values for.
    ZEQ_Status after_carried(std::span<const ZEQ_Value> moved, bool whole, ZEQ_Status status) noexcept;

    // The gate itself, reached once per change through the front.
    ZEQ_Status gate_dispatch(const ZEQ_Command* command, ZEQ_Receipt* receipt) noexcept;
    ZEQ_Status gate_preset_dispatch(const void* bytes, uint32_t size, uint64_t epoch, ZEQ_Receipt* receipt) noexcept;
    // A change once the carried values let it pass.
    ZEQ_Status gate_change(const ZEQ_Command* command, ZEQ_Receipt* receipt) noexcept;
    ZEQ_Status gate_preset(const void* bytes, uint32_t size, uint64_t epoch, ZEQ_Receipt* receipt) noexcept;
    // Puts a change into the held host state: true when it went there (the
    // receipt then says applied, with no transaction to follow).
    // With `report`, the parameters the change moved are noted as the
    // user's edits (take_held_edits).
    bool into_held(const DeviceEdit& edit, uint64_t epoch, ZEQ_Receipt* receipt, bool report) noexcept;

    mutable std::mutex pending_mutex_;
    Pending pending_;
    std::mutex host_states_mutex_;  // held across a call of still_held_ or edit_held_
    std::function<bool()> still_held_;
    std::function<bool(const DeviceEdit&)> edit_held_;
    std::function<int(std::vector<uint8_t>)> hold_;
    CarriedIn carried_in_;
    std::vector<uint32_t> held_edits_;  // parameter ids; under host_states_mutex_
    bool fronted_ = false;  // the instance's front leads every dispatch here
};

}  // namespace zendri::eq::adapter
