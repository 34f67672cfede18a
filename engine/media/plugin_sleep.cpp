/*
 * Decides block by block whether a plug-in can be skipped. The caller asks should_sleep first: a
 * hold reason or an audible input clears the run of silent frames, a run still too short marks the
 * block as counting, and a long enough one means sleep. Once the plug-in has run, after_process
 * lengthens the run from its output, but only for a block marked as counting. A process-wide
 * switch, first set from the environment, turns sleeping off altogether.
 */
#include "engine/media/plugin_sleep.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/graph/sleep_report.h"

namespace zendri {

namespace {
std::atomic<bool>& armed_switch() {
    // The function-local static gives the guarded one-time initialisation.
    static std::atomic<bool> armed{plugin_sleep_default_armed()};
    return armed;
}
}  // namespace

bool plugin_sleep_default_armed() {
    const char* s = std::getenv("ZENDRI_PLUGIN_SLEEP");
    return !(s && std::strcmp(s, "0") == 0);
}

void set_plugin_sleep_armed(bool on) { armed_switch().store(on, std::memory_order_seq_cst); }
bool plugin_sleep_armed() { return armed_switch().load(std::memory_order_acquire); }

bool plugin_sleep_silent(const float* s, std::size_t count, std::size_t stride) {
    if (count == 0) return true;
    float lo = s[0], hi = s[0];
    for (std::size_t i = 0; i < count; ++i) {
        const float v = s[i * stride];
        // NaN compares false with any number, so after the first sample it would leave lo and hi
        // untouched and the block could pass as silent.
        if (std::isnan(v)) return false;
        lo = v < lo ? v : lo;
        hi = v > hi ? v : hi;
    }
    // Both tests are needed: a steady 2e-4 has no spread but fails on its midpoint, while a loud
    // wave centred on zero passes the midpoint and fails on its spread.
    return hi - lo < 2e-6f && std::fabs((hi + lo) * 0.5f) < 1e-4f;
}

void PluginSleepGate::record(const SleepControl* control, std::uint32_t reasons) {
    if (!control) return;
    record_sleep_decision(cell, control->epoch.load(std::memory_order_acquire), sleeping ? 2 : 0, reasons, 0);
}

bool PluginSleepGate::should_sleep(const SleepControl* control, const HostTransportBlock* transport,
                                   const AudioBuffer& input, std::size_t frames, const float* key_left,
                                   const float* key_right, const PluginSleepFacts& facts) {
    counting = 0;
    sleeping = 0;
    if (!plugin_sleep_armed()) return false;
    std::uint32_t reasons = 0;
    // A missing or invalid transport holds the node awake just as a moving one does.
    if (!(transport && transport->valid && transport->stopped && !facts.offline)) reasons |= 1u << kHoldTransport;
    if (facts.editor_attached) reasons |= 1u << kHoldEditor;
    if (facts.has_aux_outputs) reasons |= 1u << kHoldDeclined;
    const std::uint64_t p = pokes.load(std::memory_order_relaxed);
    if (p != seen_pokes) {
        seen_pokes = p;
        reasons |= 1u << kHoldPoke;
    }
    // Only the rise of the request restarts the window. A request that stays up over later blocks
    // does not hold the node awake.
    if (facts.flush_requested && !last_flush_request) {
        reasons |= 1u << kHoldPoke;
        last_flush_request = 1;
        silent_frames = 0;
        record(control, reasons);
        return false;
    }
    last_flush_request = facts.flush_requested;
    if (reasons) {
        silent_frames = 0;
        record(control, reasons);
        return false;
    }
    bool silent = true;
    const auto channels = static_cast<std::size_t>(input.channels > 0 ? input.channels : 0);
    for (std::size_t c = 0; c < channels && silent; ++c)
        silent = plugin_sleep_silent(input.data + c, frames, channels);
    if (silent && key_left) silent = plugin_sleep_silent(key_left, frames, 1);
    if (silent && key_right) silent = plugin_sleep_silent(key_right, frames, 1);
    if (!silent) {
        silent_frames = 0;
        record(control, 1u << kHoldInput);
        return false;
    }
    const double rate = transport && transport->sample_rate > 0.0 ? transport->sample_rate : 44100.0;
    // At 48000 with no latency or tail, the five-second floor wins and the window is 240000
    // frames; a tail of 480000 plus one second makes it 528000.
    std::int64_t window = std::max(facts.latency + facts.tail + static_cast<std::int64_t>(rate),
                                   static_cast<std::int64_t>(5.0 * rate));
    if (facts.infinite_tail) window = std::max(window, static_cast<std::int64_t>(10.0 * rate));
    if (silent_frames < window) {
        counting = 1;
        record(control, 1u << kHoldQuiet);
        return false;
    }
    // The silent run is kept while asleep, so the next silent block sleeps at once, without a new
    // window.
    sleeping = 1;
    record(control, 0);
    return true;
}

void PluginSleepGate::after_process(const AudioBuffer* output, std::size_t frames) {
    // A null output, or a block not marked as counting, clears the run. Calling this after a block
    // that slept would therefore start the window again.
    if (output && counting) {
        bool silent = true;
        const auto channels = static_cast<std::size_t>(output->channels > 0 ? output->channels : 0);
        for (std::size_t c = 0; c < channels && silent; ++c)
            silent = plugin_sleep_silent(output->data + c, frames, channels);
        silent_frames = silent ? silent_frames + static_cast<std::int64_t>(frames) : 0;
    } else {
        silent_frames = 0;
    }
    counting = 0;
}

}  // namespace zendri
