// The installer's window on the screen: a fixed-size window centred on the
// screen, in front of the others.
#pragma once

#include "platform/ui/window.h"

namespace zendri::installer {

// False when no window can be shown (no display and no offscreen platform).
bool presentOnScreen(ui::Window& window);

}  // namespace zendri::installer
