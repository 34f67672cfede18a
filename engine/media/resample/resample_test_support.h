// Helpers shared by the resampling tests: the numpy reference script, sine
// fixtures and a streaming driver for the rate kernel.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "engine/media/resample/rate_kernel.h"
#include "engine/media/stretch/stretch_test_support.h"

namespace zendri::resample_test {

using stretch_test::numbers;
using stretch_test::read_raw;
using stretch_test::run;
using stretch_test::TempDir;

inline std::string reference(const std::string& args) {
    return run("/usr/bin/python3 " + test::shell_source_path("engine/media/resample/resample_reference.py") + " " + args);
}

template <typename T>
inline void write_raw(const std::string& path, const std::vector<T>& v) {
    std::remove(path.c_str());
    stretch_test::write_bytes(path, v.data(), v.size() * sizeof(T));
}

inline std::vector<float> sine(std::size_t frames, double freq, double rate, double amp) {
    std::vector<float> v(frames);
    for (std::size_t i = 0; i < frames; ++i)
        v[i] = static_cast<float>(amp * std::sin(2.0 * 3.14159265358979323846 * freq / rate * static_cast<double>(i)));
    return v;
}

// Streams a mono buffer through the kernel the way a clip reads it: output
// frame n sits at input position n * ratio, with zeros outside the buffer.
inline std::vector<float> convert(const RateKernel& k, const std::vector<float>& in, std::size_t out_frames) {
    const std::size_t pad = static_cast<std::size_t>(k.taps) + 8;
    std::vector<float> padded(in.size() + 2 * pad + static_cast<std::size_t>(std::ceil(k.ratio)) * 2, 0.0f);
    std::copy(in.begin(), in.end(), padded.begin() + static_cast<std::ptrdiff_t>(pad));
    std::vector<float> out(out_frames);
    for (std::size_t n = 0; n < out_frames; ++n) {
        const double p = static_cast<double>(n) * k.ratio;
        const double whole = std::floor(p);
        const auto i = static_cast<std::size_t>(whole);
        if (i >= in.size()) break;
        out[n] = k.read(padded.data() + pad + i - static_cast<std::size_t>(k.taps_before), p - whole);
    }
    return out;
}

// Converted tones gathered into one file and measured by numpy in one call:
// per tone the fitted sine's level relative to its amplitude, THD+N and the
// whole rms, all in dB.
struct ToneMeasure {
    double level = 0.0, thdn = 0.0, rms = 0.0;
};

class ToneBatch {
public:
    explicit ToneBatch(const TempDir& dir) : path_(dir.file("tones.f32")) {}

    // `edge` frames at both ends are left out; the frequency is in cycles
    // per output frame.
    void add(const std::vector<float>& out, std::size_t edge, double cycles, double amp) {
        char spec[256];
        std::snprintf(spec, sizeof spec, " %s:%zu:%zu:%.17g:%.17g", path_.c_str(), all_.size() + edge,
                      out.size() - 2 * edge, cycles, amp);
        specs_ += spec;
        all_.insert(all_.end(), out.begin(), out.end());
        ++count_;
    }

    std::vector<ToneMeasure> measure() const {
        write_raw(path_, all_);
        const auto m = numbers(reference("measure 1" + specs_));
        std::vector<ToneMeasure> r;
        if (m.size() != 3 * count_) return r;
        for (std::size_t i = 0; i < count_; ++i) r.push_back({m[3 * i], m[3 * i + 1], m[3 * i + 2]});
        return r;
    }

private:
    std::string path_;
    std::string specs_;
    std::vector<float> all_;
    std::size_t count_ = 0;
};

}  // namespace zendri::resample_test
