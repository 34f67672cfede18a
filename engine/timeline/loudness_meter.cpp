#include "engine/timeline/loudness_meter.h"

#include <algorithm>
#include <limits>
#include <cmath>

namespace zendri {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kSilentLufs = -120.0;
constexpr double kAbsoluteGate = -70.0;
constexpr double kBinWidth = 0.01;

double lufs_of(double mean_square) { return -0.691 + 10.0 * std::log10(mean_square); }

// Modified Bessel function of the first kind, order 0, by its power series.
double bessel_i0(double x) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 64; ++k) {
        const double t = (x / 2.0) / double(k);
        term *= t * t;
        sum += term;
        if (term < 1e-17 * sum) break;
    }
    return sum;
}

inline __attribute__((always_inline)) double biquad_step(LoudnessMeter::Biquad& q, int ch, double x) {
    const double y = q.b0 * x + q.b1 * q.x1[ch] + q.b2 * q.x2[ch] - q.a1 * q.y1[ch] - q.a2 * q.y2[ch];
    q.x2[ch] = q.x1[ch];
    q.x1[ch] = x;
    q.y2[ch] = q.y1[ch];
    q.y1[ch] = y;
    return y;
}

// The prewarped tangent of a corner (pi x corner / rate), the corner held to
// 0.45 x the rate: at a rate below twice a corner the tangent passes pi/2,
// turns negative, and the stage built from it is unstable.
double corner_tan(double half_angle) {
    return std::tan(std::min(half_angle, 0.45 * kPi));
}

void clear_state(LoudnessMeter::Biquad& q) {
    for (int ch = 0; ch < 2; ++ch) q.x1[ch] = q.x2[ch] = q.y1[ch] = q.y2[ch] = 0.0;
}

}  // namespace

LoudnessMeter::LoudnessMeter() { prepare(44100.0); }

void LoudnessMeter::prepare(double rate) {
    if (!(rate > 0.0)) rate = 44100.0;
    sample_rate = rate;
    hop_frames = std::max<std::uint64_t>(1, std::uint64_t(std::llround(rate * 0.1)));

    {
        const double K = corner_tan(5284.078578647628 / rate);
        const double Q = 0.7071752369554196, Vh = 1.5848647011308556, Vb = 1.2587209302325617;
        const double a0 = 1.0 + K / Q + K * K;
        shelf.b0 = (Vh + Vb * K / Q + K * K) / a0;
        shelf.b1 = 2.0 * (K * K - Vh) / a0;
        shelf.b2 = (Vh - Vb * K / Q + K * K) / a0;
        shelf.a1 = 2.0 * (K * K - 1.0) / a0;
        shelf.a2 = (1.0 - K / Q + K * K) / a0;
    }
    {
        const double K = corner_tan(119.8061151453059 / rate);
        const double Q = 0.5003270373238773;
        const double a0 = 1.0 + K / Q + K * K;
        high_pass.b0 = 1.0;
        high_pass.b1 = -2.0;
        high_pass.b2 = 1.0;
        high_pass.a1 = 2.0 * (K * K - 1.0) / a0;
        high_pass.a2 = (1.0 - K / Q + K * K) / a0;
    }

    // 97-tap Kaiser-windowed sinc (beta 8) for 4x interpolation, gain 4.
    double h[97];
    double sum = 0.0;
    const double i0_beta = bessel_i0(8.0);
    for (int i = 0; i < 97; ++i) {
        const double x = double(i - 48) * kPi / 4.0;
        const double sinc = i == 48 ? 1.0 : std::sin(x) / x;
        const double r = 2.0 * double(i) / 96.0 - 1.0;
        h[i] = sinc * bessel_i0(4.0 * std::sqrt(std::max(0.0, 1.0 - r * r))) / i0_beta;
        sum += h[i];
    }
    for (auto& row : tp_taps) row.fill(0.0);
    for (int i = 0; i < 97; ++i) tp_taps[size_t(i / kTpPhases)][size_t(i % kTpPhases)] = h[i] * 4.0 / sum;

    gate_power.assign(kBins, 0.0);
    gate_count.assign(kBins, 0);
    reset();
}

