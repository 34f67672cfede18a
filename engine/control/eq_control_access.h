// The engine's access to a hosted EQ through its private control table:
// parameter descriptions, observations, commands and state restores that the
// engine settles itself (graph locked, driving the plug-in with forced
// parameter flushes until the EQ's receipt gives a final answer), presets,
// spectra and subscriptions. Also the device edit scope with which the host
// brackets a multi-step device edit. Control thread; failures throw.
#pragma once

#include <cstdint>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "engine/control/control_engine.h"
#include "eq/runtime/records.h"

namespace zendri {


// A command's or restore's outcome: the status, the EQ's receipt and an
// observation taken during the call.
struct EqFinishedReceipt {
    std::uint32_t status = 0;
    ZEQ_Receipt receipt{};
    ZEQ_Observation observation{};
};

class EqControlAccess {
public:
    using Result = EqFinishedReceipt;
    using Values = std::vector<std::pair<std::uint32_t, double>>;

    static constexpr std::uint32_t kParameterRecords = 410;
    static constexpr std::size_t kMaxValues = 512;
    static constexpr std::size_t kMaxBytes = 65536;

    static bool available(ControlEngine& engine, std::uint32_t node_id);
    static bool pump_stopped(ControlEngine& engine, std::uint32_t node_id);
    static ZEQ_Observation observe(ControlEngine& engine, std::uint32_t node_id);
    static std::vector<ZEQ_Parameter> parameters(ControlEngine& engine, std::uint32_t node_id);
    static Result command(ControlEngine& engine, std::uint32_t node_id, std::uint32_t kind, std::uint64_t epoch,
                          std::uint64_t generation, std::uint64_t gesture, std::uint32_t argument,
                          std::uint32_t destination, const Values& values);
    static Result receipt(ControlEngine& engine, std::uint32_t node_id, std::uint64_t epoch, std::uint64_t transaction);
    static std::vector<std::uint8_t> export_preset(ControlEngine& engine, std::uint32_t node_id,
                                                   const std::vector<std::uint8_t>& metadata);
    static Result restore(ControlEngine& engine, std::uint32_t node_id, const std::vector<std::uint8_t>& bytes,
                          bool preset);
    static std::vector<std::uint8_t> state(ControlEngine& engine, std::uint32_t node_id);
    static std::vector<std::uint8_t> preset(ControlEngine& engine, std::uint32_t node_id, std::uint32_t index);
    static std::uint64_t owner(ControlEngine& engine, std::uint32_t node_id);
    static void subscribe(ControlEngine& engine, std::uint32_t node_id, std::uint64_t owner,
                          std::uint32_t observation_mask, std::uint32_t spectrum_selector, bool on);
    static ZEQ_Spectrum spectrum(ControlEngine& engine, std::uint32_t node_id, std::uint64_t owner);

    // Holds the engine's guard and the graph lock from construction until
    // closed. The engine's guard is a lock its owning thread must release:
    // closed on another thread, the scope hands what it holds to the engine,
    // which releases it at the owner's next guarded call.
    class Edit {
    public:
        explicit Edit(ControlEngine& engine);
        ~Edit();
        Edit(const Edit&) = delete;
        Edit& operator=(const Edit&) = delete;
        // False when the engine was left for the opening thread to release.
        bool close();
        bool is_open() const { return operation_ != nullptr; }

    private:
        ControlEngine& engine_;
        std::unique_ptr<ControlEngine::Operation> operation_;
        std::thread::id owner_;
        GraphLockHold graph_lock_;
    };
};

}  // namespace zendri
