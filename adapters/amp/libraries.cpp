/*
 * Finds a folder beside the running binary and opens the native runtime and editor libraries from
 * it, each tried once under one mutex with the outcome, null included, remembered. The editor is
 * reached only through a runtime that loaded.
 */
#include "adapters/amp/libraries.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace zendri::amp {

std::string folder_beside_binary(const void* address, const char* relative) {
    Dl_info info{};
    if (!dladdr(address, &info) || !info.dli_fname) return {};
    // realpath follows symbolic links and allocates its result, which must be given back with
    // free.
    char* real = ::realpath(info.dli_fname, nullptr);
    if (!real) return {};
    const std::filesystem::path binary(real);
    std::free(real);
    return (binary.parent_path() / relative).lexically_normal().string();
}

void* NativeLibraries::open(const char* file, const char* entry) {
    const std::string path = folder_ + "/" + file;
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    void* symbol = handle ? dlsym(handle, entry) : nullptr;
    if (!symbol) {
        const char* why = dlerror();
        std::fprintf(stderr, "[zendri amp] cannot load %s: %s\n", path.c_str(), why ? why : "entry missing");
    }
    return symbol;
}

zendri_amp_get_api_fn NativeLibraries::runtime() {
    std::lock_guard lock(mutex_);
    if (!runtime_tried_) {
        runtime_tried_ = true;
        runtime_ = reinterpret_cast<zendri_amp_get_api_fn>(open("libzendri_amp_native.so", "zendri_amp_get_api"));
    }
    return runtime_;
}

zendri_amp_get_view_api_fn NativeLibraries::editor() {
    // The editor links the runtime by name: opened first from this folder, it
    // is the one the editor finds.
    if (!runtime()) return nullptr;
    // Taken only now because runtime() locks this same non-recursive mutex and has released it by
    // the time it returns.
    std::lock_guard lock(mutex_);
    if (!editor_tried_) {
        editor_tried_ = true;
        editor_ = reinterpret_cast<zendri_amp_get_view_api_fn>(
            open("libzendri_amp_editor.so", "zendri_amp_get_view_api"));
    }
    return editor_;
}

}  // namespace zendri::amp
