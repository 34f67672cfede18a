// Windowed-sinc reader for tape-style reads: one channel of an interleaved
// buffer at a fractional frame position, with a kernel that widens with the
// read rate so reading faster than one source frame per output frame stays
// band-limited.
#pragma once

#include <cstdint>
#include <vector>

namespace zendri {

class SincInterpolator {
public:
    static constexpr int kEntriesPerUnit = 64;
    static constexpr int kZeroCrossings = 16;
    static constexpr int kTableSize = kZeroCrossings * kEntriesPerUnit + 2;  // 1026

    // Builds the kernel table; the only allocation an interpolator makes.
    SincInterpolator();

    // Channel `channel` of the interleaved buffer (frame f at data[f * stride +
    // channel]) at `position` frames, read at `ratio` source frames per output
    // frame. Weights are normalised by their own sum, so a constant reads back
    // unchanged and taps past the buffer ends are dropped, not read as zeros.
    // 0 for a missing buffer, a channel outside the stride or no tap in range.
    float read(const float* data, int64_t frames, int stride, int channel, double position,
               double ratio) const noexcept;

    // Entry i is the kernel at distance i / 64 from the read position.
    const std::vector<float>& table() const noexcept { return table_; }

private:
    std::vector<float> table_;
};

}  // namespace zendri
