// The stereo reverberation network of the synth's reverb: a soft-saturating
// low-cut input stage, three allpass diffusion stages per channel, an
// interpolated pre-delay, and a cross-coupled tank of two halves of five
// stages of five delay lines joined by a 5x5 reflection mix with band-pass
// damping, whose last stage feeds the other half; then an output stage that
// undoes the input saturation and adds a one-ulp dither. All double
// precision; delay lengths are in samples at the plate's own rate.
#pragma once

#include <cstdint>

namespace zendri_synth::dsp::effects {

class Plate {
 public:
  static constexpr uint32_t kPredelay = 4802;

  explicit Plate(double sample_rate);

  void reset(uint32_t seed);
  // Re-seeds only the two noise states, as reset does.
  void seed_noise(uint32_t seed);
  // Replaces the two samples by the wet output.
  void next(float& left, float& right, double decay, double tone, double predelay);

  double sample_rate() const { return sample_rate_; }
  uint32_t noise(unsigned channel) const { return noise_[channel]; }

  // A delay line of `delay` samples: a ring of a power of two values (at
  // least delay + 1) in the shared storage, written at the plate's sample
  // count and read `delay` samples behind it, which holds the value written
  // `delay` samples earlier (0 since a reset). Every line moves with the one
  // count, so no line keeps a write position of its own, and as the lines
  // are constants, their places in the storage are too.
  struct Line {
    uint32_t offset;  // into the shared storage
    uint32_t mask;    // the ring's size less 1
    uint32_t delay;
  };
  struct BandPass {
    double fc, q, b0, b1, b2, a1, a2;
    double state[2][2];
  };
  // The rings of all 68 lines.
  static constexpr uint32_t kMemory = 44272;

 private:
  double read(const Line& line) const { return memory_[line.offset + ((count_ - line.delay) & line.mask)]; }
  void write(const Line& line, double v) { memory_[line.offset + (count_ & line.mask)] = v; }
  double allpass(const Line& line, double x);
  double band_pass(unsigned section, unsigned half, double x);
  template <unsigned H>
  void half(double input, double O, double& raw);
  template <unsigned C>
  double diffuse(double u);

  double sample_rate_;
  // Samples since the last reset, modulo 2^32 (a multiple of every ring).
  uint32_t count_ = 0;
  double memory_[kMemory];
  double predelay_[2][kPredelay];
  uint32_t predelay_write_ = 0;
  BandPass sections_[4];
  double low1_[2], low2_[2], raw_previous_[2], high_previous_[2];
  double tank_average_[2][4];
  double output_average_[2][2];
  double input_rider_, output_rider_[2];
  double feedback_[2][5];  // feedback_[h]: what half h produced last call
  double pending_feedback_[2][5];
  uint32_t noise_[2];
};

}  // namespace zendri_synth::dsp::effects
