#pragma once

#include "engine/graph/object_mutex.h"
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace zendri {

struct TempoChange {
    double beat = 0.0;
    double bpm = 120.0;
    bool ramp = false;  // carried unchanged; tempo is constant within a segment
};

struct MeterChange {
    double beat = 0.0;
    std::int32_t numerator = 4;
    std::int32_t denominator = 4;
};

// Musical time: tempo and meter changes compiled into sorted segment tables,
// so that each conversion is one binary search plus a little arithmetic.
// Queries are const and allocation-free (safe on the audio thread); edits
// allocate and belong on the control side, on a map no other thread reads.
// The live map is only ever replaced whole with swap_state.
//
// Members are public because the native transport and the bindings read the
// stored change lists directly; edit them only through the operations below,
// which keep the tables in step.
class AudioEngine;

class TempoMap {
public:
    explicit TempoMap(double default_bpm);

    // The engine whose live map this is (null for any other): a host's edits
    // of it pass the engine's guard. Not swapped with the state.
    AudioEngine* engine = nullptr;
    // Held by the host's calls while no engine owns the object.
    ObjectMutex own_mutex;

    // --- editing (control side; each rebuilds the affected table) ---
    void set_default_bpm(double bpm);
    void clear();  // tempo changes only; meter changes stay
    void set_changes(const std::vector<TempoChange>& list);
    void add_tempo_change(double beat, double bpm);
    void sort_changes();  // no rebuild
    void set_meter_changes(const std::vector<MeterChange>& list);
    void swap_state(TempoMap& other) noexcept;

    // --- queries ---
    std::size_t tempo_seg(double beat) const noexcept;
    std::size_t meter_seg(double beat) const noexcept;
    double bpm_at_beat(double beat) const noexcept;
    double samples_per_beat_at(double beat, double sample_rate) const noexcept;
    double beats_to_seconds(double beats) const noexcept;
    double seconds_to_beats(double seconds) const noexcept;
    // Truncates toward zero; a non-finite result converts to 0 and values
    // beyond the i64 range saturate.
    std::int64_t beats_to_samples(double beats, double sample_rate) const noexcept;
    double samples_to_beats(std::int64_t samples, double sample_rate) const noexcept;
    std::pair<std::int32_t, std::int32_t> meter_at(double beat) const noexcept;
    double bar_width_at(double beat) const noexcept;
    std::pair<std::int64_t, double> beat_to_bar_beat(double beat) const noexcept;
    double bar_beat_to_beat(std::int64_t bar, double beat_in_bar) const noexcept;
    double beat_to_measure(double beat, std::int32_t numerator) const noexcept;
    double measure_to_beat(double measure, std::int32_t numerator) const noexcept;

    std::size_t segment_count() const noexcept { return segment_beats.size(); }
    std::size_t change_count() const noexcept { return changes.size(); }
    const TempoChange& change_at(std::size_t index) const { return changes.at(index); }

    double default_bpm;
    std::vector<TempoChange> changes;
    std::vector<MeterChange> meter_changes;
    bool has_meter_map = false;

    std::vector<double> segment_beats;
    std::vector<double> segment_bpm;
    std::vector<double> segment_seconds_per_beat;
    std::vector<double> segment_seconds;

    std::vector<double> meter_beats;
    std::vector<std::int32_t> meter_numerators;
    std::vector<std::int32_t> meter_denominators;
    std::vector<double> meter_bar_widths;
    std::vector<std::int64_t> meter_first_bars;

private:
    void rebuild_tempo();
    void rebuild_meter();
    std::size_t bar_seg(std::int64_t bar) const noexcept;
    std::size_t seconds_seg(double seconds) const noexcept;
};

}  // namespace zendri
