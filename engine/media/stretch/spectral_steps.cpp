// The spectral step machine of the stretcher: turns the analysed bands of a
// frame into the bands to synthesise.
#include <algorithm>
#include <cmath>

#include "engine/media/stretch/spectral_stretcher.h"

namespace zendri {
namespace {

using cf = std::complex<float>;

// Keeps the divisions by an energy below away from zero, and marks the level under which a summed
// phase vector is too weak to give a direction.
constexpr float kNoiseFloor = 1e-15f;
constexpr double kTwoPi = 6.283185307179586476925286766559;

// Plain complex arithmetic: std::complex's operator* guards against NaN and
// infinity through a library call, which this inner loop cannot afford.
inline cf mul(cf a, cf b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}
// The angle of the result is the angle of a minus that of b, which is how the phase steps below
// are formed.
inline cf mul_conj(cf a, cf b) {  // a x conj(b)
    return {a.real() * b.real() + a.imag() * b.imag(), a.imag() * b.real() - a.real() * b.imag()};
}
inline float norm2(cf a) { return a.real() * a.real() + a.imag() * a.imag(); }

// Linear read of a per-band quantity at a fractional band; zero outside.
template <typename T, typename Get>
inline T interpolate(float x, int bands, Get get) {
    // floor without a library call (the baseline instruction set has no
    // rounding instruction); out-of-range and NaN positions read as zero.
    if (!(x > -2.0f && x < static_cast<float>(bands))) return T{};
    // The cast truncates towards zero, so negative positions need the correction that follows. For
    // x = -0.5 it gives 0, which is above x, so i becomes -1 and f 0.5; the result is then half of
    // band 0, fading out below the range.
    int i = static_cast<int>(x);
    if (static_cast<float>(i) > x) --i;
    const float f = x - static_cast<float>(i);
    const T a = (i >= 0 && i < bands) ? get(i) : T{};
    const T b = (i + 1 >= 0 && i + 1 < bands) ? get(i + 1) : T{};
    return a + (b - a) * f;
}

// Keeps the direction of z and sets its squared magnitude to the target energy: z = (3, 4) has
// norm 25, so an energy of 100 gives g = 2 and (6, 8). When z is too weak to have a direction, the
// phase of the input is taken instead.
inline cf predicted_output(const BandTarget& p, cf z) {
    float n = norm2(z);
    if (n <= kNoiseFloor) {
        z = p.input;
        n = norm2(p.input) + kNoiseFloor;
    }
    const float g = std::sqrt(p.energy / n);
    return {z.real() * g, z.imag() * g};
}

// Clamp for float band positions before they become loop bounds.
inline long long band_floor_bound(float v, int bands) {
    // NaN fails the comparison with itself and becomes bands, which makes an empty loop when used
    // as the start. Other values are clamped before the cast, since converting a float that is out
    // of range to an integer is undefined.
    if (!(v == v)) return bands;
    return static_cast<long long>(std::clamp(v, -1.0f, static_cast<float>(bands) + 1.0f));
}

}  // namespace

// Turns one running index into a stage by subtracting the length of each stage passed. The order
// matters: energies and map must exist before the predictions read them, and the preliminary
// outputs must cover all channels before the vertical pass compares neighbours. The stage lengths
// must agree with the count made in start_frame().
void SpectralStretcher::process_spectrum_step(std::uint64_t step) {
    const int C = channels_;
    std::uint64_t s = step;
    if (block_.new_spectrum) {
        if (s < static_cast<std::uint64_t>(C)) return phase_advance(static_cast<int>(s));
        s -= C;
    }
    if (block_.mapped_frequencies) {
        switch (s) {
            case 0: return mapped_energy();
            case 1:
            case 2: return smoothing_pass();
            case 3: return find_peaks();
            case 4: return build_output_map();
            default: s -= 5;
        }
    } else {
        if (s == 0) return identity_energy();
        s -= 1;
    }
    if (s < static_cast<std::uint64_t>(C)) return preliminary_prediction(static_cast<int>(s));
    s -= C;
    if (s < 8) return vertical_prediction(static_cast<int>(s));
    s -= 8;
    // Comes last because the preliminary prediction still needs the older spectrum. Without a new
    // spectrum the step count ends before this point.
    if (block_.new_spectrum && s == 0) keep_previous_input();
}

// Turns the last output and the last input by the phase that a tone at the band's centre gains in
// one hop, 2 pi hop (k + 0.5) / n. In preliminary_prediction() the two turns cancel, apart from
// rounding, where a band reads itself; where it reads another position, the difference between the
// two centre frequencies remains.
void SpectralStretcher::phase_advance(int c) {
    const double n = static_cast<double>(frames_.transform_size());
    const double hop = static_cast<double>(frames_.hop());
    const double a0 = kTwoPi * hop * 0.5 / n, da = kTwoPi * hop / n;
    cf rot(static_cast<float>(std::cos(a0)), static_cast<float>(std::sin(a0)));
    const cf stp(static_cast<float>(std::cos(da)), static_cast<float>(std::sin(da)));
    StretchBand* b = &band(c, 0);
    for (int k = 0; k < bands_; ++k) {
        b[k].output = mul(b[k].output, rot);
        b[k].previous_input = mul(b[k].previous_input, rot);
        // Adds one band's phase increment per turn of the loop, which needs sine and cosine twice
        // per call instead of once per band.
        rot = mul(rot, stp);
    }
}

// Energy is summed over the channels so that all of them share one set of peaks and one map;
// separate maps would shift the channels differently.
void SpectralStretcher::mapped_energy() {
    std::fill(energy_.begin(), energy_.end(), 0.0f);
    for (int c = 0; c < channels_; ++c) {
        StretchBand* b = &band(c, 0);
        for (int k = 0; k < bands_; ++k) {
            b[k].input_energy = norm2(b[k].input);
            energy_[k] += b[k].input_energy;
        }
    }
    smoothed_ = energy_;
    smooth_state_ = 0.0f;
}

// A one-pole smoother run in place from the top band down and then back up, so that the lag of one
// direction offsets that of the other. With a transform four hops long, slew is 1 / (1 + 2) = 1/3.
// The state carries over from the downward to the upward run and on into the next pass.
void SpectralStretcher::smoothing_pass() {
    const float slew = 1.0f / (1.0f + 0.5f * static_cast<float>(frames_.transform_size()) /
                                          static_cast<float>(frames_.hop()));
    float e = smooth_state_;
    for (int k = bands_; k-- > 0;) {
        e += (smoothed_[k] - e) * slew;
        smoothed_[k] = e;
    }
    for (int k = 0; k < bands_; ++k) {
        e += (smoothed_[k] - e) * slew;
        smoothed_[k] = e;
    }
    smooth_state_ = e;
}

// A peak is a run of bands whose energy exceeds the smoothed curve, placed at its energy-weighted
// centre. Energies 1 and 3 in bands 10 and 11 give 43 / 4 = 10.75. With a multiplier of 2 and
// below the limit it goes to (10.75 + 0.5) x 2 - 0.5 = 22, the half accounting for bins centred
// half a band up.
void SpectralStretcher::find_peaks() {
    peaks_.clear();
    const float n = static_cast<float>(frames_.transform_size());
    const float m = multiplier_, limit = limit_;
    int b = 0;
    while (b < bands_) {
        if (!(energy_[b] > smoothed_[b])) {
            ++b;
            continue;
        }
        float sum = 0.0f, weighted = 0.0f;
        int j = b;
        for (; j < bands_ && energy_[j] > smoothed_[j]; ++j) {
            sum += energy_[j];
            weighted += static_cast<float>(j) * energy_[j];
        }
        // Keeps push_back within the reserved storage, so that this step does not allocate.
        if (peaks_.size() < peaks_.capacity()) {
            SpectralPeak p;
            p.input_band = weighted / sum;
            const float f = (p.input_band + 0.5f) / n;
            // Above the limit the frequency is shifted by a constant amount instead of being
            // multiplied. Both branches give m x limit at the limit itself, so the mapping has no
            // jump there.
            const float g = f > limit ? f + (m - 1.0f) * limit : f * m;
            p.output_band = g * n - 0.5f;
            peaks_.push_back(p);
        }
        // Band j ended the run, so it is already known not to belong to a peak and can be skipped.
        b = j + 1;
    }
}

// Finds, for each output band, the input position to read and the local slope of that mapping.
// Below the first peak and above the last the bands move rigidly with that peak; between two peaks
// the offset blends from one to the other. Without peaks the map is the identity.
void SpectralStretcher::build_output_map() {
    const int B = bands_;
    if (peaks_.empty()) {
        for (int b = 0; b < B; ++b) map_[b] = {static_cast<float>(b), 1.0f};
        return;
    }
    const SpectralPeak& first = peaks_.front();
    {
        const long long end = std::min<long long>(B, band_floor_bound(std::ceil(first.output_band), B));
        for (long long b = 0; b < end; ++b)
            map_[b] = {static_cast<float>(b) + first.input_band - first.output_band, 1.0f};
    }
    for (std::size_t p = 0; p + 1 < peaks_.size(); ++p) {
        const SpectralPeak& A = peaks_[p];
        const SpectralPeak& Z = peaks_[p + 1];
        const float span = Z.output_band - A.output_band;
        // Guards the divisions by span and keeps r between 0 and 1.
        if (!(span > 0.0f)) continue;
        const float da = A.input_band - A.output_band;
        const float d = (Z.input_band - Z.output_band) - da;
        // Both bounds are rounded up, so a band belongs to one segment: peaks at 22 and 30.5 cover
        // bands 22 to 30, and the next segment starts at 31.
        const long long from = std::max<long long>(0, band_floor_bound(std::ceil(A.output_band), B));
        const long long to = std::min<long long>(B, band_floor_bound(std::ceil(Z.output_band), B));
        for (long long b = from; b < to; ++b) {
            const float r = (static_cast<float>(b) - A.output_band) / span;
            // The blend r r (3 - 2 r) is flat at both ends, so the slope is 1 at the peaks, and
            // the gradient is the derivative of this line. For peaks 10 to 20 and 20 to 40, band
            // 30 has r = 0.5, da = -10 and d = -10, giving input band 15 and gradient 0.25.
            map_[b].input_band = static_cast<float>(b) + da + r * r * (3.0f - 2.0f * r) * d;
            map_[b].gradient = 1.0f + 6.0f * r * (1.0f - r) * d / span;
        }
    }
    const SpectralPeak& last = peaks_.back();
    const long long from = std::max<long long>(0, band_floor_bound(std::trunc(last.output_band), B));
    for (long long b = from; b < B; ++b)
        map_[b] = {static_cast<float>(b) + last.input_band - last.output_band, 1.0f};
}

// The map must hold exact band numbers, because preliminary_prediction() tests for equality to
// skip the interpolation.
void SpectralStretcher::identity_energy() {
    for (int c = 0; c < channels_; ++c) {
        StretchBand* b = &band(c, 0);
        for (int k = 0; k < bands_; ++k) b[k].input_energy = norm2(b[k].input);
    }
    for (int k = 0; k < bands_; ++k) map_[k] = {static_cast<float>(k), 1.0f};
}

// Moves the last output on by the phase change between the previous and the current input at the
// mapped position. This is a first estimate along time; vertical_prediction() then sets the final
// phase and level.
void SpectralStretcher::preliminary_prediction(int c) {
    StretchBand* bands = &band(c, 0);
    BandTarget* pred = &prediction(c, 0);
    const int B = bands_;
    for (int b = 0; b < B; ++b) {
        const BandMapEntry mp = map_[b];
        // The energy left from the last frame has to be read before it is overwritten below.
        // Dividing by the larger of the two energies keeps a sudden onset or decay from blowing up
        // the estimate.
        const float previous = pred[b].energy;
        float e;
        cf in, prev;
        if (mp.input_band == static_cast<float>(b)) {
            // Unmapped band: the interpolation weight of the neighbour is 0.
            e = bands[b].input_energy;
            in = bands[b].input;
            prev = bands[b].previous_input;
        } else {
            e = interpolate<float>(mp.input_band, B, [&](int i) { return bands[i].input_energy; });
            in = interpolate<cf>(mp.input_band, B, [&](int i) { return bands[i].input; });
            prev = interpolate<cf>(mp.input_band, B, [&](int i) { return bands[i].previous_input; });
        }
        // The slope scales the energy for bands being spread or squeezed. A negative slope is cut
        // to zero, since the energy later goes under a square root.
        pred[b].energy = std::max(mp.gradient, 0.0f) * e;
        pred[b].input = in;
        const cf twist = mul_conj(in, prev);
        const float d = std::max(previous, pred[b].energy) + kNoiseFloor;
        const cf o = mul(bands[b].output, twist);
        bands[b].output = {o.real() / d, o.imag() / d};
    }
}

// Up to a factor of 2 the value passes unchanged and the generator is not advanced. Above that it
// is spread evenly between 4 - t and t, centred on 2: for t = 3 the draws lie between 1 and 3.
float SpectralStretcher::draw_stretch(float t, bool random) {
    if (!random) return t;
    const float u = static_cast<float>(rng_()) * 2.3283064365386963e-10f;  // 2^-32
    return (4.0f - t) + (2.0f * t - 4.0f) * u;
}

// Settles the final phase of one eighth of the bands from their neighbours in frequency. The
// eighths must run in rising order: band b reads the finished outputs below it and the preliminary
// ones above it. The integer bounds join without gap or overlap, for example 384 bands each for
// 3072.
void SpectralStretcher::vertical_prediction(int eighth) {
    const int B = bands_, C = channels_;
    const int from = static_cast<int>(static_cast<long long>(eighth) * B / 8);
    const int to = static_cast<int>(static_cast<long long>(eighth + 1) * B / 8);
    const int wide = static_cast<int>(
        std::round(static_cast<float>(frames_.transform_size()) / static_cast<float>(frames_.hop())));
    const float t = std::max(block_.stretch_factor, 0.5f);
    const bool random = t > 2.0f;
    for (int b = from; b < to; ++b) {
        // The channel with the most energy in this band leads, the lower index winning a tie. The
        // others are derived from it below.
        int main = 0;
        for (int c = 1; c < C; ++c)
            if (prediction(c, b).energy > prediction(main, b).energy) main = c;
        StretchBand* mb = &band(main, 0);
        const BandTarget* mp = &prediction(main, 0);
        auto input_at = [&](float x) { return interpolate<cf>(x, B, [&](int i) { return mb[i].input; }); };
        const BandTarget& P = mp[b];
        const float x = map_[b].input_band;
        cf phase(0.0f, 0.0f);
        // Takes the finished band below and adds the input's phase step over h bands. The distance
        // is the stretch factor because stretching in time steepens the phase slope across bands:
        // at a factor of 2, position 50 is compared with 48. One draw serves both the near and the
        // wide step.
        if (b >= 1) {
            const float h = draw_stretch(t, random);
            phase += mul(mb[b - 1].output, mul_conj(P.input, input_at(x - h)));
            if (b >= wide) {
                phase += mul(mb[b - wide].output,
                             mul_conj(P.input, input_at(x - static_cast<float>(wide) * h)));
            }
        }
        // The same from above: the step is measured up to the higher band and conjugated to lead
        // back down to b.
        if (b < B - 1) {
            const float h = draw_stretch(t, random);
            const cf d = input_at(map_[b + 1].input_band - h);
            phase += mul(mb[b + 1].output, std::conj(mul_conj(mp[b + 1].input, d)));
            if (b < B - wide) {
                const cf d2 = input_at(map_[b + wide].input_band - static_cast<float>(wide) * h);
                phase += mul(mb[b + wide].output, std::conj(mul_conj(mp[b + wide].input, d2)));
            }
        }
        const cf out = predicted_output(P, phase);
        mb[b].output = out;
        // Other channels take the leader's output turned by their phase difference in the input,
        // which preserves the phase relation between channels; predicted_output() then sets each
        // one's own energy.
        for (int c = 0; c < C; ++c) {
            if (c == main) continue;
            const BandTarget& pc = prediction(c, b);
            band(c, b).output = predicted_output(pc, mul(out, mul_conj(pc.input, P.input)));
        }
    }
}

void SpectralStretcher::keep_previous_input() {
    for (StretchBand& b : bands_rec_) b.previous_input = b.input;
}

}  // namespace zendri
