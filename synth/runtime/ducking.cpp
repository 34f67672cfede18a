/*
 * Lowers the output while the sidechain is loud, computing one gain per frame and applying it to
 * both channels. Stage splits a block at the relevant events and jumps and hands each piece to
 * Dsp, whose envelope and gain carry over between pieces until a restart. Setting changes
 * recompute the derived coefficients, so the per-sample loop only reads them. A new Stage is
 * bypassed until a patch or an event enables it.
 */
#include "synth/runtime/ducking.h"

#include <cmath>

namespace zendri_synth::ducking {

// Rows follow the order of the Setting enum, because set() and the constructor index both with the
// same number.
const ParameterEntry parameters[5] = {{"Amount", "dB", 0.0, 36.0, 6.0},
                                      {"Recovery", "ms", 5.0, 2000.0, 180.0},
                                      {"Attack", "ms", 0.1, 50.0, 3.0},
                                      {"Sensitivity", "dBFS", -60.0, 0.0, -30.0},
                                      {"Bypass", "", 0.0, 1.0, 0.0}};

namespace {

constexpr uint32_t kFirstParameter = 2560;  // ducking.enabled .. ducking.sensitivity
constexpr uint32_t kMaxFrames = 8192;

}  // namespace

Dsp::Dsp() {
  for (uint32_t i = 0; i < 5; ++i) settings_[i] = parameters[i].default_value;
  derive();
}

void Dsp::derive() {
  const double fs = sample_rate_;
  // Share of the remaining distance covered per sample for a time constant in ms: 0.5 ms at 48000
  // Hz is 24 samples, giving 1 - e^(-1/24), about 0.041. expm1 keeps precision when the exponent
  // is tiny.
  auto k = [fs](double ms) { return -std::expm1(-1000.0 / (ms * fs)); };
  rise_ = k(0.5);
  fall_ = k(20.0);
  attack_ = k(settings_[kAttack]);
  recovery_ = k(settings_[kRecovery]);
  bypass_recovery_ = k(5.0);
  threshold_ = std::pow(10.0, settings_[kSensitivity] / 20.0);
  // The knee runs from the threshold to four times it: at -30 dBFS from about 0.0316 to 0.126.
  knee_scale_ = 1.0 / (3.0 * threshold_);
  depth_ = 1.0 - std::pow(10.0, -settings_[kAmount] / 20.0);
}

uint32_t Dsp::prepare(double rate) {
  if (!std::isfinite(rate) || rate < 8000.0 || rate > 192000.0) return 0;
  sample_rate_ = rate;
  derive();
  restart();
  return 1;
}

void Dsp::restart() {
  block_minimum_ = 1.0;
  envelope_ = 0.0;
  gain_ = 1.0;
}

uint32_t Dsp::set(uint32_t index, double value) {
  if (index > kBypass || !std::isfinite(value) || value < parameters[index].minimum ||
      value > parameters[index].maximum || (index == kBypass && value != 0.0 && value != 1.0))
    return 0;
  // An unchanged value still counts as accepted but skips the recomputation.
  if (value == settings_[index]) return 1;
  settings_[index] = value;
  derive();
  return 1;
}

uint32_t Dsp::process_channels(float* left, float* right, uint32_t stride, const float* side_left,
                               const float* side_right, uint64_t frames) {
  // A refused call adds one fault and leaves the audio, envelope and gain as they were. The
  // sidechain pointers must be both set or both null.
  if (frames > kMaxFrames || (frames > 0 && (left == nullptr || right == nullptr)) ||
      ((side_left == nullptr) != (side_right == nullptr))) {
    ++faults_;
    return 0;
  }
  block_minimum_ = 1.0;
  const bool bypass = settings_[kBypass] == 1.0;
  double e = envelope_, g = gain_, minimum = 1.0;
  for (uint64_t i = 0; i < frames; ++i) {
    // Without a sidechain the peak stays 0, so the envelope falls and the gain recovers.
    // Non-finite sidechain samples also count as silence, which keeps NaN out of the envelope.
    double p = 0.0;
    if (side_left != nullptr) {
      const double a = side_left[i], b = side_right[i];
      double ma = 0.0, mb = 0.0;
      if (std::isfinite(a)) ma = std::fabs(a);
      else ++faults_;
      if (std::isfinite(b)) mb = std::fabs(b);
      else ++faults_;
      p = ma > mb ? ma : mb;
    }
    e += (p - e) * (p > e ? rise_ : fall_);
    // Ends the decaying tail before it reaches the denormal range.
    if (e < 1e-20) e = 0.0;
    double target, c;
    if (bypass) {
      target = 1.0;
      c = bypass_recovery_;
    } else {
      double x = (e - threshold_) * knee_scale_;
      x = x < 0.0 ? 0.0 : x > 1.0 ? 1.0 : x;
      // Smoothstep across the knee: x = 0.5 applies half the depth, so 6 dB gives a target of
      // about 0.75.
      target = 1.0 - depth_ * x * x * (3.0 - 2.0 * x);
      c = target < g ? attack_ : recovery_;
    }
    g += (target - g) * c;
    // Snaps to exactly 1, which the unity branch below and the skip in Stage::run() both test for.
    if (1.0 - g < 1e-9) g = 1.0;
    if (g < minimum) minimum = g;
    float* out[2] = {left + i * stride, right + i * stride};
    for (float* o : out) {
      // At unity gain finite samples are not multiplied and stay bit-identical.
      if (g == 1.0) {
        if (!std::isfinite(*o)) {
          *o = 0.0f;
          ++faults_;
        }
      } else {
        const float v = static_cast<float>(g * static_cast<double>(*o));
        if (std::isfinite(v)) {
          *o = v;
        } else {
          *o = 0.0f;
          ++faults_;
        }
      }
    }
  }
  envelope_ = e;
  gain_ = g;
  block_minimum_ = minimum;
  return 1;
}

Stage::Stage(double sample_rate) {
  dsp_.prepare(sample_rate);
  dsp_.set(kBypass, 1.0);
}

void Stage::configure(const state::Patch& patch) {
  double v = 0.0;
  // The patch stores "enabled" while Dsp stores "bypass", hence the inversion.
  if (state::parameter_value(patch, kFirstParameter, v) == 0) dsp_.set(kBypass, 1.0 - v);
  for (uint32_t i = 0; i < 4; ++i)
    if (state::parameter_value(patch, kFirstParameter + 1 + i, v) == 0) dsp_.set(i, v);
  idle();
}

void Stage::idle() {
  dsp_.restart();
  minimum_ = 1.0;
  input_present_ = false;
}

void Stage::run(float* left, float* right, const float* side_left, const float* side_right, uint32_t b,
                uint32_t d) {
  // A bypassed stage keeps processing until its gain has glided back to 1, which avoids a step in
  // level. After that the samples are left untouched, and the restart clears the envelope for the
  // next enable.
  if (dsp_.setting(kBypass) == 0.0 || dsp_.gain() != 1.0) {
    dsp_.process_channels(left + b, right + b, 1, side_left != nullptr ? side_left + b : nullptr,
                          side_right != nullptr ? side_right + b : nullptr, d - b);
    // Each process_channels() call resets its block minimum, so the lowest gain of the whole block
    // is gathered here.
    if (dsp_.block_minimum() < minimum_) minimum_ = dsp_.block_minimum();
  } else {
    dsp_.restart();
  }
}

void Stage::process(float* left, float* right, uint32_t frames, const float* side_left, const float* side_right,
                    const ZS_Event* events, uint32_t event_count, const ZS_TransportSegment* segments,
                    uint32_t segment_count) {
  minimum_ = 1.0;
  input_present_ = side_left != nullptr;
  uint32_t b = 0, e = 0, s = 0;
  // Renders up to frame d with the settings still in force, so it has to run before a change is
  // applied. A second change at the same frame renders nothing.
  auto cut = [&](uint32_t d) {
    if (d > b) run(left, right, side_left, side_right, b, d);
    if (d > b) b = d;
  };
  while (e < event_count || s < segment_count) {
    // Merges two lists that must each be in ascending frame order. On a tie the segment goes
    // first, so a jump resets before events at that frame apply.
    const bool segment_first =
        s < segment_count && (e == event_count || segments[s].start_frame <= events[e].frame);
    uint32_t d;
    if (segment_first) {
      d = segments[s].start_frame;
      if (segments[s].flags & ZS_TRANSPORT_JUMP) {
        cut(d);
        dsp_.restart();
      }
      ++s;
    } else {
      d = events[e].frame;
    }
    for (; e < event_count && events[e].frame == d; ++e) {
      const ZS_Event& ev = events[e];
      if (ev.kind == ZS_EVENT_ALL_SOUND_OFF && ev.scope.source_key == 0) {
        cut(d);
        dsp_.restart();
      } else if (ev.kind == ZS_EVENT_PARAMETER && ev.parameter.parameter_id >= kFirstParameter &&
                 ev.parameter.parameter_id <= kFirstParameter + 4) {
        cut(d);
        const uint32_t id = ev.parameter.parameter_id;
        if (id == kFirstParameter) dsp_.set(kBypass, 1.0 - ev.parameter.value);
        else dsp_.set(id - kFirstParameter - 1, ev.parameter.value);
      }
    }
  }
  if (b < frames) run(left, right, side_left, side_right, b, frames);
}

}  // namespace zendri_synth::ducking
