/*
 * Answers questions about X11 windows by asking the X server over one connection shared by the
 * whole process. Each public query takes the server lock, gets the connection, opening it if this
 * is the first use, and checks the handle before asking for more. The lock is held from that check
 * to the last reply. Without a display the connection stays null and handles are reported as
 * invalid.
 */
#include "platform/ui/native_view.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace zendri::ui {

namespace {

// One connection for the process, opened on first use and kept; queries are
// serialised on it.
struct Server {
    std::mutex mutex;
    xcb_connection_t* connection = nullptr;
    // Set before the first attempt, so a failed connection is not retried and a DISPLAY set later
    // has no effect.
    bool tried = false;
};

Server& server() {
    // Allocated and not deleted, so queries made during static destruction still find the mutex
    // and connection.
    static Server* s = new Server();
    return *s;
}

// The caller must hold s.mutex, since both fields are read and written here.
xcb_connection_t* connection_locked(Server& s) {
    if (!s.tried) {
        s.tried = true;
        if (std::getenv("DISPLAY")) {
            xcb_connection_t* c = xcb_connect(nullptr, nullptr);
            // xcb_connect reports failure through an error state on a non-null object, which still
            // has to be disconnected to release it.
            if (c && !xcb_connection_has_error(c))
                s.connection = c;
            else if (c)
                xcb_disconnect(c);
        }
    }
    return s.connection;
}

template <typename Reply>
using Owned = std::unique_ptr<Reply, decltype(&std::free)>;

bool usable(xcb_connection_t* c, std::uint64_t handle) {
    // X window ids have 32 bits. Without the upper limit the cast below would turn 0x100000005
    // into window 5.
    if (!c || handle == 0 || handle > 0xFFFFFFFFull) return false;
    xcb_generic_error_t* error = nullptr;
    Owned<xcb_get_window_attributes_reply_t> a(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, static_cast<xcb_window_t>(handle)), &error),
        &std::free);
    // A failed request gives a null reply and an allocated error, which the caller must free; on
    // success the pointer is still null and free does nothing.
    std::free(error);
    return a && a->_class != XCB_WINDOW_CLASS_INPUT_ONLY;
}

}  // namespace

bool native_view_valid(std::uint64_t handle) {
    Server& s = server();
    std::lock_guard<std::mutex> lock(s.mutex);
    return usable(connection_locked(s), handle);
}

std::int32_t native_view_child_count(std::uint64_t handle) {
    Server& s = server();
    std::lock_guard<std::mutex> lock(s.mutex);
    xcb_connection_t* c = connection_locked(s);
    if (!usable(c, handle)) return -1;
    xcb_generic_error_t* error = nullptr;
    Owned<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(c, xcb_query_tree(c, static_cast<xcb_window_t>(handle)), &error), &std::free);
    std::free(error);
    // The window can be destroyed by its owner between the check and this query; that case gives
    // 0, not -1.
    return tree ? tree->children_len : 0;
}

bool native_view_size(std::uint64_t handle, std::int32_t& width, std::int32_t& height) {
    Server& s = server();
    std::lock_guard<std::mutex> lock(s.mutex);
    xcb_connection_t* c = connection_locked(s);
    if (!usable(c, handle)) return false;
    xcb_generic_error_t* error = nullptr;
    Owned<xcb_get_geometry_reply_t> g(
        xcb_get_geometry_reply(c, xcb_get_geometry(c, static_cast<xcb_window_t>(handle)), &error), &std::free);
    std::free(error);
    // The outputs are written only after a reply has arrived, so on failure they keep the caller's
    // values.
    if (!g) return false;
    width = g->width;
    height = g->height;
    return true;
}

}  // namespace zendri::ui
