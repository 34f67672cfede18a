// How both plug-in formats free the amp editor and the window it shows in.
#pragma once

#include <functional>
#include <memory>

#include "amp/editor/view_api.h"

namespace zendri::ui {
class Window;
}

namespace zendri::amp {

// Stops the editor at once, and frees it and its window once no event runs
// on the window: a host may close the editor inside an event the window
// delivers (a click on a knob asks it to begin an edit), and that event's
// code, in the window and in the editor's views, runs on after the host
// returns. `then` runs once both went. Either may be missing.
void tear_down_editor(const zendri_amp_view_api& table, void* editor, std::unique_ptr<ui::Window> window,
                      std::function<void()> then = {});

}  // namespace zendri::amp
