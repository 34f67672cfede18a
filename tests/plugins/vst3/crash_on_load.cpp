// A module that crashes while it is being loaded, as a broken plug-in may.
#include <csignal>

#include "platform/vst3/module_entry.h"

namespace {
__attribute__((constructor)) void crash_on_load() { std::raise(SIGSEGV); }
}  // namespace

ZENDRI_VST3_EXPORT void* GetPluginFactory() { return nullptr; }
