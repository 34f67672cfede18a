/*
 * Counts the calls running on a plug-in, so that one detached in the middle is freed by the last
 * to leave. The four static callbacks turn the context back into the link and go through run,
 * which puts enter and leave around the plug-in's code. The count and both pointers change only
 * under the mutex, which is not held while that code runs.
 */
#include "adapters/amp/clap_editor_link.h"

#include <utility>

#include "adapters/amp/clap_plugin.h"

namespace zendri::amp::clap {
namespace {

// What an editor call answers once the plug-in went.
constexpr std::int32_t kGone = ZENDRI_AMP_INVALID_ARGUMENT;

}  // namespace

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

Plugin* EditorLink::enter() noexcept {
    std::lock_guard lock(mutex_);
    // A detached plug-in is not counted, so a null return must not be followed by leave.
    if (plugin_) ++calls_;
    return plugin_;
}

void EditorLink::leave() noexcept {
    Plugin* freed = nullptr;
    {
        std::lock_guard lock(mutex_);
        // With one call nested in another the count goes 2, 1, 0, and only the step to 0 takes the
        // pointer.
        if (--calls_ == 0) freed = std::exchange(detached_, nullptr);
    }
    // Outside the lock: a destructor that came back into the link would deadlock on it.
    delete freed;
}

std::int32_t EditorLink::edit(void* context, std::uint32_t id, float value, std::uint32_t phase,
                              std::uint64_t gesture) {
    std::int32_t result = kGone;
    static_cast<EditorLink*>(context)->run([&](Plugin& p) { result = Plugin::edit(p, id, value, phase, gesture); });
    return result;
}

std::int32_t EditorLink::read(void* context, zendri_amp_readback* readback) {
    std::int32_t result = kGone;
    static_cast<EditorLink*>(context)->run([&](Plugin& p) { result = Plugin::read_view(p, readback); });
    return result;
}

std::int32_t EditorLink::command(void* context, const char* text, std::uint32_t length) {
    std::int32_t result = kGone;
    static_cast<EditorLink*>(context)->run([&](Plugin& p) { result = Plugin::command(p, text, length); });
    return result;
}

std::int32_t EditorLink::reply(void* context, char* buffer, std::uint32_t capacity, std::uint32_t* length) {
    std::int32_t result = kGone;
    static_cast<EditorLink*>(context)->run([&](Plugin& p) { result = Plugin::reply(p, buffer, capacity, length); });
    return result;
}

}  // namespace zendri::amp::clap
