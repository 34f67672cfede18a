#include "adapters/amp/clap_editor_link.h"

#include <utility>

#include "adapters/amp/clap_plugin.h"

namespace zendri::amp::clap {

zendri_amp_view_client EditorLink::client() noexcept {
    return {ZENDRI_AMP_VIEW_CLIENT_SIZE, 0, this, edit, read, command, reply};
}

bool EditorLink::detach() noexcept {
    std::lock_guard lock(mutex_);
    Plugin* plugin = std::exchange(plugin_, nullptr);
    if (calls_ == 0) return true;
    detached_ = plugin;
    return false;
}

template <typename Call>
std::int32_t EditorLink::run(Call&& call) noexcept {
    // The plug-in may go inside the call and take its own share of the link.
    const std::shared_ptr<EditorLink> keep = shared_from_this();
    Plugin* plugin = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (!plugin_) return ZENDRI_AMP_INVALID_ARGUMENT;
        plugin = plugin_;
        ++calls_;
    }
    // Unlocked: the host may destroy the plug-in from inside, through detach.
    const std::int32_t result = call(*plugin);
    Plugin* freed = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (--calls_ == 0) freed = std::exchange(detached_, nullptr);
    }
    delete freed;
    return result;
}

std::int32_t EditorLink::edit(void* context, std::uint32_t id, float value, std::uint32_t phase,
                              std::uint64_t gesture) {
    return static_cast<EditorLink*>(context)->run(
        [&](Plugin& p) { return Plugin::edit(p, id, value, phase, gesture); });
}

std::int32_t EditorLink::read(void* context, zendri_amp_readback* readback) {
    return static_cast<EditorLink*>(context)->run([&](Plugin& p) { return Plugin::read_view(p, readback); });
}

std::int32_t EditorLink::command(void* context, const char* text, std::uint32_t length) {
    return static_cast<EditorLink*>(context)->run([&](Plugin& p) { return Plugin::command(p, text, length); });
}

std::int32_t EditorLink::reply(void* context, char* buffer, std::uint32_t capacity, std::uint32_t* length) {
    return static_cast<EditorLink*>(context)->run(
        [&](Plugin& p) { return Plugin::reply(p, buffer, capacity, length); });
}

}  // namespace zendri::amp::clap
