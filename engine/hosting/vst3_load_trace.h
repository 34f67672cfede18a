// The VST3 load trace: when ZENDRI_VST3_LOAD_TRACE names a file, every step of
// loading and instantiating VST3 plug-ins is appended to it as one line.
#pragma once

#include <cstdio>

namespace zendri {

// The process-wide trace file, opened on first use; null without one.
std::FILE* vst3_trace_file();

// "[pid N] step: detail" (or "[pid N] step" without a detail), flushed.
void vst3_trace(const char* step, const char* detail = nullptr);

}  // namespace zendri
