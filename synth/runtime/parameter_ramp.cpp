/*
 * Returns the automation block to rest; an unfinished control ramp jumps to its target, not back.
 */
#include "synth/runtime/parameter_ramp.h"

namespace zendri_synth::dsp {

void Automation::reset() {
  for (GestureSlot& slot : gestures) slot = GestureSlot{};
  level.settle();
  glide.settle();
  velocity.settle();
  fade.rest(1.0);
  for (uint8_t& flag : changed) flag = 0;
  topology_pending = 0;
}

}  // namespace zendri_synth::dsp
