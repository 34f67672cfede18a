// A proven upper bound on how long the EQ keeps ringing once its input falls
// silent. Every bound is carried as a natural logarithm (-inf for nothing) so
// that long cascades of resonant sections neither overflow nor underflow.
#include <algorithm>
#include <limits>

#include "eq/runtime/dsp.h"

namespace zendri::eq::dsp {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kLnSqrt2 = 0.34657359027997264;
constexpr double kLn1e7 = 16.11809565095832;  // the tail ends 140 dB below the input peak
constexpr double kMargin = 1.4210854715202004e-14;  // 2^-46, against rounding of the poles

// The radius is the larger pole magnitude plus kMargin, so it errs towards slower decay.
struct Poles {
    Complex p1, p2;
    double radius;
};

// Computes ln(e^u + e^v); lse(0, 0) is ln 2. Factoring out the larger term keeps the exponent at
// or below zero, so it cannot overflow. NaN becomes +inf, which makes tail_frames give no answer
// instead of a wrong one.
double lse(double u, double v) noexcept {
    if (std::isnan(u) || std::isnan(v) || u == kInf || v == kInf) return kInf;
    if (u == -kInf) return v;
    if (v == -kInf) return u;
    const double hi = std::max(u, v), lo = std::min(u, v);
    return hi + std::log(1 + std::exp(lo - hi));
}

double ln_abs(double x) noexcept { return x == 0 ? -kInf : std::log(std::fabs(x)); }

Poles poles(const Section& s) noexcept {
    const Biquad q = s.biquad();
    // The complex root also covers a negative discriminant: a1 = -1, a2 = 0.5 gives poles 0.5 ±
    // 0.5i.
    const Complex root = std::sqrt(Complex(q.a1 * q.a1 - 4 * q.a2));
    Poles p{(-q.a1 + root) / 2.0, (-q.a1 - root) / 2.0, 0};
    p.radius = std::max(std::abs(p.p1), std::abs(p.p2)) + kMargin;
    return p;
}

// ln of a bound on sum |s_n| rho^-n for the free response of the section's
// recurrence that starts with s0, s1.
double sequence(double s0, double s1, const Poles& p, double rho) noexcept {
    if (s0 == 0 && s1 == 0) return -kInf;
    if (!std::isfinite(s0) || !std::isfinite(s1)) return kInf;
    // Needs rho above the radius, or the geometric series diverges; tail_frames picks rho that
    // way.
    const double decay = std::log(1 - p.radius / rho);
    const Complex gap = p.p1 - p.p2;
    if (std::abs(gap) > 1e-7) {
        // Distinct poles give s_n = A p1^n + B p2^n, so the sum is at most (|A| + |B|) / (1 -
        // radius / rho).
        const Complex A = (s1 - p.p2 * s0) / gap;
        const Complex B = (p.p1 * s0 - s1) / gap;
        const double sum = std::abs(A) + std::abs(B);
        const double r = (sum == 0 ? -kInf : std::log(sum)) - decay;
        return std::isnan(r) ? kInf : r;
    }
    const double ln_rho = std::log(rho);
    // Nearly equal poles would make the division by gap blow up. Here terms grow at most like (k +
    // 1) radius^k, whose weighted sum brings in the squared denominator.
    const double t = lse(ln_abs(s1) - ln_rho, ln_abs(s0) + std::log(std::abs(p.p1 * p.p2)) - 2 * ln_rho) - 2 * decay;
    if (std::isnan(t) || t == kInf) return kInf;
    return lse(ln_abs(s0), t);
}

// Takes and returns ln of a bound on sum |x_n| rho^-n, passing it through the band's sections in
// order.
double band_bound(const Band& band, uint32_t channel, double x, double rho) noexcept {
    const double ln_rho = std::log(rho);
    for (uint32_t i = 0; i < band.count; ++i) {
        const Section& s = band.sections[i];
        const Poles p = poles(s);
        const Biquad q = s.biquad();
        // h1 and h2 are the impulse response after b0; from there it follows the pole recurrence.
        // Their sum starts one sample late, hence the - ln_rho.
        const double h1 = q.b1 - q.b0 * q.a1;
        const double h2 = q.b2 - q.a1 * h1 - q.b0 * q.a2;
        const double gain = lse(ln_abs(q.b0), sequence(h1, h2, p, rho) - ln_rho);
        // What the held integrator states still put out with zero input.
        const Integrators& st = band.states[channel][i];
        const double bp = s.a * st.band - s.b * st.low;
        const double lp = st.low + s.b * st.band - s.c * st.low;
        const double y0 = s.m1 * bp + s.m2 * lp;
        // Advances the integrators one step with zero input, so that y0 and y1 can seed the
        // recurrence.
        const double band1 = 2 * bp - st.band, low1 = 2 * lp - st.low;
        const double bp1 = s.a * band1 - s.b * low1;
        const double lp1 = low1 + s.b * band1 - s.c * low1;
        const double y1 = s.m1 * bp1 + s.m2 * lp1;
        x = lse(x + gain, sequence(y0, y1, p, rho));
    }
    return x;
}

}  // namespace

