#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

namespace zendri {

class AudioEngine;
class EventScheduler;
struct ParameterHistory;

// Per-target automation lags that keep automation aligned with plug-in
// latency. This build has no plug-in latencies to follow: every lag is 0, so
// nothing is ever left pending for the audio thread.
class AutomationLags {
public:
    void compute(AudioEngine& engine, const ParameterHistory& history, std::vector<std::int32_t>& lags) const;
    void prepare(AudioEngine& engine, EventScheduler& scheduler) const;
    void refresh(AudioEngine& engine);
    // Audio thread: claims the pending slot by compare-and-swap (1 to 2) without blocking.
    void apply_pending(AudioEngine& engine);

    std::atomic<std::uint8_t> pending{0};  // 0 idle, 1 published, 2 claimed
    std::atomic<std::uint64_t> applied{0};
};

}  // namespace zendri
