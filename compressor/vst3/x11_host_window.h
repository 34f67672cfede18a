// The host's own X11 window for the editor tests, and the colours they read
// back from it.
#pragma once

#include "tests/support/x_host_loop.h"

namespace zendri::compressor::vst3::test {

using zendri::test::HostWindow;
using zendri::test::near;

// The editor's page and card colours, and the colour of the host's window.
constexpr unsigned kPageDark = 0x141C23, kCardDark = 0x27343E, kHostGreen = 0x00C800;

}  // namespace zendri::compressor::vst3::test
