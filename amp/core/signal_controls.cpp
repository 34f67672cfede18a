/*
 * Turns parameter values into ramped gains and runs them over audio frame by frame. A change
 * stores the value, converts it in mapped() and gives the result to a ramp; prepare() and adopt()
 * jump the ramps instead. In the audio path, pre() applies input gain and the gate to one sample,
 * then the post functions shape and scale a stereo pair. prepare() must come first, because ramp
 * lengths, filter coefficients and gate rates derive from the sample rate.
 */
#include "amp/core/signal_controls.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace zendri::amp::dsp_detail {

namespace {
// Amplitude ratio, not power: 0 dB gives 1 and -20 dB gives 0.1.
float from_db(float db) { return std::pow(10.0f, db / 20.0f); }

// Ends a ramp in progress by making current and target equal with no frames remaining.
void jump(LinearRamp& ramp, float value) {
  ramp.current = value;
  ramp.target_value = value;
  ramp.step = 0.0;
  ramp.remaining = 0;
}

// State updates are differences; tiny ones are flushed so that silence
// never leaves denormal numbers in the filters.
double flushed(double p, double q) {
  const double d = p - q;
  return std::abs(d) < 1e-30 ? 0.0 : d;
}

// Indexed by id >> 12. Each base is the sum of the counts before it, so the two tables must change
// together and keep the order of ParameterValues.
constexpr std::uint32_t kGroupCounts[] = {0, 3, 4, 3, 1, 4, 4};
constexpr std::uint32_t kGroupBases[] = {0, 0, 3, 7, 10, 11, 15};

// 0x4001 is group 4, member 1, so index 10 + 1 - 1 = 10. 0x1004 gives -1, as group 1 has three
// members. Group 0 has none and is refused.
int dense_index(std::uint32_t id) {
  const std::uint32_t group = id >> 12;
  const std::uint32_t member = id & 0xfff;
  if (group > 6 || member < 1 || member > kGroupCounts[group]) return -1;
  return static_cast<int>(kGroupBases[group] + member - 1);
}
}  // namespace

void SignalControls::prepare(std::uint32_t rate, const ParameterValues& values) {
  rate_ = rate;
  values_ = values;
  long_ramp_ = rate / 50;
  short_ramp_ = rate / 100;
  // Rounds 25 ms up to whole frames: 44100 gives 44139 / 40 = 1103.
  hold_length_ = (rate + 39) / 40;
  hold_ = 0;
  // Needs rate_ and values_ already set, since mapped() reads both.
  jump_all();
  const double r = rate;
  // Bilinear one-pole low-pass; this tangent argument equals pi * 120 / r, which places the corner
  // at 120 Hz. The one below lands at 3200 Hz in the same way.
  const double k1 = std::tan(2.0 * std::numbers::pi * 60.0 / r);
  low_g_ = k1 / (k1 + 1.0);
  low_a_ = (k1 - 1.0) / (k1 + 1.0);
  const double k2 = std::tan(2.0 * std::numbers::pi * 1600.0 / r);
  high_g_ = k2 / (k2 + 1.0);
  high_a_ = (k2 - 1.0) / (k2 + 1.0);
  const double w = 2.0 * std::numbers::pi * 750.0 / r;
  // Band-pass around 750 Hz with unity gain at its centre; dividing by 1.6 means a Q of 0.8.
  const double alpha = std::sin(w) / 1.6;
  band_b0_ = alpha / (1.0 + alpha);
  band_a1_ = -2.0 * std::cos(w) / (1.0 + alpha);
  band_a2_ = (1.0 - alpha) / (1.0 + alpha);
  decay_ = static_cast<float>(std::exp(-1.0 / (0.02 * r)));
  envelope_ = 0.0f;
  gate_gain_ = 0.0f;
  open_ = false;
  tone_state_ = {};
  // What pre() computes for a closed gate: g * (0 - 1) + 1.
  effective_gate_ = 1.0f - values_[3];
}

float SignalControls::mapped(std::uint32_t ramp) const {
  const ParameterValues& v = values_;
  const float rate = static_cast<float>(rate_);
  switch (ramp) {
    case input: return from_db(v[0]);
    // With the switch off the gain is 1 whatever the dB value, so editing that value stays
    // inaudible.
    case calibration: return v[11] == 0.0f ? 1.0f : from_db(v[12]);
    case output: return from_db(v[1]);
    case normalization: return v[13] == 0.0f ? 1.0f : from_db(v[14]);
    case gate_enable: return v[3];
    case gate_threshold: return from_db(v[4]);
    // Gain added per frame: 100 ms at 48000 gives 1/4800, a full swing in 4800 frames. The time
    // must not be zero.
    case gate_attack: return 1000.0f / (v[5] * rate);
    case gate_release: return 1000.0f / (v[6] * rate);
    case bass: return from_db(v[7]);
    case mid: return from_db(v[8]);
    case treble: return from_db(v[9]);
    default: return 0.0f;
  }
}

void SignalControls::target(std::uint32_t ramp, std::uint32_t frames) {
  if (ramp < ramp_count) ramps_[ramp].target(mapped(ramp), frames);
}

void SignalControls::jump_all() {
  for (std::uint32_t r = 0; r < ramp_count; ++r) jump(ramps_[r], mapped(r));
}

// Equal values return early so that ramps under way keep running. Otherwise the ramps jump, while
// filter and gate state carry on.
void SignalControls::adopt(const ParameterValues& values) {
  if (values == values_) return;
  values_ = values;
  jump_all();
}

