/*
 * Keeps the play position as a whole sample count and derives beats, measures and tempo from it
 * through the tempo map. Seeking and advancing change the sample count first and then recompute
 * the derived values, while stop writes the zero position directly. Seeks raise discontinuity and
 * loop wraps raise loop_iteration, so a reader can tell the two kinds of jump apart.
 * loop_end_within applies the same end test as advance, so asking it first with the same frame
 * count tells whether the advance will wrap.
 */
#include "engine/timeline/transport.h"

#include "engine/timeline/time_math.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zendri {

namespace {
// Stands in for a missing map so that a transport built without one still
// converts at 120 bpm instead of dereferencing null.
const TempoMap kFallbackMap(120.0);

std::int64_t add_frames(std::int64_t position, std::uint64_t frames) noexcept {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Limiting the count before the cast keeps a huge unsigned value from turning negative.
    return saturating_add(position, static_cast<std::int64_t>(std::min(frames, kMax)));
}
}  // namespace

bool loop_range_usable(double start_beat, double end_beat) noexcept {
    return std::isfinite(start_beat) && std::isfinite(end_beat) && end_beat > start_beat;
}

// The tempo initializer calls map(), which reads tempo_map, so tempo_map must stay declared before
// tempo.
Transport::Transport(const TempoMap* map_ptr, double rate) noexcept
    : tempo_map(map_ptr), sample_rate(rate), tempo(map().default_bpm) {}

const TempoMap& Transport::map() const noexcept { return tempo_map ? *tempo_map : kFallbackMap; }

void Transport::play() noexcept {
    is_playing = true;
    is_paused = false;
}

void Transport::pause() noexcept {
    if (!is_playing) return;
    is_playing = false;
    is_paused = true;
}

void Transport::stop() noexcept {
    // Must come before the position is cleared, or the stop point is lost.
    last_stop_beat = position_beats;
    is_playing = false;
    is_paused = false;
    position_samples = 0;
    position_beats = 0.0;
    position_measures = 0.0;
    tempo = map().bpm_at_beat(0.0);
}

bool Transport::seek_to_beat(double beat) noexcept {
    if (!std::isfinite(beat)) return false;
    // Beats are later read back from the rounded sample, so a seek to 1.00001 at 120 bpm and 44.1
    // kHz reports beat 1.0.
    position_samples = map().beats_to_samples(std::max(beat, 0.0), sample_rate);
    update_derived_positions();
    discontinuity.fetch_add(1, std::memory_order_release);
    return true;
}

bool Transport::seek_to_measure(double measure, std::int32_t numerator) noexcept {
    if (!std::isfinite(measure)) return false;
    return seek_to_beat(map().measure_to_beat(measure, numerator));
}

void Transport::update_derived_positions() noexcept {
    const TempoMap& m = map();
    position_beats = m.samples_to_beats(position_samples, sample_rate);
    position_measures = m.beat_to_measure(position_beats, time_sig_numerator);
    tempo = m.bpm_at_beat(position_beats);
}

bool Transport::loop_active() const noexcept {
    if (!loop_enabled || !loop_range_usable(loop_start_beat, loop_end_beat)) return false;
    const TempoMap& m = map();
    // Two different beats can round to one sample; wrapping over such a range would hold the
    // position in place.
    return m.beats_to_samples(loop_end_beat, sample_rate) > m.beats_to_samples(loop_start_beat, sample_rate);
}

bool Transport::advance(std::uint64_t frames) noexcept {
    if (!is_playing) return false;
    std::int64_t next = add_frames(position_samples, frames);
    const TempoMap& m = map();
    if (loop_active() && m.samples_to_beats(next, sample_rate) >= loop_end_beat) {
        // The block's frames past the loop end are not carried over: the next
        // block starts exactly at the loop start.
        next = m.beats_to_samples(loop_start_beat, sample_rate);
        loop_iteration.fetch_add(1, std::memory_order_release);
    }
    position_samples = next;
    update_derived_positions();
    return true;
}

std::int64_t Transport::loop_end_within(std::uint64_t frames) const noexcept {
    if (!is_playing || !loop_active()) return -1;
    const std::int64_t start = position_samples;
    const std::int64_t end = add_frames(start, frames);
    const TempoMap& m = map();
    if (m.samples_to_beats(end, sample_rate) < loop_end_beat) return -1;
    // A position already past the loop end yields the block start.
    return std::clamp(m.beats_to_samples(loop_end_beat, sample_rate), start, end);
}

bool Transport::set_loop(double start_beat, double end_beat, bool enabled) noexcept {
    // Reversed or empty ranges are stored as given; loop_active then treats them as off.
    if (!std::isfinite(start_beat) || !std::isfinite(end_beat)) return false;
    loop_start_beat = start_beat;
    loop_end_beat = end_beat;
    loop_enabled = enabled;
    return true;
}

void Transport::set_time_signature(std::int32_t numerator, std::int32_t denominator) noexcept {
    time_sig_numerator = numerator;
    time_sig_denominator = denominator;
}

}  // namespace zendri
