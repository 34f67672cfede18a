#include "amp/core/rate_path.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>

#include "amp/nam/dsp.h"

namespace zendri::amp::nam_detail {

namespace {
constexpr std::uint32_t kModelRate = 48000;

bool is_zero(float x) { return std::bit_cast<std::uint32_t>(x) == 0; }

void subtract(float* out, std::uint32_t n, float offset) {
  if (offset == 0.0f) return;
  for (std::uint32_t i = 0; i < n; ++i) out[i] -= offset;
}
}  // namespace

void ModelSleep::configure(bool on, std::uint32_t prewarm, float silence_offset) {
  enabled = on;
  asleep = false;
  zero_guard = 2 * std::uint64_t{prewarm} + 1024;
  flat_needed = std::max<std::uint64_t>(zero_guard, 8192);
  zero_run = 0;
  flat_run = 0;
  offset = silence_offset;
}

void ModelSleep::wake() {
  asleep = false;
  zero_run = 0;
  flat_run = 0;
}

void ModelSleep::process(nam::DSP& model, float* in, float* out, std::uint32_t n) {
  bool all_zero = true;
  for (std::uint32_t i = 0; i < n && all_zero; ++i) all_zero = is_zero(in[i]);
  if (asleep && all_zero) {
    std::fill(out, out + n, flat_value - offset);
    zero_run += n;
    silent_frames += n;
    return;
  }
  if (asleep) {
    asleep = false;
    flat_run = 0;
  }
  float* inputs[1] = {in};
  float* outputs[1] = {out};
  model.process(inputs, outputs, static_cast<int>(n));
  if (!enabled) {
    subtract(out, n, offset);
    return;
  }
  if (!all_zero) {
    std::uint32_t trailing = 0;
    while (trailing < n && is_zero(in[n - 1 - trailing])) ++trailing;
    zero_run = trailing;
    flat_run = 0;
  } else if (zero_run < zero_guard) {
    zero_run += n;
    flat_run = 0;
  } else {
    zero_run += n;
    for (std::uint32_t i = 0; i < n; ++i) {
      if (flat_run == 0 || std::bit_cast<std::uint32_t>(out[i]) != std::bit_cast<std::uint32_t>(flat_value)) {
        flat_value = out[i];
        flat_run = 1;
      } else {
        ++flat_run;
      }
    }
    if (flat_run >= flat_needed) asleep = true;
  }
  subtract(out, n, offset);
}

RatePath::RatePath(std::uint32_t host_rate) {
  if (host_rate == kModelRate || !up_.prepare(host_rate, kModelRate, 0.0) ||
      !down_.prepare(kModelRate, host_rate, 0.0))
    throw std::runtime_error("unsupported converted host rate");
  const double u = up_.delay();
  const double v = down_.delay();
  const double ratio = static_cast<double>(host_rate) / kModelRate;
  const double d = std::ceil(u + v * ratio);
  // The down converter takes up the fraction, so the pair delays by exactly
  // d host samples.
  if (!down_.prepare(kModelRate, host_rate, (d - u) / ratio - v)) throw std::runtime_error("rate delay alignment");
  lead_ = (kGroup * host_rate + kModelRate - 1) / kModelRate;
  latency_ = static_cast<std::uint32_t>(d) + lead_;
  if (latency_ > kDryFrames || std::uint64_t{host_rate} * 6 < std::uint64_t{latency_} * 1000)
    throw std::runtime_error("rate latency limit");
  reset();
}

void RatePath::reset() {
  up_.reset();
  down_.reset();
  block_in_.fill(0.0f);
  block_out_.fill(0.0f);
  group_frames_.fill(0);
  queue_.fill(0.0f);
  for (auto& pair : dry_) pair = {0.0f, 0.0f};
  fill_ = 0;
  queue_read_ = 0;
  queue_write_ = lead_;
  queue_count_ = lead_;
  dry_position_ = 0;
}

std::pair<float, float> RatePath::aligned_dry(float left, float right) {
  if (latency_ == 0) return {left, right};
  const std::array<float, 2> old = dry_[dry_position_];
  dry_[dry_position_] = {left, right};
  dry_position_ = dry_position_ + 1 == latency_ ? 0 : dry_position_ + 1;
  return {old[0], old[1]};
}

bool RatePath::run_block(nam::DSP& model, ModelSleep& sleep, std::uint32_t size, float* out, std::uint32_t count,
                         std::uint32_t& emitted, std::uint32_t& valid) {
  sleep.process(model, block_in_.data(), block_out_.data(), size);
  for (std::uint32_t k = 0; k < size; ++k) {
    bool ok = std::isfinite(block_out_[k]);
    float converted[3];
    const std::uint32_t produced = ok ? down_.push(block_out_[k], converted) : 0;
    for (std::uint32_t i = 0; ok && i < produced; ++i) {
      if (!std::isfinite(converted[i])) {
        ok = false;
      } else if (emitted < count && queue_count_ == 0) {
        out[emitted++] = converted[i];
      } else if (queue_count_ == kQueue) {
        ok = false;
      } else {
        queue_[queue_write_] = converted[i];
        queue_write_ = (queue_write_ + 1) % kQueue;
        ++queue_count_;
      }
    }
    if (!ok) {
      valid = std::min(valid, group_frames_[k / kGroup]);
      return false;
    }
  }
  return true;
}

std::uint32_t RatePath::process(nam::DSP& model, ModelSleep& sleep, const float* in, float* out,
                                std::uint32_t count) {
  std::uint32_t emitted = 0;
  std::uint32_t valid = count;
  while (emitted < count && queue_count_ > 0) {
    out[emitted++] = queue_[queue_read_];
    queue_read_ = (queue_read_ + 1) % kQueue;
    --queue_count_;
  }
  for (std::uint32_t j = 0; j < count; ++j) {
    float up[3];
    const std::uint32_t produced = up_.push(in[j], up);
    bool stop = false;
    for (std::uint32_t i = 0; i < produced; ++i) {
      if (!std::isfinite(up[i])) {
        valid = j;
        stop = true;
        break;
      }
      block_in_[fill_++] = up[i];
      if (fill_ % kGroup == 0) group_frames_[fill_ / kGroup - 1] = j;
      if (fill_ == kBlock) {
        fill_ = 0;
        if (!run_block(model, sleep, kBlock, out, count, emitted, valid)) return std::min(emitted, valid);
      }
    }
    if (stop) break;
  }
  if (fill_ >= kGroup) {
    const std::uint32_t size = fill_ / kGroup * kGroup;
    if (!run_block(model, sleep, size, out, count, emitted, valid)) return std::min(emitted, valid);
    std::copy(block_in_.begin() + size, block_in_.begin() + fill_, block_in_.begin());
    fill_ -= size;
  }
  return std::min(emitted, valid);
}

}  // namespace zendri::amp::nam_detail
