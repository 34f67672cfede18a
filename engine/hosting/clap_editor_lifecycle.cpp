/*
 * Takes a plug-in's GUI through create, embed, show, resize and destroy on one owner thread.
 * Notices may come from other threads: post() only sets bits in pending, and service_events() acts
 * on them between native calls, so host operations call it after most steps. A closed notice that
 * is acted on raises generation, and an operation that saved the number beforehand can tell that
 * its GUI was closed midway. create() opens the gate that lets posts through, and the GUI must be
 * gone before bind() accepts another plug-in.
 */
#include "engine/hosting/clap_editor_lifecycle.h"

#include <stdexcept>

namespace zendri {

namespace {

template <typename Fn>
Fn copy_of(const Fn& fn) {
    return fn;  // a callback may replace itself while it runs
}

}  // namespace

bool ClapEditorLifecycle::on_thread() const {
    const std::thread::id owner = owner_thread.load(std::memory_order_acquire);
    // A default-constructed id means no owner, so every caller gets false until create() has
    // stored one.
    return owner != std::thread::id{} && owner == std::this_thread::get_id();
}

void ClapEditorLifecycle::close_gate() {
    std::int64_t v = post_gate.load(std::memory_order_acquire);
    // Only the sign bit is added, so posts in flight stay counted in the low bits. A failed
    // exchange reloads v, and the loop also ends if the gate is already closed.
    while (v >= 0 && !post_gate.compare_exchange_weak(v, v | kGateClosed, std::memory_order_acq_rel)) {
    }
}

void ClapEditorLifecycle::bind(const clap_plugin* p, const clap_plugin_gui* g) {
    if (exists()) throw std::runtime_error("Close the CLAP editor before replacing its owner");
    plugin = p;
    gui = g;
    close_gate();
    owner_thread.store(std::thread::id{}, std::memory_order_release);
    resize_callback = nullptr;
    visibility_callback = nullptr;
    closed_callback = nullptr;
}

void ClapEditorLifecycle::post(std::uint32_t bits) {
    // Counted before the gate is tested, so create() can see a post still running: one in flight
    // on a closed gate makes the value kGateClosed + 1.
    const std::int64_t before = post_gate.fetch_add(1, std::memory_order_acq_rel);
    if (before >= 0) pending.fetch_or(bits, std::memory_order_acq_rel);
    post_gate.fetch_sub(1, std::memory_order_acq_rel);
}

void ClapEditorLifecycle::visibility(bool shown) {
    visible = shown;
    if (auto cb = copy_of(visibility_callback)) cb(shown);
}

void ClapEditorLifecycle::notify_closed() {
    if (auto cb = copy_of(closed_callback)) cb();
}

void ClapEditorLifecycle::refresh_hints() {
    hints_valid = false;
    if (exists() && gui->get_resize_hints) hints_valid = native([&] { return gui->get_resize_hints(plugin, &hints); });
}

void ClapEditorLifecycle::destroy() {
    const bool was = closing;
    // Makes request_resize() and request_visibility() refuse what the plug-in asks from inside its
    // own destroy call.
    closing = true;
    native([&] {
        gui->destroy(plugin);
        return true;
    });
    closing = was;
    hints_valid = attached = visible = child_view_appeared = false;
    created.store(false, std::memory_order_release);
}

void ClapEditorLifecycle::service_events() {
    // On an early return the notices stay in pending for a later call.
    if (!on_thread() || in_native_call || servicing) return;
    servicing = true;
    const std::uint32_t bits = pending.exchange(0, std::memory_order_acq_rel);
    if (exists()) {
        // A close outranks changed hints, which are dropped with it. Without kDestroyed the GUI
        // still exists and is only marked detached and hidden; when that happens inside create()
        // or attach(), they see the new generation and close it.
        if (bits & kClosed) {
            ++generation;
            if (bits & kDestroyed) {
                destroy();
                close_gate();
                // Drops bits that arrived between the exchange above and the closing of the gate;
                // they belong to the GUI just destroyed.
                pending.exchange(0, std::memory_order_acq_rel);
            }
            attached = false;
            visibility(false);
            notify_closed();
        } else if (bits & kHintsChanged) {
            refresh_hints();
        }
    }
    servicing = false;
}

bool ClapEditorLifecycle::create() {
    if (!plugin || !gui) return false;
    const std::thread::id owner = owner_thread.load(std::memory_order_acquire);
    if (owner != std::thread::id{} && owner != std::this_thread::get_id()) return false;
    if (in_native_call || servicing || closing) return false;
    const std::uint64_t before = generation;
    service_events();
    if (generation != before) {
        close();
        return false;
    }
    if (exists()) return true;
    if (!gui->is_api_supported || !gui->create || !gui->destroy || !gui->get_size || !gui->set_parent ||
        !gui->show || !gui->hide)
        return false;
    // Stored before the first native call, since service_events() and the plug-in's requests are
    // refused while on_thread() is false.
    owner_thread.store(std::this_thread::get_id(), std::memory_order_release);
    // Equality means closed with no post in flight. A late post for the previous GUI could
    // otherwise set its bits after pending is cleared and pass for a notice from the new one.
    if (post_gate.load(std::memory_order_acquire) != kGateClosed) return false;
    pending.store(0, std::memory_order_release);
    post_gate.store(0, std::memory_order_release);
    const std::uint64_t opened = generation;
    // Embedded in the host's X11 window, never floating.
    const bool made = native([&] {
        return gui->is_api_supported(plugin, CLAP_WINDOW_API_X11, false) && gui->create(plugin, CLAP_WINDOW_API_X11, false);
    });
    // Must precede service_events(), which discards the bits it takes while created is false; a
    // close posted during the native create would be lost.
    created.store(made, std::memory_order_release);
    if (!made) close_gate();
    attached = visible = false;
    service_events();
    if (made) refresh_hints();
    service_events();
    if (generation != opened) {
        close();
        return false;
    }
    return exists();
}

bool ClapEditorLifecycle::attach(std::uint64_t parent) {
    if (!create()) return false;
    if (attached) return true;
    const std::uint64_t before = generation;
    const ChildViewCounter counter = copy_of(child_view_counter);
    // -1 stands for no counter and keeps child_view_appeared false below.
    const std::int32_t children_before = counter ? counter(parent) : -1;
    child_view_appeared = show_refused_but_attached = false;
    // Set before set_parent because request_resize() refuses while this is false, and a plug-in
    // may ask for a size from inside that call.
    attached = true;
    const bool parented = native([&] {
        clap_window window{};
        window.api = CLAP_WINDOW_API_X11;
        window.x11 = static_cast<unsigned long>(parent);
        return gui->set_parent(plugin, &window);
    });
    service_events();
    bool ok = exists() && attached && generation == before && parented;
    bool shown = false;
    if (ok) {
        // A child view gained during set_parent makes up for a refused show: with 0 children
        // before and 1 now, attach succeeds even if show returns false.
        child_view_appeared = children_before >= 0 && counter && counter(parent) > children_before;
        shown = native([&] { return gui->show(plugin); });
        service_events();
        ok = exists() && attached && generation == before && (shown || child_view_appeared);
    }
    if (!ok) {
        close();
        return false;
    }
    show_refused_but_attached = !shown;
    visibility(true);
    // The visibility callback may have hidden or closed the editor, so the answer is read from the
    // state again.
    return exists() && attached ? visible : false;
}

void ClapEditorLifecycle::close() {
    if (!exists()) return;
    if (!on_thread()) throw std::runtime_error("Close the CLAP editor on its GUI thread");
    if (in_native_call) throw std::runtime_error("CLAP editor close refused during a native GUI call");
    // May handle a waiting destroyed notice; the check after it prevents a second destroy.
    service_events();
    if (!exists()) return;
    const bool was_closing = closing;
    closing = true;
    const bool was_visible = visible;
    if (visible)
        native([&] { return gui->hide(plugin); });
    native([&] {
        gui->destroy(plugin);
        return true;
    });
    hints_valid = attached = visible = child_view_appeared = false;
    created.store(false, std::memory_order_release);
    closing = was_closing;
    // Closed only after hide and destroy, so that a closed notice posted from inside them is still
    // collected below and reaches the host.
    close_gate();
    const std::uint32_t bits = pending.exchange(0, std::memory_order_acq_rel);
    if (bits & kClosed) ++generation;
    if ((bits & kClosed) || was_visible) visibility(false);
    if (bits & kClosed) notify_closed();
}

std::pair<std::int32_t, std::int32_t> ClapEditorLifecycle::size() {
    if (!on_thread() || !exists() || in_native_call) return {0, 0};
    std::uint32_t w = 0, h = 0;
    const bool ok = native([&] { return gui->get_size(plugin, &w, &h); });
    // A value above INT32_MAX would turn negative in the cast, so it is answered as no size.
    if (!ok || !exists() || w > INT32_MAX || h > INT32_MAX) return {0, 0};
    return {static_cast<std::int32_t>(w), static_cast<std::int32_t>(h)};
}

bool ClapEditorLifecycle::can_resize() {
    if (!on_thread() || !exists() || in_native_call || !gui->can_resize) return false;
    const bool answer = native([&] { return gui->can_resize(plugin); });
    return answer && exists();
}

std::pair<std::int32_t, std::int32_t> ClapEditorLifecycle::resize(std::int32_t width, std::int32_t height) {
    service_events();
    const auto current = size();
    service_events();
    if (width <= 0 || height <= 0 || !exists() || !on_thread() || in_native_call || !gui->can_resize) return current;
    if (!native([&] { return gui->can_resize(plugin); })) return current;
    service_events();
    if (!exists() || !gui->adjust_size || !gui->set_size) return current;
    auto w = static_cast<std::uint32_t>(width), h = static_cast<std::uint32_t>(height);
    const bool adjusted = native([&] { return gui->adjust_size(plugin, &w, &h); });
    service_events();
    if (!exists() || !adjusted || w == 0 || h == 0 || w > INT32_MAX || h > INT32_MAX) return current;
    const ResizeCallback cb = copy_of(resize_callback);
    if (!cb) return current;
    // The host is asked first; if it refuses, the plug-in gets no set_size.
    if (!cb(static_cast<std::int32_t>(w), static_cast<std::int32_t>(h)) || !exists()) return current;
    in_set_size = true;
    const bool set = native([&] { return gui->set_size(plugin, w, h); });
    in_set_size = false;
    service_events();
    const auto read = size();
    service_events();
    std::pair<std::int32_t, std::int32_t> result =
        set ? std::pair<std::int32_t, std::int32_t>{static_cast<std::int32_t>(w), static_cast<std::int32_t>(h)} : current;
    // The size the plug-in reports wins. If 400 x 250 was set but it still reads 300 x 200, the
    // host is called again with 300 x 200 and that is returned, whatever set_size answered.
    if (read.first > 0 && read.second > 0 && read != std::pair<std::int32_t, std::int32_t>{static_cast<std::int32_t>(w), static_cast<std::int32_t>(h)}) {
        if (const ResizeCallback again = copy_of(resize_callback)) again(read.first, read.second);
        result = read;
    }
    return result;
}

bool ClapEditorLifecycle::request_resize(std::uint32_t width, std::uint32_t height) {
    if (!on_thread() || !exists() || !attached) return false;
    if (width == 0 || height == 0 || width >= 0x80000000u || height >= 0x80000000u || closing) return false;
    // resize() has already told the host a size and reads the real one back afterwards, so a
    // request from inside set_size is accepted without a second host call.
    if (in_set_size) return true;
    const ResizeCallback cb = copy_of(resize_callback);
    return cb ? cb(static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)) : false;
}

bool ClapEditorLifecycle::request_visibility(bool show) {
    if (!on_thread() || !exists() || closing) return false;
    // Asking for the present state succeeds even inside a native call; a real change is refused
    // there, as it would need a nested one.
    if (visible == show) return true;
    if (in_native_call || servicing) return false;
    const std::uint64_t before = generation;
    const bool done = native([&] { return show ? gui->show(plugin) : gui->hide(plugin); });
    service_events();
    if (exists() && generation == before && (done || child_view_appeared)) {
        visibility(show);
        return visible == show;
    }
    return false;
}

}  // namespace zendri
