// Host state streams as the amp's VST3 classes read and write them: the shared
// reader and writer, within the amp's 8 MiB state limit.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/vst3/interfaces.h"

namespace zendri::amp::vst3 {

// False for a null stream, a failing write, or one that reports no bytes or
// more than it was offered.
bool write_stream(Steinberg::IBStream* stream, const char* bytes, std::size_t size);

// Every byte up to the first empty read; false for a null stream, a failing
// read, a read claiming more than it was asked for, more than the limit,
// nothing at all, or memory running out.
bool read_stream(Steinberg::IBStream* stream, std::vector<char>& bytes);

}  // namespace zendri::amp::vst3