void LoudnessMeter::reset() noexcept {
    clear_state(shelf);
    clear_state(high_pass);
    hop_energy = 0.0;
    hop_count = 0;
    hop_ring.fill(0.0);
    hop_ring_write = 0;
    hop_ring_filled = 0;
    std::fill(gate_power.begin(), gate_power.end(), 0.0);
    std::fill(gate_count.begin(), gate_count.end(), 0u);
    for (auto& h : tp_history) h.fill(0.0f);
    tp_index = 0;
    true_peak_linear = 0.0;
    momentary_lufs = short_term_lufs = integrated_lufs = float(kSilentLufs);
    true_peak = 0.0f;
}

// Four doubles, one per oversampling phase; unaligned so that it can view the
// tap table in place.
typedef double PhaseVector __attribute__((vector_size(32), aligned(8)));

// The frame loop, compiled twice: for AVX, where a phase vector is one
// register, and for the baseline. Each lane is the same sequence of multiplies
// and adds in both, so the two give identical results. Frames are taken in
// chunks laid out contiguously after the last 24 samples of history, so that
// the true-peak sums of four frames run side by side instead of waiting on
// one another; each frame's sum keeps its own order.
static inline __attribute__((always_inline)) void run_frames(LoudnessMeter& m, const float* samples,
                                                             size_t frames) noexcept {
    const auto* taps = reinterpret_cast<const PhaseVector*>(m.tp_taps.data());
    constexpr int N = LoudnessMeter::kTpTaps;
    constexpr size_t kChunk = 64;
    constexpr size_t kPast = N - 1;
    double line[2][kPast + kChunk];
    for (int ch = 0; ch < 2; ++ch)
        for (size_t j = 1; j <= kPast; ++j)
            line[ch][kPast - j] = double(m.tp_history[size_t(ch)][size_t(m.tp_index + N) - j]);

    double peak = m.true_peak_linear;
    auto window_peak = [&](const PhaseVector& acc) {
        for (int p = 0; p < LoudnessMeter::kTpPhases; ++p) peak = std::max(peak, std::fabs(acc[p]));
    };
    // K-weighting of one frame; its recursion runs beside the true-peak sums.
    auto weigh = [&](const double* left, const double* right) {
        const double zl = biquad_step(m.high_pass, 0, biquad_step(m.shelf, 0, *left));
        const double zr = biquad_step(m.high_pass, 1, biquad_step(m.shelf, 1, *right));
        m.hop_energy += zl * zl + zr * zr;
        if (++m.hop_count >= m.hop_frames) {
            m.on_hop_complete(m.hop_energy / double(m.hop_frames));
            m.hop_energy = 0.0;
            m.hop_count = 0;
        }
    };
    for (size_t done = 0; done < frames;) {
        const size_t count = std::min(kChunk, frames - done);
        const float* in = samples + 2 * done;
        for (size_t i = 0; i < count; ++i) {
            for (int ch = 0; ch < 2; ++ch) {
                const float x = in[2 * i + size_t(ch)];
                line[ch][kPast + i] = std::isfinite(x) ? double(x) : 0.0;
                peak = std::max(peak, std::fabs(line[ch][kPast + i]));
            }
        }

        size_t i = 0;
        for (; i + 4 <= count; i += 4) {
            for (int ch = 0; ch < 2; ++ch) {
                PhaseVector a0 = {}, a1 = {}, a2 = {}, a3 = {};
                const double* x = line[ch] + kPast + i;
                for (int k = 0; k < N; ++k) {
                    const PhaseVector t = taps[k];
                    a0 += t * x[0 - k];
                    a1 += t * x[1 - k];
                    a2 += t * x[2 - k];
                    a3 += t * x[3 - k];
                }
                window_peak(a0);
                window_peak(a1);
                window_peak(a2);
                window_peak(a3);
            }
            for (size_t j = i; j < i + 4; ++j) weigh(line[0] + kPast + j, line[1] + kPast + j);
        }
        for (; i < count; ++i) {
            for (int ch = 0; ch < 2; ++ch) {
                PhaseVector acc = {0.0, 0.0, 0.0, 0.0};
                const double* x = line[ch] + kPast + i;
                for (int k = 0; k < N; ++k) acc += taps[k] * x[-k];
                window_peak(acc);
            }
            weigh(line[0] + kPast + i, line[1] + kPast + i);
        }

        // History in its stored form: each of the last 25 samples at its
        // position and 25 past it.
        for (size_t j = count > size_t(N) ? count - size_t(N) : 0; j < count; ++j) {
            const size_t at = (size_t(m.tp_index) + j) % size_t(N);
            for (int ch = 0; ch < 2; ++ch)
                m.tp_history[size_t(ch)][at] = m.tp_history[size_t(ch)][at + size_t(N)] = float(line[ch][kPast + j]);
        }
        m.tp_index = std::int32_t((size_t(m.tp_index) + count) % size_t(N));
        for (int ch = 0; ch < 2; ++ch) std::copy(line[ch] + count, line[ch] + count + kPast, line[ch]);
        done += count;
    }
    m.true_peak_linear = peak;
}

