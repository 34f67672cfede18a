#pragma once
#include <cstdint>

// The engine's graph node ids: which ids its fixed nodes, its per-track nodes
// and its run-time nodes own, and the maps between a track and its nodes.
// Every place that derives one id from another goes through these, so that
// the ranges cannot drift apart; buses take any id the engine does not own.
namespace zendri::node_ids {

inline constexpr std::uint32_t kNone = 0;  // stands for no node
inline constexpr std::uint32_t kMetronome = 1, kMaster = 3, kPreviewSampler = 4, kInput = 5;
inline constexpr std::uint32_t kLastFixed = kInput;

// One range of kTracks ids per role of a track's nodes, in this order.
inline constexpr std::uint32_t kTracks = 500;
enum class TrackRole : std::uint32_t { Strip = 1500, Sampler = 2000, FxInput = 2500, FxSampler = 3000 };
inline constexpr TrackRole kTrackRoles[] = {TrackRole::Strip, TrackRole::Sampler, TrackRole::FxInput,
                                            TrackRole::FxSampler};
inline constexpr std::uint32_t kFirstTrackNode = std::uint32_t(TrackRole::Strip);
inline constexpr std::uint32_t kEndTrackNodes = std::uint32_t(TrackRole::FxSampler) + kTracks;

// Plug-in and audio-file nodes draw ids upward from here, never reusing one.
inline constexpr std::uint32_t kFirstRuntime = 1048576;
inline constexpr std::uint32_t kLastRuntime = 0xFFFFFFFFu;

// Track `track`'s node of `role`; kNone for a track past the last (never
// another role's or another track's id).
constexpr std::uint32_t track_node(TrackRole role, std::uint32_t track) {
    return track < kTracks ? std::uint32_t(role) + track : kNone;
}
constexpr std::uint32_t strip(std::uint32_t track) { return track_node(TrackRole::Strip, track); }
constexpr std::uint32_t sampler(std::uint32_t track) { return track_node(TrackRole::Sampler, track); }
constexpr std::uint32_t fx_input(std::uint32_t track) { return track_node(TrackRole::FxInput, track); }
constexpr std::uint32_t fx_sampler(std::uint32_t track) { return track_node(TrackRole::FxSampler, track); }

// Where a track's send to a bus leaves: its effect input before the fader,
// its strip after it.
constexpr std::uint32_t send_source(std::uint32_t track, bool pre_fader) {
    return pre_fader ? fx_input(track) : strip(track);
}

// The track whose node of `role` has id `id`, or -1 when the id is not in
// that role's range.
constexpr std::int32_t track_of(TrackRole role, std::uint32_t id) {
    const std::uint32_t base = std::uint32_t(role);
    return id >= base && id - base < kTracks ? std::int32_t(id - base) : -1;
}

// Ids the engine gives its own nodes; a bus may take any other.
constexpr bool engine_owned(std::uint32_t id) {
    return id <= kLastFixed || (id >= kFirstTrackNode && id < kEndTrackNodes) || id >= kFirstRuntime;
}

// Takes the next run-time id from `next` (the engine's counter, starting at
// kFirstRuntime), or kNone once the range is spent: past the last id the
// counter wraps below the range and stays refused, never handing out an id
// that others own.
constexpr std::uint32_t take_runtime(std::uint32_t& next) {
    if (next < kFirstRuntime) return kNone;
    return next++;
}

}  // namespace zendri::node_ids
