#include "adapters/eq/runtime.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <new>
#include <stdexcept>

namespace zendri::eq::adapter {
namespace {

// Function-local, so that a choice made during another file's static
// initialisation is not undone by this one's.
struct Choice {
    std::mutex mutex;
    std::string folder;
};
Choice& choice() {
    static Choice c;
    return c;
}

void* open_library(const char* name) {
    const std::string path = library_folder() + "/" + name;
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) std::fprintf(stderr, "zendri-eq-vst3: cannot load %s: %s\n", path.c_str(), ::dlerror());
    return handle;
}

}  // namespace

void use_library_folder(const std::string& folder) {
    std::lock_guard lock(choice().mutex);
    choice().folder = folder;
}

std::string library_folder() {
    {
        std::lock_guard lock(choice().mutex);
        if (!choice().folder.empty()) return choice().folder;
    }
    // A bundle reached through a symbolic link to its binary does not see its
    // real folder in $ORIGIN; the real path of this file does.
    Dl_info info{};
    if (!::dladdr(reinterpret_cast<void*>(&library_folder), &info) || !info.dli_fname) return {};
    char real[PATH_MAX];
    if (!::realpath(info.dli_fname, real)) return {};
    return (std::filesystem::path(real).parent_path().parent_path() / "Frameworks").string();
}

const ZEQ_Api* runtime_api() {
    static const ZEQ_Api* table = []() -> const ZEQ_Api* {
        void* handle = open_library("libzendri_eq.so");
        if (!handle) return nullptr;
        const auto get = reinterpret_cast<ZEQ_GetApiFunction>(::dlsym(handle, "zeq_runtime_get_api"));
        return get ? get(1, sizeof(ZEQ_Api)) : nullptr;
    }();
    return table;
}

const ZEQ_EditorApi* editor_api() {
    static const ZEQ_EditorApi* table = []() -> const ZEQ_EditorApi* {
        if (!runtime_api()) return nullptr;  // the editor needs the runtime loaded first
        void* handle = open_library("libzendri_eq_editor.so");
        if (!handle) return nullptr;
        const auto get = reinterpret_cast<ZEQ_GetEditorApiFunction>(::dlsym(handle, "zeq_editor_get_api"));
        return get ? get(1, sizeof(ZEQ_EditorApi)) : nullptr;
    }();
    return table;
}

Runtime::Runtime() {
    api = runtime_api();
    if (!api || api->create(&instance) != ZEQ_STATUS_APPLIED || !instance) throw std::bad_alloc();
    if (api->prepare(instance, &config) != ZEQ_STATUS_APPLIED) {
        api->destroy(instance);
        instance = nullptr;
        throw std::runtime_error("EQ prepare failed");
    }
    refresh();
}

Runtime::~Runtime() {
    if (!instance) return;
    if (active.load(std::memory_order_relaxed)) api->deactivate(instance);
    api->destroy(instance);
}

void Runtime::refresh() noexcept {
    snapshot.size = sizeof(ZEQ_AudioSnapshot);
    snapshot.version = 1;
    api->audio_snapshot(instance, &snapshot);
    // The runtime restarts its event sequence only with a new epoch (prepare,
    // activate); deactivating keeps the epoch, so the serials go on: serials
    // restarted at 1 would fall at or below the runtime's last sequence and
    // every change made while inactive would be dropped.
    if (snapshot.epoch != epoch.load(std::memory_order_relaxed)) last_serial = 0;
    epoch.store(snapshot.epoch, std::memory_order_relaxed);
}

void Runtime::flush_unless_audio_runs() noexcept {
    if (!audio_runs()) api->flush(instance, current_epoch());
}

void Runtime::follow_host_states(std::function<bool()> still_held) {
    std::lock_guard lock(host_states_mutex_);
    still_held_ = std::move(still_held);
}

bool Runtime::behind_host_state(uint64_t epoch, ZEQ_Receipt* receipt) noexcept {
    bool held = false;
    {
        std::lock_guard lock(host_states_mutex_);
        try {
            held = still_held_ && still_held_();
        } catch (...) {
            held = true;  // unknown: the change waits rather than overtake
        }
    }
    if (held && receipt && receipt->size == sizeof(ZEQ_Receipt))
        *receipt = ZEQ_Receipt{sizeof(ZEQ_Receipt), ZEQ_STATUS_BUSY, epoch, 0, 0, 0, 0};
    return held;
}

ZEQ_Status Runtime::dispatch(const ZEQ_Command* command, ZEQ_Receipt* receipt) noexcept {
    // The kinds that change the sound or the device. Gestures, captures,
    // auditions and the like go on: a gesture's end or a capture's cancel
    // must never wait behind a state that may itself wait for them.
    constexpr uint32_t kChanges = 1u << 0 | 1u << 4 | 1u << 5 | 1u << 6 | 1u << 7 | 1u << 8 | 1u << 12 | 1u << 16;
    if (command && command->size == sizeof(ZEQ_Command) && command->kind < 32 && (kChanges >> command->kind & 1) &&
        behind_host_state(command->epoch, receipt))
        return ZEQ_STATUS_BUSY;
    return api->dispatch(instance, command, receipt);
}

ZEQ_Status Runtime::restore_dispatch(const void* bytes, uint32_t size, uint64_t epoch, ZEQ_Receipt* receipt) noexcept {
    if (behind_host_state(epoch, receipt)) return ZEQ_STATUS_BUSY;
    return api->restore_dispatch(instance, bytes, size, epoch, receipt);
}

ZEQ_Status Runtime::preset_dispatch(const void* bytes, uint32_t size, uint64_t epoch, ZEQ_Receipt* receipt) noexcept {
    if (behind_host_state(epoch, receipt)) return ZEQ_STATUS_BUSY;
    return api->preset_dispatch(instance, bytes, size, epoch, receipt);
}

}  // namespace zendri::eq::adapter
