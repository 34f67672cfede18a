#include "engine/timeline/tempo_map.h"

#include "engine/timeline/time_math.h"

#include <algorithm>
#include <cmath>

namespace zendri {

namespace {

// Index of the segment in force at key: the last start not greater than key.
// Keys before the first start use segment 0 (the first segment extends
// backwards); a NaN key compares false everywhere and lands in the last one.
template <typename T>
std::size_t segment_in_force(const std::vector<T>& starts, T key) noexcept {
    const auto it = std::upper_bound(starts.begin(), starts.end(), key);
    const auto index = static_cast<std::size_t>(it - starts.begin());
    return index == 0 ? 0 : index - 1;
}

// Stored lists may hold NaN beats (dropped only when the tables are built);
// ordering them after every number keeps the comparison a strict weak order,
// which the sort requires, and leaves ordinary beats in plain < order.
template <typename Change>
void stable_sort_by_beat(std::vector<Change>& list) {
    std::stable_sort(list.begin(), list.end(), [](const Change& a, const Change& b) {
        return a.beat < b.beat || (std::isnan(b.beat) && !std::isnan(a.beat));
    });
}

// The cleaned list a table is built from: non-finite beats dropped, each
// survivor repaired, sorted (stable) by beat, exactly equal beats collapsed
// into the later change, a fallback change put at beat 0 when nothing starts
// at or before it, and neighbours with the same value merged (earlier wins).
template <typename Change, typename Repair, typename SameValue>
std::vector<Change> normalised(const std::vector<Change>& stored, const Change& fallback, Repair repair,
                               SameValue same_value) {
    std::vector<Change> list;
    list.reserve(stored.size() + 1);
    for (const Change& c : stored) {
        if (!std::isfinite(c.beat)) continue;
        list.push_back(c);
        repair(list.back());
    }
    stable_sort_by_beat(list);
    std::vector<Change> kept;
    kept.reserve(list.size() + 1);
    for (const Change& c : list) {
        if (!kept.empty() && kept.back().beat == c.beat)
            kept.back() = c;
        else
            kept.push_back(c);
    }
    if (kept.empty() || kept.front().beat > 0.0) kept.insert(kept.begin(), fallback);
    list.clear();
    for (const Change& c : kept)
        if (list.empty() || !same_value(list.back(), c)) list.push_back(c);
    return list;
}

}  // namespace

TempoMap::TempoMap(double bpm) : default_bpm(bpm) {
    rebuild_tempo();
    rebuild_meter();
}

void TempoMap::set_default_bpm(double bpm) {
    default_bpm = bpm;
    rebuild_tempo();
}

void TempoMap::clear() {
    changes.clear();
    rebuild_tempo();
}

void TempoMap::set_changes(const std::vector<TempoChange>& list) {
    changes = list;
    stable_sort_by_beat(changes);
    rebuild_tempo();
}

void TempoMap::add_tempo_change(double beat, double bpm) {
    for (TempoChange& c : changes) {
        if (std::fabs(c.beat - beat) < 1e-9) {
            c.bpm = bpm;
            rebuild_tempo();
            return;
        }
    }
    changes.push_back(TempoChange{beat, bpm, false});
    stable_sort_by_beat(changes);
    rebuild_tempo();
}

void TempoMap::sort_changes() { stable_sort_by_beat(changes); }

void TempoMap::set_meter_changes(const std::vector<MeterChange>& list) {
    meter_changes = list;
    stable_sort_by_beat(meter_changes);
    has_meter_map = !list.empty();
    rebuild_meter();
}

void TempoMap::swap_state(TempoMap& other) noexcept {
    using std::swap;
    swap(default_bpm, other.default_bpm);
    changes.swap(other.changes);
    meter_changes.swap(other.meter_changes);
    swap(has_meter_map, other.has_meter_map);
    segment_beats.swap(other.segment_beats);
    segment_bpm.swap(other.segment_bpm);
    segment_seconds_per_beat.swap(other.segment_seconds_per_beat);
    segment_seconds.swap(other.segment_seconds);
    meter_beats.swap(other.meter_beats);
    meter_numerators.swap(other.meter_numerators);
    meter_denominators.swap(other.meter_denominators);
    meter_bar_widths.swap(other.meter_bar_widths);
    meter_first_bars.swap(other.meter_first_bars);
}

void TempoMap::rebuild_tempo() {
    const double fallback = (std::isfinite(default_bpm) && default_bpm > 0.0) ? default_bpm : 120.0;

    const std::vector<TempoChange> merged = normalised(
        changes, TempoChange{0.0, fallback, false},
        [fallback](TempoChange& c) {
            if (!std::isfinite(c.bpm) || !(c.bpm > 0.0)) c.bpm = fallback;
        },
        [](const TempoChange& a, const TempoChange& b) { return a.bpm == b.bpm; });

    const std::size_t n = merged.size();
    segment_beats.resize(n);
    segment_bpm.resize(n);
    segment_seconds_per_beat.resize(n);
    segment_seconds.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        segment_beats[i] = merged[i].beat;
        segment_bpm[i] = merged[i].bpm;
        segment_seconds_per_beat[i] = 60.0 / merged[i].bpm;
    }
    segment_seconds[0] = 0.0;
    for (std::size_t i = 1; i < n; ++i)
        segment_seconds[i] = segment_seconds[i - 1] +
                             (segment_beats[i] - segment_beats[i - 1]) * segment_seconds_per_beat[i - 1];
    // Shift so that beat 0 is second 0 even when the map starts before 0.
    const std::size_t j = segment_in_force(segment_beats, 0.0);
    const double zero = segment_seconds[j] + (0.0 - segment_beats[j]) * segment_seconds_per_beat[j];
    for (double& s : segment_seconds) s -= zero;
}

