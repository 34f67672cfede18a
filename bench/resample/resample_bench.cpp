// Speed of the rate kernels (frame by frame, and in runs as a clip reads
// them) and the sinc interpolator converting a stereo buffer at 44.1 <-> 48
// kHz and by factors of 2, beside libsamplerate and libsoxr when they are
// installed. Each converter also reports the stop-band
// attenuation it reaches, measured once on 32 probe tones spread from the
// lower of the two Nyquist frequencies (exclusive) to 98 % of the top of the
// band that must be rejected:
//   stop_dB:     the worst attenuation of all probes;
//   stop5_dB:    the worst from 5 % above the Nyquist frequency;
//   stop25_dB:   the worst from 25 % above it, past every converter's
//                transition band (only the factor-2 pairs reach that far).
// For downsampling a probe is a tone above the output's Nyquist and its
// level is the whole output; for upsampling a probe is the image at
// input rate - f of a tone f, measured by a least-squares fit at its
// frequency. Throughput is output frames per second (items_per_second).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/media/resample/rate_kernel.h"
#include "engine/media/resample/sinc_interpolator.h"

#ifdef ZENDRI_BENCH_SAMPLERATE
#include <samplerate.h>
#endif
#ifdef ZENDRI_BENCH_SOXR
#include <soxr.h>
#endif

