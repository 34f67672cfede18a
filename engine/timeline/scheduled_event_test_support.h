#pragma once
// Scheduled events built for the timeline tests (notes, controller lanes,
// plug-in and track parameters) and a recorder of what a dispatch delivered.

#include "engine/timeline/scheduled_event.h"

#include <cstddef>
#include <vector>

namespace zendri::testing {

inline ScheduledEvent event(EventType type, std::int64_t sample, std::uint8_t data1 = 0, std::uint8_t data2 = 0) {
    ScheduledEvent e;
    e.type = type;
    e.sample_position = sample;
    e.data1 = data1;
    e.data2 = data2;
    return e;
}
inline ScheduledEvent on(std::int64_t sample, std::uint8_t key = 60) { return event(EventType::NoteOn, sample, key, 100); }
inline ScheduledEvent off(std::int64_t sample, std::uint8_t key = 60) { return event(EventType::NoteOff, sample, key); }

inline ScheduledEvent param(std::int64_t sample, std::uint32_t node, std::uint32_t id, double value) {
    ScheduledEvent e = event(EventType::PluginParameter, sample);
    e.plugin_node_id = node;
    e.plugin_param_id = id;
    e.plugin_param_value = value;
    return e;
}

// A CC that belongs to a controller lane (rest value 0).
inline ScheduledEvent cc(std::int64_t sample, std::int32_t track, std::uint8_t number, std::uint8_t value) {
    ScheduledEvent e = event(EventType::CC, sample, number, value);
    e.track_index = track;
    e.controller_lane_default = 0;
    return e;
}

inline ScheduledEvent track_param(std::int64_t sample, std::int32_t track, std::uint32_t kind, double value) {
    ScheduledEvent e = event(EventType::TrackParameter, sample);
    e.track_index = track;
    e.plugin_param_id = kind;
    e.plugin_param_value = value;
    return e;
}

// Records what a dispatch delivered.
struct Delivery {
    ScheduledEvent event;
    std::size_t offset;
};
struct Recorder {
    std::vector<Delivery> got;
    EventCallback callback() {
        return [this](const ScheduledEvent& e, std::size_t offset) { got.push_back({e, offset}); };
    }
};

}  // namespace zendri::testing