void TempoMap::rebuild_meter() {
    const std::vector<MeterChange> merged = normalised(
        meter_changes, MeterChange{0.0, 4, 4},
        [](MeterChange& c) {
            if (c.numerator < 1 || c.denominator < 1) c.numerator = c.denominator = 4;
        },
        [](const MeterChange& a, const MeterChange& b) {
            return a.numerator == b.numerator && a.denominator == b.denominator;
        });

    const std::size_t n = merged.size();
    meter_beats.resize(n);
    meter_numerators.resize(n);
    meter_denominators.resize(n);
    meter_bar_widths.resize(n);
    meter_first_bars.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        meter_beats[k] = merged[k].beat;
        meter_numerators[k] = merged[k].numerator;
        meter_denominators[k] = merged[k].denominator;
        meter_bar_widths[k] = static_cast<double>(merged[k].numerator) * 4.0 /
                              static_cast<double>(merged[k].denominator);
    }
    meter_first_bars[0] = 0;
    for (std::size_t k = 1; k < n; ++k) {
        // A change off the previous meter's bar lines counts to the nearest bar.
        const double bars = std::round((meter_beats[k] - meter_beats[k - 1]) / meter_bar_widths[k - 1]);
        meter_first_bars[k] = saturating_add(meter_first_bars[k - 1], truncate_to_i64(bars));
    }
}

std::size_t TempoMap::tempo_seg(double beat) const noexcept { return segment_in_force(segment_beats, beat); }
std::size_t TempoMap::meter_seg(double beat) const noexcept { return segment_in_force(meter_beats, beat); }
std::size_t TempoMap::seconds_seg(double seconds) const noexcept {
    return segment_in_force(segment_seconds, seconds);
}
std::size_t TempoMap::bar_seg(std::int64_t bar) const noexcept { return segment_in_force(meter_first_bars, bar); }

double TempoMap::bpm_at_beat(double beat) const noexcept { return segment_bpm[tempo_seg(beat)]; }

double TempoMap::samples_per_beat_at(double beat, double sample_rate) const noexcept {
    return 60.0 / segment_bpm[tempo_seg(beat)] * sample_rate;
}

double TempoMap::beats_to_seconds(double beats) const noexcept {
    const std::size_t i = tempo_seg(beats);
    return segment_seconds[i] + (beats - segment_beats[i]) * segment_seconds_per_beat[i];
}

double TempoMap::seconds_to_beats(double seconds) const noexcept {
    const std::size_t i = seconds_seg(seconds);
    return segment_beats[i] + (seconds - segment_seconds[i]) / segment_seconds_per_beat[i];
}

std::int64_t TempoMap::beats_to_samples(double beats, double sample_rate) const noexcept {
    return truncate_to_i64(beats_to_seconds(beats) * sample_rate);
}

double TempoMap::samples_to_beats(std::int64_t samples, double sample_rate) const noexcept {
    return seconds_to_beats(static_cast<double>(samples) / sample_rate);
}

std::pair<std::int32_t, std::int32_t> TempoMap::meter_at(double beat) const noexcept {
    const std::size_t i = meter_seg(beat);
    return {meter_numerators[i], meter_denominators[i]};
}

double TempoMap::bar_width_at(double beat) const noexcept { return meter_bar_widths[meter_seg(beat)]; }

std::pair<std::int64_t, double> TempoMap::beat_to_bar_beat(double beat) const noexcept {
    const std::size_t i = meter_seg(beat);
    const double w = meter_bar_widths[i];
    const double d = beat - meter_beats[i];
    // The nudge makes a beat a billionth of a bar short of a bar line count as
    // that bar's start (rounding in the caller's arithmetic, not a real offset).
    double bars = std::floor(d / w + 1e-9);
    if (bars < 0.0) bars = 0.0;
    double in_bar = d - w * bars;
    if (in_bar < 0.0) in_bar = 0.0;
    return {saturating_add(truncate_to_i64(bars), meter_first_bars[i]), in_bar};
}

double TempoMap::bar_beat_to_beat(std::int64_t bar, double beat_in_bar) const noexcept {
    const std::size_t i = bar_seg(bar);
    return meter_beats[i] + meter_bar_widths[i] * difference_as_double(bar, meter_first_bars[i]) + beat_in_bar;
}

double TempoMap::beat_to_measure(double beat, std::int32_t numerator) const noexcept {
    if (!has_meter_map) return beat / static_cast<double>(numerator < 1 ? 4 : numerator);
    const auto [bar, in_bar] = beat_to_bar_beat(beat);
    const double w = bar_width_at(beat);
    return static_cast<double>(bar) + (w > 0.0 ? in_bar / w : 0.0);
}

double TempoMap::measure_to_beat(double measure, std::int32_t numerator) const noexcept {
    if (!has_meter_map) return measure * static_cast<double>(numerator < 1 ? 4 : numerator);
    const std::int64_t k = truncate_to_i64(std::floor(measure));
    const std::size_t i = bar_seg(k);
    const double start = meter_beats[i] + meter_bar_widths[i] * difference_as_double(k, meter_first_bars[i]);
    return start + (measure - static_cast<double>(k)) * meter_bar_widths[meter_seg(start)];
}

}  // namespace zendri
