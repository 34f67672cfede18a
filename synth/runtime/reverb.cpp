/*
 * Mixes a plate's wet output into a stereo block in place, frame by frame. process reads the ramps
 * at absolute sample times and feeds the plate directly or, at 96 kHz, through resampled. Two
 * flags steer it: active_ says the plate has been given signal, asleep_ that the closing wet fade
 * has begun. Input above the threshold wakes the plate, a long quiet stretch starts the fade, and
 * sleep clears the plate once the fade reaches zero. The times given to change and process must
 * come from one sample clock.
 */
#include "synth/runtime/reverb.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "synth/runtime/fir_coefficients.h"
#include "synth/runtime/random.h"

namespace zendri_synth::dsp::effects {

namespace {
constexpr double kThreshold = 1e-20;
constexpr double kSilent = 1e-5;
}  // namespace

// Frame counts use the core rate, not the plate's, because process counts core frames: at 96 kHz
// the 20 ms fade is 1920 frames although the plate runs at 48 kHz.
Reverb::Reverb(double rate)
    : internal_rate_(rate == 96000.0 ? 48000.0 : rate),
      resampling_(rate == 96000.0),
      fade_frames_(static_cast<uint32_t>(std::ceil(0.02 * rate))),
      silence_frames_(static_cast<uint32_t>(std::ceil(0.1 * rate))),
      tail_limit_(static_cast<uint32_t>(12.0 * rate)),
      quiet_hold_(static_cast<uint32_t>(std::ceil(0.5 * rate))) {
  plate_ = std::make_unique<Plate>(internal_rate_);
  ramps_[kAmount].rest(0.0);
  ramps_[kDecay].rest(0.5);
  ramps_[kTone].rest(1.0);
  ramps_[kPredelay].rest(0.0);
  reset(1);
}

void Reverb::clear_histories() {
  for (auto& h : input_history_) std::fill(std::begin(h), std::end(h), 0.0f);
  for (auto& h : output_history_) std::fill(std::begin(h), std::end(h), 0.0f);
  input_write_ = output_write_ = 0;
}

void Reverb::reset(uint64_t seed) {
  seed_ = static_cast<uint32_t>(splitmix64_mix((seed ^ 0x7265766572620001ull) + kGoldenGamma));
  for (ParameterRamp& r : ramps_) r.settle();
  restart();
  faults_ = 0;
}

void Reverb::configure(const state::Patch& patch) {
  for (unsigned c = 0; c < 4; ++c) {
    double v = 0.0;
    // A value that cannot be read leaves its ramp as it was; the others jump straight to the patch
    // value without a glide.
    if (state::parameter_value(patch, kFirstParameter + c, v) == 0) ramps_[c].rest(v);
  }
}

bool Reverb::change(uint32_t id, double value, uint64_t t) {
  if (id < kFirstParameter || id > kFirstParameter + 3) return false;
  ramps_[id - kFirstParameter].set(value, t, fade_frames_);
  return true;
}

// Back to silence: the plate cleared, the counters and flags cleared and
// the wet fade at rest at 1.
void Reverb::sleep() {
  plate_->reset(seed_);
  clear_histories();
  quiet_frames_ = silent_frames_ = phase_ = 0;
  active_ = asleep_ = false;
  fade_.rest(1.0);
}

// A plate that holds a tail is cleared; an idle one only gets its noise
// seeded again, which is all a clear would change in it.
void Reverb::restart() {
  if (active_) {
    plate_->reset(seed_);
    clear_histories();
  } else {
    plate_->seed_noise(seed_);
  }
  quiet_frames_ = silent_frames_ = phase_ = 0;
  active_ = asleep_ = false;
  fade_.rest(1.0);
}

void Reverb::fault() {
  restart();
  // The count stops at its maximum, so it cannot wrap back to zero.
  if (faults_ != ~0u) ++faults_;
}

void Reverb::resampled(float in_left, float in_right, float& out_left, float& out_right, double decay, double tone,
                       double predelay) {
  const float* h = fir_coefficients;
  const float in[2] = {in_left, in_right};
  for (unsigned c = 0; c < 2; ++c) input_history_[c][input_write_] = in[c];
  const uint32_t n = input_write_;
  input_write_ = (input_write_ + 1) & 127u;
  // The plate runs on every second core frame. phase_ is flipped before the output stage, so there
  // 0 means a plate frame was just written.
  const bool run = phase_ == 1;
  phase_ ^= 1u;
  if (run) {
    float x[2];
    for (unsigned c = 0; c < 2; ++c) {
      const float* s = input_history_[c];
      // The filter has 127 symmetric taps held as 64 coefficients: h[63] is the centre, and h[k]
      // serves the samples k and 126 - k frames back. The unsigned subtraction may wrap, but the
      // mask still finds the right slot because 128 divides 2^32.
      double acc = static_cast<double>(h[63]) * s[(n - 63) & 127u];
      for (uint32_t k = 0; k < 63; ++k)
        acc += static_cast<double>(h[k]) * (static_cast<double>(s[(n - k) & 127u]) + s[(n - 126 + k) & 127u]);
      x[c] = static_cast<float>(acc);
    }
    plate_->next(x[0], x[1], decay, tone, predelay);
    // Interpolation treats the frames between plate outputs as zeros, which halves the level; the
    // factor 2 restores it.
    for (unsigned c = 0; c < 2; ++c) output_history_[c][output_write_] = 2.0f * x[c];
    output_write_ = (output_write_ + 1) & 63u;
  }
  const uint32_t m = (output_write_ - 1) & 63u;
  float* out[2] = {&out_left, &out_right};
  for (unsigned c = 0; c < 2; ++c) {
    const float* y = output_history_[c];
    double acc = 0.0;
    // Only taps that meet real plate frames are summed: the 63 odd ones between plate frames, the
    // 64 even ones on a plate frame, which uses the whole history. Each filter pass delays by 63
    // frames, 126 together.
    if (phase_ == 1) {
      acc = static_cast<double>(h[63]) * y[(m - 31) & 63u];
      for (uint32_t i = 0; i <= 30; ++i)
        acc += static_cast<double>(h[2 * i + 1]) * (static_cast<double>(y[(m - i) & 63u]) + y[(m - 62 + i) & 63u]);
    } else {
      for (uint32_t i = 0; i <= 31; ++i)
        acc += static_cast<double>(h[2 * i]) * (static_cast<double>(y[(m - i) & 63u]) + y[(m - 63 + i) & 63u]);
    }
    *out[c] = static_cast<float>(acc);
  }
}

void Reverb::process(float* left, float* right, uint32_t frames, uint64_t time, float g,
                     const ParameterRamp* input) {
  ParameterRamp& amount = ramps_[kAmount];
  // Once the amount rests at 0 the samples stay untouched, even non-finite ones. A ramp still
  // falling to 0 goes through the loop.
  if (amount.target == 0.0 && (amount.start == 0.0 || amount.ended_by(time))) {
    if (active_) sleep();
    amount.rest(0.0);
    return;
  }
  const double gain = g;
  for (uint32_t i = 0; i < frames; ++i) {
    const uint64_t w = time + i;
    const double f = amount.at(w);
    const float L = left[i], R = right[i];
    if (f == 0.0) {
      if (active_) sleep();
      continue;
    }
    if (!std::isfinite(L) || !std::isfinite(R)) {
      fault();
      left[i] = right[i] = 0.0f;
      continue;
    }
    const double e = input != nullptr ? input->at(w) : 1.0;
    const double level = std::max(std::fabs(L), std::fabs(R)) * e;
    double wet_left = 0.0, wet_right = 0.0;
    if (level > kThreshold) {
      if (asleep_) {
        // Sound that arrives during the closing fade turns it back up, and the tail is kept.
        fade_.set(1.0, w, fade_frames_);
        asleep_ = false;
      }
      active_ = true;
      quiet_frames_ = 0;
    }
    if (active_) {
      // The output gain is divided out before the plate and multiplied back in the mix. The input
      // fade e shapes only the plate's feed; the dry part uses L and R as they came.
      float pl = static_cast<float>(L / gain * e), pr = static_cast<float>(R / gain * e);
      const double decay = ramps_[kDecay].at(w), tone = ramps_[kTone].at(w);
      const double predelay = ramps_[kPredelay].at(w) * internal_rate_ / 1000.0;
      if (resampling_) resampled(pl, pr, pl, pr, decay, tone, predelay);
      else plate_->next(pl, pr, decay, tone, predelay);
      if (!std::isfinite(pl) || !std::isfinite(pr)) {
        fault();
      } else {
        wet_left = pl;
        wet_right = pr;
        if (level <= kThreshold) {
          ++quiet_frames_;
          // At 48 kHz, 24000 quiet frames must pass first, then 4800 frames in a row below kSilent
          // start the fade. One louder wet frame sets the count back to 0.
          silent_frames_ = quiet_frames_ >= quiet_hold_ && std::fabs(wet_left) < kSilent &&
                                   std::fabs(wet_right) < kSilent
                               ? silent_frames_ + 1
                               : 0;
          // A tail that stays audible is ended too: its fade starts fade_frames_ early so that it
          // finishes at about 12 s.
          if (!asleep_ && (silent_frames_ >= silence_frames_ || quiet_frames_ >= tail_limit_ - fade_frames_)) {
            fade_.set(0.0, w, fade_frames_);
            asleep_ = true;
          }
        }
        const double v = fade_.at(w);
        wet_left *= v;
        wet_right *= v;
        if (asleep_ && v == 0.0) sleep();
      }
    }
    left[i] = static_cast<float>((1.0 - f) * L + f * wet_left * gain);
    right[i] = static_cast<float>((1.0 - f) * R + f * wet_right * gain);
  }
  for (ParameterRamp& r : ramps_)
    if (r.ended_by(time + frames)) r.settle();
}

}  // namespace zendri_synth::dsp::effects
