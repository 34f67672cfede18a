// What the amp editor reaches the CLAP plug-in through: the context of the
// client record the editor is created with. The plug-in's own host callbacks
// that call the host back pass through it too.
//
// The editor can outlive the plug-in. A host may destroy the plug-in inside
// an event of the editor's own window (a click on a knob begins a gesture,
// which asks the host to flush, and the host destroys the plug-in there);
// the editor and its window go only once that event returned, and the editor
// cancels the gesture it began as it goes. So the editor never holds the
// plug-in itself: the plug-in's destruction detaches it here first, each
// call of the editor checks under the link's lock that it is still attached,
// and a plug-in destroyed inside one of those calls is freed once that call
// returned.
//
// The same holds for the plug-in's own code that calls the host and goes on
// afterwards (a rescan asked from the main-thread callback, where a host may
// run its own loop and remove the plug-in): it runs as a call of the link,
// so the plug-in it goes on with is still there.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "amp/editor/view_api.h"

namespace zendri::amp::clap {

class Plugin;

class EditorLink : public std::enable_shared_from_this<EditorLink> {
public:
    explicit EditorLink(Plugin& plugin) : plugin_(&plugin) {}
    EditorLink(const EditorLink&) = delete;
    EditorLink& operator=(const EditorLink&) = delete;

    // The client record for an editor of the plug-in. Whoever frees that
    // editor keeps the link until it went.
    zendri_amp_view_client client() noexcept;
    // The plug-in's destruction (main thread): no call of the editor reaches
    // it after this. True when it can be freed now; false when a call is
    // running (the host destroyed it from inside), which frees it as it
    // returns.
    bool detach() noexcept;

    // Runs `call` with the plug-in as one call of the link: a destroy inside
    // it frees the plug-in only once `call` returned. False, without running
    // it, once the plug-in was detached.
    template <typename Call>
    bool run(Call&& call) noexcept {
        // The plug-in may go inside the call and take its own share of the link.
        const std::shared_ptr<EditorLink> keep = shared_from_this();
        Plugin* plugin = enter();
        if (!plugin) return false;
        // Unlocked: the host may destroy the plug-in from inside, through detach.
        call(*plugin);
        leave();
        return true;
    }

private:
    Plugin* enter() noexcept;
    void leave() noexcept;

    static std::int32_t edit(void* context, std::uint32_t id, float value, std::uint32_t phase, std::uint64_t gesture);
    static std::int32_t read(void* context, zendri_amp_readback* readback);
    static std::int32_t command(void* context, const char* text, std::uint32_t length);
    static std::int32_t reply(void* context, char* buffer, std::uint32_t capacity, std::uint32_t* length);

    std::mutex mutex_;
    Plugin* plugin_;            // null once detached
    Plugin* detached_ = nullptr;  // detached inside a call: freed when the calls returned
    int calls_ = 0;
};

}  // namespace zendri::amp::clap
