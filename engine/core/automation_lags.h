#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace zendri {

class AudioEngine;
class ControlMutex;
class DeviceSidechains;
class EventScheduler;
class GraphLockClaim;
class MasterStrip;
class AudioGraph;
class PluginNodeRegistry;
class Transport;
class ControlEngine;
struct ParameterHistory;

// Keeps automation aligned with delay-compensated audio: a device that hears
// its input late (because upstream latency is compensated) gets its parameter
// events equally late. Lags are computed on the control thread and handed to
// the audio thread through one pending slot.
class AutomationLags {
public:
    // What the lags follow, all the engine's: its live timeline and
    // transport, its master strip, the generation of its timeline, its graph
    // lock and where its devices are placed. Only referred to: the engine
    // owns each and outlives this object.
    AutomationLags(const std::unique_ptr<EventScheduler>& scheduler, const std::unique_ptr<Transport>& transport,
                   MasterStrip* const& master_strip, const std::atomic<std::uint64_t>& timeline_generation,
                   const GraphLockClaim& graph_lock, const DeviceSidechains& sidechains)
        : scheduler_(scheduler),
          transport_(transport),
          master_strip_(master_strip),
          timeline_generation_(timeline_generation),
          graph_lock_(graph_lock),
          sidechains_(sidechains) {}
    AutomationLags(const AutomationLags&) = delete;
    AutomationLags& operator=(const AutomationLags&) = delete;

    // One lag (samples, never negative) per automation target of `history`.
    void compute(AudioEngine& engine, const ParameterHistory& history, std::vector<std::int32_t>& lags) const;
    // Computes and stores the lags of a scheduler that is not live yet.
    void prepare(AudioEngine& engine, EventScheduler& scheduler) const;
    // Fills the hand-off slot with `lags` for the timeline of `generation`;
    // false (nothing changed) while a list is still pending.
    bool stage(std::vector<std::int32_t> lags, std::uint64_t generation);
    // Whether a list waits in the slot (or is being applied).
    bool pending() const { return pending_.load(std::memory_order_acquire) != 0; }
    // Recomputes the live timeline's lags and hands them to the audio thread
    // (`engine` gives the state read and the graph lock it may wait for).
    void refresh(AudioEngine& engine);
    // Audio thread at block start (or control thread under the graph lock):
    // installs the pending list. Claims the slot by compare-and-swap (1 to 2),
    // never blocks and allocates nothing.
    void apply_pending();

    // Copies `lags` into the history's lag table and sets its lag flag; a list
    // of another length changes nothing. Allocates nothing.
    static bool store(ParameterHistory& history, const std::vector<std::int32_t>& lags) noexcept;

private:
    // The hand-off slot: 0 empty, 1 filled, 2 being applied.
    std::atomic<std::uint8_t> pending_{0};
    std::vector<std::int32_t> pending_lags_;
    std::uint64_t pending_generation_ = 0;
    const std::unique_ptr<EventScheduler>& scheduler_;
    const std::unique_ptr<Transport>& transport_;
    MasterStrip* const& master_strip_;
    const std::atomic<std::uint64_t>& timeline_generation_;
    const GraphLockClaim& graph_lock_;
    const DeviceSidechains& sidechains_;
};

// Switches each plug-in's sidechain input on or off to match whether the
// graph currently feeds it a key.
class SidechainInputs {
public:
    // Under `mutex` (the engine's control mutex) and a state read of
    // `engine`; skipped while another thread's offline render holds `claim`.
    static void sync(ControlEngine& engine, ControlMutex& mutex, const GraphLockClaim& claim, const AudioGraph& graph,
                     const PluginNodeRegistry& plugins);

    // Syncs (AudioEngine::sync_sidechain_inputs) when the engine's graph
    // lock is fully released by the time it ends.
    class AfterUnlock {
    public:
        explicit AfterUnlock(AudioEngine& e) : engine(e) {}
        ~AfterUnlock();
        AfterUnlock(const AfterUnlock&) = delete;
        AfterUnlock& operator=(const AfterUnlock&) = delete;

    private:
        AudioEngine& engine;
    };
};

}  // namespace zendri
