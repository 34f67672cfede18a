// The compressor's audio processor: one object with no threads, locks or host
// types. The real-time runtime owns one and is its only caller.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "compressor/dsp.h"
#include "compressor/parameters.h"

namespace zendri::compressor {

// Upper bound for max_frames in a configuration, and so for the copy buffers.
inline constexpr std::uint32_t kMaxBlockFrames = 4096;
inline constexpr std::uint32_t kMaxEvents = 256;
// Bounds the length of one ramp, which may therefore span many blocks, and the max_frames accepted
// by validate_events().
inline constexpr std::uint32_t kMaxRampFrames = 65536;

// Compared field by field, which is how request_configuration() recognises a request that is
// already in use.
struct Configuration {
  double sample_rate = 48000;
  std::uint32_t channels = 2;
  std::uint32_t max_frames = kMaxBlockFrames;

  bool operator==(const Configuration&) const = default;
};

struct BusConfiguration {
  Configuration main;
  std::uint32_t sidechain_channels = 0;
  // latency_samples() turns this into whole samples; 0 means no delay line.
  double lookahead_ms = 0;

  bool operator==(const BusConfiguration&) const = default;
};

// requested and applied differ while a request waits and after a rejection. The generation counts
// successful preparations, not requests.
struct ConfigurationSnapshot {
  enum : std::int32_t { kNever = 0, kWaiting = 1, kApplied = 2, kRejected = 3 };
  std::int32_t status = kNever;
  BusConfiguration requested;
  BusConfiguration applied;
  std::uint64_t generation = 0;
};

// The values match the places in weights_: normal output first, detector signal second, removed
// part third.
enum Monitor : std::int32_t { kMonitorNormal = 0, kMonitorSidechain = 1, kMonitorDelta = 2 };

// The buffers belong to the caller. Only as many entries as the configured channels are read, and
// for an empty block none are.
struct AudioBlock {
  std::uint32_t frames = 0;
  const float* inputs[2] = {nullptr, nullptr};
  float* outputs[2] = {nullptr, nullptr};
  const float* sidechains[2] = {nullptr, nullptr};
  bool sidechain = false;  // the host delivered sidechain audio in this block
};

// One parameter change, either a set or a piece of a host ramp. A list must be sorted by offset,
// with order rising strictly among events on the same sample.
struct Event {
  std::uint32_t offset = 0;
  std::uint32_t parameter = 0;
  double value = 0;  // a set: plain value; a ramp: normalised end value
  std::uint64_t order = 0;
  std::uint32_t ramp_frames = 0;  // 0 for a set
  // Normalised like the end value of a ramp, and the start of the whole ramp, not of the piece in
  // this block.
  double ramp_start = 0;
  // Frames of the ramp already played before offset. A 1000 frame ramp that continues after 400
  // frames has position 400, and its next sample lies at 401/1000.
  std::uint32_t ramp_position = 0;
};

// Readings for one block, from first_sample up to but not including end_sample. Peaks and maxima
// start from 0 in each block, while generation and faults are running counts.
struct MeterSnapshot {
  std::uint64_t first_sample = 0;
  std::uint64_t end_sample = 0;
  std::uint64_t generation = 0;
  std::uint64_t faults = 0;
  double input_peak[2] = {0, 0};
  double output_peak[2] = {0, 0};
  double maximum_channel_reduction_db[2] = {0, 0};
  // Reduction on the last sample; an empty block repeats the earlier reading.
  double end_channel_reduction_db[2] = {0, 0};
  double maximum_wet_reduction_db = 0;
  double end_wet_reduction_db = 0;
};

struct RoutingSnapshot {
  bool external_requested = false;
  bool connected = false;
  bool external_missing = false;
  // The share in use at the end of the block, which can lie between 0 and 1 while the source
  // glides.
  double external_mix = 0;
};

// One moment of both channels in the delay line. It has to stay plain numbers, because
// reset_audio() clears it with memset.
struct DelayFrame {
  double raw[2];
  double gained[2];
  double detector[2];
};

using LatencyListener = void (*)(void* context, std::uint32_t latency, std::uint64_t latency_generation);

bool supported(const Configuration& c) noexcept;
bool valid_configuration(const BusConfiguration& b) noexcept;
std::uint32_t latency_samples(const BusConfiguration& b) noexcept;
int validate_events(std::span<const Event> events, std::uint32_t frames, std::uint32_t max_frames) noexcept;

// Prepare first, then activate, process and deactivate. Most calls made in the wrong state give 3
// and change nothing. Audio buffers are allocated only while preparing, so process() needs no
// memory of its own.
class Compressor {
 public:
  Compressor() noexcept;
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  int request_configuration(const BusConfiguration& b) noexcept;
  int adopt_configuration() noexcept;
  int reject_configuration() noexcept;
  int prepare(const Configuration& c) noexcept;
  int prepare_buses(const BusConfiguration& b) noexcept;
  static bool supports(Parameter id) noexcept { return id >= 1 && id <= parameter_count; }
  int set_parameters(const Values& values) noexcept;
  int set_monitor(Monitor mode) noexcept;
  int activate() noexcept;
  int deactivate() noexcept;
  int reset() noexcept;
  int reset_audio() noexcept;
  int set_latency_listener(LatencyListener listener, void* context) noexcept;
  // process() makes this check itself, so a separate call serves only to test a block beforehand.
  int validate_process(const AudioBlock& block, std::span<const Event> events) const noexcept;
  int process(const AudioBlock& block, std::span<const Event> events) noexcept;
  std::size_t owned_bytes() const noexcept;

