/*
 * Reduces the level of mono or stereo audio block by block, steered by the signal itself or by a
 * sidechain. A configuration is built while the object is inactive, and process() runs only
 * between activate() and deactivate(). For each sample, events change the target values, the
 * values in use glide towards them, and the detector, static curve and envelope turn a power into
 * decibels of reduction. That reduction is applied to the audio after an optional lookahead delay.
 * A block that needs no reduction takes a shorter path which does the same bookkeeping. Integer
 * results are 0 for success and a nonzero code for refusal.
 */
#include "compressor/compressor.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

#include "compressor/state.h"

namespace zendri::compressor {

namespace {

// Larger samples are held at this size and counted as faults, while samples under kTinyInput
// become 0 without being counted.
constexpr double kMaxInput = 1e6;
constexpr double kTinyInput = 1e-30;
// The two constants meet: 10 * log10(1e-24) is -240, so the level does not jump where the
// logarithm is left out.
constexpr double kSilentLevelDb = -240;
constexpr double kMinDetectorPower = 1e-24;

// For amplitudes, not powers: 20 dB gives 10 and -20 dB gives 0.1.
double db_to_gain(double db) { return std::pow(10.0, db * 0.05); }

// Zeroed storage, or null when memory runs out.
template <typename T>
std::unique_ptr<T[]> allocate(std::size_t n) noexcept {
  // Null also stands for a size of zero, so a caller that may ask for nothing has to tell that
  // apart from a failed allocation.
  if (n == 0) return nullptr;
  try {
    return std::make_unique<T[]>(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

bool supported(const Configuration& c) noexcept {
  return supported_sample_rate(c.sample_rate) && (c.channels == 1 || c.channels == 2) && c.max_frames >= 1 &&
         c.max_frames <= kMaxBlockFrames;
}

bool valid_configuration(const BusConfiguration& b) noexcept {
  return supported(b.main) && b.sidechain_channels <= 2 && std::isfinite(b.lookahead_ms) &&
         b.lookahead_ms >= 0 && b.lookahead_ms <= kMaxLookaheadMs;
}

std::uint32_t latency_samples(const BusConfiguration& b) noexcept {
  if (!valid_configuration(b)) return 0;
  // Rounds to the nearest sample. At 48000 Hz, 0.02 ms is 0.96 and becomes 1, while 0.01 ms is
  // 0.48 and becomes 0, which means no delay line at all.
  return static_cast<std::uint32_t>(std::floor(b.lookahead_ms * b.main.sample_rate / 1000.0 + 0.5));
}

// Gives 4 when a size limit is passed, 1 for a malformed or misplaced event, 2 for a parameter
// that cannot be changed during playback, and 0 when the list can be used. The first bad event
// decides the code.
int validate_events(std::span<const Event> events, std::uint32_t frames, std::uint32_t max_frames) noexcept {
  if (max_frames > kMaxRampFrames || frames > max_frames || events.size() > kMaxEvents) return 4;
  const Event* previous = nullptr;
  for (const Event& e : events) {
    // An empty block has no samples, so offset 0 is the one place left for its events.
    if (frames == 0 ? e.offset != 0 : e.offset >= frames) return 1;
    const Descriptor* d = descriptor(e.parameter);
    if (d == nullptr) return 1;
    // Ramp ends are normalised to 0..1, unlike the plain value of a set. Stepped parameters have
    // nothing between their steps to ramp through, and an empty block has no sample to ramp over.
    if (e.ramp_frames > 0) {
      if (frames == 0 || e.ramp_frames > kMaxRampFrames || e.ramp_position >= e.ramp_frames || d->stepped)
        return 1;
      for (double v : {e.value, e.ramp_start})
        if (!std::isfinite(v) || v < 0 || v > 1) return 1;
    } else if (!valid(e.parameter, e.value)) {
      return 1;
    }
    if (!d->automatable || !d->realtime) return 2;
    // Offsets may repeat but then the order must rise strictly. process() relies on this to walk
    // the list once with a single index.
    if (previous != nullptr &&
        (e.offset < previous->offset || (e.offset == previous->offset && e.order <= previous->order)))
      return 1;
    previous = &e;
  }
  return 0;
}

// main_ is declared before ramp_steps_, so its default sample rate is already there when the glide
// length is worked out.
Compressor::Compressor() noexcept
    : values_(defaults()), current_(defaults()), ramp_steps_(five_ms_samples(main_.sample_rate)) {
  configuration_.requested = configuration_.applied = bus_;
}

// Parameter ids start at 1 and the value arrays at 0, hence the subtraction.
EnvelopeParameters Compressor::envelope_times(const Values& v) const noexcept {
  return {v[param::attack_ms - 1], v[param::release_ms - 1], v[param::hold_ms - 1]};
}

// Applies a request at once when inactive. While active it gives 5 and leaves the request waiting
// for adopt_configuration() or reject_configuration().
int Compressor::request_configuration(const BusConfiguration& b) noexcept {
  if (!valid_configuration(b)) return 2;
  configuration_.requested = b;
  // Asking for what is already in use rebuilds nothing, so the audio state and the generation stay
  // as they are.
  if (prepared_ && b == bus_) {
    configuration_.status = ConfigurationSnapshot::kApplied;
    return 0;
  }
  configuration_.status = ConfigurationSnapshot::kWaiting;
  if (active_) return 5;
  const int r = prepare_buses(b);
  if (r != 0) configuration_.status = ConfigurationSnapshot::kRejected;
  return r;
}

// Call after deactivate() to build the waiting request. If that fails the request is marked
// rejected and the earlier configuration stays in place.
int Compressor::adopt_configuration() noexcept {
  if (active_ || configuration_.status != ConfigurationSnapshot::kWaiting) return 3;
  const int r = prepare_buses(configuration_.requested);
  if (r != 0) configuration_.status = ConfigurationSnapshot::kRejected;
  return r;
}

int Compressor::reject_configuration() noexcept {
  if (configuration_.status != ConfigurationSnapshot::kWaiting) return 3;
  configuration_.status = ConfigurationSnapshot::kRejected;
  return 0;
}

int Compressor::prepare(const Configuration& c) noexcept {
  BusConfiguration b;
  b.main = c;
  return prepare_buses(b);
}

// Gives 3 while active, 2 for an invalid configuration, 4 when memory runs out, or the detector's
// own code. The status is not touched on failure; request_configuration() and
// adopt_configuration() mark the rejection.
int Compressor::prepare_buses(const BusConfiguration& b) noexcept {
  if (active_) return 3;
  if (!valid_configuration(b)) return 2;
  const std::uint32_t latency = latency_samples(b);
  // The first preparation and a new sample rate both count as a change, even when the number of
  // samples is the same, because that number then stands for another length of time.
  const bool latency_changed = !(prepared_ && latency == latency_ && b.main.sample_rate == main_.sample_rate);
  const double window_ms = target(param::rms_window_ms);

  // Everything is built aside first so that a failure leaves the previous
  // configuration playable.
  PeakRmsDetector detectors[2];
  std::unique_ptr<float[]> inputs[2];
  std::unique_ptr<float[]> sidechains[2];
  for (std::uint32_t ch = 0; ch < b.main.channels; ++ch) {
    if (const int r = detectors[ch].prepare(b.main.sample_rate, window_ms); r != 0) return r;
    inputs[ch] = allocate<float>(b.main.max_frames);
    if (!inputs[ch]) return 4;
  }
  for (std::uint32_t ch = 0; ch < b.sidechain_channels; ++ch) {
    sidechains[ch] = allocate<float>(b.main.max_frames);
    if (!sidechains[ch]) return 4;
  }
  std::unique_ptr<DelayFrame[]> delay = allocate<DelayFrame>(latency);
  // With no latency a null delay line is the expected result, not a failure.
  if (latency > 0 && !delay) return 4;

  // Nothing after this point can be refused. The swaps leave the old buffers in the locals, which
  // free them on return.
  for (int ch = 0; ch < 2; ++ch) {
    std::swap(detectors_[ch], detectors[ch]);
    std::swap(inputs_[ch], inputs[ch]);
    std::swap(sidechains_[ch], sidechains[ch]);
  }
  std::swap(delay_, delay);
  input_capacity_ = b.main.max_frames;
  sidechain_capacity_ = b.sidechain_channels > 0 ? b.main.max_frames : 0;
  main_ = b.main;
  bus_ = b;
  latency_ = latency;
  filter_.prepare(b.main.sample_rate, target(param::highpass_hz), target(param::lowpass_hz));
  for (GainEnvelope& e : envelopes_) e.prepare(b.main.sample_rate, envelope_times(values_));
  ramp_steps_ = five_ms_samples(b.main.sample_rate);
  // Has to be set before reset_audio(), which refuses to run on an unprepared object.
  prepared_ = true;
  reset_audio();

  configuration_.requested = configuration_.applied = b;
  configuration_.status = ConfigurationSnapshot::kApplied;
  ++configuration_.generation;
  if (latency_changed) {
    ++latency_generation_;
    // Told last, when all the new state is in place, so the listener can read it. An exception
    // must not leave the listener, since this method is noexcept.
    if (latency_listener_ != nullptr) latency_listener_(latency_context_, latency_, latency_generation_);
  }
  return 0;
}

// Every value is checked before any is stored, so a refused set changes nothing. Accepted values
// take effect without a glide, and the audio state is cleared if buffers exist.
int Compressor::set_parameters(const Values& values) noexcept {
  if (active_) return 3;
  for (std::uint32_t i = 0; i < parameter_count; ++i)
    if (!valid(i + 1, values[i])) return 1;
  values_ = current_ = values;
  ++generation_;
  monitor_ = kMonitorNormal;
  weights_ = weight_targets_ = {1, 0, 0};
  weight_steps_ = {0, 0, 0};
  monitor_steps_left_ = 0;
  return prepared_ ? reset_audio() : 0;
}

// Switches what is heard by moving three weights: the normal output, the detector signal and the
// removed part.
int Compressor::set_monitor(Monitor mode) noexcept {
  if (mode < kMonitorNormal || mode > kMonitorDelta) return 1;
  if (mode == monitor_) return 0;
  monitor_ = mode;
  weight_targets_ = {mode == kMonitorNormal ? 1.0 : 0.0, mode == kMonitorSidechain ? 1.0 : 0.0,
                     mode == kMonitorDelta ? 1.0 : 0.0};
  if (active_) {
    // Steps start from the present weights, so a switch in the middle of a fade goes on from there
    // without a jump. From normal to delta over 240 samples, the first weight falls by 1/240 per
    // sample and the third rises by 1/240.
    for (int k = 0; k < 3; ++k) weight_steps_[k] = (weight_targets_[k] - weights_[k]) / ramp_steps_;
    monitor_steps_left_ = ramp_steps_;
  } else {
    // No audio is running, so there is nothing to fade.
    weights_ = weight_targets_;
    weight_steps_ = {0, 0, 0};
    monitor_steps_left_ = 0;
  }
  return 0;
}

// While active, the methods that rebuild buffers or replace all values refuse to run, which lets
// process() use the buffers without allocating.
int Compressor::activate() noexcept {
  if (!prepared_ || active_) return 3;
  active_ = true;
  return 0;
}

int Compressor::deactivate() noexcept {
  if (!active_) return 3;
  active_ = false;
  return 0;
}

int Compressor::reset() noexcept {
  if (!prepared_ || active_) return 3;
  return reset_audio();
}

// Keeps the linear gains so that samples need no power function. It must run after a change to any
// of these four values in current_, or the audio goes on with the old gain.
void Compressor::recompute_gains() noexcept {
  input_gain_ = db_to_gain(in_use(param::input_db));
  makeup_gain_ = db_to_gain(in_use(param::makeup_db));
  output_gain_ = db_to_gain(in_use(param::output_db));
  trim_gain_ = db_to_gain(in_use(param::sidechain_trim_db));
}

// Returns the audio state to the start of playback, with the target values in use. Only prepared_
// is checked here; reset() adds the check for active_.
int Compressor::reset_audio() noexcept {
  if (!prepared_) return 3;
  position_ = 0;
  faults_ = 0;
  meters_ = MeterSnapshot{};
  ramping_ = 0;
  steps_left_ = {};
  step_ = {};
  // Unfinished glides jump to their targets.
  current_ = values_;
  host_ramping_ = 0;

  // All bits zero is 0.0 for these doubles. The pointer is null when the latency is 0.
  if (delay_) std::memset(delay_.get(), 0, sizeof(DelayFrame) * latency_);
  delay_index_ = 0;

  const bool external = target(param::source) == 1;
  routing_ = RoutingSnapshot{external, false, external, target(param::source)};

  for (std::uint32_t ch = 0; ch < main_.channels; ++ch) {
    detectors_[ch].reset();
    detectors_[ch].set_window(target(param::rms_window_ms), false);
    envelopes_[ch].configure(envelope_times(values_));
    envelopes_[ch].reset();
  }
  filter_.configure(target(param::highpass_hz), target(param::lowpass_hz), false);
  filter_.reset();

  monitor_ = kMonitorNormal;
  weights_ = weight_targets_ = {1, 0, 0};
  weight_steps_ = {0, 0, 0};
  monitor_steps_left_ = 0;
  envelope_dirty_ = window_dirty_ = filter_dirty_ = false;
  // Must follow the copy of values_ into current_, which the gains are read from.
  recompute_gains();
  return 0;
}

int Compressor::set_latency_listener(LatencyListener listener, void* context) noexcept {
  if (active_) return 3;
  latency_listener_ = listener;
  latency_context_ = context;
  // A new listener hears the present latency at once and need not wait for the next change.
  if (listener != nullptr && prepared_) listener(context, latency_, latency_generation_);
  return 0;
}

// Changes nothing, so a refused block leaves the processor as it was.
int Compressor::validate_process(const AudioBlock& block, std::span<const Event> events) const noexcept {
  if (!active_) return 3;
  // The sum is tested by subtracting from the maximum, because adding first could wrap round and
  // pass.
  if (block.frames > main_.max_frames || position_ > std::numeric_limits<std::uint64_t>::max() - block.frames)
    return 4;
  if (const int r = validate_events(events, block.frames, kMaxBlockFrames); r != 0) return r;
  // Sidechain audio needs a bus for it. The reverse is accepted: a block without sidechain audio
  // on a bus that has one is treated as silence.
  if (block.sidechain && bus_.sidechain_channels == 0) return 1;
  // An empty block carries only events, so its audio pointers are not looked at.
  if (block.frames == 0) return 0;
  for (std::uint32_t ch = 0; ch < main_.channels; ++ch)
    if (block.inputs[ch] == nullptr || block.outputs[ch] == nullptr) return 1;
  if (block.sidechain)
    for (std::uint32_t ch = 0; ch < bus_.sidechain_channels; ++ch)
      if (block.sidechains[ch] == nullptr) return 1;
  // The two outputs must not overlap. For 512 frames their starts have to be at least 2048 bytes
  // apart.
  if (main_.channels == 2) {
    const auto a = reinterpret_cast<std::uintptr_t>(block.outputs[0]);
    const auto b = reinterpret_cast<std::uintptr_t>(block.outputs[1]);
    const std::uintptr_t apart = a > b ? a - b : b - a;
    if (apart < static_cast<std::uintptr_t>(block.frames) * sizeof(float)) return 1;
  }
  return 0;
}

// Stores the new target, then either starts a glide or puts the value in use at once and marks the
// part that depends on it.
void Compressor::apply_change(Parameter id, double value) noexcept {
  const std::size_t k = id - 1;
  // A repeated value neither raises the generation nor restarts a glide that is under way.
  if (value == values_[k]) return;
  values_[k] = value;
  ++generation_;
  const Descriptor& d = catalogue[k];
  // The cutoffs are kept out of this glide and go to the filter through filter_dirty_. For the
  // others, going from 0 to -12 in 240 samples adds -0.05 per sample, and a new target in
  // mid-glide starts from the value reached.
  if (id != param::highpass_hz && id != param::lowpass_hz && d.smoothing_ms > 0) {
    steps_left_[k] = ramp_steps_;
    step_[k] = (value - current_[k]) / ramp_steps_;
    ramping_ |= 1u << k;
    return;
  }
  current_[k] = value;
  switch (id) {
    case param::attack_ms:
    case param::release_ms:
    case param::hold_ms:
      // Only marked here, so that several changes on one sample cost a single update in
      // push_marked_work().
      envelope_dirty_ = true;
      break;
    case param::rms_window_ms:
      window_dirty_ = true;
      break;
    case param::highpass_hz:
    case param::lowpass_hz:
      filter_dirty_ = true;
      break;
    default:
      break;
  }
}

void Compressor::push_marked_work() noexcept {
  if (!envelope_dirty_ && !window_dirty_ && !filter_dirty_) return;
  for (std::uint32_t ch = 0; ch < main_.channels; ++ch) {
    if (envelope_dirty_) envelopes_[ch].configure(envelope_times(current_));
    if (window_dirty_) detectors_[ch].set_window(in_use(param::rms_window_ms), true);
  }
  if (filter_dirty_) filter_.configure(in_use(param::highpass_hz), in_use(param::lowpass_hz), true);
  envelope_dirty_ = window_dirty_ = filter_dirty_ = false;
}

// Makes a sample fit for the filters and detectors, whose state a NaN could spoil for later
// samples. NaN and infinity become 0 and 2e6 becomes 1e6, each counted as a fault; 1e-31 becomes 0
// uncounted.
inline double Compressor::repair(double x) noexcept {
  if (!std::isfinite(x)) {
    ++faults_;
    return 0;
  }
  if (std::fabs(x) > kMaxInput) {
    ++faults_;
    return x > 0 ? kMaxInput : -kMaxInput;
  }
  return std::fabs(x) < kTinyInput ? 0.0 : x;
}

// Gives the power at the foot of the knee, worked out again only when threshold or knee moves. A
// threshold of -20 dB with a 6 dB knee has its foot at -23 dB, a power of about 0.00501.
inline double Compressor::quiet_power(const CurveParameters& c) noexcept {
  if (c.threshold_db != quiet_threshold_db_ || c.knee_db != quiet_knee_db_) {
    quiet_threshold_db_ = c.threshold_db;
    quiet_knee_db_ = c.knee_db;
    // A hair under the knee's foot: the logarithm's rounding (far below a
    // billionth of a decibel) can never carry a power under it into the knee.
    quiet_power_ = std::pow(10.0, (c.threshold_db - c.knee_db / 2) / 10) * (1 - 1e-9);
  }
  return quiet_power_;
}

// A ratio of 1 or a range of 0 reduces nothing at any level, so the power is not even compared.
inline bool Compressor::below_curve(double detected, const CurveParameters& c) noexcept {
  return c.ratio == 1 || c.range_db == 0 || detected < quiet_power(c);
}

// Takes the raw sample, the sample after input gain, the reduction gain and the detector signal.
// Makeup gain touches only the compressed part, output gain follows the mix, and bypass comes last
// so that it returns the raw input free of every gain.
inline float Compressor::output_sample(double x, double g, double a, double sigma, double mix,
                                      double bypass) const noexcept {
  const double w = a * g * makeup_gain_;
  // The end positions are picked exactly, so a mix of 0 or 1 carries no rounding from the blend.
  double y = mix == 0 ? g : mix == 1 ? w : g + mix * (w - g);
  y *= output_gain_;
  // The delta weight brings in what compression took away, before makeup and output gain: with a =
  // 0.5 and g = 0.8 that is 0.4.
  if (weights_[0] != 1) y = weights_[0] * y + weights_[1] * sigma + weights_[2] * ((1 - a) * g);
  if (bypass == 1)
    y = x;
  else if (bypass != 0)
    y = y + bypass * (x - y);
  return static_cast<float>(y);
}

// A block that, sample by sample, would only hold every reduction at 0: no
// event, glide or fade in it, the internal peak detector, no lookahead or
// detector filter, the envelopes at rest, and every detected level below the
// curve. Nothing is changed here; the samples are read as the loop reads them.
bool Compressor::resting(const AudioBlock& block, std::span<const Event> events) noexcept {
  // Anything that could change a value or a state inside the block rules out the short path, since
  // process_resting() reads the settings once for the whole block.
  if (block.frames == 0 || block.sidechain || !events.empty() || ramping_ != 0 || monitor_steps_left_ != 0 ||
      weights_[0] != 1 || latency_ != 0 || envelope_dirty_ || window_dirty_ || filter_dirty_ || filter_.active() ||
      filter_.highpass().ramp_remaining != 0 || filter_.lowpass().ramp_remaining != 0 ||
      in_use(param::source) != 0 || in_use(param::detector_blend) != 0)
    return false;
  for (std::uint32_t j = 0; j < main_.channels; ++j)
    if (!envelopes_[j].at_rest() || !detectors_[j].allocated()) return false;
  const CurveParameters curve{in_use(param::threshold_db), in_use(param::ratio), in_use(param::knee_db),
                              in_use(param::range_db)};
  if (curve.ratio == 1 || curve.range_db == 0) return true;  // no level is reduced
  const double quiet = quiet_power(curve);
  for (std::uint32_t j = 0; j < main_.channels; ++j) {
    // Reads the copies, so process() must have filled them before this is called.
    const float* in = inputs_[j].get();
    for (std::uint32_t i = 0; i < block.frames; ++i) {
      double x = in[i];
      // A sample the repair would count as a fault goes the whole way.
      if (!std::isfinite(x) || std::fabs(x) > kMaxInput) return false;
      // Repeats the small-sample rule of repair() without calling it, because repair() would raise
      // the fault count and the loop may still visit the same samples.
      if (std::fabs(x) < kTinyInput) x = 0;
      const double d = x * input_gain_ * trim_gain_;
      // Compares strictly, as below_curve() does, and the negation also sends a NaN to the full
      // loop.
      if (!(d * d < quiet)) return false;
    }
  }
  return true;
}

// The loop's work for a resting block: the detectors still take every
// sample, and with no reduction the gain is 1 throughout.
void Compressor::process_resting(const AudioBlock& block, MeterSnapshot& m) noexcept {
  const double mix = in_use(param::mix);
  const double bypass = in_use(param::bypass);
  for (std::uint32_t j = 0; j < main_.channels; ++j) {
    const float* in = inputs_[j].get();
    float* out = block.outputs[j];
    double input_peak = m.input_peak[j], output_peak = m.output_peak[j];
    for (std::uint32_t i = 0; i < block.frames; ++i) {
      const double x = repair(in[i]);
      input_peak = std::max(input_peak, std::fabs(x));
      const double g = x * input_gain_;
      const double d = g * trim_gain_;
      // The result is not needed; the call keeps the detector's history unbroken for a later block
      // that does need it.
      detectors_[j].detect_power(d * d, 0);
      const float y = output_sample(x, g, 1, d, mix, bypass);
      out[i] = y;
      output_peak = std::max(output_peak, static_cast<double>(std::fabs(y)));
    }
    m.input_peak[j] = input_peak;
    m.output_peak[j] = output_peak;
    // Moves the envelope on by the whole block, in place of one call per sample.
    envelopes_[j].rest(block.frames);
    m.end_channel_reduction_db[j] = 0;
  }
  m.end_wet_reduction_db = 0;
}

// Processes one block: check, copy the inputs, apply events, compute the reduction, write the
// outputs and publish the meters. A refused block leaves the outputs and the state untouched.
int Compressor::process(const AudioBlock& block, std::span<const Event> events) noexcept {
  if (const int r = validate_process(block, events); r != 0) return r;
  const std::uint32_t frames = block.frames;
  const std::uint32_t channels = main_.channels;
  const bool have_sidechain = block.sidechain;
  if (frames > 0) {
    // Copying first lets an output share memory with an input. Without it, an output laid over the
    // other channel's input would be overwritten before it was read, as process_resting() finishes
    // one channel before starting the next.
    for (std::uint32_t ch = 0; ch < channels; ++ch)
      std::memcpy(inputs_[ch].get(), block.inputs[ch], frames * sizeof(float));
    if (have_sidechain)
      for (std::uint32_t ch = 0; ch < bus_.sidechain_channels; ++ch)
        std::memcpy(sidechains_[ch].get(), block.sidechains[ch], frames * sizeof(float));
  }

  MeterSnapshot m;
  m.first_sample = position_;
  m.end_sample = position_ + frames;
  // Carried over so that an empty block reports the last reduction and not 0.
  for (int ch = 0; ch < 2; ++ch) m.end_channel_reduction_db[ch] = meters_.end_channel_reduction_db[ch];
  m.end_wet_reduction_db = meters_.end_wet_reduction_db;

  if (frames == 0) {
    // Only sets can occur here, as ramps are refused in an empty block. Smoothed values begin to
    // move with the next block that has samples.
    for (const Event& e : events) apply_change(e.parameter, e.value);
    push_marked_work();
  }

  // Host ramps do not outlast a block. One that goes on has to be sent again with its
  // ramp_position moved forward.
  host_ramping_ = 0;
  std::size_t next_event = 0;
  const std::uint32_t sidechain_count = have_sidechain ? bus_.sidechain_channels : 0;
  const bool rest = resting(block, events);
  if (rest) process_resting(block, m);

  for (std::uint32_t i = 0; i < frames && !rest; ++i) {
    // Events at this sample, in sequence order.
    for (; next_event < events.size() && events[next_event].offset == i; ++next_event) {
      const Event& e = events[next_event];
      const std::uint32_t bit = 1u << (e.parameter - 1);
      // A later ramp replaces a running one for the same parameter, and a set ends it.
      if (e.ramp_frames > 0) {
        host_ramping_ |= bit;
        host_ramps_[e.parameter - 1] = e;
      } else {
        host_ramping_ &= ~bit;
        apply_change(e.parameter, e.value);
      }
    }
    // Visits only the bits that are set; bits & (bits - 1) clears the lowest one each time round.
    for (std::uint32_t bits = host_ramping_; bits != 0; bits &= bits - 1) {
      const auto k = static_cast<std::uint32_t>(std::countr_zero(bits));
      const Event& e = host_ramps_[k];
      // The added 1 puts the first sample one step into the ramp. A 4 frame ramp at offset 10 is
      // at 1/4 on sample 10 and reaches its end on sample 13.
      const std::uint64_t pos = static_cast<std::uint64_t>(i) + 1 - e.offset + e.ramp_position;
      double n;
      if (pos >= e.ramp_frames) {
        n = e.value;
        host_ramping_ &= ~(1u << k);
      } else {
        n = e.ramp_start + ((e.value - e.ramp_start) * static_cast<double>(pos)) / e.ramp_frames;
      }
      n = std::clamp(n, 0.0, 1.0);
      double plain;
      // A smoothed parameter glides towards each new point of the ramp, so the value in use trails
      // the host's ramp slightly.
      if (plain_value(k + 1, n, plain) == 0) apply_change(k + 1, plain);
    }
    // Runs after both the events and the ramps, so this sample already uses all their changes.
    push_marked_work();

    // Per-sample smoothing of the values in use.
    if (ramping_ != 0) {
      // Keeps the bits of glides that end on this very sample, so that the gains below are worked
      // out for the final value too.
      const std::uint32_t started = ramping_;
      for (std::uint32_t bits = started; bits != 0; bits &= bits - 1) {
        const int k = std::countr_zero(bits);
        if (--steps_left_[k] == 0) {
          // The last step takes the target itself, which drops the rounding error gathered by the
          // additions.
          current_[k] = values_[k];
          ramping_ &= ~(1u << k);
        } else {
          current_[k] += step_[k];
        }
      }
      constexpr std::uint32_t gain_bits = 1u << (param::input_db - 1) | 1u << (param::makeup_db - 1) |
                                          1u << (param::output_db - 1) | 1u << (param::sidechain_trim_db - 1);
      if (started & gain_bits) recompute_gains();
    }

    // Advances once per sample, not once per channel, ahead of the filtering below.
    filter_.step();
    const bool filtering = filter_.active();

    if (monitor_steps_left_ > 0) {
      if (--monitor_steps_left_ == 0)
        weights_ = weight_targets_;
      else
        for (int k = 0; k < 3; ++k) weights_[k] += weight_steps_[k];
    }

    const CurveParameters curve{in_use(param::threshold_db), in_use(param::ratio), in_use(param::knee_db),
                                in_use(param::range_db)};
    const double range = in_use(param::range_db);
    const double blend = in_use(param::detector_blend);
    const double auto_release = in_use(param::auto_release);
    const double source = in_use(param::source);
    const double link = in_use(param::stereo_link);
    const double mix = in_use(param::mix);
    const double bypass = in_use(param::bypass);

    // External detector signals; a lone sidechain channel feeds both sides.
    double sc_raw[2] = {0, 0};
    if (sidechain_count > 0) {
      sc_raw[0] = repair(sidechains_[0][i]);
      // A lone channel is repaired once and then copied, so a bad sample counts as one fault and
      // not two.
      sc_raw[1] = sidechain_count > 1 ? repair(sidechains_[1][i]) : sc_raw[0];
    }
    // Without a sidechain bus the external channels only ever carry zeros
    // through zero filter states, so they are skipped.
    double sc_signal[2] = {0, 0}, sc_power[2] = {0, 0};
    for (std::uint32_t c = 0; c < 2 && bus_.sidechain_channels > 0; ++c) {
      double s = sc_raw[c] * trim_gain_;
      // Filter states 2 and 3 belong to the sidechain, while 0 and 1 belong to the main channels.
      if (filtering) s = filter_.process(s, 2 + c);
      sc_signal[c] = s;
      sc_power[c] = s * s;
    }
    // With mono audio and a stereo sidechain, the stronger side steers the compressor, chosen anew
    // on each sample.
    if (channels == 1 && sc_power[1] > sc_power[0]) {
      sc_signal[0] = sc_signal[1];
      sc_power[0] = sc_power[1];
    }

    double x[2] = {0, 0}, g[2] = {0, 0}, sigma[2] = {0, 0}, e[2] = {0, 0};
    for (std::uint32_t j = 0; j < channels; ++j) {
      x[j] = repair(inputs_[j][i]);
      m.input_peak[j] = std::max(m.input_peak[j], std::fabs(x[j]));
      g[j] = x[j] * input_gain_;
      double d = g[j] * trim_gain_;
      if (filtering) d = filter_.process(d, j);
      double power;
      if (source == 0) {
        sigma[j] = d;
        power = d * d;
      } else if (source == 1) {
        sigma[j] = sc_signal[j];
        power = sc_power[j];
      } else {
        // Powers are blended apart from the signals because opposite signals would cancel: at 0.5,
        // with 1 and -1, the signal is 0 but the power stays 1.
        sigma[j] = (1 - source) * d + source * sc_signal[j];
        power = (1 - source) * (d * d) + source * sc_power[j];
      }
      const double detected = detectors_[j].detect_power(power, blend);
      double target_db = 0;
      // Skips the logarithm when the curve would give 0 anyway. Otherwise a power of 0.25 is a
      // level of about -6 dB.
      if (!below_curve(detected, curve)) {
        const double level = detected > kMinDetectorPower ? 10 * std::log10(detected) : kSilentLevelDb;
        target_db = reduction_db(level, curve);
      }
      // Runs even for a target of 0, so that hold and release carry on after the level has
      // dropped.
      e[j] = envelopes_[j].process(target_db, range, auto_release);
    }
    const double wet_reduction = channels == 2 ? std::max(e[0], e[1]) : e[0];

    // Only the audio is delayed; the reduction comes from the newest sample and so acts ahead of
    // the peak that caused it. Each slot is read just before it is overwritten: with a latency of
    // 3, the sample stored at 0 comes out at 3.
    if (latency_ > 0) {
      DelayFrame& slot = delay_[delay_index_];
      const DelayFrame held = slot;
      for (int j = 0; j < 2; ++j) {
        slot.raw[j] = x[j];
        slot.gained[j] = g[j];
        slot.detector[j] = sigma[j];
        x[j] = held.raw[j];
        g[j] = held.gained[j];
        sigma[j] = held.detector[j];
      }
      if (++delay_index_ == latency_) delay_index_ = 0;
    }

    const double wet_gain = attenuation_gain(wet_reduction);
    for (std::uint32_t j = 0; j < channels; ++j) {
      const bool linked = link == 1 || channels == 1;
      // Moves each channel's own reduction towards the larger one. With 2 dB and 6 dB at a link of
      // 0.5, the first channel gets 4 dB and the second stays at 6 dB.
      const double rho = linked ? wet_reduction : e[j] + link * (wet_reduction - e[j]);
      const double a = linked ? wet_gain : attenuation_gain(rho);
      m.maximum_channel_reduction_db[j] = std::max(m.maximum_channel_reduction_db[j], rho);
      m.end_channel_reduction_db[j] = rho;
      const float out = output_sample(x[j], g[j], a, sigma[j], mix, bypass);
      block.outputs[j][i] = out;
      m.output_peak[j] = std::max(m.output_peak[j], static_cast<double>(std::fabs(out)));
    }
    m.maximum_wet_reduction_db = std::max(m.maximum_wet_reduction_db, wet_reduction);
    m.end_wet_reduction_db = wet_reduction;
  }

  position_ = m.end_sample;
  m.generation = generation_;
  m.faults = faults_;
  meters_ = m;
  // The request follows the target value while external_mix follows the glide, so the two can
  // differ for a short time after a switch.
  const bool external = target(param::source) == 1;
  routing_.external_requested = external;
  routing_.connected = have_sidechain;
  routing_.external_missing = external && !have_sidechain;
  routing_.external_mix = in_use(param::source);
  return 0;
}

// Counts the object and the heap blocks it holds. The buffer sizes come from the stored
// capacities, as the pointers do not know their length.
std::size_t Compressor::owned_bytes() const noexcept {
  std::size_t bytes = sizeof(*this);
  if (delay_) bytes += sizeof(DelayFrame) * latency_;
  for (const PeakRmsDetector& d : detectors_) bytes += d.tree_bytes();
  for (int ch = 0; ch < 2; ++ch) {
    if (inputs_[ch]) bytes += sizeof(float) * input_capacity_;
    if (sidechains_[ch]) bytes += sizeof(float) * sidechain_capacity_;
  }
  return bytes;
}

}  // namespace zendri::compressor
