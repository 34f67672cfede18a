// Mute and solo of every track as one snapshot, applied in one block and
// tied to the track layout it was computed for.
#include <stdexcept>

#include "engine/core/audio_engine.h"
#include "engine/timeline/channel_fx_node.h"
#include "engine/timeline/channel_strip.h"

namespace zendri {

namespace {

constexpr std::uint32_t kMaxAudibilityTracks = 1024;
constexpr std::uint64_t kAudibilityHoldFrames = 64;

bool bit(const std::uint64_t (&bits)[16], std::uint32_t i) { return (bits[i / 64] >> (i % 64)) & 1u; }

}  // namespace

std::uint64_t AudioEngine::cmd_set_track_audibility(const std::vector<bool>& muted, const std::vector<bool>& solo,
                                                    std::uint64_t expected_layout) {
    if (muted.size() != solo.size() || muted.size() > kMaxAudibilityTracks)
        throw std::invalid_argument("Audibility needs matching flags for at most 1024 tracks");
    if (expected_layout != mixer_.track_layout_generation.load(std::memory_order_acquire) ||
        muted.size() != static_cast<std::size_t>(mixer_.active_track_count.load(std::memory_order_acquire)))
        return 0;
    TrackAudibilityState state;
    state.request_id = mixer_.audibility_requested.load(std::memory_order_relaxed) + 1;
    state.expected_layout = expected_layout;
    state.track_count = static_cast<std::uint32_t>(muted.size());
    for (std::size_t i = 0; i < muted.size(); ++i) {
        if (muted[i]) state.muted_bits[i / 64] |= std::uint64_t{1} << (i % 64);
        if (solo[i]) state.solo_bits[i / 64] |= std::uint64_t{1} << (i % 64);
    }
    if (!enqueue_command(Command::make(kCmdTrackAudibility, state))) return 0;
    mixer_.audibility_requested.store(state.request_id, std::memory_order_release);
    return state.request_id;
}

void AudioEngine::apply_track_audibility(const TrackAudibilityState& state) {
    const std::uint32_t n = state.track_count;
    const bool accepted = state.expected_layout == mixer_.track_layout_generation.load(std::memory_order_acquire) &&
                          n == static_cast<std::uint32_t>(mixer_.active_track_count.load(std::memory_order_acquire)) &&
                          n <= kMaxAudibilityTracks && mixer_.track_strips.size() >= n && mixer_.track_fx_nodes.size() >= n;
    if (!accepted) {
        mixer_.audibility_rejected.store(state.request_id, std::memory_order_release);
        return;
    }
    for (std::uint32_t i = 0; i < n; ++i) {
        ChannelStrip* strip = mixer_.track_strips[i].get();
        ChannelFxNode* fx = mixer_.track_fx_nodes[i].get();
        if (!strip || !fx) continue;
        strip->audibility_hold = kAudibilityHoldFrames;
        if (!fx->fade_armed) {
            // The first fade starts from what is heard now.
            fx->fade_armed = 1;
            const bool silent = fx->muted.load(std::memory_order_relaxed) || fx->solo_muted.load(std::memory_order_relaxed);
            fx->fade_gain = silent ? 0.0f : 1.0f;
        }
        strip->muted.store(bit(state.muted_bits, i), std::memory_order_relaxed);
        fx->muted.store(bit(state.muted_bits, i), std::memory_order_relaxed);
        strip->solo.store(bit(state.solo_bits, i), std::memory_order_relaxed);
    }
    recompute_solo_mutes();
    mixer_.audibility_applied.store(state.request_id, std::memory_order_release);
}

std::array<std::uint64_t, 4> AudioEngine::track_audibility_status() const {
    return {mixer_.track_layout_generation.load(std::memory_order_acquire), mixer_.audibility_requested.load(std::memory_order_acquire),
            mixer_.audibility_applied.load(std::memory_order_acquire), mixer_.audibility_rejected.load(std::memory_order_acquire)};
}

}  // namespace zendri
