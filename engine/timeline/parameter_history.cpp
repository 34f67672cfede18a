/*
 * Turns a sorted event list into lookup indexes: step curves of track gain and pan, chained
 * controller lanes, and one event list for each automation target. compile sorts the events into
 * maps in a forward pass, links the track-parameter runs in a backward pass, and fills a fresh
 * ParameterHistory that it swaps in last. Because the maps are ordered, the results come out by
 * track, lane and key, not by first appearance. Indexes and links are positions in that one list,
 * so inserting, removing or reordering events calls for another compile.
 */
#include "engine/timeline/parameter_history.h"

#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <tuple>
#include <utility>

namespace zendri {

bool operator<(const AutomationTargetKey& a, const AutomationTargetKey& b) noexcept {
    return std::tie(a.type, a.plugin_node_id, a.plugin_param_id) <
           std::tie(b.type, b.plugin_node_id, b.plugin_param_id);
}

namespace {

constexpr double kMaxTrackGain = 1.2700001;

// Step automation keeps one point per sample (the later wins) and drops
// points that repeat the value in force.
void add_point(std::vector<TrackMixPoint>& points, std::int64_t sample, float value) {
    // Looks only at the last point, so samples must arrive in ascending order. 0.5 at 0, 0.5 at
    // 100, then 1.0 and 0.25 at 200 leave two points: 0.5 at 0 and 0.25 at 200.
    if (!points.empty() && points.back().sample_position == sample)
        points.back().value = value;
    else if (points.empty() || points.back().value != value)
        points.push_back(TrackMixPoint{sample, value});
}

void add_track_parameter(std::map<std::int32_t, TrackMixCurves>& tracks, const ScheduledEvent& e) {
    const double v = e.plugin_param_value;
    const bool track_ok = e.track_index >= 0 && e.track_index < kMaxTracks;
    const bool gain_ok = e.plugin_param_id == 0 && v >= 0.0 && v <= kMaxTrackGain;
    const bool pan_ok = e.plugin_param_id == 1 && v >= -1.0 && v <= 1.0;
    if (!track_ok || !std::isfinite(v) || !(gain_ok || pan_ok))
        throw std::invalid_argument("Invalid track mix automation target or value");
    // The entry is made only after the checks, so a track in the map has at least one point,
    // though one of its two curves may stay empty.
    TrackMixCurves& curves = tracks[e.track_index];
    curves.track = e.track_index;
    // The checks let through either gain or pan and they need different parameter ids, so a false
    // gain_ok here means pan.
    add_point(gain_ok ? curves.gain : curves.pan, e.sample_position, static_cast<float>(v));
}

// A CC uses its own number, 0 to 127, as its lane. A CC number of 128 or 129 would land in the
// pitch-bend or pressure lane, so it throws instead.
std::int32_t lane_of(const ScheduledEvent& e) {
    if (e.type == EventType::ChannelAftertouch) return kChannelPressureLane;
    if (e.type == EventType::PitchBend) return kPitchBendLane;
    if (e.type == EventType::CC && e.data1 < 128) return e.data1;
    throw std::runtime_error("Invalid controller lane event");
}

// A lane while its chain grows: last is the index of its newest event, and has meaning only once
// count is above 0.
struct LaneBuild {
    ControllerLane lane;
    std::uint64_t count = 0;
    std::uint32_t last = 0;
};

bool is_automation_target(EventType t) {
    return t == EventType::PluginParameter || t == EventType::MasterParameter || t == EventType::MidiOutProgram;
}

}  // namespace

// Links are written into events during the pass, so after a throw some events may already carry
// new links even though the history is unchanged.
void ParameterHistory::compile(std::vector<ScheduledEvent>& events) {
    std::map<std::int32_t, TrackMixCurves> tracks;
    std::map<std::pair<std::int32_t, std::int32_t>, LaneBuild> lanes;
    std::map<AutomationTargetKey, std::vector<std::uint64_t>> targets;

    for (std::size_t i = 0; i < events.size(); ++i) {
        ScheduledEvent& e = events[i];
        if (e.type == EventType::TrackParameter) {
            add_track_parameter(tracks, e);
        } else if (e.controller_lane_default >= 0) {
            if (e.track_index < 0 || e.track_index >= kMaxTracks)
                throw std::runtime_error("Controller lane has an invalid destination track");
            const std::int32_t lane = lane_of(e);
            // The highest 32-bit value marks the end of a chain, so it can't also be an event
            // index; the test also keeps the cast below from cutting the index short.
            if (i >= kNoTimelineLink)
                throw std::runtime_error("Controller lane event index exceeds the timeline range");
            const auto index = static_cast<std::uint32_t>(i);
            auto [it, fresh] = lanes.try_emplace({e.track_index, lane});
            LaneBuild& b = it->second;
            if (fresh) {
                b.lane.track = e.track_index;
                b.lane.lane = lane;
            } else {
                events[b.last].timeline_link = index;
            }
            // Counts 0, 8 and 16 become anchors, so a lane of 20 events gets three.
            if (b.count % 8 == 0) b.lane.anchors.push_back(index);
            // The newest event ends the chain until a later one of its lane links it onward; this
            // also overwrites a link left by an earlier compile.
            e.timeline_link = kNoTimelineLink;
            b.last = index;
            ++b.count;
        } else if (is_automation_target(e.type)) {
            const AutomationTargetKey key{static_cast<std::uint32_t>(e.type), e.plugin_node_id, e.plugin_param_id};
            auto it = targets.find(key);
            if (it == targets.end()) {
                // Tested before the insert, so the 256th target still fits and the 257th throws.
                if (targets.size() == kMaxAutomationTargets)
                    throw std::runtime_error("Automation exceeds 256 simultaneous targets");
                it = targets.emplace(key, std::vector<std::uint64_t>{}).first;
            }
            it->second.push_back(i);
        }
    }

    ParameterHistory next;
    next.track_mix_timeline.curves.reserve(tracks.size());
    for (auto& [track, curves] : tracks) next.track_mix_timeline.curves.push_back(std::move(curves));
    if (!tracks.empty()) {
        // Each track-parameter event links past its run, so dispatch can skip
        // a whole run of them in one step.
        std::size_t after = events.size();
        if (after > std::numeric_limits<std::uint32_t>::max())
            throw std::length_error("Track mix timeline is too long");
        // Walking backwards, after holds the nearest later event of another type. In a list of
        // note, track, track, note, both track events link to index 3; a run at the very end links
        // to events.size().
        for (std::size_t i = events.size(); i-- > 0;) {
            if (events[i].type == EventType::TrackParameter)
                events[i].timeline_link = static_cast<std::uint32_t>(after);
            else
                after = i;
        }
    }

    next.controller_lanes.reserve(lanes.size());
    for (auto& [key, b] : lanes) next.controller_lanes.push_back(std::move(b.lane));

    next.event_targets.assign(events.size(), -1);
    for (auto& [key, list] : targets) {
        // The keys already stored give this target's number, which at 255 or less fits the signed
        // 16 bits and leaves -1 free for events without a target.
        const auto t = static_cast<std::int16_t>(next.target_keys.size());
        for (std::uint64_t i : list) next.event_targets[i] = t;
        next.target_keys.push_back(key);
        next.target_events.push_back(std::move(list));
    }
    next.target_lags.assign(next.target_keys.size(), 0);
    next.target_cursors.assign(next.target_keys.size(), 0);
    // Nothing after this point can throw, so the old indexes are replaced in full or not at all.
    swap(next);
}

void ParameterHistory::clear() noexcept {
    ParameterHistory empty;
    swap(empty);
}

// compile and clear both build a separate object and hand it over here, so a new field has to be
// swapped here too or it would keep its old content.
void ParameterHistory::swap(ParameterHistory& other) noexcept {
    using std::swap;
    controller_lanes.swap(other.controller_lanes);
    reset_list.swap(other.reset_list);
    track_mix_timeline.curves.swap(other.track_mix_timeline.curves);
    target_events.swap(other.target_events);
    target_keys.swap(other.target_keys);
    event_targets.swap(other.event_targets);
    target_lags.swap(other.target_lags);
    target_cursors.swap(other.target_cursors);
    swap(any_lag, other.any_lag);
}

}  // namespace zendri
