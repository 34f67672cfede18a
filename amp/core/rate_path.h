// Two audio-thread helpers of the model engine: the rate path, which runs a
// 48 kHz model for a 44.1 or 96 kHz host through a pair of rate converters
// with one fixed latency, and the silence sleep, which stops evaluating the
// model while its input is digital silence and its output has settled.
#pragma once

#include <array>
#include <cstdint>
#include <utility>

#include "amp/core/rate_converter.h"

namespace nam {
class DSP;
}

namespace zendri::amp::nam_detail {

class ModelSleep {
 public:
  void configure(bool enabled, std::uint32_t prewarm, float offset);
  // Runs (or skips) the model for n samples and subtracts the offset.
  void process(nam::DSP& model, float* in, float* out, std::uint32_t n);
  // What the engine's realtime reset does: wake, forget the runs.
  void wake();

  bool enabled = false;
  bool asleep = false;
  std::uint64_t zero_guard = 1024;
  std::uint64_t flat_needed = 8192;
  std::uint64_t zero_run = 0;
  std::uint64_t flat_run = 0;
  std::uint64_t silent_frames = 0;
  float flat_value = 0.0f;
  float offset = 0.0f;
};

class RatePath {
 public:
  static constexpr std::uint32_t kBlock = 256;
  static constexpr std::uint32_t kGroup = 16;
  static constexpr std::uint32_t kQueue = 128;
  static constexpr std::uint32_t kDryFrames = 576;

  // Host rate 44100 or 96000. Throws std::runtime_error "unsupported
  // converted host rate", "rate delay alignment" or "rate latency limit".
  explicit RatePath(std::uint32_t host_rate);

  // Consumes `count` host frames of mono input and writes up to `count`
  // frames of model output; returns how many are valid.
  std::uint32_t process(nam::DSP& model, ModelSleep& sleep, const float* in, float* out, std::uint32_t count);
  std::pair<float, float> aligned_dry(float left, float right);
  void reset();

  std::uint32_t latency() const { return latency_; }
  std::uint32_t lead() const { return lead_; }
  const RateConverter& up() const { return up_; }
  const RateConverter& down() const { return down_; }

 private:
  bool run_block(nam::DSP& model, ModelSleep& sleep, std::uint32_t size, float* out, std::uint32_t count,
                 std::uint32_t& emitted, std::uint32_t& valid);

  RateConverter up_;
  RateConverter down_;
  std::array<float, kBlock> block_in_{};
  std::array<float, kBlock> block_out_{};
  std::array<std::uint32_t, kBlock / kGroup> group_frames_{};
  std::array<float, kQueue> queue_{};
  std::array<std::array<float, 2>, kDryFrames> dry_{};
  std::uint32_t fill_ = 0;
  std::uint32_t queue_read_ = 0;
  std::uint32_t queue_write_ = 0;
  std::uint32_t queue_count_ = 0;
  std::uint32_t dry_position_ = 0;
  std::uint32_t latency_ = 0;
  std::uint32_t lead_ = 0;
};

}  // namespace zendri::amp::nam_detail
