// The plate reverb at the end of an amp slot's chain: a two-sided network of
// allpass diffusers, predelay and a five-layer mesh of delay lines joined by
// scattering junctions, in double precision. At a 96 kHz host the core runs
// at 48 kHz between rate converters. All memory is allocated on
// construction; process() runs one frame, or a block of frames, on the audio
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "amp/core/parameters.h"
#include "amp/core/rate_converter.h"

namespace zendri::amp::reverb_detail {

// One step of an output gain rider: gain + level^4 sin(min(|4 level|, 4)),
// kept within 1/128..1 (NaN stays NaN).
double ride_gain(double gain, double level);

class Plate {
 public:
  static constexpr std::uint32_t kPredelaySamples = 4802;

  explicit Plate(std::uint32_t rate);
  void reset(std::uint32_t seed);
  void reseed(std::uint32_t seed);
  // Replaces the pair with the plate's output.
  void next(float& left, float& right, double decay, double tone, double predelay_frames);
  // Replaces `frames` interleaved pairs with the plate's output, frame i
  // with decay[i], tone[i] and predelay[i]: the bits of `frames` calls of
  // next(). Where the processor has AVX-512, runs of four frames go through
  // the network at once (see run()).
  void process(float* pairs, std::uint32_t frames, const double* decay, const double* tone, const double* predelay);
  std::uint64_t bytes() const;

 private:
  struct Biquad {
    double b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  };
  // Each side's running state, as (left, right) pairs: the two sides do the
  // same operations on their own values, two lanes of one vector at a time.
  struct alignas(16) Pair {
    double side[2] = {0, 0};
  };
  struct State {
    Pair previous_input, lp1, lp2, previous_diffuse;
    Pair previous_x2[5];
    Pair previous_twice, previous_u;
    Pair output_gain{{1, 1}};
    Pair feedback[5];
    Pair biquad_state[4][2];
  };

  // The per-frame stages that both forms share. condition() takes the
  // generator values of its frame and returns the diffuser's input;
  // predelayed() writes the diffuser's output into the predelay line and
  // reads the delayed pair; shape() turns the last junction's sum into the
  // output pair, advancing the generator and the clock.
  Pair condition(float left, float right, double tone, const std::uint32_t generator[2]);
  Pair predelayed(const Pair& written, double predelay_frames);
  void shape(const Pair& output_sum, float& left, float& right);
  // Four frames through the network at once (AVX-512); clock_ is a
  // multiple of 4.
  void run(float* pairs, const double* decay, const double* tone, const double* predelay);

  // Delay lines (9 diffuser lines, stage-major, then 25 mesh lines,
  // layer-major, per side) live in memory_: line l of the two sides shares a
  // ring of (left, right) pairs whose size is a power of two above both its
  // delays. Step `clock_` writes pair clock_ & mask and each side reads its
  // value of pair (clock_ - d) & mask, written d steps earlier, so one
  // counter serves every line and no line keeps a position of its own.

  double rate_;
  double input_gain_ = 1;
  std::uint32_t predelay_index_ = 0;
  std::uint32_t clock_ = 0;
  Biquad biquads_[4];
  State state_;
  std::uint32_t generator_[2] = {0, 0};
  std::vector<double> memory_;
  std::vector<double> predelay_[2];
};

class Reverb {
 public:
  // Throws std::invalid_argument "reverb rate preparation".
  Reverb(std::uint32_t host_rate, const ParameterValues& values);

  void change(std::uint32_t id, float value);
  void adopt(const ParameterValues& values);
  void clear();
  // False when the frame cannot be produced.
  bool process(float& left, float& right);
  // `frames` interleaved pairs in place, as `frames` calls of the above
  // would give them; returns the number of frames before the first that
  // cannot be produced (`frames` when all can). After such a frame the
  // later pairs and the reverb's state are not defined until clear(): the
  // chain latches its fault there and clears or rebuilds the reverb.
  std::uint32_t process(float* pairs, std::uint32_t frames);

  std::uint32_t latency() const { return latency_; }
  bool active() const { return active_; }
  std::uint64_t bytes() const;

 private:
  Plate plate_;
  RateConverter converters_[4];  // down left, down right, up left, up right
  std::array<std::array<float, 2>, 2> queue_{};
  std::array<LinearRamp, 4> ramps_{};
  std::array<float, 4> stored_{};
  // Frames waiting for the plate in process(pairs, frames): their dry
  // pairs' place, amount and the plate's controls.
  static constexpr std::uint32_t kStage = 64;
  std::array<float, 2 * kStage> wet_{};
  std::array<double, kStage> amount_{}, decay_{}, tone_{}, predelay_{};
  std::uint32_t staged_ = 0;
  std::uint32_t staged_from_ = 0;
  std::uint32_t plate_rate_;
  std::uint32_t ramp_length_;
  std::uint32_t pending_ = 0;
  std::uint32_t read_ = 0;
  std::uint32_t latency_ = 0;
  bool converted_ = false;
  bool active_ = false;

  // Runs the staged frames through the plate and mixes them into `pairs`;
  // returns the index of the first frame that failed, or `frames`.
  std::uint32_t flush(float* pairs, std::uint32_t frames);
};

}  // namespace zendri::amp::reverb_detail
