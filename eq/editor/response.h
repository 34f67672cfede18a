// The editor's frequency responses, from the same filter bank the runtime
// runs, and the mapping between frequency/gain and the graph rectangle.
#pragma once

#include <array>
#include <complex>
#include <cstdint>

#include "eq/runtime/dsp.h"
#include "eq/runtime/records.h"

namespace zendri::eq::editor {

// A point of the view, or (frequency Hz, gain dB) where Plot::values gives one.
struct Point {
    double x = 0, y = 0;
};

// The graph rectangle in view coordinates (y grows downwards).
struct Plot {
    double left = 0, top = 0, width = 0, height = 0;

    // 10 Hz .. 20 kHz logarithmically across, +24 dB at the top, -24 dB at the bottom.
    Point point(double frequency, double gain) const noexcept;
    Point values(Point point) const noexcept;
};

class Response {
public:
    using Matrix = dsp::Matrix;

    // combined (heard), authored, individual (selected band alone), limit.
    using Samples = std::array<Matrix, 4>;

    void update(const ZEQ_Observation& observation, uint32_t selected) noexcept;
    Samples sample(double frequency) const noexcept;

    Matrix combined(double frequency) const noexcept { return actual_.response(frequency, rate_); }
    Matrix authored(double frequency) const noexcept { return base_.response(frequency, rate_); }
    Matrix individual(double frequency) const noexcept { return single_.response(frequency, rate_); }
    Matrix limit(double frequency) const noexcept { return limit_.response(frequency, rate_); }

    static Matrix mid_side(const Matrix& m) noexcept;
    static double db(std::complex<double> z) noexcept;

    double rate() const noexcept { return rate_; }
    uint32_t selected() const noexcept { return selected_; }
    bool same_base(uint32_t band) const noexcept { return same_base_[band]; }
    bool same_limit(uint32_t band) const noexcept { return same_limit_[band]; }

    bool transitioning = false;

private:
    double rate_ = 48000;
    uint32_t selected_ = 0;
    std::array<bool, kBandCount> same_base_{};
    std::array<bool, kBandCount> same_limit_{};
    dsp::Bank actual_;
    dsp::Bank base_;
    dsp::Bank single_;
    dsp::Bank limit_;
};

}  // namespace zendri::eq::editor