namespace {

constexpr double kPi = 3.14159265358979323846;

enum class Kind { RateKernel, RateKernelRun, RateKernelRunAvx2, SincInterpolator, SrcBest, SrcFastest, Soxr };

const char* name_of(Kind k) {
    switch (k) {
        case Kind::RateKernel: return "rate_kernel";
        case Kind::RateKernelRun: return "rate_kernel_run";
        case Kind::RateKernelRunAvx2: return "rate_kernel_run_avx2";
        case Kind::SincInterpolator: return "sinc_interpolator";
        case Kind::SrcBest: return "libsamplerate_best";
        case Kind::SrcFastest: return "libsamplerate_fastest";
        case Kind::Soxr: return "soxr_hq";
    }
    return "?";
}

// One converter for one rate pair, reusable across runs. Input and output
// are interleaved stereo.
class Converter {
public:
    Converter(Kind kind, double in_rate, double out_rate) : kind_(kind), in_rate_(in_rate), out_rate_(out_rate) {
        if (kind == Kind::RateKernel || kind == Kind::RateKernelRun || kind == Kind::RateKernelRunAvx2) kernel_ = std::make_unique<zendri::RateKernel>(in_rate / out_rate);
#ifdef ZENDRI_BENCH_SAMPLERATE
        if (kind == Kind::SrcBest || kind == Kind::SrcFastest) {
            int err = 0;
            src_ = src_new(kind == Kind::SrcBest ? SRC_SINC_BEST_QUALITY : SRC_SINC_FASTEST, 2, &err);
        }
#endif
#ifdef ZENDRI_BENCH_SOXR
        if (kind == Kind::Soxr) {
            soxr_error_t err = nullptr;
            const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
            const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
            soxr_ = soxr_create(in_rate, out_rate, 2, &err, &io, &q, nullptr);
        }
#endif
    }
    ~Converter() {
#ifdef ZENDRI_BENCH_SAMPLERATE
        if (src_) src_delete(src_);
#endif
#ifdef ZENDRI_BENCH_SOXR
        if (soxr_) soxr_delete(soxr_);
#endif
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    // Converts the whole buffer; returns the output frames written.
    std::size_t run(const std::vector<float>& in, std::vector<float>& out) {
        const std::size_t frames = in.size() / 2;
        const std::size_t want = static_cast<std::size_t>(static_cast<double>(frames) * out_rate_ / in_rate_);
        out.assign(2 * want + 4096, 0.0f);
        switch (kind_) {
            case Kind::RateKernel:
            case Kind::RateKernelRun:
            case Kind::RateKernelRunAvx2: return run_kernel(in, out, frames, want);
            case Kind::SincInterpolator: {
                const double r = in_rate_ / out_rate_;
                for (std::size_t n = 0; n < want; ++n) {
                    const double p = static_cast<double>(n) * r;
                    out[2 * n] = sinc_.read(in.data(), static_cast<int64_t>(frames), 2, 0, p, r);
                    out[2 * n + 1] = sinc_.read(in.data(), static_cast<int64_t>(frames), 2, 1, p, r);
                }
                return want;
            }
            case Kind::SrcBest:
            case Kind::SrcFastest:
#ifdef ZENDRI_BENCH_SAMPLERATE
            {
                src_reset(src_);
                SRC_DATA d{};
                d.data_in = in.data();
                d.input_frames = static_cast<long>(frames);
                d.data_out = out.data();
                d.output_frames = static_cast<long>(out.size() / 2);
                d.src_ratio = out_rate_ / in_rate_;
                d.end_of_input = 1;
                std::size_t total = 0;
                while (true) {
                    if (src_process(src_, &d) != 0) break;
                    total += static_cast<std::size_t>(d.output_frames_gen);
                    d.data_in += 2 * d.input_frames_used;
                    d.input_frames -= d.input_frames_used;
                    d.data_out += 2 * d.output_frames_gen;
                    d.output_frames -= d.output_frames_gen;
                    if (d.output_frames_gen == 0 || d.output_frames <= 0) break;
                }
                return total;
            }
#else
                return 0;
#endif
            case Kind::Soxr:
#ifdef ZENDRI_BENCH_SOXR
            {
                soxr_clear(soxr_);
                size_t used = 0, done = 0, more = 0;
                soxr_process(soxr_, in.data(), frames, &used, out.data(), out.size() / 2, &done);
                soxr_process(soxr_, nullptr, 0, nullptr, out.data() + 2 * done, out.size() / 2 - done, &more);
                return done + more;
            }
#else
                return 0;
#endif
        }
        return 0;
    }

    bool available() const {
        switch (kind_) {
            case Kind::SrcBest:
            case Kind::SrcFastest:
#ifdef ZENDRI_BENCH_SAMPLERATE
                return src_ != nullptr;
#else
                return false;
#endif
            case Kind::Soxr:
#ifdef ZENDRI_BENCH_SOXR
                return soxr_ != nullptr;
#else
                return false;
#endif
            case Kind::RateKernelRunAvx2:
                return zendri::rate_kernel_detail::run_path_available(zendri::rate_kernel_detail::RunPath::avx2);
            default: return true;
        }
    }

private:
    std::size_t run_kernel(const std::vector<float>& in, std::vector<float>& out, std::size_t frames,
                           std::size_t want) {
        const auto& k = *kernel_;
        const std::size_t pad = static_cast<std::size_t>(k.taps) + 8;
        // Planar, padded copies as the clip node keeps its source planes.
        left_.assign(frames + 2 * pad, 0.0f);
        right_.assign(frames + 2 * pad, 0.0f);
        for (std::size_t f = 0; f < frames; ++f) {
            left_[pad + f] = in[2 * f];
            right_[pad + f] = in[2 * f + 1];
        }
        if (kind_ == Kind::RateKernelRun || kind_ == Kind::RateKernelRunAvx2) {
            // The planes start at source frame -pad. The AVX2 row shows what
            // processors without AVX-512 get.
            using zendri::rate_kernel_detail::RunPath;
            positions_.resize(want);
            for (std::size_t n = 0; n < want; ++n) positions_[n] = static_cast<double>(n) * k.ratio;
            const RunPath path =
                kind_ == Kind::RateKernelRun ? zendri::rate_kernel_detail::best_run_path() : RunPath::avx2;
            zendri::rate_kernel_detail::read2_run_with(path, k, left_.data(), right_.data(), -static_cast<int64_t>(pad),
                                                       positions_.data(), want, out.data());
            return want;
        }
        const std::size_t base = pad - static_cast<std::size_t>(k.taps_before);
        for (std::size_t n = 0; n < want; ++n) {
            const double p = static_cast<double>(n) * k.ratio;
            const double whole = std::floor(p);
            const std::size_t i = base + static_cast<std::size_t>(whole);
            k.read2(left_.data() + i, right_.data() + i, p - whole, out[2 * n], out[2 * n + 1]);
        }
        return want;
    }

    Kind kind_;
    double in_rate_, out_rate_;
    std::unique_ptr<zendri::RateKernel> kernel_;
    zendri::SincInterpolator sinc_;
    std::vector<float> left_, right_;
    std::vector<double> positions_;
#ifdef ZENDRI_BENCH_SAMPLERATE
    SRC_STATE* src_ = nullptr;
#endif
#ifdef ZENDRI_BENCH_SOXR
    soxr_t soxr_ = nullptr;
#endif
};

std::vector<float> stereo_tone(std::size_t frames, double freq, double rate, double amp) {
    std::vector<float> v(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const auto s = static_cast<float>(amp * std::sin(2.0 * kPi * freq / rate * static_cast<double>(i)));
        v[2 * i] = s;
        v[2 * i + 1] = s;
    }
    return v;
}

// Least-squares amplitude of a sine at `target` (cycles per sample) in x,
// fitted together with a sine at `other` and DC so the other tone's leakage
// does not count.
double fitted_amplitude(const std::vector<double>& x, double target, double other) {
    constexpr int kB = 5;
    double a[kB][kB + 1] = {};
    for (std::size_t n = 0; n < x.size(); ++n) {
        const double t = static_cast<double>(n);
        const double b[kB] = {std::cos(2 * kPi * target * t), std::sin(2 * kPi * target * t),
                              std::cos(2 * kPi * other * t), std::sin(2 * kPi * other * t), 1.0};
        for (int i = 0; i < kB; ++i) {
            for (int j = 0; j < kB; ++j) a[i][j] += b[i] * b[j];
            a[i][kB] += b[i] * x[n];
        }
    }
    for (int c = 0; c < kB; ++c) {  // Gauss-Jordan with partial pivoting
        int p = c;
        for (int r = c + 1; r < kB; ++r)
            if (std::fabs(a[r][c]) > std::fabs(a[p][c])) p = r;
        for (int j = 0; j <= kB; ++j) std::swap(a[c][j], a[p][j]);
        for (int r = 0; r < kB; ++r) {
            if (r == c || a[c][c] == 0.0) continue;
            const double f = a[r][c] / a[c][c];
            for (int j = c; j <= kB; ++j) a[r][j] -= f * a[c][j];
        }
    }
    const double cs = a[0][kB] / a[0][0], sn = a[1][kB] / a[1][1];
    return std::hypot(cs, sn);
}

struct StopBand {
    double from_nyquist = 1e9;  // worst of every probe
    double from_5pct = 1e9;     // probes from 5 % above the Nyquist frequency
    double from_25pct = 1e9;    // probes from 25 % above it (factor-2 pairs only)
};

StopBand measure_stop_band(Converter& conv, double in_rate, double out_rate) {
    constexpr std::size_t kFrames = 24000;
    constexpr double kAmp = 0.5;
    constexpr int kProbes = 32;
    const bool down = out_rate < in_rate;
    const double lo = std::min(in_rate, out_rate) / 2;
    const double hi = 0.98 * (down ? in_rate / 2 : std::min(out_rate / 2, in_rate));
    StopBand sb;
    std::vector<float> out;
    for (int i = 1; i <= kProbes; ++i) {  // the Nyquist frequency itself is not probed
        const double s = lo + (hi - lo) * i / kProbes;
        const double tone = down ? s : in_rate - s;
        const std::size_t n = conv.run(stereo_tone(kFrames, tone, in_rate, kAmp), out);
        // The middle half, clear of each converter's start-up and flush.
        std::vector<double> mid;
        for (std::size_t f = n / 4; f < 3 * n / 4; ++f) mid.push_back(out[2 * f]);
        double level;
        if (down) {
            double e = 0.0;
            for (double v : mid) e += v * v;
            level = std::sqrt(2.0 * e / static_cast<double>(mid.size()));
        } else {
            level = fitted_amplitude(mid, s / out_rate, tone / out_rate);
        }
        const double att = 20.0 * std::log10(kAmp / std::max(level, 1e-12));
        sb.from_nyquist = std::min(sb.from_nyquist, att);
        if (s >= 1.05 * lo) sb.from_5pct = std::min(sb.from_5pct, att);
        if (s >= 1.25 * lo) sb.from_25pct = std::min(sb.from_25pct, att);
    }
    return sb;
}

void run_converter(benchmark::State& state, Kind kind, double in_rate, double out_rate) {
    Converter conv(kind, in_rate, out_rate);
    if (!conv.available()) {
        state.SkipWithError("converter not available");
        return;
    }
    const StopBand sb = measure_stop_band(conv, in_rate, out_rate);

    constexpr std::size_t kFrames = 1 << 16;
    std::vector<float> in(2 * kFrames);
    for (std::size_t i = 0; i < kFrames; ++i) {
        const double t = static_cast<double>(i);
        in[2 * i] = static_cast<float>(0.3 * std::sin(0.031 * t) + 0.2 * std::sin(0.77 * t));
        in[2 * i + 1] = static_cast<float>(0.3 * std::sin(0.047 * t) + 0.2 * std::sin(1.31 * t));
    }
    std::vector<float> out;
    std::size_t produced = 0;
    for (auto _ : state) {
        produced += conv.run(in, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(produced));
    state.counters["stop_dB"] = sb.from_nyquist;
    state.counters["stop5_dB"] = sb.from_5pct;
    if (sb.from_25pct < 1e9) state.counters["stop25_dB"] = sb.from_25pct;
}

const bool registered = [] {
    const std::pair<double, double> rates[] = {{44100, 48000}, {48000, 44100}, {48000, 96000}, {96000, 48000}};
    for (Kind kind : {Kind::RateKernel, Kind::RateKernelRun, Kind::RateKernelRunAvx2, Kind::SincInterpolator,
                      Kind::SrcBest, Kind::SrcFastest, Kind::Soxr}) {
#ifndef ZENDRI_BENCH_SAMPLERATE
        if (kind == Kind::SrcBest || kind == Kind::SrcFastest) continue;
#endif
#ifndef ZENDRI_BENCH_SOXR
        if (kind == Kind::Soxr) continue;
#endif
        for (auto [in_rate, out_rate] : rates) {
            const std::string name = std::string(name_of(kind)) + "/" + std::to_string(static_cast<int>(in_rate)) +
                                     "_to_" + std::to_string(static_cast<int>(out_rate));
            benchmark::RegisterBenchmark(name.c_str(), run_converter, kind, in_rate, out_rate)
                ->Unit(benchmark::kMillisecond);
        }
    }
    return true;
}();

}  // namespace
