// What the audio thread applied and measured, published through seqlocks for
// readers on any thread. Publishing never allocates, locks or waits.
#pragma once

#include <array>
#include <cstdint>

#include "amp/core/parameters.h"
#include "amp/core/seqlock.h"

namespace zendri::amp {

struct AppliedParameters {
  std::uint64_t generation = 0;
  std::uint64_t sequence = 0;
  ParameterValues values{};
  std::uint32_t automation_mask = 0;
  std::uint32_t gesture_mask = 0;
};

class ParameterReadback {
 public:
  void publish(const AppliedParameters& parameters);
  [[nodiscard]] bool read(AppliedParameters& out) const;

 private:
  SeqlockWords<2, kParameterCount + 2> words_;
};

using ChannelPair = std::array<float, 2>;

struct MeterSnapshot {
  std::uint64_t generation = 0;
  std::uint64_t position = 0;
  std::uint32_t window_frames = 0;
  std::uint32_t clips = 0;  // bits: input L, input R, output L, output R
  ChannelPair input_peak{};
  ChannelPair input_rms{};
  ChannelPair output_peak{};
  ChannelPair output_rms{};
  ChannelPair output_mean{};
  float gate = 1.0f;  // lowest gate gain of the window
  bool faulted = false;
};

class MeterReadback {
 public:
  void publish(const MeterSnapshot& snapshot);
  [[nodiscard]] bool read(MeterSnapshot& out) const;

 private:
  SeqlockWords<2, 14> words_;
};

// Integrates one slot's levels per frame and publishes a snapshot per window
// of about 1/30 s; partial windows are never published.
class MeterAccumulator {
 public:
  void reset(std::uint32_t rate, std::uint64_t generation);
  void process(ChannelPair input, ChannelPair output, float gate_gain, bool faulted);
  // The same for `frames` frames of interleaved stereo input and output,
  // gate gains one per frame (1 throughout when `gate` is null), `faulted`
  // for all of them: each value goes through the per-frame steps in order,
  // so any split gives the same bits.
  void process(const float* input, const float* output, const float* gate, std::uint32_t frames, bool faulted);

  const MeterReadback& readback() const { return readback_; }
  std::uint32_t window_length() const { return window_length_; }

  // Stamped on each publication; the runtime overwrites it every block.
  std::uint64_t generation = 0;

 private:
  void clear_window();
  void publish_window();

  MeterReadback readback_;
  std::uint64_t position_ = 0;
  std::uint32_t frames_ = 0;
  std::uint32_t clips_ = 0;
  ChannelPair input_peak_{};
  ChannelPair output_peak_{};
  ChannelPair input_rms_{};
  ChannelPair output_rms_{};
  ChannelPair output_mean_{};
  float gate_ = 1.0f;
  bool faulted_ = false;
  std::array<double, 2> input_squares_{};
  std::array<double, 2> output_squares_{};
  std::array<double, 2> output_sums_{};
  std::uint64_t total_frames_ = 0;
  std::uint32_t window_length_ = 1600;
};

}  // namespace zendri::amp
