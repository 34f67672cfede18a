// Keeps the code image that holds the editor loaded for the life of the
// process: a host may unload a plug-in while the UI layer's application and
// its callbacks still point into it.
#pragma once

#include <cstddef>

namespace zendri::compressor::editor {

// Pins the image holding `address`: nothing to do for the main executable;
// otherwise the already loaded library is taken again without loading it
// (never re-opened by path) and marked never to unload. Throws
// std::runtime_error "editor image unavailable" when no image holds the
// address and "cannot retain AppKit editor code" when it cannot be retained.
void pin_image_of(const void* address);

// How many times a library was retained, for diagnostics and tests.
std::size_t image_retains() noexcept;

}  // namespace zendri::compressor::editor
