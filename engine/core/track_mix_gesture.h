#pragma once
#include "engine/timeline/track_mix.h"

namespace zendri {

class AudioEngine;

// A manual gesture from the host on a track's gain (kind 0, 0 to 1.27) or pan
// (kind 1, -1 to 1), queued for the track's strip, which glides to it and
// holds it over the automation until End. Clear drops every held gesture by
// advancing the gesture generation (always true). The others answer false for
// an unknown track, kind or out-of-range value, during an offline render, or
// when the command queue is full. Any thread; never throws.
bool send_track_mix_gesture(AudioEngine& engine, int track, int kind, float value, MixGesture gesture);

}  // namespace zendri
