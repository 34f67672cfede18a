// Short-time Fourier front and back end of the spectral stretcher: a ring of
// recent input per channel, windowed analysis into half-bin spectra, windowed
// overlap-add synthesis into an output ring, and a per-position sum of window
// products by which every output sample is divided when it is read.
#pragma once

#include <complex>
#include <cstddef>
#include <vector>

#include "engine/media/stretch/fft.h"

namespace zendri {

class StftFrames {
public:
    // Transform length for a block: N / 4 is 1, 2, 3, 4, 5, 6 or 8 times a
    // power of two and N >= block.
    static std::size_t transform_length(std::size_t block);

    // Sizes everything; the windows follow from the next set_window call.
    void configure(std::size_t analysis_channels, std::size_t synthesis_channels, std::size_t block,
                   std::size_t extra_history);
    // Stores the hop and rebuilds both windows (Kaiser, bandwidth from the
    // overlap) and their peak offsets.
    void set_window(std::size_t hop);
    // Clears rings and spectra and pre-fills the window-product sums with
    // `weight` times their steady-state value, then moves output on one hop
    // so that the first frame can be synthesised at once.
    void reset(float weight);

    // Windows the block that ends `backward` samples before the newest input
    // sample, rotates its peak to time zero and transforms it into channel
    // c's spectrum.
    void analyse(std::size_t c, std::size_t backward);
    // Inverse-transforms channel c's spectrum and overlap-adds it into the
    // output ring at the output position; channel 0 first adds this frame's
    // window products.
    void synthesise(std::size_t c);
    // Zeroes n output samples from the output position, leaves 1e-30 in their
    // window-product sums and advances the position.
    void move_output(std::size_t n);

    std::size_t analysis_latency() const { return block_ - analysis_offset_; }
    std::size_t synthesis_latency() const { return synthesis_offset_; }

    std::size_t block() const { return block_; }
    std::size_t hop() const { return hop_; }
    std::size_t transform_size() const { return n_; }
    std::size_t bands() const { return bands_; }
    std::size_t ring_length() const { return ring_len_; }
    std::size_t analysis_channels() const { return in_ch_; }
    std::size_t synthesis_channels() const { return out_ch_; }
    std::size_t analysis_offset() const { return analysis_offset_; }
    std::size_t synthesis_offset() const { return synthesis_offset_; }

    // Input ring: channel-major, ring_length() samples per channel.
    float* input_ring(std::size_t c) { return input_.data() + c * ring_len_; }
    std::size_t& input_write_position() { return in_pos_; }
    // Output ring: channel-major, block() samples per channel.
    float* output_ring(std::size_t c) { return output_.data() + c * block_; }
    std::size_t& output_position() { return out_pos_; }
    float* window_products() { return wsum_.data(); }
    std::complex<float>* spectrum(std::size_t c) { return spectrum_.data() + c * bands_; }
    const std::vector<float>& analysis_window() const { return analysis_window_; }
    const std::vector<float>& synthesis_window() const { return synthesis_window_; }

private:
    void add_window_products(std::size_t at);

    HalfBinRealFft fft_;
    std::size_t in_pos_ = 0;
    std::vector<float> input_;
    std::size_t out_pos_ = 0;
    std::vector<float> output_;
    std::vector<float> wsum_;
    std::size_t in_ch_ = 0, out_ch_ = 0;
    std::size_t ring_len_ = 0, block_ = 0, n_ = 0, bands_ = 0, hop_ = 0;
    std::vector<float> analysis_window_, synthesis_window_;
    std::vector<float> window_product_;  // analysis x synthesis x N, per block index
    std::size_t analysis_offset_ = 0, synthesis_offset_ = 0;
    std::vector<std::complex<float>> spectrum_;
    std::vector<float> time_;
};

}  // namespace zendri
