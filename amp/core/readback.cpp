/*
 * Packs parameter and meter records into flat arrays of 64-bit and 32-bit words, passes them
 * through a seqlock and unpacks them on the reading side. Floats travel as bit patterns, so
 * negative zero and NaN survive. The accumulator feeds the meter half: it gathers peaks, sums,
 * clip bits and the lowest gate gain over a window, publishes one snapshot when the window is full
 * and starts the next from cleared values. Each publish and its read must agree on the word
 * layout.
 */
#include "amp/core/readback.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace zendri::amp {
namespace {

// Fills `out` with the narrow words of each pair, in order, from `index` on.
template <std::size_t N>
void put_pairs(std::array<std::uint32_t, N>& out, std::size_t index,
               std::initializer_list<const ChannelPair*> pairs) {
  // Each pair takes two words, so five pairs from index 2 fill words 2 to 11. The caller keeps the
  // range within N.
  for (const ChannelPair* pair : pairs) {
    out[index++] = std::bit_cast<std::uint32_t>((*pair)[0]);
    out[index++] = std::bit_cast<std::uint32_t>((*pair)[1]);
  }
}

// Inverse of put_pairs; the caller must list the pairs in the same order with the same start
// index.
template <std::size_t N>
void get_pairs(const std::array<std::uint32_t, N>& in, std::size_t index,
               std::initializer_list<ChannelPair*> pairs) {
  for (ChannelPair* pair : pairs) {
    (*pair)[0] = std::bit_cast<float>(in[index++]);
    (*pair)[1] = std::bit_cast<float>(in[index++]);
  }
}

}  // namespace

void ParameterReadback::publish(const AppliedParameters& p) {
  std::array<std::uint32_t, kParameterCount + 2> narrow{};
  for (std::size_t i = 0; i < kParameterCount; ++i) narrow[i] = std::bit_cast<std::uint32_t>(p.values[i]);
  narrow[kParameterCount] = p.automation_mask;
  narrow[kParameterCount + 1] = p.gesture_mask;
  words_.publish({p.generation, p.sequence}, narrow);
}

bool ParameterReadback::read(AppliedParameters& out) const {
  std::array<std::uint64_t, 2> wide;
  std::array<std::uint32_t, kParameterCount + 2> narrow;
  // The words land in locals first, so a failed read leaves `out` untouched.
  if (!words_.read(wide, narrow)) return false;
  out.generation = wide[0];
  out.sequence = wide[1];
  for (std::size_t i = 0; i < kParameterCount; ++i) out.values[i] = std::bit_cast<float>(narrow[i]);
  out.automation_mask = narrow[kParameterCount];
  out.gesture_mask = narrow[kParameterCount + 1];
  return true;
}

void MeterReadback::publish(const MeterSnapshot& s) {
  // 2 counters + 5 pairs x 2 + gate + fault flag = 14 words, the size words_ is declared with.
  std::array<std::uint32_t, 14> narrow{};
  narrow[0] = s.window_frames;
  narrow[1] = s.clips;
  put_pairs(narrow, 2, {&s.input_peak, &s.input_rms, &s.output_peak, &s.output_rms, &s.output_mean});
  narrow[12] = std::bit_cast<std::uint32_t>(s.gate);
  narrow[13] = s.faulted ? 1u : 0u;
  words_.publish({s.generation, s.position}, narrow);
}

bool MeterReadback::read(MeterSnapshot& out) const {
  std::array<std::uint64_t, 2> wide;
  std::array<std::uint32_t, 14> narrow;
  if (!words_.read(wide, narrow)) return false;
  out.generation = wide[0];
  out.position = wide[1];
  out.window_frames = narrow[0];
  out.clips = narrow[1];
  get_pairs(narrow, 2, {&out.input_peak, &out.input_rms, &out.output_peak, &out.output_rms, &out.output_mean});
  out.gate = std::bit_cast<float>(narrow[12]);
  out.faulted = narrow[13] != 0;
  return true;
}

// Total frames, generation and window length survive, because they span windows. The gate restarts
// at 1 since it is a running minimum, the peaks at 0 since they are running maxima.
void MeterAccumulator::clear_window() {
  position_ = 0;
  frames_ = 0;
  clips_ = 0;
  input_peak_ = output_peak_ = input_rms_ = output_rms_ = output_mean_ = ChannelPair{};
  gate_ = 1.0f;
  faulted_ = false;
  input_squares_ = output_squares_ = output_sums_ = std::array<double, 2>{};
}

