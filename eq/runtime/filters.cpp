// Filter sections, band designs and the 24-band bank.
#include <numbers>

#include "eq/runtime/dsp.h"

namespace zendri::eq::dsp {

// The switch picks m0, m1 and m2 for the transfer m0 + (m2 + jw m1) / (1 - w*w + jw k) that
// Section::response evaluates. Tilt keeps m0 = 1 alone and so passes its input.
Section design_gain_section(FilterType type, double g, double k, double gain_db) noexcept {
    Section s;
    s.g = g;
    s.k = k;
    s.m0 = 1;
    s.m1 = 0;
    s.m2 = 0;
    // A is the square root of the linear gain and A2 the full gain: 6 dB gives A of about 1.41 and
    // A2 of about 2.
    const double A = std::pow(10.0, gain_db / 40.0);
    const double A2 = A * A;
    switch (type) {
        case FilterType::Bell:
            // At the centre, w = 1, the transfer is 1 + m1 / s.k = A2; at 0 dB m1 is 0 and the
            // bell is flat.
            s.k = k / A;
            s.m1 = s.k * (A2 - 1);
            break;
        case FilterType::LowShelf:
            // The shelf reaches m0 + m2 = A2 at 0 Hz and m0 = 1 at half the rate. HighShelf has
            // these two ends swapped.
            s.g = g / std::sqrt(A);
            s.m1 = (A - 1) * k;
            s.m2 = A2 - 1;
            break;
        case FilterType::HighShelf:
            s.g = g * std::sqrt(A);
            s.m0 = A2;
            s.m1 = A * k * (1 - A);
            s.m2 = 1 - A2;
            break;
        case FilterType::HighPass:
            s.m1 = -k;
            s.m2 = -1;
            break;
        case FilterType::LowPass:
            s.m0 = 0;
            s.m2 = 1;
            break;
        case FilterType::Notch:
            s.m1 = -k;
            break;
        case FilterType::BandPass:
            s.m0 = 0;
            s.m1 = k;
            break;
        case FilterType::Tilt:
            break;
    }
    // Has to follow the switch, because bell and shelves change g and k there.
    s.cache();
    return s;
}

// The tangent makes up for the frequency warping of the bilinear transform. It needs a frequency
// between 0 and rate / 2, and q must not be zero. 1000 Hz at 48000 gives g = 0.0655.
Section design_section(FilterType type, double rate, double frequency, double q, double gain_db) noexcept {
    return design_gain_section(type, std::tan(std::numbers::pi * frequency / rate), 1.0 / q, gain_db);
}

// Same transfer as response(), with each coefficient divided by D so that a0 is 1 and need not be
// stored.
Biquad Section::biquad() const noexcept {
    const double g2 = g * g;
    const double D = 1 + g * (g + k);
    Biquad q;
    q.a1 = 2 * (g2 - 1) / D;
    q.a2 = (g2 - g * k + 1) / D;
    q.b0 = m0 + (g * m1 + g2 * m2) / D;
    q.b1 = m0 * q.a1 + 2 * g2 * m2 / D;
    q.b2 = m0 * q.a2 + (g2 * m2 - g * m1) / D;
    return q;
}

Complex Section::response(double f, double rate) const noexcept {
    if (f == 0) return Complex(m0 + m2);
    // The tangent blows up at half the rate and turns negative above it, so the limit for large w
    // is returned instead.
    if (f >= rate / 2) return Complex(m0);
    const double w = std::tan(std::numbers::pi * f / rate) / g;
    return m0 + Complex(m2, w * m1) / Complex(1 - w * w, w * k);
}

Complex Band::transfer(double f, double rate) const noexcept {
    Complex h(1);
    for (uint32_t i = 0; i < count; ++i) h *= sections[i].response(f, rate);
    return h;
}

// Row-major: m[0] and m[1] feed Left from Left and Right, m[2] and m[3] feed Right. Entries that
// no case sets keep the identity, so that channel passes unchanged.
Matrix Band::response(uint32_t channels, double f, double rate) const noexcept {
    const Complex h = transfer(f, rate);
    Matrix m = kIdentityMatrix;
    switch (placement) {
        case 0:
            m[0] = h;
            if (channels == 2) m[3] = h;
            break;
        case 1: m[0] = h; break;
        case 2: m[3] = h; break;
        // Scales the sum of both channels by h and keeps their difference. With h = 2 the entries
        // are 1.5 and 0.5: inputs 1, 1 become 2, 2 while 1, -1 stays. Case 4 does the reverse.
        case 3:
            m[0] = m[3] = (h + 1.0) / 2.0;
            m[1] = m[2] = (h - 1.0) / 2.0;
            break;
        case 4:
            m[0] = m[3] = (1.0 + h) / 2.0;
            m[1] = m[2] = (1.0 - h) / 2.0;
            break;
        default: break;
    }
    return m;
}

Band design_band(const double* v, uint32_t channels, bool force, double rate) noexcept {
    Band band;
    // Type, slope and placement become indexes and shift counts below: a
    // band with any value out of its range is left out (transparent).
    if (!valid_band(v)) return band;
    band.placement = static_cast<uint32_t>(v[kPlacement]);
    // The placement is already stored here, so a disabled or unavailable band still reports it
    // with count 0.
    if (v[kEnabled] == 0 || !placement_available(band.placement, channels)) return band;
    const auto type = static_cast<FilterType>(static_cast<uint32_t>(v[kType]));
    const double frequency = v[kFrequency], gain = v[kGain];
    const bool gain_type = type == FilterType::Bell || type == FilterType::LowShelf ||
                           type == FilterType::HighShelf || type == FilterType::Tilt;
    // A gain band at 0 dB without dynamics is transparent: leave it out.
    if (!force && v[kDynamicEnabled] == 0 && gain_type && gain == 0) return band;
    switch (type) {
        case FilterType::HighPass:
        case FilterType::LowPass: {
            const auto slope = static_cast<uint32_t>(v[kSlope]);
            if (slope == 0) {
                band.count = 1;
                // Q 0.5 makes the denominator (1 + jw) squared; the m1 set below lets one factor
                // cancel, which leaves a first-order filter.
                band.sections[0] = design_section(type, rate, frequency, 0.5, 0);
                band.sections[0].m1 = type == FilterType::LowPass ? 1.0 : -1.0;
            } else {
                // Butterworth cascade with one Q per section; the band's own kQ is not used. Slope
                // 2 gives order 4, two sections and Q values 0.541 and 1.307.
                const uint32_t order = 1u << slope;
                band.count = order / 2;
                for (uint32_t i = 0; i < band.count; ++i) {
                    const double q = 1.0 / (2.0 * std::cos((2.0 * i + 1) * std::numbers::pi / (2.0 * order)));
                    band.sections[i] = design_section(type, rate, frequency, q, 0);
                }
            }
            break;
        }
        case FilterType::Tilt:
            band.count = 2;
            band.sections[0] = design_section(FilterType::LowShelf, rate, frequency, kDefaultQ, -gain / 2);
            band.sections[1] = design_section(FilterType::HighShelf, rate, frequency, kDefaultQ, gain / 2);
            break;
        default:
            band.count = 1;
            band.sections[0] = design_section(type, rate, frequency, v[kQ], gain);
            break;
    }
    return band;
}

void Bank::configure(const Sound& sound, uint32_t ch, double rate) noexcept {
    count = 0;
    channels = ch;
    if (validate_sound(sound) != ZEQ_STATUS_APPLIED) {
        // Not a sound this bank can hold: transparent rather than half-built.
        trim = 1;
        bypass = false;
        for (Band& band : bands) band = Band{};
        return;
    }
    trim = std::pow(10.0, sound.output_db() / 20.0);
    bypass = sound.bypass() != 0;
    for (uint32_t i = 0; i < kBandCount; ++i) {
        // The assignment replaces the whole band, so its dynamics must be configured afterwards.
        bands[i] = design_band(sound.band_values(i), ch, false, rate);
        bands[i].dynamics.configure(sound.band_values(i), ch, rate);
        if (bands[i].count != 0) active[count++] = i;
    }
}

// Swaps in a new design but, unlike configure, keeps the filter states while the band has
// sections. The active list is not touched: rebuild_active must follow when a band gains or loses
// its sections.
void Bank::update_band(uint32_t i, const Sound& sound, double rate, bool force) noexcept {
    Band& band = bands[i];
    band.dynamics.configure(sound.band_values(i), channels, rate);
    // running() is read after dynamics.configure because a running band needs its sections even at
    // 0 dB.
    const Band fresh = design_band(sound.band_values(i), channels, force || band.dynamics.running(), rate);
    band.dynamics.mark_dirty();
    band.sections = fresh.sections;
    band.count = fresh.count;
    band.placement = fresh.placement;
    if (band.count != 0) {
        if (band.dynamics.running()) band.dynamics.update_section(band.sections[0]);
    } else {
        band.reset();
    }
}

void Bank::rebuild_active() noexcept {
    count = 0;
    for (uint32_t i = 0; i < kBandCount; ++i)
        if (bands[i].count != 0) active[count++] = i;
}

void Bank::reset() noexcept {
    for (Band& band : bands) band.reset();
}

void Bank::reset_channel(uint32_t channel) noexcept {
    bool mixed = false;  // from the first Mid or Side band on, channels are mixed
    for (uint32_t n = 0; n < count; ++n) {
        // Bands outside the active list are not visited, whereas reset() clears them too.
        Band& band = bands[active[n]];
        mixed = mixed || band.placement == 3 || band.placement == 4;
        band.dynamics.reset();
        if (mixed) {
            band.zero_states();
        } else {
            band.states[channel & 1] = {};
        }
    }
}

Matrix Bank::response(double f, double rate) const noexcept {
    if (bypass) return kIdentityMatrix;
    Matrix t = kIdentityMatrix;
    for (uint32_t n = 0; n < count; ++n) {
        const Matrix b = bands[active[n]].response(channels, f, rate);
        // Each later band multiplies from the left, in processing order; Mid and Side matrices do
        // not commute with single-channel ones.
        t = Matrix{b[0] * t[0] + b[1] * t[2], b[0] * t[1] + b[1] * t[3], b[2] * t[0] + b[3] * t[2],
                   b[2] * t[1] + b[3] * t[3]};
    }
    t[0] *= trim;
    t[1] *= trim;
    // In mono the second row stays the identity, without trim.
    if (channels == 2) {
        t[2] *= trim;
        t[3] *= trim;
    }
    return t;
}

bool Bank::dynamic_processing() const noexcept {
    for (uint32_t n = 0; n < count; ++n)
        if (bands[active[n]].dynamics.running()) return true;
    return false;
}

uint32_t Bank::dynamic_returning_frames() const noexcept {
    uint32_t frames = 0;
    // Takes the longest value, not the sum; with no active band the result is 0.
    for (uint32_t n = 0; n < count; ++n) frames = std::max(frames, bands[active[n]].dynamics.returning());
    return frames;
}

}  // namespace zendri::eq::dsp
