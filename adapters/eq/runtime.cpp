#include "adapters/eq/runtime.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <new>
#include <span>
#include <stdexcept>
#include <utility>

#include "eq/runtime/parameters.h"
#include "platform/plugin_io/host_state.h"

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

// Set while the adapter itself loads a preset (a host's program change), as
// against the editor, whose loads reach the gate through the front.
thread_local bool t_own_preset = false;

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

namespace {
struct RuntimeLibrary {
    const ZEQ_Api* table = nullptr;
    ZEQ_SetFrontFunction set_front = nullptr;
    ZEQ_LastRestoreFunction last_restore = nullptr;
};
const RuntimeLibrary& runtime_library() {
    static const RuntimeLibrary library = [] {
        RuntimeLibrary l;
        void* handle = open_library("libzendri_eq.so");
        if (!handle) return l;
        const auto get = reinterpret_cast<ZEQ_GetApiFunction>(::dlsym(handle, "zeq_runtime_get_api"));
        l.table = get ? get(1, sizeof(ZEQ_Api)) : nullptr;
        l.set_front = reinterpret_cast<ZEQ_SetFrontFunction>(::dlsym(handle, "zeq_runtime_set_front"));
        l.last_restore = reinterpret_cast<ZEQ_LastRestoreFunction>(::dlsym(handle, "zeq_runtime_last_restore"));
        return l;
    }();
    return library;
}
}  // namespace

const ZEQ_Api* runtime_api() { return runtime_library().table; }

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
    // Every dispatch of the instance, the editor's among them, comes through
    // the gate below.
    if (const ZEQ_SetFrontFunction set_front = runtime_library().set_front) {
        const ZEQ_Front front{
            this,
            [](void* self, const ZEQ_Command* command, ZEQ_Receipt* receipt) {
                return static_cast<Runtime*>(self)->gate_dispatch(command, receipt);
            },
            [](void* self, const void* bytes, uint32_t size, uint64_t epoch, ZEQ_Receipt* receipt) {
                return static_cast<Runtime*>(self)->gate_preset_dispatch(bytes, size, epoch, receipt);
            }};
        fronted_ = set_front(instance, &front) == ZEQ_STATUS_APPLIED;
    }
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

std::shared_ptr<const Sound> Runtime::sound_of(std::span<const uint8_t> bytes) noexcept {
    try {
        state::Device device;
        if (state::decode(bytes, device) != 0) return nullptr;
        return std::make_shared<const Sound>(device.slots[device.active < 2 ? device.active : 0].sound);
    } catch (...) {
        return nullptr;  // unknown: the bridge takes all that plays, as before
    }
}

bool Runtime::restore_landed(uint64_t e, uint64_t transaction) const noexcept {
    const ZEQ_LastRestoreFunction last = runtime_library().last_restore;
    uint64_t restored_epoch = 0, restored = 0;
    if (!last || last(instance, &restored_epoch, &restored) != ZEQ_STATUS_APPLIED) return false;
    // Transactions rise within an epoch and every restore a block takes
    // replaces the sound whole: one at or after it stands in its place.
    return restored_epoch == e && restored >= transaction;
}

void Runtime::follow_host_states(std::function<bool()> still_held, std::function<bool(const DeviceEdit&)> edit_held,
                                 std::function<int(std::vector<uint8_t>)> hold, CarriedIn carried_in) {
    std::lock_guard lock(host_states_mutex_);
    still_held_ = std::move(still_held);
    edit_held_ = std::move(edit_held);
    hold_ = std::move(hold);
    carried_in_ = std::move(carried_in);
}

bool Runtime::behind_carried(uint64_t epoch, std::span<const ZEQ_Value> moved, bool whole, bool& kept,
                             ZEQ_Receipt* receipt) noexcept {
    bool behind = false;
    kept = false;
    {
        std::lock_guard lock(host_states_mutex_);
        try {
            behind = carried_in_.before && !carried_in_.before(moved, whole, kept);
        } catch (...) {
            behind = !kept;
        }
    }
    if (behind && receipt && receipt->size == sizeof(ZEQ_Receipt))
        *receipt = ZEQ_Receipt{sizeof(ZEQ_Receipt), ZEQ_STATUS_BUSY, epoch, 0, 0, 0, 0};
    return behind;
}

