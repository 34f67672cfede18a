#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

namespace zendri {

class AudioEngine;
class EventScheduler;
struct ParameterHistory;

// Keeps automation aligned with delay-compensated audio: a device that hears
// its input late (because upstream latency is compensated) gets its parameter
// events equally late. Lags are computed on the control thread and handed to
// the audio thread through one pending slot.
class AutomationLags {
public:
    // One lag (samples, never negative) per automation target of `history`.
    void compute(AudioEngine& engine, const ParameterHistory& history, std::vector<std::int32_t>& lags) const;
    // Computes and stores the lags of a scheduler that is not live yet.
    void prepare(AudioEngine& engine, EventScheduler& scheduler) const;
    // Recomputes the live timeline's lags and hands them to the audio thread.
    void refresh(AudioEngine& engine);
    // Audio thread at block start (or control thread under the graph lock):
    // installs the pending list. Claims the slot by compare-and-swap (1 to 2),
    // never blocks and allocates nothing.
    void apply_pending(AudioEngine& engine);

    // Copies `lags` into the history's lag table and sets its lag flag; a list
    // of another length changes nothing. Allocates nothing.
    static bool store(ParameterHistory& history, const std::vector<std::int32_t>& lags) noexcept;

    // The hand-off slot: 0 empty, 1 filled, 2 being applied.
    std::atomic<std::uint8_t> pending{0};
    std::vector<std::int32_t> pending_lags;
    std::uint64_t pending_generation = 0;
};

// Switches each plug-in's sidechain input on or off to match whether the
// graph currently feeds it a key.
class SidechainInputs {
public:
    static void sync(AudioEngine& engine);

    // Syncs when the engine's graph lock is fully released by the time it ends.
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
