#pragma once

#include "engine/timeline/scheduled_event.h"
#include "engine/timeline/track_mix.h"

#include <cstdint>
#include <vector>

namespace zendri {

inline constexpr std::int32_t kPitchBendLane = 128;
inline constexpr std::int32_t kChannelPressureLane = 129;
inline constexpr std::size_t kMaxAutomationTargets = 256;
inline constexpr std::int32_t kMaxTracks = 500;

// A run of CC, pitch-bend or channel-pressure events of one track that must
// be chased after a seek. Every eighth event is an anchor, so a chase walks
// at most seven lane links from the nearest anchor.
struct ControllerLane {
    std::int32_t track = 0;
    std::int32_t lane = 0;  // 0..127 CC number, 128 pitch bend, 129 channel pressure
    std::vector<std::uint32_t> anchors;
};

// An automation target: plug-in parameter, master parameter or MIDI-out program.
struct AutomationTargetKey {
    std::uint32_t type = 0;
    std::uint32_t plugin_node_id = 0;
    std::uint32_t plugin_param_id = 0;
    friend bool operator<(const AutomationTargetKey& a, const AutomationTargetKey& b) noexcept;
    friend bool operator==(const AutomationTargetKey&, const AutomationTargetKey&) = default;
};

// Indexes compiled from a scheduler's sorted events; every index refers to
// that scheduler's event list.
struct ParameterHistory {
    std::vector<ControllerLane> controller_lanes;
    std::vector<std::uint32_t> reset_list;
    TrackMixTimeline track_mix_timeline;
    std::vector<std::vector<std::uint64_t>> target_events;
    std::vector<AutomationTargetKey> target_keys;
    std::vector<std::int16_t> event_targets;
    std::vector<std::int32_t> target_lags;
    std::vector<std::uint64_t> target_cursors;
    bool any_lag = false;

    // Rebuilds every index from events (sorted by sample) and writes the
    // events' timeline links. Throws on malformed automation or lanes and
    // when the limits are exceeded; the history is left unchanged then.
    void compile(std::vector<ScheduledEvent>& events);
    void clear() noexcept;
    void swap(ParameterHistory& other) noexcept;

    // Lag in samples of the target that event index belongs to, 0 for none.
    std::int32_t lag_of_event(std::size_t index) const noexcept {
        if (index >= event_targets.size()) return 0;
        const std::int16_t t = event_targets[index];
        return t < 0 ? 0 : target_lags[static_cast<std::size_t>(t)];
    }
};

}  // namespace zendri
