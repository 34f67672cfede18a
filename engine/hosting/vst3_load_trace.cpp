/*
 * Appends load-trace lines to the file named by an environment variable, or does nothing without
 * one. vst3_trace asks vst3_trace_file for the shared handle on each call.
 */
#include "engine/hosting/vst3_load_trace.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

namespace zendri {

std::FILE* vst3_trace_file() {
    static std::once_flag once;
    static std::FILE* file = nullptr;
    // The variable is read once per process; a failed open leaves null and is not retried.
    std::call_once(once, [] {
        const char* path = std::getenv("ZENDRI_VST3_LOAD_TRACE");
        if (path && path[0] != 0) file = std::fopen(path, "a");
    });
    return file;
}

void vst3_trace(const char* step, const char* detail) {
    std::FILE* file = vst3_trace_file();
    if (!file) return;
    // One write per line, so lines of several threads interleave whole.
    std::string line = "[pid " + std::to_string(static_cast<long>(::getpid())) + "] ";
    line += step ? step : "";
    if (detail && detail[0] != 0) {
        line += ": ";
        line += detail;
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), file);
    std::fflush(file);
}

}  // namespace zendri
