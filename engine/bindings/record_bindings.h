#pragma once
// Bodies of the device, statistics, lock, profiler, continuity and recording
// records' computed members and representations, kept apart from their
// registration so they can be tested and reused.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "engine/bindings/node_exposure.h"

#include <string>
#include <vector>

#include "engine/core/audio_engine.h"
#include "engine/core/callback_stats.h"
#include "engine/core/device_types.h"
#include "engine/core/graph_lock.h"
#include "engine/core/recording_target.h"
#include "engine/graph/profile_report.h"
#include "engine/graph/sleep_report.h"

namespace zendri::bindings {

std::string audio_device_info_repr(const AudioDeviceInfo& info);
std::string audio_stats_repr(const AudioStats& stats);
std::string device_events_repr(const DeviceEvents& events);

std::string graph_lock_window_reason_name(const GraphLockWindow& window);
double graph_lock_window_silence_ms(const GraphLockWindow& window);
std::vector<std::string> graph_lock_window_nested_reason_names(const GraphLockWindow& window);
std::string graph_lock_window_repr(const GraphLockWindow& window);

std::string node_profile_row_repr(const NodeProfileRow& row);
std::string sleep_row_repr(const SleepRow& row);
// The 14 hold names in hold order, each mapped to its block count.
pybind11::dict sleep_stat_holds(const SleepStat& stat);

std::string recording_target_spec_repr(const RecordingTargetSpec& spec);
std::string recording_target_result_repr(const RecordingTargetResult& result);

// A new one-dimensional float32 array holding a copy of `samples`.
pybind11::array_t<float> float32_array(const std::vector<float>& samples);

// The engine's own generator is read by the audio thread while Python writes
// it, so each value is stored and loaded whole.
float sine_generator_frequency(const SineGenerator& sine);
void sine_generator_set_frequency(SineGenerator& sine, float hz);
float sine_generator_amplitude(const SineGenerator& sine);
void sine_generator_set_amplitude(SineGenerator& sine, float gain);
void sine_generator_reset(SineGenerator& sine);

}  // namespace zendri::bindings
