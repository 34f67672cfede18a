/*
 * Formats timeline records as text for Python and adapts plain pairs, tuples and indexes to the
 * tempo map and the audio graph. Lists from Python are rebuilt as the engine's own change records
 * and handed over in one call. The two graph queries refuse while the topology is dirty, so a plan
 * must be published first.
 */
#include "engine/bindings/timeline_bindings.h"

#include <cstdio>
#include <stdexcept>

#include "engine/graph/audio_graph.h"

namespace zendri::bindings {

std::string fixed6(double v) {
    char buf[64];
    // A number too long for the buffer is cut to 63 characters instead of overrunning it; 120
    // gives "120.000000".
    std::snprintf(buf, sizeof buf, "%.6f", v);
    return buf;
}

std::string tempo_change_repr(const TempoChange& c) {
    return "<TempoChange beat=" + fixed6(c.beat) + " bpm=" + fixed6(c.bpm) + ">";
}

std::string meter_change_repr(const MeterChange& c) {
    return "<MeterChange beat=" + fixed6(c.beat) + " " + std::to_string(c.numerator) + "/" +
           std::to_string(c.denominator) + ">";
}

std::string scheduled_event_repr(const ScheduledEvent& e) {
    return "<ScheduledEvent type=" + std::to_string(unsigned(e.type)) + " sample=" +
           std::to_string(e.sample_position) + " beat=" + fixed6(e.beat_position) + ">";
}

void tempo_map_set_changes(TempoMap& map, const std::vector<std::pair<double, double>>& changes) {
    std::vector<TempoChange> list;
    list.reserve(changes.size());
    // The given order is kept; a pair has no value for the record's third field, so it is set to
    // false.
    for (const auto& [beat, bpm] : changes) list.push_back(TempoChange{beat, bpm, false});
    map.set_changes(list);
}

void tempo_map_set_meter_changes(TempoMap& map, const std::vector<std::tuple<double, int, int>>& changes) {
    std::vector<MeterChange> list;
    list.reserve(changes.size());
    for (const auto& [beat, num, den] : changes) list.push_back(MeterChange{beat, num, den});
    map.set_meter_changes(list);
}

std::pair<double, double> tempo_map_change_at(const TempoMap& map, long long index) {
    // A negative index is refused rather than counted from the end: with 3 changes, 0 to 2 are
    // valid, while -1 and 3 throw.
    if (index < 0 || static_cast<unsigned long long>(index) >= map.change_count())
        throw std::out_of_range("TempoChange index out of range");
    const TempoChange& c = map.changes[size_t(index)];
    return {c.beat, c.bpm};
}

std::vector<unsigned> audio_graph_processing_order_ids(const AudioGraph& graph) {
    if (graph.is_dirty())
        throw std::runtime_error(
            "AudioGraph.processing_order_ids: the topology is dirty, so the live plan may reference a removed node; "
            "publish a plan first (sort / render / publish_graph_plan)");
    return graph.processing_order_ids();
}

std::vector<unsigned> audio_graph_slot_slices(const AudioGraph& graph) {
    // A null plan is the sign of a dirty topology here, so it is tested before the plan is read.
    const GraphPlan* live = graph.published_plan();
    if (!live)
        throw std::runtime_error(
            "AudioGraph.slot_slices: the topology is dirty, so the live plan's assignment is not the one the "
            "callback will walk; publish a plan first");
    return live->slot_slices;
}

}  // namespace zendri::bindings
