/*
 * Checks a host gesture against the strip count and the value range of its kind, then queues it
 * stamped with the current gesture generation; Clear skips both the checks and the queue.
 */
#include "engine/core/track_mix_gesture.h"

#include <cmath>

#include "engine/core/audio_engine.h"
#include "engine/core/command.h"

namespace zendri {

namespace {

constexpr float kMaxGestureGain = 1.2700001f;

bool gesture_value_accepted(int kind, float value) {
    if (!std::isfinite(value)) return false;
    if (kind == 0) return value >= 0.0f && value <= kMaxGestureGain;
    if (kind == 1) return value >= -1.0f && value <= 1.0f;
    return false;
}

}  // namespace

bool send_track_mix_gesture(AudioEngine& engine, int track, int kind, float value, MixGesture gesture) {
    if (gesture == MixGesture::Clear) {
        engine.end_mix_gestures();
        return true;
    }
    if (engine.offline_render_in_progress()) return false;
    engine.begin_state_read();
    const bool known = track >= 0 && static_cast<std::size_t>(track) < engine.channel_strip_count() &&
                       gesture_value_accepted(kind, value);
    // The bracket closes before the result is tested, so a rejected gesture leaves the state read
    // balanced as well.
    engine.end_state_read();
    if (!known) return false;
    const MixGestureOperands ops{static_cast<std::uint32_t>(track), engine.mix_gesture_generation_count(),
                                 static_cast<std::uint8_t>(kind), static_cast<std::uint8_t>(gesture), value};
    return engine.enqueue_command(Command::make(kCmdMixGesture, ops));
}

}  // namespace zendri
