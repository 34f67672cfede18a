// What the editor's own views read from the controller beyond ZS_UIState.
#pragma once

#include <cstdint>

#include "synth/editor/ui_api.h"

namespace zendri_synth::ui {

// The sequencer's current step from the last readback; -1 while it is not running.
int32_t sequence_step(const ZS_UIController* controller);
// The parameter id of the open gesture; 0 when none is open.
uint32_t open_gesture(const ZS_UIController* controller);

}  // namespace zendri_synth::ui
