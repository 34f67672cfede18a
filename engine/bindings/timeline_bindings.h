#pragma once
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/timeline/scheduled_event.h"
#include "engine/timeline/tempo_map.h"

namespace zendri {
class AudioGraph;
}

namespace zendri::bindings {

// Fixed six-decimal rendering of a double, as the representations show it.
std::string fixed6(double v);

std::string tempo_change_repr(const TempoChange& c);
std::string meter_change_repr(const MeterChange& c);
std::string scheduled_event_repr(const ScheduledEvent& e);

void tempo_map_set_changes(TempoMap& map, const std::vector<std::pair<double, double>>& changes);
void tempo_map_set_meter_changes(TempoMap& map, const std::vector<std::tuple<double, int, int>>& changes);
// (beat, bpm) of stored change `index`; throws std::out_of_range when out of range.
std::pair<double, double> tempo_map_change_at(const TempoMap& map, long long index);

// Node ids in the live plan's order, and the slot-to-slice list; both throw
// std::runtime_error while the topology is dirty.
std::vector<unsigned> audio_graph_processing_order_ids(const AudioGraph& graph);
std::vector<unsigned> audio_graph_slot_slices(const AudioGraph& graph);

}  // namespace zendri::bindings