void MeterAccumulator::reset(std::uint32_t rate, std::uint64_t new_generation) {
  clear_window();
  total_frames_ = 0;
  generation = new_generation;
  // Rate / 30 rounded up: 48000 gives 1600, 44101 gives 1471. The 64-bit sum keeps the added 29
  // from overflowing.
  window_length_ = static_cast<std::uint32_t>((std::uint64_t{rate} + 29) / 30);
  MeterSnapshot zero;
  zero.generation = new_generation;
  // Readers see the new generation with zero window frames instead of the previous run's last
  // window.
  readback_.publish(zero);
}

void MeterAccumulator::process(ChannelPair input, ChannelPair output, float gate_gain, bool faulted) {
  process(input.data(), output.data(), &gate_gain, 1, faulted);
}

void MeterAccumulator::process(const float* input, const float* output, const float* gate, std::uint32_t frames,
                               bool faulted) {
  // A zero window length (rate 0) would never close; one frame is the least.
  const std::uint32_t window = window_length_ == 0 ? 1 : window_length_;
  std::uint32_t j = 0;
  while (j < frames) {
    // Up to the end of the window, in locals the loop keeps in registers.
    const std::uint32_t end = j + std::min(frames - j, window - frames_);
    ChannelPair in_peak = input_peak_, out_peak = output_peak_;
    std::array<double, 2> in_squares = input_squares_, out_squares = output_squares_, out_sums = output_sums_;
    std::uint32_t clips = clips_;
    float lowest = gate_;
    for (std::uint32_t i = j; i < end; ++i) {
      for (int c = 0; c < 2; ++c) {
        // Non-finite input counts as silence. Output is taken as it is: an infinity sets the peak
        // and the clip bit, while a NaN turns the window's RMS and mean into NaN.
        const float in = std::isfinite(input[2 * i + c]) ? input[2 * i + c] : 0.0f;
        const float in_mag = std::fabs(in);
        if (in_mag > in_peak[c]) in_peak[c] = in_mag;
        in_squares[c] += static_cast<double>(in) * in;
        if (in_mag >= 1.0f) clips |= 1u << c;

        const float out = output[2 * i + c];
        const float out_mag = std::fabs(out);
        if (out_mag > out_peak[c]) out_peak[c] = out_mag;  // NaN never replaces it
        out_squares[c] += static_cast<double>(out) * out;
        out_sums[c] += out;
        if (out_mag >= 1.0f) clips |= 4u << c;
      }
      // A null gate leaves the value at 1, and a NaN gain fails the comparison.
      if (gate && gate[i] < lowest) lowest = gate[i];
    }
    // The members must be current before publish_window reads them.
    input_peak_ = in_peak;
    output_peak_ = out_peak;
    input_squares_ = in_squares;
    output_squares_ = out_squares;
    output_sums_ = out_sums;
    clips_ = clips;
    gate_ = lowest;
    // The flag covers the whole call, so a block that spans two windows marks both.
    faulted_ = faulted_ || faulted;
    total_frames_ += end - j;
    frames_ += end - j;
    j = end;
    if (frames_ == window) publish_window();
  }
}

void MeterAccumulator::publish_window() {
  // At least 1, as only a full window gets here.
  const double n = frames_;
  for (int c = 0; c < 2; ++c) {
    input_rms_[c] = static_cast<float>(std::sqrt(input_squares_[c] / n));
    output_rms_[c] = static_cast<float>(std::sqrt(output_squares_[c] / n));
    output_mean_[c] = static_cast<float>(output_sums_[c] / n);
  }
  position_ = total_frames_;
  MeterSnapshot snapshot;
  // Read at publication, so a window that began under an older generation carries the newer
  // number.
  snapshot.generation = generation;
  snapshot.position = position_;
  snapshot.window_frames = frames_;
  snapshot.clips = clips_;
  snapshot.input_peak = input_peak_;
  snapshot.input_rms = input_rms_;
  snapshot.output_peak = output_peak_;
  snapshot.output_rms = output_rms_;
  snapshot.output_mean = output_mean_;
  snapshot.gate = gate_;
  snapshot.faulted = faulted_;
  readback_.publish(snapshot);
  clear_window();
}

}  // namespace zendri::amp