void SignalControls::change(std::uint32_t id, float value) {
  const int index = dense_index(id);
  if (index < 0 || values_[static_cast<std::size_t>(index)] == value) return;
  // Stored before the switch, because target() reads the new value back through mapped().
  values_[static_cast<std::size_t>(index)] = value;
  switch (static_cast<Parameter>(id)) {
    case Parameter::input_db: target(input, long_ramp_); break;
    case Parameter::output_db: target(output, long_ramp_); break;
    case Parameter::gate_enabled: ramps_[gate_enable].target(value, short_ramp_); break;
    case Parameter::gate_threshold_db: target(gate_threshold, long_ramp_); break;
    case Parameter::gate_attack_ms: target(gate_attack, long_ramp_); break;
    case Parameter::gate_release_ms: target(gate_release, long_ramp_); break;
    case Parameter::bass_db: target(bass, long_ramp_); break;
    case Parameter::mid_db: target(mid, long_ramp_); break;
    case Parameter::treble_db: target(treble, long_ramp_); break;
    case Parameter::calibration_enabled:
    case Parameter::calibration_db: target(calibration, long_ramp_); break;
    case Parameter::normalization_enabled:
    case Parameter::normalization_db: target(normalization, long_ramp_); break;
    // Parameters without a ramp are just stored.
    default: break;
  }
}

// Peak envelope with instant rise and exponential fall drives the gate. At the threshold it opens;
// more than 6 dB below, the hold counts down and then it closes; in between, the hold refills. The
// gate tracks the signal even when disabled. Each call advances its ramps by one frame.
float SignalControls::pre(float x) {
  const float y = x * ramps_[input].next() * ramps_[calibration].next();
  float e = std::max(std::abs(y), envelope_ * decay_);
  if (e < 1e-30f) e = 0.0f;
  envelope_ = e;
  const float threshold = ramps_[gate_threshold].next();
  if (e >= threshold) {
    open_ = true;
    hold_ = hold_length_;
  } else if (e < threshold * 0.5011872f && open_) {
    if (hold_ == 0) {
      open_ = false;
    } else {
      --hold_;
    }
  } else if (open_) {
    hold_ = hold_length_;
  }
  const float attack = ramps_[gate_attack].next();
  const float release = ramps_[gate_release].next();
  gate_gain_ = open_ ? std::min(gate_gain_ + attack, 1.0f) : std::max(gate_gain_ - release, 0.0f);
  const float g = ramps_[gate_enable].next();
  // Blends between no gating and the gate's gain: g = 0.5 with a closed gate gives 0.5.
  effective_gate_ = g * (gate_gain_ - 1.0f) + 1.0f;
  return y * effective_gate_;
}

// Low shelf, mid band and high shelf in series, each adding (gain - 1) times its filter's output.
// At unity gain the added terms vanish and the sample passes unchanged, yet the filters keep
// running so their state is current when a gain moves.
float SignalControls::tone(float sample, std::uint32_t channel, double b_gain, double m_gain, double t_gain) {
  std::array<double, 4>& s = tone_state_[channel];
  const double x = sample;
  const double l = low_g_ * x + s[0];
  s[0] = flushed(low_g_ * x, low_a_ * l);
  const double x1 = x + (b_gain - 1.0) * l;
  const double b = band_b0_ * x1 + s[1];
  s[1] = flushed(s[2], band_a1_ * b);
  s[2] = flushed(-band_b0_ * x1, band_a2_ * b);
  const double x2 = x1 + (m_gain - 1.0) * b;
  const double h = high_g_ * x2 + s[3];
  s[3] = flushed(high_g_ * x2, high_a_ * h);
  // x2 - h is what the low-pass removed, the treble part.
  return static_cast<float>(x2 + (t_gain - 1.0) * (x2 - h));
}

// The block forms inline the ramps and the tone stack into one loop; a
// frame's call is a block of one.
[[gnu::flatten]] void SignalControls::post_tone(float* pairs, std::uint32_t frames) {
  for (std::uint32_t j = 0; j < frames; ++j) {
    // Taken once per frame and shared, so both channels get the same gains and the ramps keep
    // their length.
    const double b = ramps_[bass].next();
    const double m = ramps_[mid].next();
    const double t = ramps_[treble].next();
    pairs[2 * j] = tone(pairs[2 * j], 0, b, m, t);
    pairs[2 * j + 1] = tone(pairs[2 * j + 1], 1, b, m, t);
  }
}

[[gnu::flatten]] void SignalControls::post_gain(float* pairs, std::uint32_t frames) {
  for (std::uint32_t j = 0; j < frames; ++j) {
    const double g = static_cast<double>(ramps_[output].next()) * ramps_[normalization].next();
    pairs[2 * j] = static_cast<float>(pairs[2 * j] * g);
    pairs[2 * j + 1] = static_cast<float>(pairs[2 * j + 1] * g);
  }
}

void SignalControls::post_tone(float& left, float& right) {
  float pair[2] = {left, right};
  post_tone(pair, 1);
  left = pair[0];
  right = pair[1];
}

void SignalControls::post_gain(float& left, float& right) {
  float pair[2] = {left, right};
  post_gain(pair, 1);
  left = pair[0];
  right = pair[1];
}

void SignalControls::post(float& left, float& right) {
  post_tone(left, right);
  post_gain(left, right);
}

}  // namespace zendri::amp::dsp_detail
