#pragma once
// Bodies of the module-level utility functions: device lists, process probes,
// the scanner's crash guard and whole-buffer stretching. Kept apart from the
// registration so they can be tested and reused.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/device_types.h"

namespace zendri::bindings {

// The device list and defaults with the audio system initialised for the
// call (PortAudio counts initialisations, so an open engine is not disturbed).
std::vector<AudioDeviceInfo> enumerate_devices();
int default_output_device();
int default_input_device();

// Fatal signals end the process at once with status 128 + signal, on an
// alternate stack, so a crashing plug-in in the scan child leaves no core.
void install_crash_exit_handler();

// The calling thread's MXCSR.
std::uint64_t read_current_fp_mode() noexcept;

// Resident set size from /proc/self/statm in bytes; 0 when unreadable.
std::uint64_t process_rss_bytes() noexcept;

// Native-endian float32 samples; a trailing partial sample is ignored.

// "varispeed" (exact spelling) reads the buffer tape-style, "cheaper" stretches
// with the cheaper preset, anything else with the default preset.
std::vector<float> stretch_buffer(const std::vector<float>& samples, int channels, double sample_rate, double ratio,
                                  double semitones, const std::string& mode);

// (input latency, output latency) of the default preset.
std::pair<int, int> stretch_latencies(int channels, double sample_rate);

}  // namespace zendri::bindings
