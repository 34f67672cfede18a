// Frame-stamped linear ramps for smoothed controls, and the automation block
// of a core (gesture slots, the control ramps, structural change flags and
// the topology fade). A ramp is a function of the core's sample clock, so it
// can be read at any frame in any order and needs no per-frame bookkeeping.
#pragma once

#include <cstdint>

#include "synth/state/parameters.h"

namespace zendri_synth::dsp {

// Where a ramp stands at one frame: its value, the frames of the ramp already
// covered (0 before it starts, `length` once it is done) and its length.
struct RampPoint {
  double value;
  uint32_t covered;
  uint32_t length;
};

struct ParameterRamp {
  double start = 0.0;
  double target = 0.0;
  uint64_t start_frame = 0;
  uint32_t length = 0;  // 0: no ramp

  // The first frame of a ramp already moves one step; the value is `target`
  // from start_frame + length - 1 on.
  double at(uint64_t frame) const {
    if (frame < start_frame) return start;
    const uint64_t into = frame - start_frame;
    if (length != 0 && into + 1 < length)
      return start + (target - start) * static_cast<double>(into + 1) / static_cast<double>(length);
    return target;
  }

  RampPoint point(uint64_t frame) const {
    uint32_t covered = 0;
    if (frame >= start_frame) {
      const uint64_t into = frame - start_frame + 1;
      covered = into < length ? static_cast<uint32_t>(into) : length;
    }
    return {at(frame), covered, length};
  }

  // Starts a ramp toward `value` at `frame`; it continues from the value
  // rendered at frame - 1, never from the old ramp's end.
  void set(double value, uint64_t frame, uint32_t frames) {
    if (frame != 0 && frame > start_frame) start = at(frame - 1);
    target = value;
    start_frame = frame;
    length = frames;
  }

  // At rest at `value`.
  void rest(double value) {
    start = target = value;
    start_frame = 0;
    length = 0;
  }
  void settle() { rest(target); }
  bool at_rest() const { return start == target; }
  // True when the ramp's last step lies before `frame` (or it has none).
  bool ended_by(uint64_t frame) const { return length == 0 || start_frame + length <= frame; }
};

struct GestureSlot {
  uint64_t token = 0;
  uint32_t origin = 3;  // token 0 with origin 3: no gesture open
};

struct Automation {
  GestureSlot gestures[kParameterCount];
  ParameterRamp level;
  ParameterRamp glide;
  ParameterRamp velocity;
  uint8_t changed[kParameterCount] = {};
  uint8_t topology_pending = 0;
  uint64_t commit_frame = 0;
  ParameterRamp fade{1.0, 1.0, 0, 0};

  // Closes every gesture, brings the control ramps to rest at their targets,
  // the fade to rest at 1, and clears the change flags; the commit frame stays.
  void reset();
};

}  // namespace zendri_synth::dsp
