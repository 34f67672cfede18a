// The editor ("clap.gui") of one hosted CLAP plug-in: created for the X11
// window API, embedded in a parent view of the host, shown, resized and
// closed on the host's GUI thread, with the plug-in's own requests (resize,
// show, hide, closed, hints changed) turned into the host's callbacks. It
// guards against calls from the wrong thread, re-entrance while the plug-in
// is inside one of its GUI calls, and the plug-in closing its GUI in the
// middle of a host operation (the close generation).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <utility>

#include "platform/clap/extensions.h"

namespace zendri {

class ClapEditorLifecycle {
public:
    using ResizeCallback = std::function<bool(std::int32_t, std::int32_t)>;
    using VisibilityCallback = std::function<void(bool)>;
    using ClosedCallback = std::function<void()>;
    using ChildViewCounter = std::function<std::int32_t(std::uint64_t)>;

    static constexpr std::uint32_t kClosed = 1, kDestroyed = 2, kHintsChanged = 4;

    // Throws while a GUI exists.
    void bind(const clap_plugin* plugin, const clap_plugin_gui* gui);
    bool create();
    bool attach(std::uint64_t parent);
    // Throws off the GUI's thread or inside a native GUI call.
    void close();
    void service_events();
    std::pair<std::int32_t, std::int32_t> size();
    bool can_resize();
    std::pair<std::int32_t, std::int32_t> resize(std::int32_t width, std::int32_t height);

    // Notices from the plug-in, any thread: recorded, handled by service_events.
    void post(std::uint32_t bits);
    void closed(bool was_destroyed) { post(was_destroyed ? kClosed | kDestroyed : kClosed); }
    void resize_hints_changed() { post(kHintsChanged); }
    // Requests from the plug-in (its GUI thread).
    bool request_resize(std::uint32_t width, std::uint32_t height);
    bool request_visibility(bool show);

    void visibility(bool shown);
    void notify_closed();
    bool on_thread() const;
    bool exists() const { return created.load(std::memory_order_acquire); }

    ResizeCallback resize_callback;
    VisibilityCallback visibility_callback;
    ClosedCallback closed_callback;
    ChildViewCounter child_view_counter;

    const clap_plugin* plugin = nullptr;
    const clap_plugin_gui* gui = nullptr;
    std::atomic<std::thread::id> owner_thread{};
    // Bit 63 marks the gate closed; the low bits count posts in flight.
    static constexpr std::int64_t kGateClosed = INT64_MIN;
    std::atomic<std::int64_t> post_gate{kGateClosed};
    std::atomic<std::uint32_t> pending{0};
    std::atomic<bool> created{false};
    bool attached = false;
    bool visible = false;
    bool in_native_call = false;
    bool servicing = false;
    bool in_set_size = false;
    bool closing = false;
    std::uint64_t generation = 0;
    clap_gui_resize_hints hints{};
    bool hints_valid = false;
    bool child_view_appeared = false;
    bool show_refused_but_attached = false;

private:
    void refresh_hints();
    void destroy();
    void close_gate();
    // Runs a call into the plug-in's GUI extension with in_native_call set.
    template <typename F>
    auto native(F&& f) {
        const bool was = in_native_call;
        in_native_call = true;
        auto r = f();
        in_native_call = was;
        return r;
    }
};

}  // namespace zendri
