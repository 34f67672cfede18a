#pragma once
#include <atomic>
#include <cstdint>

#include "engine/graph/audio_buffer.h"
#include "engine/graph/sleep.h"
#include "engine/timeline/transport.h"

namespace zendri {

// Process-wide switch that lets hosted plug-ins skip their processing while
// the transport is stopped and their signals stay silent.
void set_plugin_sleep_armed(bool on);
bool plugin_sleep_armed();
// Armed unless ZENDRI_PLUGIN_SLEEP is exactly "0".
bool plugin_sleep_default_armed();

// What the plug-in node knows of its plug-in for one block.
struct PluginSleepFacts {
    std::uint8_t editor_attached = 0;
    std::uint8_t offline = 0;
    std::uint8_t has_aux_outputs = 0;
    std::uint8_t infinite_tail = 0;
    std::uint8_t flush_requested = 0;
    std::int64_t latency = 0;
    std::int64_t tail = 0;
};

// Silent: no NaN, max - min below 2e-6 and |mid| below 1e-4.
bool plugin_sleep_silent(const float* samples, std::size_t count, std::size_t stride);

// Decides per block whether a plug-in node may skip its plug-in: only while
// the transport is stopped, nothing poked the node, its editor is closed, it
// has no auxiliary outputs, its input and key are silent and its own output
// has stayed silent for its quiet window. Audio thread only, except `poke`.
class PluginSleepGate {
public:
    static constexpr int kHoldTransport = 8, kHoldInput = 9, kHoldQuiet = 10, kHoldPoke = 11, kHoldEditor = 12,
                         kHoldDeclined = 13;

    void poke() { pokes.fetch_add(1, std::memory_order_relaxed); }
    bool should_sleep(const SleepControl* control, const HostTransportBlock* transport, const AudioBuffer& input,
                      std::size_t frames, const float* key_left, const float* key_right,
                      const PluginSleepFacts& facts);
    // What `should_sleep` does for a block while sleep is disarmed, for a
    // caller that checks the switch first and so skips gathering its facts.
    void stay_awake() {
        counting = 0;
        sleeping = 0;
    }
    // After the plug-in ran; null when the block is not to be judged.
    void after_process(const AudioBuffer* output, std::size_t frames);

    SleepCell cell;
    std::atomic<std::uint64_t> pokes{0};
    std::uint64_t seen_pokes = 0;
    std::uint8_t last_flush_request = 0;
    std::int64_t silent_frames = 0;
    std::uint8_t counting = 0;
    std::uint8_t sleeping = 0;

private:
    void record(const SleepControl* control, std::uint32_t reasons);
};

}  // namespace zendri
