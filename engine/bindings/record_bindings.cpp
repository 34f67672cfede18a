/*
 * Turns the engine's device, timing, lock, profiling and recording records into text and values
 * for Python, and gives access to the sine generator's fields. Each representation is built from
 * the one record passed in, with `fixed6` formatting the measured times, and nothing is kept
 * between calls. The sine generator functions differ from the rest: their values are shared with
 * the audio thread, so they go through relaxed atomics.
 */
#include "engine/bindings/record_bindings.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "engine/bindings/timeline_bindings.h"

namespace zendri::bindings {

namespace {

const char* digit(bool flag) { return flag ? "1" : "0"; }

// GraphLockWindow.reason is one byte, so bits above the named reasons carry
// no name.
constexpr unsigned kNamedReasons = 20;

}  // namespace

std::string audio_device_info_repr(const AudioDeviceInfo& info) {
    return "<AudioDeviceInfo '" + info.name + "' idx=" + std::to_string(info.index) + ">";
}

std::string audio_stats_repr(const AudioStats& s) {
    // Truncated toward zero, not rounded: 0.759 is a 75 % load. Formatted from
    // the truncated double so that no value can overflow an integer conversion
    // (adding 0.0 turns a truncated -0.4 into "0", not "-0").
    char load[64];
    // The write is bounded by the buffer: a finite load longer than 63 characters is cut, and an
    // infinite one comes out as `inf`.
    std::snprintf(load, sizeof load, "%.0f", std::trunc(s.buffer_utilization * 100.0) + 0.0);
    return "<AudioStats avg=" + fixed6(s.callback_avg_us) + "us max=" + fixed6(s.callback_max_us) +
           "us p99=" + fixed6(s.callback_p99_us) + "us xruns=" +
           std::to_string(static_cast<std::uint64_t>(s.xrun_count)) +
           " misses=" + std::to_string(static_cast<std::uint64_t>(s.deadline_miss_count)) +
           " load=" + load + "%>";
}

std::string device_events_repr(const DeviceEvents& e) {
    return std::string("<DeviceEvents died=") + digit(e.stream_died) + " gone=" + digit(e.device_gone) +
           " default=" + digit(e.default_output_changed) + " rate=" + digit(e.sample_rate_changed) + ">";
}

std::string graph_lock_window_reason_name(const GraphLockWindow& w) {
    return graph_lock_reason_name(static_cast<GraphLockReason>(w.reason));
}

double graph_lock_window_silence_ms(const GraphLockWindow& w) {
    // Written as a negated test so that a NaN rate is refused along with zero and negative ones.
    if (!(w.sample_rate > 0.0)) return 0.0;
    // Frames become seconds, then milliseconds: 480 silent frames at 48000 Hz give 10.0.
    return static_cast<double>(w.silence_frames) / w.sample_rate * 1000.0;
}

std::vector<std::string> graph_lock_window_nested_reason_names(const GraphLockWindow& w) {
    std::vector<std::string> names;
    // Bit n stands for the reason whose enum value is n, so a mask of 5 gives the names of reasons
    // 0 and 2. Names come out in bit order, not in the order the reasons nested, and a mask of 0
    // gives an empty list.
    for (unsigned bit = 0; bit < kNamedReasons; ++bit)
        if (w.nested_reason_mask & (std::uint64_t{1} << bit))
            names.emplace_back(graph_lock_reason_name(static_cast<GraphLockReason>(bit)));
    return names;
}

std::string graph_lock_window_repr(const GraphLockWindow& w) {
    return "<GraphLockWindow #" + std::to_string(w.seq) + " " + graph_lock_window_reason_name(w) +
           " silence=" + std::to_string(w.silence_callbacks) + " frames=" + std::to_string(w.silence_frames) +
           " op=" + std::to_string(w.operation_id) + ":" + w.operation_name + " held=" + fixed6(w.held_ms) + "ms>";
}

std::string node_profile_row_repr(const NodeProfileRow& row) {
    std::string text = "<NodeProfileRow " + row.scope + ":" + row.kind;
    if (!row.name.empty()) text += " '" + row.name + "'";
    return text + " id=" + std::to_string(row.node_id) + " blocks=" + std::to_string(row.stat.blocks) +
           " mean_us=" + fixed6(row.stat.mean_us) + ">";
}

std::string sleep_row_repr(const SleepRow& row) {
    return "<SleepRow " + row.kind + " id=" + std::to_string(row.node_id) +
           " evaluated=" + std::to_string(row.stat.evaluated) + " slept=" + std::to_string(row.stat.slept) +
           " render_skipped=" + std::to_string(row.stat.render_skipped) + ">";
}

pybind11::dict sleep_stat_holds(const SleepStat& stat) {
    pybind11::dict holds;
    // Reasons with a zero count get an entry too, so callers can look up a hold name without
    // testing for it.
    for (int reason = 0; reason < kSleepHoldReasons; ++reason)
        holds[sleep_hold_name(reason)] = stat.holds[reason];
    return holds;
}

std::string recording_target_spec_repr(const RecordingTargetSpec& s) {
    return "<RecordingTargetSpec track=" + std::to_string(s.track_index) + " in=" +
           std::to_string(s.input_channel) + " ch=" + std::to_string(s.channels) + " path='" + s.path + "'>";
}

std::string recording_target_result_repr(const RecordingTargetResult& r) {
    return "<RecordingTargetResult track=" + std::to_string(r.track_index) + " in=" +
           std::to_string(r.input_channel) + " ch=" + std::to_string(r.channels) +
           " frames=" + std::to_string(r.frames_written) + " ok=" + (r.ok ? "true" : "false") + ">";
}

pybind11::array_t<float> float32_array(const std::vector<float>& samples) {
    pybind11::array_t<float> out(static_cast<pybind11::ssize_t>(samples.size()));
    // An empty vector may hand out a null `data()`, which `memcpy` must not be given even for zero
    // bytes.
    if (!samples.empty()) std::memcpy(out.mutable_data(), samples.data(), samples.size() * sizeof(float));
    return out;
}

float sine_generator_frequency(const SineGenerator& sine) {
    // `std::atomic_ref<float>` needs a non-const reference, so the const is cast away for a load
    // that writes nothing. Relaxed order keeps the value whole but orders nothing else: a
    // frequency and an amplitude set one after the other may be seen by another thread in either
    // order.
    return std::atomic_ref<float>(const_cast<float&>(sine.frequency)).load(std::memory_order_relaxed);
}

void sine_generator_set_frequency(SineGenerator& sine, float hz) {
    std::atomic_ref<float>(sine.frequency).store(hz, std::memory_order_relaxed);
}

float sine_generator_amplitude(const SineGenerator& sine) {
    return std::atomic_ref<float>(const_cast<float&>(sine.amplitude)).load(std::memory_order_relaxed);
}

void sine_generator_set_amplitude(SineGenerator& sine, float gain) {
    std::atomic_ref<float>(sine.amplitude).store(gain, std::memory_order_relaxed);
}

void sine_generator_reset(SineGenerator& sine) {
    std::atomic_ref<double>(sine.phase).store(0.0, std::memory_order_relaxed);
}

}  // namespace zendri::bindings
