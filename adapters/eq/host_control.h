// What keeps the VST3 host and the engine in step with one EQ instance: the
// editor bridge, which reports changes made in the editor or through the
// control table to the host as edit gestures and recognises the host's
// automation echo of them, and the HostControl object behind ZEQ_Control.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "adapters/eq/runtime.h"
#include "engine/control/control_tables.h"
#include "eq/editor/editor_api.h"

namespace zendri::eq::adapter {

inline constexpr uint32_t kParameters = ZEQ_PARAMETER_COUNT;

class EditorBridge {
public:
    struct Echo {
        uint32_t id = 0;
        uint32_t remaining = kEchoBlocks;
        double value = 0.0;
    };
    static constexpr uint32_t kEchoBlocks = 32;
    static constexpr uint32_t kRingSlots = 2049;
    static constexpr uint32_t kEchoCapacity = 2048;
    // Observations without a receipt after which a pending restore counts
    // as finished.
    static constexpr uint32_t kMissedReceiptLimit = 32;

    using Begin = void (*)(void* context, uint32_t id);
    using Perform = void (*)(void* context, uint32_t id, double plain);
    using End = void (*)(void* context, uint32_t id);

    // Takes the runtime's current values as already reported. The thread
    // that builds the bridge is the owner (the host's main thread).
    explicit EditorBridge(Runtime& runtime);
    EditorBridge(const EditorBridge&) = delete;
    EditorBridge& operator=(const EditorBridge&) = delete;

    // Main thread. Reports what changed since the last observation; on any
    // other thread it does nothing (the owner's next observation reports it).
    void changed(const ZEQ_Observation& observation);
    // Main thread: a restore or preset load went in; the values it brings
    // are adopted silently and the echoes from before it are dropped.
    void mark_restore(uint64_t serial, uint64_t epoch) noexcept;
    // Audio thread, once per block before the host's changes are read.
    void audio_begin() noexcept;
    // Audio thread: true (and the record consumed) when the host's change
    // is the echo of a value this bridge reported.
    bool echo(uint32_t id, double plain) noexcept;

    const ZEQ_EditorHost* services() const noexcept { return &host_; }

    // Main thread: the controller's callbacks, or none.
    void install(void* context, Begin begin, Perform perform, End end) noexcept;
    // Main thread: ends every gesture the bridge opened (through the end
    // callback, when there is one).
    void end_open_gestures() noexcept;
    bool begun(uint32_t index) const noexcept { return begun_[index] != 0; }
    bool on_owner_thread() const noexcept { return std::this_thread::get_id() == owner_; }
    uint32_t echo_count() const noexcept { return echo_count_; }

private:
    Runtime* runtime_;
    // The last restore sent that this bridge adopted (Runtime::pending).
    uint64_t known_serial_ = 0, known_epoch_ = 0;
    double values_[kParameters] = {};
    uint8_t begun_[kParameters] = {};
    Echo ring_[kRingSlots];
    std::atomic<uint32_t> ring_write_{0};
    std::atomic<uint32_t> ring_read_{0};
    Echo echoes_[kEchoCapacity];
    uint32_t echo_count_ = 0;
    uint64_t pending_serial_ = 0;
    uint64_t pending_epoch_ = 0;
    uint32_t missed_receipts_ = 0;
    std::atomic<uint8_t> restored_{0};
    void* context_ = nullptr;
    Begin begin_ = nullptr;
    Perform perform_ = nullptr;
    End end_ = nullptr;
    std::thread::id owner_;
    ZEQ_EditorHost host_{};
};

class HostControl {
public:
    struct Subscription {
        uint64_t owner = 0;
        uint32_t mask = 0;
        uint32_t selector = 0;
        uint32_t on = 0;
    };
    static constexpr uint32_t kSlots = 8;

    HostControl(Runtime& runtime, EditorBridge& bridge);
    HostControl(const HostControl&) = delete;
    HostControl& operator=(const HostControl&) = delete;

    const ZEQ_Control* table() const noexcept { return &table_; }
    ZEQ_Status subscribe(uint64_t owner, uint32_t mask, uint32_t selector, uint32_t on) noexcept;
    ZEQ_Status observe(ZEQ_Observation* observation) noexcept;
    ZEQ_Status reset() noexcept;
    const Subscription& slot(uint32_t i) const noexcept { return slots_[i]; }

    Runtime* runtime;
    EditorBridge* bridge;

private:
    Subscription slots_[kSlots];
    ZEQ_Control table_{};
};

}  // namespace zendri::eq::adapter
