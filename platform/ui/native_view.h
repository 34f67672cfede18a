// Native views as the host's plug-in editors see them: on Linux a view handle
// is an X11 window id (a window of this layer shown on screen, or any other
// toolkit's window). Every query goes to the X server over a connection of
// our own, so a handle that names no live window is refused, never touched.
#pragma once

#include <cstdint>

namespace zendri::ui {

// A window the server knows that can show pixels (not input-only).
bool native_view_valid(std::uint64_t handle);
// The number of child windows, -1 for an invalid handle.
std::int32_t native_view_child_count(std::uint64_t handle);
// The window's width and height; false for an invalid handle.
bool native_view_size(std::uint64_t handle, std::int32_t& width, std::int32_t& height);

}  // namespace zendri::ui
