#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>

namespace zendri {

enum class EventType : std::uint8_t {
    NoteOn = 0,
    NoteOff = 1,
    CC = 2,
    ProgramChange = 3,
    TempoChange = 4,
    MetronomeClick = 5,
    PluginParameter = 6,
    PitchBend = 7,
    ChannelAftertouch = 8,
    MasterParameter = 9,
    PolyAftertouch = 10,
    NoteExpression = 11,
    NativeExpression = 12,
    NativeController = 13,
    MidiOutProgram = 14,
    TrackParameter = 15,
};

// Carried in plugin_param_id of MasterParameter events.
enum class MasterTarget : std::uint32_t {
    MasterGain = 0,
    WidthAmount = 1,
    WidthMidGainDb = 2,
    WidthSideGainDb = 3,
    WidthMonoMakerHz = 4,
};

// "ZENSCORE" packed big-endian: events of the document's own score.
inline constexpr std::uint64_t kScoreSourceId = 0x5A454E53434F5245ull;
inline constexpr std::uint32_t kNoTimelineLink = 0xFFFFFFFFu;

// One timeline event, copied by value everywhere. sample_position is the only
// sort and dispatch key; the meaning of the small fields depends on type.
struct ScheduledEvent {
    EventType type = EventType::NoteOn;
    std::int64_t sample_position = 0;
    double beat_position = 0.0;
    std::uint8_t channel = 0;
    std::uint8_t data1 = 0;
    std::uint8_t data2 = 0;
    std::int32_t track_index = -1;
    std::uint32_t plugin_node_id = 0;
    std::uint32_t plugin_param_id = 0;
    double plugin_param_value = 0.0;
    std::int32_t note_id = -1;
    std::uint8_t effect_channel = 0;
    std::uint64_t source_id = kScoreSourceId;
    std::uint8_t group = 0;
    std::int16_t controller_lane_default = -1;
    std::uint32_t timeline_link = kNoTimelineLink;  // written by the timeline compile
    double precise_value = -1.0;
};
static_assert(std::is_trivially_copyable_v<ScheduledEvent>);
static_assert(std::is_standard_layout_v<ScheduledEvent>);

// Receives one event with its frame offset inside the current block.
using EventCallback = std::function<void(const ScheduledEvent&, std::size_t)>;

}  // namespace zendri