  const Configuration& main() const noexcept { return main_; }
  const BusConfiguration& bus() const noexcept { return bus_; }
  const ConfigurationSnapshot& configuration() const noexcept { return configuration_; }
  std::uint32_t latency() const noexcept { return latency_; }
  std::uint64_t latency_generation() const noexcept { return latency_generation_; }
  const RoutingSnapshot& routing() const noexcept { return routing_; }
  const MeterSnapshot& meters() const noexcept { return meters_; }
  const Values& values() const noexcept { return values_; }
  const Values& current() const noexcept { return current_; }
  std::uint64_t position() const noexcept { return position_; }
  std::uint64_t generation() const noexcept { return generation_; }
  std::uint64_t faults() const noexcept { return faults_; }
  Monitor monitor() const noexcept { return monitor_; }
  const std::array<double, 3>& weights() const noexcept { return weights_; }
  bool prepared() const noexcept { return prepared_; }
  bool active() const noexcept { return active_; }
  const SidechainFilter& filter() const noexcept { return filter_; }

 private:
  // The gliding value that audio is computed with, as opposed to target(), the value last set. Ids
  // start at 1, and 0 would index outside the array.
  double in_use(Parameter id) const noexcept { return current_[id - 1]; }
  double target(Parameter id) const noexcept { return values_[id - 1]; }
  EnvelopeParameters envelope_times(const Values& v) const noexcept;
  void apply_change(Parameter id, double value) noexcept;
  void push_marked_work() noexcept;
  void recompute_gains() noexcept;
  double repair(double sample) noexcept;
  double quiet_power(const CurveParameters& c) noexcept;
  bool below_curve(double detected_power, const CurveParameters& c) noexcept;
  bool resting(const AudioBlock& block, std::span<const Event> events) noexcept;
  void process_resting(const AudioBlock& block, MeterSnapshot& m) noexcept;
  float output_sample(double x, double g, double a, double sigma, double mix, double bypass) const noexcept;

  // The same as bus_.main, and kept in step with it by prepare_buses().
  Configuration main_;
  BusConfiguration bus_;
  ConfigurationSnapshot configuration_;
  LatencyListener latency_listener_ = nullptr;
  void* latency_context_ = nullptr;
  // Rises when the latency or the sample rate changes, and on the first preparation.
  std::uint64_t latency_generation_ = 0;
  std::uint32_t latency_ = 0;
  // Stays below latency_ while there is a delay line, and is not used otherwise.
  std::uint32_t delay_index_ = 0;
  std::unique_ptr<DelayFrame[]> delay_;
  RoutingSnapshot routing_;
  // The targets. current_ moves towards them by step_ per sample, and reset_audio() sets the two
  // equal.
  Values values_;
  Values current_;
  Values step_{};
  std::array<std::uint32_t, parameter_count> steps_left_{};
  PeakRmsDetector detectors_[2];
  GainEnvelope envelopes_[2];
  SidechainFilter filter_;
  std::unique_ptr<float[]> inputs_[2];
  std::unique_ptr<float[]> sidechains_[2];
  std::uint32_t input_capacity_ = 0;  // floats per input copy buffer
  std::uint32_t sidechain_capacity_ = 0;
  std::uint64_t position_ = 0;
  // Counts changes of the target values, not the steps of a glide.
  std::uint64_t generation_ = 0;
  std::uint64_t faults_ = 0;
  // Bit k marks a glide of the parameter with id k + 1. An entry of steps_left_ or step_ has
  // meaning only while its bit is set.
  std::uint32_t ramping_ = 0;
  // Length of a parameter glide and of a monitor fade, worked out again for each sample rate.
  std::uint32_t ramp_steps_;
  // Linear forms of four decibel values in current_, refreshed by recompute_gains().
  double input_gain_ = 1, makeup_gain_ = 1, output_gain_ = 1, trim_gain_ = 1;
  Monitor monitor_ = kMonitorNormal;
  std::array<double, 3> weights_{1, 0, 0};
  std::array<double, 3> weight_targets_{1, 0, 0};
  std::array<double, 3> weight_steps_{0, 0, 0};
  std::uint32_t monitor_steps_left_ = 0;
  bool prepared_ = false;
  bool active_ = false;
  // Set by apply_change() and cleared by push_marked_work() once the new values have been handed
  // on.
  bool envelope_dirty_ = false;
  bool window_dirty_ = false;
  bool filter_dirty_ = false;
  MeterSnapshot meters_;
  // The host's ramps running in this block, one bit per parameter, so that
  // a block without any costs no per-sample scan of the parameters.
  std::uint32_t host_ramping_ = 0;
  static_assert(parameter_count <= 32);
  // An entry is valid only while its bit in host_ramping_ is set; others may hold old events.
  std::array<Event, parameter_count> host_ramps_{};
  // Below this power the static curve gives no reduction for the threshold
  // and knee it was worked out for (kept so that settled values cost no
  // logarithm per sample).
  double quiet_power_ = -1;
  double quiet_threshold_db_ = 0;
  // No knee of zero width or more equals this start value, so the first use works out
  // quiet_power_.
  double quiet_knee_db_ = -1;
};

}  // namespace zendri::compressor