std::optional<uint64_t> Engine::tail_frames() const noexcept {
    // The bound assumes fixed coefficients, so any change still under way gives no answer.
    if (!prepared || ramp_remaining != 0 || crossfade_remaining != 0 || pending_change) return std::nullopt;
    if (bank.dynamic_returning_frames() != 0 || !monitor.control.idle() || bank.dynamic_processing())
        return std::nullopt;
    if (bank.bypass || bank.count == 0) return 0;
    double r_max = 0;
    for (uint32_t n = 0; n < bank.count; ++n) {
        const Band& band = bank.bands[bank.active[n]];
        for (uint32_t i = 0; i < band.count; ++i) {
            const double radius = poles(band.sections[i]).radius;
            if (!(radius < 1)) return std::nullopt;  // also refuses NaN
            r_max = std::max(r_max, radius);
        }
    }
    // Halfway between the slowest pole and 1: r_max = 0.998 gives 0.999.
    const double rho = (r_max + 1) / 2;
    const bool stereo = bank.channels == 2;
    double e = -kInf, d = -kInf;
    for (uint32_t n = 0; n < bank.count; ++n) {
        const Band& band = bank.bands[bank.active[n]];
        switch (band.placement) {
            case 0:
                e = band_bound(band, 0, e, rho);
                if (stereo) d = band_bound(band, 1, d, rho);
                break;
            case 1: e = band_bound(band, 0, e, rho); break;
            case 2: d = band_bound(band, 1, d, rho); break;
            default: {
                // Adding both bounds and dividing by √2 covers a sum or a difference of the
                // channels; the way back adds the unfiltered part, also bounded by m.
                const double m = lse(e, d) - kLnSqrt2;
                const double y = band_bound(band, band.placement == 3 ? 0 : 1, m, rho);
                e = d = lse(m, y) - kLnSqrt2;
                break;
            }
        }
    }
    const double level = std::log(bank.trim) + (stereo ? std::max(e, d) : e);
    if (level == -kInf) return 0;
    // The floor of 1e-300 keeps a zero input peak from making the span infinite.
    const double span = std::max(level - std::log(std::max(input_peak, 1e-300)) + kLn1e7, 0.0);
    // Solves e^level * rho^n <= peak / 1e7 for n. With level at ln(peak) and rho = 0.999, 16.118 /
    // 0.0010005 rounds up to 16111, plus 2 is 16113.
    const double frames = std::ceil(span / -std::log(rho)) + 2;
    // The limit is 2^64, beyond which the cast would be undefined.
    if (!std::isfinite(frames) || frames >= 18446744073709551616.0) return std::nullopt;
    return static_cast<uint64_t>(frames);
}

}  // namespace zendri::eq::dsp