__attribute__((target("avx"))) static void run_frames_avx(LoudnessMeter& m, const float* s, size_t n) noexcept {
    run_frames(m, s, n);
}

static void run_frames_baseline(LoudnessMeter& m, const float* s, size_t n) noexcept { run_frames(m, s, n); }

float LoudnessMeter::process(const float* samples, size_t frames) noexcept {
    static const bool avx = __builtin_cpu_supports("avx");
    if (avx)
        run_frames_avx(*this, samples, frames);
    else
        run_frames_baseline(*this, samples, frames);
    // The interpolated peak may overshoot the largest float even when every
    // sample is finite: the reading is held there rather than becoming inf.
    true_peak = float(std::min(true_peak_linear, double(std::numeric_limits<float>::max())));
    return true_peak;
}

void LoudnessMeter::on_hop_complete(double mean_square) noexcept {
    hop_ring[size_t(hop_ring_write)] = mean_square;
    hop_ring_write = (hop_ring_write + 1) % kRingHops;
    const std::int32_t before = hop_ring_filled;
    if (hop_ring_filled < kRingHops) ++hop_ring_filled;
    if (before < 3) return;

    double e = 0.0;
    for (int i = 1; i <= 4; ++i) e += hop_ring[size_t((hop_ring_write - i + kRingHops) % kRingHops)];
    e /= 4.0;
    const double momentary = e > 0.0 ? lufs_of(e) : kSilentLufs;
    momentary_lufs = float(std::max(kSilentLufs, momentary));

    if (momentary_lufs > float(kAbsoluteGate)) {
        const double bin = std::floor((momentary - kAbsoluteGate) / kBinWidth);
        const size_t b = bin >= double(kBins - 1) ? kBins - 1 : size_t(std::max(0.0, bin));
        gate_power[b] += e;
        gate_count[b] += 1;
        recompute_integrated();
    }

    if (hop_ring_filled == kRingHops) {
        double s = 0.0;
        for (double v : hop_ring) s += v;
        s /= double(kRingHops);
        short_term_lufs = s > 0.0 ? float(std::max(kSilentLufs, lufs_of(s))) : float(kSilentLufs);
    }
}

void LoudnessMeter::recompute_integrated() noexcept {
    double power = 0.0;
    std::uint64_t count = 0;
    for (size_t i = 0; i < gate_power.size(); ++i) {
        power += gate_power[i];
        count += gate_count[i];
    }
    if (count == 0 || power / double(count) <= 0.0) {
        integrated_lufs = float(kSilentLufs);
        return;
    }
    const double relative_gate = lufs_of(power / double(count)) - 10.0;
    const double g = (relative_gate - kAbsoluteGate) / kBinWidth - 0.5;
    const size_t first = g <= 0.0 ? 0 : size_t(std::floor(g)) + 1;
    double kept_power = 0.0;
    std::uint64_t kept = 0;
    for (size_t i = first; i < gate_power.size(); ++i) {
        kept_power += gate_power[i];
        kept += gate_count[i];
    }
    integrated_lufs = kept == 0 ? float(kSilentLufs) : float(std::max(kSilentLufs, lufs_of(kept_power / double(kept))));
}

}  // namespace zendri
