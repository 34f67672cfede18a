// Entry points every VST3 bundle exports on Linux. Hosts call ModuleEntry with
// the loader's handle before the factory and ModuleExit when done; older hosts
// call bundleEntry and bundleExit instead, so both pairs share one count.
#pragma once

#define ZENDRI_VST3_EXPORT extern "C" __attribute__((visibility("default")))

// Defines the four entry points in the bundle's own translation unit (so each
// bundle keeps its own count); `init` and `deinit` are `bool()` functions run
// on the first entry and the last exit.
#define ZENDRI_VST3_MODULE_ENTRY(init, deinit)                                 \
    namespace {                                                                \
    int zendri_module_entries = 0;                                             \
    }                                                                          \
    ZENDRI_VST3_EXPORT bool ModuleEntry(void*) {                               \
        if (zendri_module_entries++ == 0 && !(init)()) {                       \
            zendri_module_entries = 0;                                         \
            return false;                                                      \
        }                                                                      \
        return true;                                                           \
    }                                                                          \
    ZENDRI_VST3_EXPORT bool ModuleExit() {                                     \
        if (zendri_module_entries <= 0) return false;                          \
        if (--zendri_module_entries == 0) (deinit)();                          \
        return true;                                                           \
    }                                                                          \
    ZENDRI_VST3_EXPORT bool bundleEntry(void* handle) { return ModuleEntry(handle); } \
    ZENDRI_VST3_EXPORT bool bundleExit() { return ModuleExit(); }
