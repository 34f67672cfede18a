// printf-style texts in the classic notation whatever the process locale is
// (a Qt host sets the user's), so numbers always read "1.5", never "1,5".
#pragma once

#include "platform/plugin_io/number_text.h"

namespace zendri::eq::editor {

using number_text::format;

}  // namespace zendri::eq::editor
