#pragma once
// Bodies of the AudioEngine members that drive its lifecycle, transport,
// recording count-in and timeline: argument conversions and count-in calls,
// kept apart from their registration so they can be tested and reused.
#include <cstdint>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/timeline/scheduled_event.h"
#include "engine/timeline/tempo_map.h"

namespace zendri {
class AudioEngine;
}

namespace zendri::bindings {

using TempoPairs = std::vector<std::pair<double, double>>;
using MeterTriples = std::vector<std::tuple<double, std::int32_t, std::int32_t>>;

// One change per entry in list order, never ramped; neither sorted nor
// validated here (the map does that where it builds its segments).
std::vector<TempoChange> tempo_changes_from_pairs(const TempoPairs& tempo);
std::vector<MeterChange> meter_changes_from_triples(const MeterTriples& meter);

void audio_engine_cmd_set_tempo_map(AudioEngine& engine, const TempoPairs& tempo, const MeterTriples& meter,
                                    double default_bpm);
void audio_engine_cmd_publish_timeline(AudioEngine& engine, const TempoPairs& tempo, const MeterTriples& meter,
                                       double default_bpm, const std::vector<ScheduledEvent>& events);

void audio_engine_prepare_record_count_in(AudioEngine& engine, double click_frames, int clicks, int numerator);
void audio_engine_cancel_record_count_in(AudioEngine& engine);
std::int64_t audio_engine_record_count_in_remaining_frames(const AudioEngine& engine);
std::uint32_t audio_engine_record_count_in_clicks_remaining(const AudioEngine& engine);

}  // namespace zendri::bindings
