#include "engine/timeline/master_strip.h"

#include "engine/timeline/channel_fx_node.h"
#include "engine/graph/mix_kernels.h"
#include "engine/timeline/gain_limit.h"

#include <algorithm>
#include <cmath>

namespace zendri {

namespace {

constexpr double kPi = 3.14159265358979323846;

float smoothing_for(double rate) { return rate > 0.0 ? float(1.0 - std::exp(-1.0 / (rate * 0.01))) : 0.0f; }

float db_to_gain(float db) { return std::pow(10.0f, db / 20.0f); }

// One step of a one-pole glide; snaps once the step no longer moves the value.
// The master gain's step is a fused multiply-add, the width stage's is not.
template <bool Fused>
inline __attribute__((always_inline)) float glide(float current, float target, float coefficient) {
    if (coefficient <= 0.0f) return current;
    const float next = Fused ? std::fma(target - current, coefficient, current)
                             : current + (target - current) * coefficient;
    return next == current ? target : next;
}

// The master gain glide over a block, compiled for processors with a fused
// multiply-add instruction and for the baseline (a library call); both round
// each step once, so they give the same bits.
static inline __attribute__((always_inline)) void glide_gain(float* s, size_t frames, float& g, float target,
                                                             float coefficient) noexcept {
    for (size_t f = 0; f < frames; ++f) {
        g = glide<true>(g, target, coefficient);
        s[2 * f] *= g;
        s[2 * f + 1] *= g;
    }
}

__attribute__((target("avx2,fma"))) void glide_gain_fma(float* s, size_t frames, float& g, float target,
                                                        float coefficient) noexcept {
    glide_gain(s, frames, g, target, coefficient);
}

void glide_gain_baseline(float* s, size_t frames, float& g, float target, float coefficient) noexcept {
    glide_gain(s, frames, g, target, coefficient);
}

}  // namespace

// --- WidthProcessor ---

void WidthProcessor::prepare(double rate) noexcept {
    if (!(rate > 0.0)) rate = 44100.0;
    sample_rate = rate;
    smoothing = smoothing_for(rate);
    filter_dirty.store(1, std::memory_order_relaxed);
    reset();
}

void WidthProcessor::reset() noexcept {
    mid_current = mid_target.load(std::memory_order_relaxed);
    side_current = side_target.load(std::memory_order_relaxed);
    reset_filter_state();
}

void WidthProcessor::recompute_gain_targets() noexcept {
    mid_target.store(db_to_gain(mid_gain_db.load(std::memory_order_relaxed)), std::memory_order_relaxed);
    side_target.store(width.load(std::memory_order_relaxed) * db_to_gain(side_gain_db.load(std::memory_order_relaxed)),
                      std::memory_order_relaxed);
}

void WidthProcessor::set_width_value(float value, const FieldWrite& write) noexcept {
    write(width, std::clamp(value, 0.0f, 2.0f));
    recompute_gain_targets();
}

void WidthProcessor::set_mid_gain_db(float db, const FieldWrite& write) noexcept {
    write(mid_gain_db, std::clamp(db, -12.0f, 12.0f));
    recompute_gain_targets();
}

void WidthProcessor::set_side_gain_db(float db, const FieldWrite& write) noexcept {
    write(side_gain_db, std::clamp(db, -12.0f, 12.0f));
    recompute_gain_targets();
}

void WidthProcessor::set_mono_maker_hz(float hz, const FieldWrite& write) noexcept {
    float v = std::clamp(hz, 0.0f, 300.0f);
    v = float(std::min(double(v), 0.45 * sample_rate));
    // A move to the value already set still counts as a move: a stale
    // command must not land over it.
    const float before = mono_maker_hz.load(std::memory_order_relaxed);
    if (write(mono_maker_hz, v) && v != before) filter_dirty.store(1, std::memory_order_release);
    mono_active.store(mono_maker_hz.load(std::memory_order_relaxed) > 0.0f, std::memory_order_relaxed);
}

void WidthProcessor::set_state(bool on, float width_value, float mid_db, float side_db, float mono_hz,
                               const FieldWrite& write) noexcept {
    write(enabled, std::uint8_t{on});
    write(width, std::clamp(width_value, 0.0f, 2.0f));
    write(mid_gain_db, std::clamp(mid_db, -12.0f, 12.0f));
    write(side_gain_db, std::clamp(side_db, -12.0f, 12.0f));
    recompute_gain_targets();
    set_mono_maker_hz(mono_hz, write);
}

void WidthProcessor::recompute_filter() noexcept {
    filter_dirty.store(0, std::memory_order_relaxed);
    if (mono_maker_hz.load(std::memory_order_relaxed) <= 0.0f) return;
    // Held below Nyquist at the rate it is built for, not only the rate it was
    // set at: a rate lowered since would put w past pi and the filter unstable.
    const double hz = std::min(double(mono_maker_hz.load(std::memory_order_relaxed)), 0.45 * sample_rate);
    // Second-order Butterworth high-pass (Q = 1/sqrt 2).
    const double w = 2.0 * kPi * hz / sample_rate;
    const double alpha = std::sin(w) / std::sqrt(2.0);
    const double a0 = 1.0 + alpha;
    const double c = std::cos(w);
    b0 = float((1.0 + c) / 2.0 / a0);
    b1 = float(-(1.0 + c) / a0);
    b2 = b0;
    a1 = float(-2.0 * c / a0);
    a2 = float((1.0 - alpha) / a0);
}

void WidthProcessor::process(AudioBuffer& buffer, size_t frames) noexcept {
    if (buffer.channels != 2 || frames == 0) return;
    if (!enabled.load(std::memory_order_relaxed)) {
        started = 0;
        return;
    }
    if (!started) {
        mid_current = side_current = 1.0f;
        reset_filter_state();
        started = 1;
    }
    const bool mono = mono_active.load(std::memory_order_relaxed);
    if (mono && filter_dirty.exchange(0, std::memory_order_acquire)) recompute_filter();
    const float mt = mid_target.load(std::memory_order_relaxed);
    const float st = side_target.load(std::memory_order_relaxed);
    float* s = buffer.data;
    for (size_t f = 0; f < frames; ++f) {
        mid_current = glide<false>(mid_current, mt, smoothing);
        side_current = glide<false>(side_current, st, smoothing);
        const float l = s[2 * f], r = s[2 * f + 1];
        const float mid = half_sum(l, r) * mid_current;
        float side = half_difference(l, r);
        if (mono) {
            // The filter's terms reach about twice its input: it runs on a
            // quarter of the side (a power of two, so exact) and a full-scale
            // side never overflows inside it.
            const float x = side * 0.25f;
            const float y = b0 * x + state1;
            state1 = b1 * x - a1 * y + state2;
            state2 = b2 * x - a2 * y;
            if (std::fabs(state1) < 1e-25f) state1 = 0.0f;
            if (std::fabs(state2) < 1e-25f) state2 = 0.0f;
            side = y * 4.0f;
        }
        side *= side_current;
        s[2 * f] = mid + side;
        s[2 * f + 1] = mid - side;
    }
    // A non-finite sample from an insert before the stage would keep the
    // filter non-finite for good: it starts again from silence.
    if (!std::isfinite(state1) || !std::isfinite(state2)) reset_filter_state();
}

// --- MasterStrip ---

MasterStrip::MasterStrip() {
    num_inputs = 2;
    num_outputs = 2;
}

MasterStrip::~MasterStrip() = default;

void MasterStrip::apply_parameter(MasterTarget target, float value) noexcept {
    switch (target) {
    case MasterTarget::MasterGain:
        // The bound every gain setter refuses past; a timeline value is held to it.
        if (!std::isnan(value))
            gain.store(static_cast<float>(std::clamp<double>(value, -kMaxGain, kMaxGain)), std::memory_order_relaxed);
        return;
    case MasterTarget::WidthAmount: width_stage.set_width_value(value); return;
    case MasterTarget::WidthMidGainDb: width_stage.set_mid_gain_db(value); return;
    case MasterTarget::WidthSideGainDb: width_stage.set_side_gain_db(value); return;
    case MasterTarget::WidthMonoMakerHz: width_stage.set_mono_maker_hz(value); return;
    default: return;
    }
}

void MasterStrip::set_sample_rate(double rate) {
    sample_rate = rate;
    width_stage.prepare(rate);
    loudness.prepare(rate);
    gain_smoothing = smoothing_for(rate);
    snap_gain();
}

void MasterStrip::set_loudness_enabled(bool on) noexcept {
    const std::uint8_t was = loudness_enabled.exchange(on ? 1 : 0, std::memory_order_acq_rel);
    if (on && !was) request_loudness_reset();
}

void MasterStrip::publish_loudness(float m, float s, float i, float tp) noexcept {
    momentary_lufs.store(m, std::memory_order_relaxed);
    short_term_lufs.store(s, std::memory_order_relaxed);
    integrated_lufs.store(i, std::memory_order_relaxed);
    true_peak.store(tp, std::memory_order_relaxed);
}

void MasterStrip::guard_output(float* samples, std::size_t count) noexcept {
    output_guard()(samples, count);
}

void MasterStrip::process(AudioBuffer& buffer, size_t frames) {
    if (frames == 0) return;
    // Sources each finite may sum past float range before the master: such a
    // sample is silenced before a stage keeping state (an insert, the mono
    // maker's filter) takes it and stays non-finite for every later block.
    guard_output(buffer.data, frames * static_cast<std::size_t>(std::max(buffer.channels, 0)));
    const size_t n = master_inserts && insert_lookup ? master_inserts->size() : 0;
    const size_t k = std::min<size_t>(width_anchor_slot.load(std::memory_order_relaxed), n);
    run_insert_chain(master_inserts, insert_lookup, buffer, frames, 0, k);
    width_stage.process(buffer, frames);
    // The width stage's side gain can take finite samples past float range
    // too, and the inserts after it keep state.
    guard_output(buffer.data, frames * static_cast<std::size_t>(std::max(buffer.channels, 0)));
    run_insert_chain(master_inserts, insert_lookup, buffer, frames, k, n);
    if (buffer.channels != 2) {
        // A block narrower or wider than stereo (a mono render) passes no
        // gain stage, yet its sources may have summed past float range.
        guard_output(buffer.data, frames * static_cast<std::size_t>(std::max(buffer.channels, 0)));
        return;
    }

    const float target = gain.load(std::memory_order_relaxed);
    float* s = buffer.data;
    static const bool fused = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    if (fused)
        glide_gain_fma(s, frames, current_gain, target, gain_smoothing);
    else
        glide_gain_baseline(s, frames, current_gain, target, gain_smoothing);
    // Gains and signals each finite may still combine past float range: no
    // such sample leaves the master, and each one replaced is counted.
    guard_output(s, 2 * frames);
    meter.store(measure_stereo(s, frames), frames, sample_rate);

    if (loudness_enabled.load(std::memory_order_acquire)) {
        // The request is cleared only once the cleared readings are out: a
        // reader never sees the last measurement as the new one's. A request
        // made meanwhile is met by this reset, taken within the same block.
        if (loudness_reset_requested.load(std::memory_order_acquire)) {
            loudness.reset();
            publish_loudness(-120.0f, -120.0f, -120.0f, 0.0f);
            loudness_reset_requested.store(0, std::memory_order_release);
        }
        if (!loudness_suspended.load(std::memory_order_acquire)) {
            const float tp = loudness.process(s, frames);
            publish_loudness(loudness.momentary_lufs, loudness.short_term_lufs, loudness.integrated_lufs, tp);
        }
    }
}

}  // namespace zendri
