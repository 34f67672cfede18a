// Mute and solo of every track as one snapshot, applied in one block and
// tied to the track layout it was computed for.
#include "engine/core/audio_engine.h"

namespace zendri {

std::uint64_t AudioEngine::cmd_set_track_audibility(const std::vector<bool>& muted, const std::vector<bool>& solo,
                                                    std::uint64_t expected_layout) {
    const std::optional<TrackAudibilityState> state = mixer_.audibility_request(muted, solo, expected_layout);
    // Each strip's mute and solo are fields a direct move sets too: stamped
    // and held as those are.
    if (!state || !push_field_command(Command::make(kCmdTrackAudibility, *state))) return 0;
    mixer_.note_audibility_requested(state->request_id);
    return state->request_id;
}

void AudioEngine::apply_track_audibility(const TrackAudibilityState& state, const FieldWrite& write) {
    if (!mixer_.apply_audibility(state, write)) return;
    recompute_solo_mutes();
    mixer_.note_audibility_applied(state.request_id);
}

std::array<std::uint64_t, 4> AudioEngine::track_audibility_status() const { return mixer_.audibility_status(); }

}  // namespace zendri
