// The cabinet: zero-latency partitioned convolution of the model's mono
// output with a mono or stereo impulse response. The first 64 taps run as a
// direct filter; the rest is split over up to five tiers of uniformly
// partitioned FFT convolution whose work is spread evenly over the samples
// of the following block, so no block boundary bursts.
#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "amp/core/impulse_response.h"
#include "amp/core/state.h"

namespace zendri::amp {

namespace ir_detail {

inline constexpr std::uint32_t kDirectTaps = 64;
inline constexpr std::uint32_t kMaxBlock = 512;
inline constexpr std::uint64_t kMaxCabinetBytes = 6291456;
inline constexpr std::uint64_t kCabinetOverheadBytes = 2168;

// Test seam: the widest vector kernel (complex values per operation: 1
// scalar, 2 SSE2, 4 AVX, 8 AVX-512, as far as the processor has them) the
// convolver uses from now on; returns the width chosen. Every width gives
// the same bits.
std::uint32_t set_kernel_width(std::uint32_t width);

// Selects the constructors that copy what was prepared and nothing a running
// filter writes.
struct FreshState {};

class PartitionTier {
 public:
  using Complex = std::complex<float>;

  // Covers taps 2N .. min(end_tap, IR length) - 1 of each channel. Throws
  // std::domain_error "non-finite IR spectrum".
  PartitionTier(std::uint32_t n, std::uint32_t end_tap, std::span<const float> channel0,
                std::span<const float> channel1);
  // A tier for the same response with empty running state: only the tables
  // and spectra that never change after construction are read from
  // `prepared`, which may be running on the audio thread meanwhile.
  PartitionTier(const PartitionTier& prepared, FreshState);
  PartitionTier(const PartitionTier&) = delete;
  PartitionTier& operator=(const PartitionTier&) = delete;
  PartitionTier(PartitionTier&&) noexcept = default;
  PartitionTier& operator=(PartitionTier&&) noexcept = default;

  // Adds this tier's output for `frames` input samples to out0/out1; false
  // when a block was not finished in time (out0 then holds NaN at that
  // block's last frame).
  bool process(const float* input, float* out0, float* out1, std::uint32_t frames);
  std::pair<float, float> push(float x);
  void advance(std::uint64_t units);
  // Runs up to `units` butterflies; returns the units left over.
  std::uint64_t transform(std::uint64_t units, bool inverse);
  void start_fft();
  void reset();
  std::uint64_t bytes() const;

  // The stored spectrum (N + 1 bins) of one partition of one channel.
  std::span<const Complex> spectrum(std::uint32_t partition, std::uint32_t channel) const {
    return {spectra_.data() + (std::size_t{partition} * channels_ + channel) * bins_, bins_};
  }
  std::uint32_t block_size() const { return n_; }
  std::uint32_t partitions() const { return partitions_; }
  std::uint32_t units_per_sample() const { return units_; }

 private:
  enum State : std::uint32_t { kLoad, kForward, kSpectra, kUnpack, kInverse, kOverlapAdd, kIdle };

  std::uint32_t n_;
  std::uint32_t size_;  // 2N
  std::uint32_t bins_;  // N + 1
  std::uint32_t partitions_;
  std::uint32_t channels_;
  std::uint32_t units_;
  std::uint32_t fill_ = 0;
  std::uint32_t filling_ = 0;  // which half of input_blocks_ is filling
  std::uint32_t newest_ = 0;
  std::uint32_t read_ = 0;
  std::uint32_t write_base_ = 0;
  std::uint32_t state_ = kIdle;
  std::uint64_t progress_ = 0;
  std::uint32_t half_ = 1;
  std::uint32_t groups_ = 0;
  std::uint32_t group_ = 0;
  std::uint32_t offset_ = 0;
  std::vector<std::uint32_t> reversal_;
  std::vector<Complex> twiddles_;
  std::vector<Complex> stage_twiddles_;
  std::vector<Complex> spectra_;
  std::vector<Complex> delay_line_;
  std::vector<Complex> buffer_;
  std::vector<Complex> accumulators_;
  std::vector<float> input_blocks_;  // two blocks of N: one filling, one being transformed
  std::vector<float> ring_;          // 4N per channel
};

class Convolver {
 public:
  Convolver(std::span<const float> channel0, std::span<const float> channel1);
  // The same response with empty running state (see PartitionTier).
  Convolver(const Convolver& prepared, FreshState);
  Convolver(const Convolver&) = delete;
  Convolver& operator=(const Convolver&) = delete;
  Convolver(Convolver&&) noexcept = default;
  Convolver& operator=(Convolver&&) noexcept = default;

  // Interleaved stereo output; a mono IR writes both channels. More than 512
  // frames produce nothing and return false.
  bool process(const float* input, float* output, std::uint32_t frames);
  std::pair<float, float> push(float x);
  void reset();
  std::uint64_t bytes() const;

  std::uint32_t channels() const { return channels_; }
  const std::vector<PartitionTier>& tiers() const { return tiers_; }

 private:
  std::uint32_t channels_;
  std::uint32_t direct_taps_;
  std::uint32_t index_ = 0;
  std::vector<float> scratch_[2];
  std::vector<float> taps_[2];
  std::vector<float> history_;
  std::vector<PartitionTier> tiers_;
};

}  // namespace ir_detail

// The prepared IR's description as the cabinet reports it; `bytes` is the
// convolver's storage plus the cabinet's own.
using CabinetInfo = ir_detail::IrDescription;

class Cabinet {
 public:
  Cabinet();
  ~Cabinet();
  Cabinet(Cabinet&&) noexcept;
  Cabinet& operator=(Cabinet&&) noexcept;

  // Worker thread, under the preparation lock; replaces the prepared IR only
  // on success.
  IrLoadResult prepare(std::span<const std::uint8_t> bytes, const Digest& sha256, std::uint32_t rate);
  // Reads the IR through asset resolution (5 when its bytes changed, 6 for
  // any other read failure) and refuses a file whose decoded rate, channels
  // or frames differ from what the reference records (1).
  IrLoadResult prepare_asset(const AssetReference& reference, const AssetRoots& roots, std::uint32_t rate);
  IrLoadResult prepare_reset(const Cabinet& source);

  // Audio thread: 0 ok, 1 empty, 3 bad buffers, 4 block too long, 5 faulted.
  std::uint32_t process(std::span<const float> input, std::span<float> output, std::uint32_t frames);
  void reset();
  void release();

  const CabinetInfo* info() const;
  bool faulted() const;

 private:
  struct Impl;
  // Builds the convolver for a decoded IR and installs it within the memory budget.
  IrLoadResult adopt(const ir_detail::PreparedIr& ir);

  std::unique_ptr<Impl> impl_;
};

}  // namespace zendri::amp
