// What the editor's own views read from the controller beyond ZS_UIState.
#pragma once

#include <cstdint>

#include "synth/editor/ui_api.h"

namespace zendri_synth::ui {

// The sequencer's current step from the last readback; -1 while it is not running.
int32_t sequence_step(const ZS_UIController* controller);
// The parameter id of the open gesture; 0 when none is open.
uint32_t open_gesture(const ZS_UIController* controller);
// The bridge the controller observes; null for none.
ZS_Editor* bridge_of(const ZS_UIController* controller);
// Releases held audition notes and ends an open gesture; 0 or the first failure.
uint32_t release_all(ZS_UIController* controller);
// Closes the controller (audition notes released, a preview reverted); failures
// are kept in its message.
uint32_t close_controller(ZS_UIController* controller);

}  // namespace zendri_synth::ui