ZEQ_Status Runtime::after_carried(std::span<const ZEQ_Value> moved, bool whole, ZEQ_Status status) noexcept {
    std::lock_guard lock(host_states_mutex_);
    if (carried_in_.after)
        carried_in_.after(moved, whole, status == ZEQ_STATUS_APPLIED || status == ZEQ_STATUS_QUEUED);
    return status;
}

bool Runtime::keep_program(const state::SoundState& sound) noexcept {
    const auto load = [&](state::Device& device) {
        device.slots[device.active < 2 ? device.active : 0] = sound;
        return true;
    };
    ZEQ_Receipt receipt{};
    receipt.size = sizeof receipt;
    if (into_held(load, current_epoch(), &receipt, false)) return true;  // the host's own change
    // Nothing held: the runtime's device with the program becomes a host
    // state of its own, tried until the runtime takes it.
    try {
        std::vector<uint8_t> bytes(state::kMaxContainer);
        uint32_t size = 0;
        if (api->current_state(instance, bytes.data(), uint32_t(bytes.size()), &size) != ZEQ_STATUS_APPLIED ||
            size > bytes.size())
            return false;
        bytes.resize(size);
        state::Device device;
        state::Bytes edited;
        if (state::decode(bytes, device) != 0 || !load(device) || state::encode(device, edited) != 0) return false;
        std::lock_guard lock(host_states_mutex_);
        if (!hold_) return false;
        const int r = hold_(std::move(edited));
        return r == 0 || r == plugin_io::HostStateHold::kHeld;
    } catch (...) {
        return false;
    }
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

bool Runtime::into_held(const DeviceEdit& edit, uint64_t epoch, ZEQ_Receipt* receipt, bool report) noexcept {
    if (!receipt || receipt->size != sizeof(ZEQ_Receipt)) return false;
    bool edited = false;
    {
        std::lock_guard lock(host_states_mutex_);
        try {
            std::vector<uint32_t> moved;
            const auto noted = [&](state::Device& device) {
                const uint32_t slot = device.active < 2 ? device.active : 0;
                const Sound before = device.slots[slot].sound;
                if (!edit(device)) return false;
                if (report)
                    for (uint32_t i = 0; i < ZEQ_PARAMETER_COUNT; ++i)
                        if (device.slots[slot].sound.values[i] != before.values[i]) moved.push_back(id_at(i));
                return true;
            };
            // Room first, so that a change that went in is never left unreported.
            held_edits_.reserve(held_edits_.size() + (report ? ZEQ_PARAMETER_COUNT : 0));
            edited = edit_held_ && edit_held_(noted);
            if (edited) held_edits_.insert(held_edits_.end(), moved.begin(), moved.end());
        } catch (...) {
            edited = false;  // not taken: the gate answers as without a held state
        }
    }
    if (edited) *receipt = ZEQ_Receipt{sizeof(ZEQ_Receipt), ZEQ_STATUS_APPLIED, epoch, 0, 0, 0, 0};
    return edited;
}

std::vector<uint32_t> Runtime::take_held_edits() {
    std::lock_guard lock(host_states_mutex_);
    return std::exchange(held_edits_, {});
}

ZEQ_Status Runtime::dispatch(const ZEQ_Command* command, ZEQ_Receipt* receipt) noexcept {
    return fronted_ ? api->dispatch(instance, command, receipt) : gate_dispatch(command, receipt);
}

ZEQ_Status Runtime::preset_dispatch(const void* bytes, uint32_t size, uint64_t epoch, ZEQ_Receipt* receipt) noexcept {
    t_own_preset = true;
    const ZEQ_Status status = fronted_ ? api->preset_dispatch(instance, bytes, size, epoch, receipt)
                                       : gate_preset_dispatch(bytes, size, epoch, receipt);
    t_own_preset = false;
    return status;
}

ZEQ_Status Runtime::gate_dispatch(const ZEQ_Command* command, ZEQ_Receipt* receipt) noexcept {
    // The kinds that change the sound or the device. Gestures, captures,
    // auditions and the like go on: a gesture's end or a capture's cancel
    // must never wait behind a state that may itself wait for them.
    constexpr uint32_t kChanges = 1u << 0 | 1u << 4 | 1u << 5 | 1u << 6 | 1u << 7 | 1u << 8 | 1u << 12 | 1u << 16;
    if (!command || command->size != sizeof(ZEQ_Command) || command->kind >= 32 || !(kChanges >> command->kind & 1))
        return api->dispatch(instance, command, receipt);
    // A patch moves the parameters it names; the other kinds (a slot, a
    // copy, a reset, undo and redo, a preset, the automation's release) may
    // move any.
    const bool patch_values = command->kind == 0 && command->values && command->count <= ZEQ_PARAMETER_COUNT;
    const std::span<const ZEQ_Value> moved =
        patch_values ? std::span(command->values, command->count) : std::span<const ZEQ_Value>();
    const bool whole = command->kind != 0;
    bool kept = false;
    if (behind_carried(command->epoch, moved, whole, kept, receipt)) return ZEQ_STATUS_BUSY;
    const ZEQ_Status status = gate_change(command, receipt);
    return kept ? after_carried(moved, whole, status) : status;
}

ZEQ_Status Runtime::gate_change(const ZEQ_Command* command, ZEQ_Receipt* receipt) noexcept {
    // A patch outside a gesture, or a factory preset, is the later word over
    // a held state: it goes into that state. A gesture's patches belong to
    // a gesture the runtime opened on the sound it plays.
    if (command->kind == 0 && command->gesture == 0 && (command->values || command->count == 0) &&
        command->count <= ZEQ_PARAMETER_COUNT) {
        const std::span values(reinterpret_cast<const Value*>(command->values), command->count);
        const auto patch = [&](state::Device& device) {
            Sound& sound = device.slots[device.active < 2 ? device.active : 0].sound;
            return apply_patch(sound, values) == 0 && validate_sound(sound) == 0;
        };
        if (into_held(patch, command->epoch, receipt, true)) return ZEQ_STATUS_APPLIED;
    } else if (command->kind == 16) {
        state::Preset preset;
        if (state::factory_preset(command->argument, preset) == 0) {
            const auto load = [&](state::Device& device) {
                device.slots[device.active < 2 ? device.active : 0] = preset.sound;
                return true;
            };
            if (into_held(load, command->epoch, receipt, command->origin == ZEQ_ORIGIN_EDITOR))
                return ZEQ_STATUS_APPLIED;
        }
    }
    if (behind_host_state(command->epoch, receipt)) return ZEQ_STATUS_BUSY;
    return api->dispatch(instance, command, receipt);
}

ZEQ_Status Runtime::restore_dispatch(const void* bytes, uint32_t size, uint64_t epoch, ZEQ_Receipt* receipt) noexcept {
    if (behind_host_state(epoch, receipt)) return ZEQ_STATUS_BUSY;
    return api->restore_dispatch(instance, bytes, size, epoch, receipt);
}

ZEQ_Status Runtime::gate_preset_dispatch(const void* bytes, uint32_t size, uint64_t epoch,
                                         ZEQ_Receipt* receipt) noexcept {
    bool kept = false;
    if (behind_carried(epoch, {}, true, kept, receipt)) return ZEQ_STATUS_BUSY;
    const ZEQ_Status status = gate_preset(bytes, size, epoch, receipt);
    return kept ? after_carried({}, true, status) : status;
}

ZEQ_Status Runtime::gate_preset(const void* bytes, uint32_t size, uint64_t epoch, ZEQ_Receipt* receipt) noexcept {
    state::Preset preset;
    if (bytes && size <= state::kMaxContainer &&
        state::decode(std::span(static_cast<const uint8_t*>(bytes), size), preset) == 0) {
        const auto load = [&](state::Device& device) {
            device.slots[device.active < 2 ? device.active : 0] = preset.sound;
            return true;
        };
        // The adapter's own loads are the host's program changes; the
        // editor's are the user's.
        if (into_held(load, epoch, receipt, !t_own_preset)) return ZEQ_STATUS_APPLIED;
    }
    if (behind_host_state(epoch, receipt)) return ZEQ_STATUS_BUSY;
    return api->preset_dispatch(instance, bytes, size, epoch, receipt);
}

}  // namespace zendri::eq::adapter
