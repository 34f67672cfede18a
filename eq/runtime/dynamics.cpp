// Band dynamics (detector, envelope, gain offset) and the audition monitor.
#include <algorithm>
#include <numbers>

#include "eq/runtime/dsp.h"

namespace zendri::eq::dsp {
namespace {

// Both bounds are inclusive. NaN and the infinities count as out of range, so callers need no
// separate finite test.
bool in_range(double x, double lo, double hi) noexcept { return std::isfinite(x) && x >= lo && x <= hi; }
bool finite(double x) noexcept { return std::isfinite(x); }

}  // namespace

// ---------------------------------------------------------------- Detector

void Detector::clear_signal() noexcept {
    // The filter design, rate and averaging weights survive, so the detector can run again without
    // a new configure(). Zeroing channels_ makes the next valid tick() count as a layout change.
    rms_ = 0;
    channels_ = 0;
    placement_ = 0;
    available_ = false;
    histories_ = {};
    filtered_ = {};
}

uint32_t Detector::configure(double rate, double frequency, double q) noexcept {
    // Validation comes before any write, so a refused call leaves the previous settings working.
    if (!in_range(rate, 44100, 192000) || !in_range(frequency, 10, 20000) || !in_range(q, 0.1, 30))
        return ZEQ_STATUS_INVALID;
    if (rate != rate_) {
        clear_signal();
        const double d = rate * 0.01;
        // The weights are square roots of a 10 ms one-pole average of power, so tick() can combine
        // levels without first squaring them. At 48000 Hz, d is 480, root_memory_ about 0.99896
        // and root_input_ about 0.0456. Their squares add up to 1, so a steady level settles at
        // itself.
        root_memory_ = std::exp(-0.5 / d);
        root_input_ = std::sqrt(1 - std::exp(-1 / d));
    } else if (frequency == frequency_ && q == q_) {
        return ZEQ_STATUS_APPLIED;
    }
    // A new frequency or Q at the same rate swaps the filter but keeps the histories and the
    // level, so the detector does not drop to silence while a band is being moved.
    filter_ = design_section(FilterType::BandPass, rate, frequency, q, 0);
    rate_ = rate;
    frequency_ = frequency;
    q_ = q;
    return ZEQ_STATUS_APPLIED;
}

void Detector::reset() noexcept { clear_signal(); }

double Detector::tick(double in0, double in1, uint32_t channels, uint32_t placement, uint64_t& faults) noexcept {
    // A sidechain of zero channels ends here too: the detector becomes unavailable, and
    // Dynamics::follow() then steers the envelope to 0.
    if (channels == 0 || channels > 2 || placement > 4 || rate_ == 0) {
        clear_signal();
        return 0;
    }
    // Histories belong to one layout: slot 1 may hold the right or the side signal, so they must
    // not carry over when the placement or width changes.
    if (channels != channels_ || placement != placement_) {
        rms_ = 0;
        histories_ = {};
        filtered_ = {};
        channels_ = channels;
        placement_ = placement;
    }
    available_ = true;
    // A non-finite sample is replaced by 0 before it reaches the filter, and both histories and
    // the level restart. In stereo both inputs are tested, even when the placement listens to one
    // of them.
    auto sanitize = [&](double& x) {
        if (!finite(x)) {
            x = 0;
            histories_ = {};
            rms_ = 0;
            count_fault(faults);
        }
    };
    sanitize(in0);
    if (channels == 2) sanitize(in1);
    auto filter = [&](double x, uint32_t h) {
        double y;
        // run_section() has already cleared this history and set y to 0. The running level is
        // dropped as well, so the average restarts from silence.
        if (!run_section(filter_, histories_[h], x, y)) {
            rms_ = 0;
            count_fault(faults);
        }
        return y;
    };
    double level;
    if (channels == 1) {
        const double y = filter(in0, 0);
        filtered_ = {y, y};
        level = std::fabs(y);
    } else {
        switch (placement) {
            case 0: {
                const double yl = filter(in0, 0);
                const double yr = filter(in1, 1);
                filtered_ = {yl, yr};
                // Stereo takes the root of the mean power of both sides: filtered values 0.6 and
                // 0.8 give sqrt(0.5), about 0.707.
                level = std::sqrt((yl * yl + yr * yr) / 2);
                break;
            }
            case 1: {
                const double y = filter(in0, 0);
                filtered_ = {y, 0};
                level = std::fabs(y);
                break;
            }
            case 2: {
                const double y = filter(in1, 1);
                filtered_ = {0, y};
                level = std::fabs(y);
                break;
            }
            case 3: {
                // Mid is filtered once and then spread over both outputs for the audition. Inputs
                // of 0.5 and 0.5 make a mid of 0.707; if the filter passed that unchanged,
                // filtered_ would be 0.5 on both sides while the level stays 0.707.
                const double y = filter((in0 + in1) * kSqrtHalf, 0);
                filtered_ = {y * kSqrtHalf, y * kSqrtHalf};
                level = std::fabs(y);
                break;
            }
            default: {
                const double y = filter((in0 - in1) * kSqrtHalf, 1);
                // The right side takes the opposite sign because side is left minus right.
                filtered_ = {y * kSqrtHalf, -y * kSqrtHalf};
                level = std::fabs(y);
                break;
            }
        }
    }
    const double memory = root_memory_ * rms_;
    const double input = root_input_ * level;
    rms_ = std::sqrt(memory * memory + input * input);
    // Squares of values below 1e-150 fall under 1e-300, close to the denormal range, so a dying
    // level ends at exactly 0.
    if (rms_ < 1e-150) rms_ = 0;
    return rms_;
}

// The floor keeps silence finite: a level of 0 reads as -300 dB.
double Detector::level_dbfs() const noexcept { return 20 * std::log10(std::max(rms_, 1e-15)); }

// ---------------------------------------------------------------- Envelope

uint32_t Envelope::configure(double rate, double attack, double release) noexcept {
    if (!in_range(rate, 44100, 192000) || !in_range(attack, 0.1, 200) || !in_range(release, 5, 2000))
        return ZEQ_STATUS_INVALID;
    const bool new_rate = rate != rate_;
    if (new_rate) value_ = 0;
    // Times are in milliseconds. At 48000 Hz an attack of 10 ms spans 480 samples and the step is
    // about 0.00208, so after 480 ticks the value has covered about 63% of the way. Unchanged
    // times keep their step and skip the exponential.
    if (new_rate || attack != attack_) attack_step_ = 1 - std::exp(-1000 / (rate * attack));
    if (new_rate || release != release_) release_step_ = 1 - std::exp(-1000 / (rate * release));
    rate_ = rate;
    attack_ = attack;
    release_ = release;
    return ZEQ_STATUS_APPLIED;
}

double Envelope::tick(double target) noexcept {
    if (!(target >= 0) || !finite(target)) target = 0;  // NaN, infinities and negatives
    if (target > 1) target = 1;
    const double step = target > value_ ? attack_step_ : release_step_;
    double v = value_ + step * (target - value_);
    // The approach is exponential and would otherwise creep on. Landing exactly on the target lets
    // the offset stand still, and update_section() can then skip its redesign.
    if (std::fabs(v - target) < 1e-12) v = target;
    value_ = v;
    return v;
}

// ---------------------------------------------------------------- Dynamics

double Dynamics::limit(double v) const noexcept { return std::min(std::max(base_ + v, -24.0), 24.0) - base_; }

// The configuration stays, including whether the dynamics are enabled. Signal state, envelope and
// a glide in progress go back to rest, and the dirty mark makes update_section() rebuild the
// section at the authored gain.
void Dynamics::reset() noexcept {
    detector_.reset();
    envelope_.set(0);
    returning_ = 0;
    available_ = false;
    offset_ = 0;
    return_start_ = 0;
    dirty_ = true;
}

void Dynamics::configure(const double* v, uint32_t channels, double rate) noexcept {
    // Values out of range (callers are meant to validate, this is public)
    // count as a band that cannot move: its dynamics come to rest.
    const bool valid = valid_band(v);
    // The casts wait for validation because converting a NaN or an out-of-range double to an
    // integer is undefined.
    const auto type = valid ? static_cast<uint32_t>(v[kType]) : 0;
    const auto placement = valid ? static_cast<uint32_t>(v[kPlacement]) : 0;
    const auto source = valid ? static_cast<uint32_t>(v[kDetectorSource]) : 0;
    const bool on = v[kDynamicEnabled] != 0;
    const bool can = valid && v[kEnabled] != 0 && placement_available(placement, channels) &&
                     (type == static_cast<uint32_t>(FilterType::Bell) ||
                      type == static_cast<uint32_t>(FilterType::LowShelf) ||
                      type == static_cast<uint32_t>(FilterType::HighShelf));
    // This is the rest state: the band cannot move, or its dynamics are off with no glide to
    // finish. A rate_ of 0 marks it as unconfigured, so the next configure() that passes this test
    // starts over as if the rate were new.
    if (!(can && (on || enabled_ || returning_ != 0))) {
        detector_.reset();
        returning_ = 0;
        offset_ = 0;
        return_start_ = 0;
        enabled_ = false;
        available_ = false;
        envelope_.set(0);
        rate_ = 0;
        dirty_ = true;
        base_ = valid ? v[kGain] : 0;
        return;
    }
    const bool configured = rate_ != 0;
    const bool new_rate = rate != rate_;
    // The comparisons need the old values, so the members are overwritten further down. A new
    // placement, source or width restarts the detector but keeps the envelope and offset, which
    // avoids a gain jump; a new rate clears those too.
    if (new_rate || placement != placement_ || source != source_ || channels != channels_) {
        detector_.reset();
        available_ = false;
        if (new_rate) {
            envelope_.set(0);
            returning_ = 0;
            offset_ = 0;
            return_start_ = 0;
            dirty_ = true;
        }
    }
    if (!on && enabled_) {
        // Glide the offset back to 0 over 10 ms.
        return_length_ = ten_ms(rate);
        // An offset of 0 has nothing to glide. Otherwise follow() counts this down: 480 samples at
        // 48000 Hz.
        returning_ = offset_ == 0 ? 0 : return_length_;
        return_start_ = offset_;
    }
    if (on && !enabled_) {
        // Resume from the offset the band is at.
        available_ = false;
        const double range = v[kRange];
        // An offset of -3 dB in a range of -12 dB resumes at 0.25. If the range has changed sign,
        // the quotient is negative and clamps to 0; a range of 0 would divide by zero.
        envelope_.set(range == 0 ? 0 : std::clamp(offset_ / range, 0.0, 1.0));
        returning_ = 0;
    }
    enabled_ = on;
    source_ = source;
    placement_ = placement;
    channels_ = channels;
    const double frequency = v[kFrequency], q = v[kQ], threshold = v[kThreshold], knee = v[kKnee];
    // Frequency warping and damping are cached because update_section() may run per sample and
    // then needs just the new gain. At a quarter of the rate, warped_ is 1.
    if (new_rate || frequency != frequency_) warped_ = std::tan(std::numbers::pi * frequency / rate);
    if (q != q_) damping_ = 1 / q;
    // The test for a first configuration matters when threshold and knee are both 0: they would
    // match the initial members, and the bounds would stay 0 instead of becoming 1.
    if (threshold != threshold_ || knee != knee_ || !configured) {
        // A threshold of -20 dB with a 6 dB knee gives bounds at -23 and -17 dB, or levels of
        // about 0.071 and 0.141.
        low_ = std::pow(10.0, (threshold - knee / 2) / 20);
        high_ = std::pow(10.0, (threshold + knee / 2) / 20);
    }
    rate_ = rate;
    frequency_ = frequency;
    q_ = q;
    type_ = type;
    base_ = v[kGain];
    range_ = v[kRange];
    threshold_ = threshold;
    knee_ = knee;
    if (on) {
        const bool linked = v[kDetectorLink] != 0;
        detector_.configure(rate, linked ? frequency : v[kDetectorFrequency], linked ? q : v[kDetectorQ]);
        envelope_.configure(rate, v[kAttack], v[kRelease]);
    }
    dirty_ = true;
}

double Dynamics::target_for(double l) const noexcept {
    // A knee of 0 is a hard switch, and handling it here keeps the division below away from zero.
    // Comparing with the linear bounds first means the logarithm runs just inside the knee.
    if (knee_ == 0) return l > low_ ? 1 : 0;
    if (l >= high_) return 1;
    if (l <= low_) return 0;
    const double t = std::clamp((20 * std::log10(l) - threshold_) / knee_ + 0.5, 0.0, 1.0);
    // A smoothstep with flat ends. With threshold -20 dB and knee 6 dB, a level of -20 dB gives t
    // = 0.5 and target 0.5, while -21.5 dB gives t = 0.25 and target 0.156.
    return t * t * (3 - 2 * t);
}

double Dynamics::listen(uint32_t sc_channels, uint64_t& faults, double in0, double in1, double sc0,
                        double sc1) noexcept {
    // follow() ignores the level in these two states, so the detector is left untouched and 0 is a
    // mere placeholder.
    if (returning_ != 0 || !enabled_) return 0;
    return source_ == 0 ? detector_.tick(in0, in1, channels_, placement_, faults)
                        : detector_.tick(sc0, sc1, sc_channels, placement_, faults);
}

void Dynamics::follow(double level) noexcept {
    if (returning_ != 0) {
        // The count drops before it is used, so the last step lands on 0. From -6 dB over 480
        // samples, the offset is -3 dB after 240.
        --returning_;
        offset_ = limit(return_start_ * returning_ / return_length_);
        if (returning_ == 0) {
            offset_ = 0;
            envelope_.set(0);
            detector_.reset();
            available_ = false;
        }
        return;
    }
    if (enabled_) {
        available_ = detector_.available();
        const double target = available_ ? target_for(level) : 0;
        // limit() holds authored gain plus offset within 24 dB either way: a gain of 18 dB with a
        // range of 12 dB stops at an offset of 6 dB.
        offset_ = limit(envelope_.tick(target) * range_);
        return;
    }
    offset_ = 0;
    available_ = false;
}

void Dynamics::tick(uint32_t sc_channels, uint64_t& faults, double in0, double in1, double sc0, double sc1) noexcept {
    follow(listen(sc_channels, faults, in0, in1, sc0, sc1));
}

void Dynamics::update_section(Section& section) noexcept {
    const double x = std::clamp(base_ + offset_, -24.0, 24.0);
    // Redesigning is the costly part, so an unchanged gain skips it unless configure(), reset() or
    // mark_dirty() asked for a rebuild.
    if (!dirty_ && x == last_gain_) return;
    section = design_gain_section(static_cast<FilterType>(type_), warped_, damping_, x);
    last_gain_ = x;
    dirty_ = false;
    if (updates_ != UINT64_MAX) ++updates_;
}

// ---------------------------------------------------------------- Bank, per sample
// Kept beside the dynamics so that the per-sample detector and envelope work
// inlines into the bank's loop.

void Bank::route(Band& band, double& l, double& r, uint64_t& faults) noexcept {
    switch (band.placement) {
        case 0:
            if (channels == 2) {
                const Pair y = band.tick_stereo(l, r, faults);
                l = y.first;
                r = y.second;
            } else {
                l = band.tick(l, 0, faults);
            }
            break;
        case 1: l = band.tick(l, 0, faults); break;
        case 2: r = band.tick(r, 1, faults); break;
        case 3:
        case 4: {
            // The same factor both ways makes the round trip unity: 0.8 and 0.2 become mid 0.707
            // and side 0.424, then return as 0.8 and 0.2 if the band changes nothing. Mid uses
            // state 0 and side state 1.
            double m = (l + r) * kSqrtHalf;
            double s = (l - r) * kSqrtHalf;
            if (band.placement == 3) {
                m = band.tick(m, 0, faults);
            } else {
                s = band.tick(s, 1, faults);
            }
            l = (m + s) * kSqrtHalf;
            r = (m - s) * kSqrtHalf;
            break;
        }
        default: break;
    }
}

// The detectors hear the bank's input, not the running signal, so every
// band's gain for this sample is known before the signal passes any band. The
// bands' work is independent; it runs in three sweeps (levels, envelopes,
// sections) so that the processor overlaps the bands' long chains of square
// roots, logarithms and powers instead of waiting on one band at a time.
bool Bank::move_gains(double in0, double in1, double sc0, double sc1, uint32_t sc_channels, uint64_t& faults) noexcept {
    double levels[kBandCount];
    bool moving[kBandCount];
    for (uint32_t n = 0; n < count; ++n) {
        Dynamics& d = bands[active[n]].dynamics;
        // This is noted before follow(), which may end a glide. The third sweep must still see
        // that band to give its section the final gain and to test whether it is neutral.
        moving[n] = d.running();
        if (moving[n]) levels[n] = d.listen(sc_channels, faults, in0, in1, sc0, sc1);
    }
    for (uint32_t n = 0; n < count; ++n)
        if (moving[n]) bands[active[n]].dynamics.follow(levels[n]);
    bool neutral = false;
    for (uint32_t n = 0; n < count; ++n) {
        if (!moving[n]) continue;
        Band& band = bands[active[n]];
        Dynamics& d = band.dynamics;
        d.update_section(band.sections[0]);
        if (!d.running() && d.neutral()) {
            // The caller may still be walking the active list, so the band is emptied here and the
            // list is rebuilt later.
            band.count = 0;  // neutral again: it leaves the active list
            band.reset();
            neutral = true;
        }
    }
    return neutral;
}

Pair Bank::tick(double in0, double in1, double sc0, double sc1, uint32_t sc_channels, uint64_t& faults) noexcept {
    // Bypass also skips the trim and the dynamics, so detectors and envelopes stand still
    // meanwhile.
    if (bypass) return {in0, in1};
    double l = in0, r = in1;
    const bool rebuild = move_gains(in0, in1, sc0, sc1, sc_channels, faults);
    for (uint32_t n = 0; n < count; ++n) {
        Band& band = bands[active[n]];
        if (band.count != 0) route(band, l, r, faults);
    }
    if (rebuild) rebuild_active();
    if (channels == 2) return {l * trim, r * trim};
    return {l * trim, r};
}

// ---------------------------------------------------------------- Audition

void AuditionControl::fade_to(double to, uint32_t frames) noexcept {
    if (to == level) {
        fade_remaining = 0;
        target = to;
        return;
    }
    fade_start = level;
    target = to;
    fade_length = frames;
    fade_remaining = frames;
    if (frames == 0) level = to;
}

void AuditionControl::cancel(uint32_t fade) noexcept {
    // Ownership ends at once, but mode stays until the level reaches 0, because the fade-out still
    // needs the band to play.
    owner = 0;
    requested_mode = 0;
    remaining = 0;
    if (level == 0) {
        fade_remaining = 0;
        mode = 0;
        return;
    }
    fade_to(0, fade);
    if (level == 0) mode = 0;  // a fade of no frames ends at once
}

uint32_t AuditionControl::request(uint32_t b, uint32_t m, uint32_t o, uint64_t who, uint32_t fade,
                                  uint32_t hold) noexcept {
    if (hold == 0 || fade == 0 || who == 0 || b > 23 || m > 2 || (o != 1 && o != 2)) return ZEQ_STATUS_INVALID;
    if (owner != 0) {
        if (who != owner || o != origin) return ZEQ_STATUS_BUSY;
        if (m == 0) {
            cancel(fade);
            return ZEQ_STATUS_APPLIED;
        }
    } else if (m == 0) {
        return ZEQ_STATUS_APPLIED;
    }
    // Repeating the current request renews the hold without restarting the fade.
    if (requested_mode == m && requested_band == b) {
        owner = who;
        origin = o;
        remaining = hold;
        return ZEQ_STATUS_APPLIED;
    }
    // A fade between requests must finish before another change is accepted. After cancel()
    // requested_mode is 0, so a new request may interrupt that fade-out.
    if (requested_mode != 0 && fade_remaining != 0) return ZEQ_STATUS_BUSY;
    owner = who;
    origin = o;
    requested_band = b;
    requested_mode = m;
    remaining = hold;
    if (level == 0) {
        mode = m;
        band = b;
        fade_start = 0;
        target = 1;
        fade_length = fade;
        fade_remaining = fade;
    } else {
        // Something is still audible: fade it out first. advance() switches to the requested band
        // and mode at level 0 and then fades in over the same length.
        fade_start = level;
        target = 0;
        fade_length = fade;
        fade_remaining = fade;
    }
    return ZEQ_STATUS_APPLIED;
}

void AuditionControl::advance(uint32_t n) noexcept {
    while (n > 0) {
        // The block is cut wherever a fade or the hold ends, so one large call passes the same
        // events as many single steps. With 10 fade frames left, 64 frames start with a step of
        // 10.
        uint32_t step = n;
        if (fade_remaining != 0) step = std::min(step, fade_remaining);
        if (remaining != 0) step = std::min(step, remaining);
        bool faded_out = false;
        if (fade_remaining != 0) {
            fade_remaining -= step;
            if (fade_remaining == 0) {
                level = target;
                faded_out = target == 0;
            } else {
                level = fade_start + (target - fade_start) * static_cast<double>(fade_length - fade_remaining) /
                                         static_cast<double>(fade_length);
            }
        }
        if (remaining != 0) remaining -= step;
        if (faded_out) {
            mode = requested_mode;
            band = requested_band;
            if (mode != 0) fade_to(1, fade_length);
        }
        // An expired hold cancels as the owner would, reusing the last fade length. cancel()
        // clears the owner, so this does not repeat.
        if (owner != 0 && remaining == 0) cancel(fade_length);
        n -= step;
    }
}

Pair AuditionMonitor::tick(Pair out, Pair in, Pair sc, uint32_t channels, uint32_t sc_channels, const Sound& sound,
                           double rate, uint64_t& faults) noexcept {
    control.advance(1);
    if (control.mode == 0) return out;
    const double* v = sound.band_values(control.band);
    uint32_t src = 0;
    double frequency = v[kFrequency], q = v[kQ];
    if (control.mode == 2) {
        src = static_cast<uint32_t>(v[kDetectorSource]);
        if (v[kDetectorLink] == 0) {
            frequency = v[kDetectorFrequency];
            q = v[kDetectorQ];
        }
    }
    // Old histories belong to another band or source and would ring into the new one.
    if (control.mode != mode || control.band != band || src != source) {
        detector.reset();
        mode = control.mode;
        band = control.band;
        source = src;
    }
    // Called per sample so that a moving band is followed; with unchanged settings it returns
    // before designing a filter.
    detector.configure(rate, frequency, q);
    const auto placement = static_cast<uint32_t>(v[kPlacement]);
    if (src == 0) {
        detector.tick(in.first, in.second, channels, placement, faults);
    } else {
        detector.tick(sc.first, sc.second, sc_channels, placement, faults);
    }
    const auto [fl, fr] = detector.filtered();
    const double level = control.level;
    // Full level returns the filtered pair exactly. In between, the blend is linear: level 0.25
    // takes a quarter of it and three quarters of the normal output.
    if (level == 1) return {fl, fr};
    if (level == 0) return out;
    return {fl * level + out.first * (1 - level), fr * level + out.second * (1 - level)};
}

}  // namespace zendri::eq::dsp
