// Device, statistics, lock, profiler, continuity and recording records, and
// the test tone generator.
#include <pybind11/numpy.h>
#include "engine/bindings/interpreter_lock.h"
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <stdexcept>
#include <string>

#include <algorithm>
#include <cstdint>

#include "engine/bindings/record_bindings.h"
#include "engine/core/continuity_probe.h"
#include "engine/module/module_body.h"

namespace py = pybind11;

namespace zendri::module {

namespace {

// Exposes engine reports to Python as records that are read-only but for two types: the recording
// target spec and the sine generator, whose values Python can set. Most fields are passed through
// unchanged by one macro. Where the C++ form does not suit Python, a small function converts it on
// each read: signed counters become unsigned, a wide frame count is saturated and sample buffers
// become arrays. The profiler's clock benchmark is the one free function, and the limit here
// bounds how many iterations it accepts.
constexpr std::uint64_t kMaxClockBenchmarkIterations = 100'000'000;

// Counters the engine keeps in signed words are never negative; Python sees
// them unsigned, as the records define them.
template <class Record, class Field>
auto as_u64(Field Record::*field) {
    // The lambda keeps its own copy of the member pointer, so the getter stays valid after as_u64
    // returns. A count of 5 stays 5, but -1 would come out as 18446744073709551615, which is why
    // this may be used only for fields that never go below zero.
    return [field](const Record& r) { return static_cast<std::uint64_t>(r.*field); };
}

}  // namespace

#define RO(cls, f) .def_readonly(#f, &cls::f)

void register_device_stats(py::module_& m) {
    Class<AudioDeviceInfo>(m, "AudioDeviceInfo", value_class)
        RO(AudioDeviceInfo, index) RO(AudioDeviceInfo, name) RO(AudioDeviceInfo, max_input_channels)
        RO(AudioDeviceInfo, max_output_channels) RO(AudioDeviceInfo, default_sample_rate)
        RO(AudioDeviceInfo, is_default_input) RO(AudioDeviceInfo, is_default_output)
        .def("__repr__", &bindings::audio_device_info_repr);

    using S = AudioStats;
    // Signed counters go through as_u64 and the remaining fields through RO. A new signed counter
    // should take the first route, or Python would see it as a signed value, unlike its
    // neighbours.
    Class<S>(m, "AudioStats", value_class)
        RO(S, callback_avg_us) RO(S, callback_max_us)
        .def_property_readonly("xrun_count", as_u64(&S::xrun_count))
        RO(S, buffer_utilization) RO(S, callback_p95_us) RO(S, callback_p99_us) RO(S, callback_p999_us)
        RO(S, callback_p9999_us) RO(S, callback_max_since_reset_us) RO(S, callback_count)
        .def_property_readonly("deadline_miss_count", as_u64(&S::deadline_miss_count))
        RO(S, budget_us)
        .def_property_readonly("silence_callback_count", as_u64(&S::silence_callback_count))
        .def_property_readonly("silence_frame_count", as_u64(&S::silence_frame_count))
        .def_property_readonly("graph_lock_window_count", as_u64(&S::graph_lock_window_count))
        RO(S, callback_telemetry_count)
        RO(S, last_callback_frame_count)
        .def_property_readonly("command_queue_depth_watermark", as_u64(&S::command_queue_depth_watermark))
        .def("__repr__", &bindings::audio_stats_repr);
}

void register_graph_lock_reason(py::module_& m) {
    // The strings are what Python code sees and are written by hand beside the C++ names. A reason
    // added to the C++ enumeration has no Python name until it also gets a line here.
    Enum<GraphLockReason>(m, "GraphLockReason")
        .value("Unspecified", GraphLockReason::Unspecified)
        .value("DeviceReconfig", GraphLockReason::DeviceReconfig)
        .value("TempoChange", GraphLockReason::TempoChange)
        .value("TimelineSwap", GraphLockReason::TimelineSwap)
        .value("TrackSetup", GraphLockReason::TrackSetup)
        .value("SfzLoad", GraphLockReason::SfzLoad)
        .value("PluginInsert", GraphLockReason::PluginInsert)
        .value("PluginRemove", GraphLockReason::PluginRemove)
        .value("PluginRouting", GraphLockReason::PluginRouting)
        .value("PluginParamFlush", GraphLockReason::PluginParamFlush)
        .value("PluginStateRestore", GraphLockReason::PluginStateRestore)
        .value("PluginSandboxBlock", GraphLockReason::PluginSandboxBlock)
        .value("PdcSolve", GraphLockReason::PdcSolve)
        .value("RecordingEdge", GraphLockReason::RecordingEdge)
        .value("OfflineRender", GraphLockReason::OfflineRender)
        .value("ProjectBoundary", GraphLockReason::ProjectBoundary)
        .value("RoutingEdit", GraphLockReason::RoutingEdit)
        .value("PresetLoad", GraphLockReason::PresetLoad)
        .value("ControlExplicit", GraphLockReason::ControlExplicit);
}

// Small types are registered before the rows that carry them, and rows before their report, so
// that the docstrings pybind11 writes at registration show Python type names and not C++ ones.
void register_profile_reports(py::module_& m) {
    Class<ProfileStat>(m, "ProfileStat", value_class)
        RO(ProfileStat, blocks) RO(ProfileStat, total_us) RO(ProfileStat, mean_us) RO(ProfileStat, min_us)
        RO(ProfileStat, max_us) RO(ProfileStat, sd_us) RO(ProfileStat, sd_valid) RO(ProfileStat, window_current);

    Class<NodeProfileRow>(m, "NodeProfileRow", value_class)
        RO(NodeProfileRow, scope) RO(NodeProfileRow, kind) RO(NodeProfileRow, name) RO(NodeProfileRow, host)
        RO(NodeProfileRow, node_id) RO(NodeProfileRow, index) RO(NodeProfileRow, slot)
        RO(NodeProfileRow, inline_insert) RO(NodeProfileRow, sandboxed) RO(NodeProfileRow, stat)
        .def("__repr__", &bindings::node_profile_row_repr);

    Class<NodeProfileReport>(m, "NodeProfileReport", value_class)
        RO(NodeProfileReport, enabled) RO(NodeProfileReport, epoch) RO(NodeProfileReport, tick_ns)
        RO(NodeProfileReport, consistent) RO(NodeProfileReport, read_attempts) RO(NodeProfileReport, block_seq)
        RO(NodeProfileReport, rows);

    // holds is produced by a function and not read as a field, so its docstring fixes the order of
    // the reasons. That order has to stay in step with what sleep_stat_holds returns.
    Class<SleepStat>(m, "SleepStat", value_class)
        RO(SleepStat, window_current) RO(SleepStat, evaluated) RO(SleepStat, render_skipped) RO(SleepStat, slept)
        .def_property_readonly("holds", &bindings::sleep_stat_holds,
                               "blocks each reason held the node short of a full sleep: voices, events, unflushed, "
                               "retiring, bank, space_tail, ramp, pending")
        RO(SleepStat, scans) RO(SleepStat, scan_refusals) RO(SleepStat, wakes) RO(SleepStat, state);

    Class<SleepRow>(m, "SleepRow", value_class)
        RO(SleepRow, kind) RO(SleepRow, node_id) RO(SleepRow, index) RO(SleepRow, stat)
        .def("__repr__", &bindings::sleep_row_repr);

    Class<SleepReport>(m, "SleepReport", value_class)
        RO(SleepReport, enabled) RO(SleepReport, epoch) RO(SleepReport, consistent) RO(SleepReport, read_attempts)
        RO(SleepReport, block_seq) RO(SleepReport, rows);

    // A plain number set once when the module is built: reading it asks the engine nothing, and
    // assigning to it from Python changes nothing in the engine.
    m.attr("IDLE_GATING_QUIET_CONFIRM_SECONDS") = 0.2;

    Class<ProfileClockBenchmark>(m, "ProfileClockBenchmark", value_class)
        RO(ProfileClockBenchmark, iterations) RO(ProfileClockBenchmark, clock_ns_per_read)
        RO(ProfileClockBenchmark, record_ns_per_call) RO(ProfileClockBenchmark, tick_ns);

    // The argument is unsigned, so pybind11 refuses a negative count before the lambda runs and
    // only the upper bound needs a check. 100000000 is accepted and 100000001 raises ValueError.
    // The default of 200000 is 500 times below the limit; at 50 ns an iteration it takes 10 ms,
    // and the limit 5 seconds.
    def_checked(m, "node_profiler_clock_benchmark",
          [](std::uint64_t iterations) {
              // A benchmark call, not a wait: bounded so a careless count cannot hold the thread for hours.
              if (iterations > kMaxClockBenchmarkIterations)
                  throw std::invalid_argument("node_profiler_clock_benchmark: iterations must be at most " +
                                              std::to_string(kMaxClockBenchmarkIterations));
              return profile_clock_benchmark(iterations);
          },
          py::arg("iterations") = 200000,
          bindings::Released(),
          "MP2: the profiler's own cost on this silicon \u2014 ns per clock read and ns per node boundary "
          "(read + cell record), over back-to-back calls. Device-free.");
}

void register_lock_telemetry(py::module_& m) {
    using W = GraphLockWindow;
    // reason_name, nested_reason_names and silence_ms are computed from the window on each read,
    // so they need no storage of their own. The raw reason and mask stay available beside the
    // readable names, for code that compares values and not text.
    Class<W>(m, "GraphLockWindow", value_class)
        RO(W, seq) RO(W, reason)
        .def_property_readonly("reason_name", &bindings::graph_lock_window_reason_name)
        RO(W, silence_callbacks) RO(W, silence_frames) RO(W, held_ms) RO(W, sample_rate)
        .def_property_readonly("silence_ms", &bindings::graph_lock_window_silence_ms)
        RO(W, callback_seq_start) RO(W, callback_seq_end) RO(W, operation_id) RO(W, operation_name)
        RO(W, lock_site) RO(W, nested_reason_mask)
        .def_property_readonly("nested_reason_names", &bindings::graph_lock_window_nested_reason_names)
        RO(W, acquisition_count) RO(W, participant_operation_ids) RO(W, participant_operation_names)
        RO(W, participant_lock_sites)
        .def("__repr__", &bindings::graph_lock_window_repr);

    using T = CallbackTelemetry;
    // This record keeps the steady clock time apart from the stream times for input, current and
    // output. Look at time_info_valid before relying on those stream times.
    Class<T>(m, "CallbackTelemetry", value_class)
        RO(T, seq) RO(T, steady_time_ns)
        // A callback's frame count is a 32-bit quantity; the engine's wider word
        // is saturated rather than wrapped.
        .def_property_readonly("frame_count",
                               [](const T& t) {
                                   // A count of 4294967808 would wrap to 512 in a bare cast and
                                   // look like a normal block; saturated, it reads 4294967295 and
                                   // stands out. The explicit 64-bit template argument lets
                                   // std::min compare two operands that may differ in type, and
                                   // the cast comes after the limit, so it cannot lose bits.
                                   return static_cast<std::uint32_t>(
                                       std::min<std::uint64_t>(t.frame_count, 0xFFFFFFFFu));
                               })
        RO(T, sample_rate) RO(T, inter_arrival_us) RO(T, expected_period_us) RO(T, status_flags)
        RO(T, time_info_valid) RO(T, input_buffer_adc_time) RO(T, current_time) RO(T, output_buffer_dac_time)
        RO(T, graph_locked) RO(T, graph_window_seq) RO(T, operation_id);
}

void register_continuity_records(py::module_& m) {
    using K = ContinuityStreamChunk;
    // output does not use RO because pybind11/stl.h turns a std::vector member into a Python list
    // with one float object per sample, which is costly for audio. The conversion runs on every
    // read of the property, so code that uses the samples repeatedly should keep the result.
    Class<K>(m, "ContinuityStreamChunk", value_class)
        .def_property_readonly("output", [](const K& k) { return bindings::float32_array(k.output); })
        RO(K, total_frames) RO(K, dropped_frames);

    using C = ContinuityCaptureSnapshot;
    // Both sample buffers get the same array conversion as the stream chunk. Check
    // loopback_available before using loopback_input. When dropped_frames is not zero,
    // retained_start_frame matters for placing the kept samples within the whole capture.
    Class<C>(m, "ContinuityCaptureSnapshot", value_class)
        .def_property_readonly("internal_output", [](const C& c) { return bindings::float32_array(c.internal_output); })
        .def_property_readonly("loopback_input", [](const C& c) { return bindings::float32_array(c.loopback_input); })
        RO(C, sample_rate) RO(C, capacity_frames) RO(C, total_frames) RO(C, retained_start_frame)
        RO(C, dropped_frames) RO(C, loopback_available) RO(C, callback_seq_start) RO(C, callback_seq_end)
        RO(C, probe_start_frame) RO(C, tone_hz) RO(C, tone_amplitude) RO(C, click_interval_frames)
        RO(C, click_amplitude) RO(C, click_width_frames);
}

void register_device_events(py::module_& m) {
    // Reading a flag does not clear it, as each member is a plain read-only field. Several flags
    // can be looked at in turn on one record without losing any.
    Class<DeviceEvents>(m, "DeviceEvents", value_class)
        RO(DeviceEvents, stream_died) RO(DeviceEvents, device_gone) RO(DeviceEvents, default_output_changed)
        RO(DeviceEvents, sample_rate_changed) RO(DeviceEvents, new_sample_rate)
        .def("__repr__", &bindings::device_events_repr);
}

void register_recording_targets(py::module_& m) {
    using S = RecordingTargetSpec;
    // Python passes either no arguments or all four, as none has a default. RecordingTargetSpec(2,
    // 0, 1, "take.wav") means track 2, input channel 0 and one channel. The braces rely on member
    // order, and the first three share a type, so swapping two of them in the struct would still
    // compile and mix up the values. path is taken by value and moved, which saves a second copy
    // of the string.
    Class<S>(m, "RecordingTargetSpec", value_class)
        .def(py::init<>())
        .def(py::init([](std::int32_t track_index, std::int32_t input_channel, std::int32_t channels,
                         std::string path) { return S{track_index, input_channel, channels, std::move(path)}; }),
             py::arg("track_index"), py::arg("input_channel"), py::arg("channels"), py::arg("path"))
        .def_readwrite("track_index", &S::track_index)
        .def_readwrite("input_channel", &S::input_channel)
        .def_readwrite("channels", &S::channels)
        .def_readwrite("path", &S::path)
        .def("__repr__", &bindings::recording_target_spec_repr);

    using R = RecordingTargetResult;
    // Python can create an empty result but not fill it in. Read ok and error together with
    // frames_written, because a file that stopped growing may still hold the frames written before
    // that.
    Class<R>(m, "RecordingTargetResult", value_class)
        .def(py::init<>())
        RO(R, track_index) RO(R, input_channel) RO(R, channels) RO(R, path) RO(R, frames_written) RO(R, ok)
        .def_readonly("error", &R::error,
                      "The errno that stopped the file growing (a full disk, a failed write, the most a WAV file "
                      "can hold), or 0.")
        .def("__repr__", &bindings::recording_target_result_repr);
}

void register_sine_generator(py::module_& m) {
    // The third initialiser, always 0.0, is state that Python can neither pass nor read. Frequency
    // and amplitude go through accessor functions and not def_readwrite, so how they are loaded
    // and stored is decided in one place; a new adjustable value should follow the same pattern.
    // Called without arguments, the constructor gives 440 and 0.3.
    Class<SineGenerator>(m, "SineGenerator")
        .def(py::init([](float frequency, float amplitude) { return SineGenerator{frequency, amplitude, 0.0}; }),
             py::arg("frequency") = 440.0f, py::arg("amplitude") = 0.3f)
        .def_property("frequency", lock_free, &bindings::sine_generator_frequency,
                      &bindings::sine_generator_set_frequency)
        .def_property("amplitude", lock_free, &bindings::sine_generator_amplitude,
                      &bindings::sine_generator_set_amplitude)
        .def("reset", lock_free, &bindings::sine_generator_reset);
}

}  // namespace zendri::module
