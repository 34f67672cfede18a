/*
 * Carries timeline and count-in calls from Python-shaped arguments to an AudioEngine. Two
 * converters turn pairs and triples into the timeline's own change records; both timeline commands
 * run them afresh on each call and hand the engine the temporary lists. The count-in functions
 * forward their arguments and results unchanged.
 */
#include "engine/bindings/engine_lifecycle_bindings.h"

#include "engine/core/audio_engine.h"

namespace zendri::bindings {

// {{0, 120}, {16, 90}} gives 120 bpm at beat 0 and 90 bpm at beat 16; an empty list gives no
// changes.
std::vector<TempoChange> tempo_changes_from_pairs(const TempoPairs& tempo) {
    std::vector<TempoChange> list;
    list.reserve(tempo.size());
    for (const auto& [beat, bpm] : tempo) list.push_back(TempoChange{beat, bpm, false});
    return list;
}

// The triple is read by position: {8, 3, 4} is 3/4 from beat 8. Numerator and denominator share
// one type, so the compiler does not notice a swap.
std::vector<MeterChange> meter_changes_from_triples(const MeterTriples& meter) {
    std::vector<MeterChange> list;
    list.reserve(meter.size());
    for (const auto& [beat, numerator, denominator] : meter) list.push_back(MeterChange{beat, numerator, denominator});
    return list;
}

void audio_engine_cmd_set_tempo_map(AudioEngine& engine, const TempoPairs& tempo, const MeterTriples& meter,
                                    double default_bpm) {
    engine.cmd_set_tempo_map(tempo_changes_from_pairs(tempo), meter_changes_from_triples(meter), default_bpm);
}

void audio_engine_cmd_publish_timeline(AudioEngine& engine, const TempoPairs& tempo, const MeterTriples& meter,
                                       double default_bpm, const std::vector<ScheduledEvent>& events) {
    engine.cmd_publish_timeline(tempo_changes_from_pairs(tempo), meter_changes_from_triples(meter), default_bpm,
                                events);
}

void audio_engine_prepare_record_count_in(AudioEngine& engine, double click_frames, int clicks, int numerator) {
    engine.prepare_record_count_in(click_frames, clicks, numerator);
}

void audio_engine_cancel_record_count_in(AudioEngine& engine) { engine.cancel_record_count_in(); }

std::int64_t audio_engine_record_count_in_remaining_frames(const AudioEngine& engine) {
    return engine.record_count_in_remaining_frames();
}

std::uint32_t audio_engine_record_count_in_clicks_remaining(const AudioEngine& engine) {
    return engine.record_count_in_clicks_remaining();
}

}  // namespace zendri::bindings
