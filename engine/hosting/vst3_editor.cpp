/*
 * Embeds a plug-in's editor view in a host window and carries it through attaching, resizing and
 * closing. The frame is the object the plug-in calls back: it takes resize requests and forwards
 * timers and file descriptors to EditorRunLoop::main(). Either side can start a size change, so
 * both raise the frame's in_resize around onSize, which marks a request arriving meanwhile as
 * nested. Closing detaches the view first, then empties and releases the frame, then releases the
 * view. Lifetime steps can be traced to stderr.
 */
#include "engine/hosting/vst3_editor.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "platform/ui/native_view.h"

namespace zendri {

using namespace Steinberg;

namespace {

// Presence alone counts: a variable set to 0 or to nothing also switches the flag on.
bool env_flag(const char* name) { return std::getenv(name) != nullptr; }

bool debug_editor() {
    static const bool on = env_flag("ZENDRI_DEBUG_EDITOR");
    return on;
}

// Numbers views in order of creation, so that two views given the same address one after the other
// can be told apart in the trace. The mutex guards both the map and the counter.
struct Trace {
    std::mutex mutex;
    std::unordered_map<const void*, unsigned long long> generations;
    unsigned long long counter = 0;
};

Trace& trace() {
    // Never deleted, so a trace call made during static destruction still finds it.
    static Trace* t = new Trace();
    return *t;
}

bool close_enough(int a, int b) { return std::abs(a - b) <= 1; }

}  // namespace

void trace_editor_lifetime(const char* event, const void* view, const void* frame, std::int64_t result) {
    static const bool on = env_flag("ZENDRI_DEBUG_EDITOR_LIFETIME");
    if (!on) return;
    Trace& t = trace();
    std::lock_guard<std::mutex> lock(t.mutex);
    const std::string name = event;
    if (name == "view_created") t.generations[view] = ++t.counter;
    const auto it = t.generations.find(view);
    const unsigned long long generation = it == t.generations.end() ? 0 : it->second;
    const long long ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    std::fprintf(stderr,
                 "[editor-lifetime] ns=%lld thread=%zu generation=%llu event=%s view=%p frame=%p result=%lld\n", ns,
                 std::hash<std::thread::id>{}(std::this_thread::get_id()), generation, event, view, frame,
                 static_cast<long long>(result));
    // Erased after printing, so the release line still carries its number. The view may be gone by
    // now; its address serves as a key and is not dereferenced.
    if (name == "view_released") t.generations.erase(view);
}

void require_closed_editor(bool editor_open) {
    if (editor_open) throw std::runtime_error("Close the native editor on the GUI thread before destroying its plugin");
}

bool native_view_handle_valid(std::uint64_t handle) { return ui::native_view_valid(handle); }

// X11 child windows are always clipped to their parent: a valid window needs nothing.
bool set_native_view_clips_to_bounds(std::uint64_t handle) { return ui::native_view_valid(handle); }

std::int32_t native_view_child_count(std::uint64_t handle) { return ui::native_view_child_count(handle); }

bool native_view_size(std::uint64_t handle, int& width, int& height) {
    // Locals take the result so that width and height stay untouched on failure.
    std::int32_t w = 0, h = 0;
    if (!ui::native_view_size(handle, w, h)) return false;
    width = w;
    height = h;
    return true;
}

VST3PlugFrame::VST3PlugFrame() = default;

VST3PlugFrame::~VST3PlugFrame() { unregister_all(); }

// FUnknown and IPlugFrame give the same pointer, while IRunLoop needs its own cast because it is a
// separate base. Success adds a reference that the caller must release.
tresult VST3PlugFrame::queryInterface(const TUID iid, void** obj) {
    if (!obj) return kInvalidArgument;
    if (uid_equal(iid, FUnknown::iid) || uid_equal(iid, IPlugFrame::iid)) {
        *obj = static_cast<IPlugFrame*>(this);
    } else if (uid_equal(iid, Linux::IRunLoop::iid)) {
        // Linux editors run their timers and descriptors on the host's loop.
        *obj = static_cast<Linux::IRunLoop*>(this);
    } else {
        *obj = nullptr;
        return kNoInterface;
    }
    addRef();
    return kResultOk;
}

uint32 VST3PlugFrame::addRef() { return static_cast<uint32>(references.fetch_add(1) + 1); }

uint32 VST3PlugFrame::release() {
    const std::int32_t left = references.fetch_sub(1) - 1;
    if (left == 0) {
        trace_editor_lifetime("frame_destroyed", view, this);
        resize_callback = nullptr;
        delete this;
    }
    // Reads the local count, as the object may already be deleted.
    return static_cast<uint32>(left < 0 ? 0 : left);
}

tresult VST3PlugFrame::resizeView(IPlugView* requester, ViewRect* size) {
    // Closing clears active and view, so a late request from a plug-in that still holds the frame
    // is refused here.
    if (!size || !requester || !active || requester != view) return kResultFalse;
    if (std::this_thread::get_id() != ui_thread) {
        std::fprintf(stderr,
                     "[zendri] VST3PlugFrame::resizeView called OFF the UI thread \xE2\x80\x94 refused (plugin spec "
                     "violation)\n");
        return kResultFalse;
    }
    // Only the extent matters: a rectangle 10, 20, 410, 320 asks for 400 by 300, and onSize gets
    // it moved to 0, 0.
    const int width = size->right - size->left;
    const int height = size->bottom - size->top;
    if (width <= 0 || height <= 0) return kResultFalse;
    if (debug_editor())
        std::fprintf(stderr, "[zendri] IPlugFrame::resizeView %dx%d (ui-thread=yes, nested=%d)\n", width, height,
                     in_resize ? 1 : 0);
    // Attaching and host resizing raise in_resize too, so requests made inside their onSize also
    // end here; another onSize would recurse.
    if (in_resize) {
        // The view is inside our onSize and asks again: tell the host, nothing more.
        if (ResizeCallback cb = resize_callback) cb(width, height);
        return kResultOk;
    }
    in_resize = true;
    ResizeCallback cb = resize_callback;
    // The container changes first. If it refuses, or there is no callback, the view keeps its size
    // and the plug-in is told no.
    if (cb && cb(width, height)) {
        ViewRect r(0, 0, width, height);
        view->onSize(&r);
        in_resize = false;
        return kResultOk;
    }
    in_resize = false;
    return kResultFalse;
}

tresult VST3PlugFrame::registerEventHandler(Linux::IEventHandler* handler, Linux::FileDescriptor fd) {
    if (!handler || fd < 0 || handlers_.count(handler)) return kInvalidArgument;
    // The loop's callback holds a bare pointer, so this reference keeps the handler alive until it
    // is unregistered. A handler can have one descriptor at a time.
    handler->addRef();
    handlers_[handler] = EditorRunLoop::main().add_fd(fd, [handler, fd] { handler->onFDIsSet(fd); });
    return kResultOk;
}

tresult VST3PlugFrame::unregisterEventHandler(Linux::IEventHandler* handler) {
    auto it = handlers_.find(handler);
    if (it == handlers_.end()) return kInvalidArgument;
    // The loop entry goes before the reference, since release may destroy the handler its callback
    // would use.
    EditorRunLoop::main().remove(it->second);
    handlers_.erase(it);
    handler->release();
    return kResultOk;
}

tresult VST3PlugFrame::registerTimer(Linux::ITimerHandler* handler, Linux::TimerInterval milliseconds) {
    if (!handler || timers_.count(handler)) return kInvalidArgument;
    handler->addRef();
    // Capped at one hour, which also fits the 32-bit value: 7200000 becomes 3600000.
    const auto ms = static_cast<std::uint32_t>(std::min<Linux::TimerInterval>(milliseconds, 3600000));
    timers_[handler] = EditorRunLoop::main().add_timer(ms, [handler] { handler->onTimer(); });
    return kResultOk;
}

tresult VST3PlugFrame::unregisterTimer(Linux::ITimerHandler* handler) {
    auto it = timers_.find(handler);
    if (it == timers_.end()) return kInvalidArgument;
    EditorRunLoop::main().remove(it->second);
    timers_.erase(it);
    handler->release();
    return kResultOk;
}

void VST3PlugFrame::unregister_all() {
    while (!timers_.empty()) unregisterTimer(timers_.begin()->first);
    while (!handlers_.empty()) unregisterEventHandler(handlers_.begin()->first);
}

// On false, error holds text only for a container of the wrong size; a null view or a refused
// attach leaves it empty.
bool attach_vst3_editor(IPlugView* view, VST3PlugFrame* frame, std::uint64_t parent, const char* platform_type,
                        const std::function<bool(int&, int&)>& parent_size, int expected_width, int expected_height,
                        std::string& error) {
    error.clear();
    if (!view) return false;
    int cw = 0, ch = 0;
    // Checked before the plug-in is touched, with one pixel of tolerance: for an expected 800, 799
    // passes and 790 is refused.
    if (expected_width >= 1 && expected_height >= 1 && parent_size && parent_size(cw, ch) &&
        (!close_enough(cw, expected_width) || !close_enough(ch, expected_height))) {
        error = "the editor's container is " + std::to_string(cw) + " by " + std::to_string(ch) + ", not the " +
                std::to_string(expected_width) + " by " + std::to_string(expected_height) + " it was sized to";
        trace_editor_lifetime("attach_refused_parent_size", view, frame);
        return false;
    }
    const tresult attached = view->attached(reinterpret_cast<void*>(static_cast<std::uintptr_t>(parent)), platform_type);
    trace_editor_lifetime("attached", view, frame, attached);
    if (attached != kResultOk) return false;

    // Snap the view to its container when the two already agree, so the
    // editor lays itself out for the exact size it is shown at.
    int pw = 0, ph = 0;
    const bool known = parent_size && parent_size(pw, ph);
    ViewRect own;
    const bool own_ok = view->getSize(&own) == kResultOk && own.getWidth() > 0 && own.getHeight() > 0;
    // With no container size to be had, the view's own size stands in, so the comparison below
    // holds and onSize confirms it.
    if (own_ok && !known) {
        pw = own.getWidth();
        ph = own.getHeight();
    }
    // A container of 801 by 600 and a view of 800 by 600 agree, and the view is set to 801. A
    // larger gap skips onSize, yet attaching still succeeds.
    if (own_ok && pw > 0 && ph > 0 && close_enough(pw, own.getWidth()) && close_enough(ph, own.getHeight())) {
        ViewRect r(0, 0, pw, ph);
        if (frame) frame->in_resize = true;
        const tresult sized = view->onSize(&r);
        if (frame) frame->in_resize = false;
        trace_editor_lifetime("onSize_after_attach", view, frame, sized);
    }
    return true;
}

// Returns the size to show: 0 by 0 without a view, the present size when nothing was changed,
// otherwise the size settled on.
std::pair<int, int> resize_vst3_editor(IPlugView* view, VST3PlugFrame* frame, int width, int height,
                                       const std::function<bool(int, int)>& callback) {
    if (!view) return {0, 0};
    ViewRect now;
    std::pair<int, int> current{0, 0};
    if (view->getSize(&now) == kResultOk) current = {now.getWidth(), now.getHeight()};
    if (width < 1 || height < 1 || view->canResize() != kResultTrue) return current;
    ViewRect wanted(0, 0, width, height);
    // The plug-in may rewrite the rectangle: if 1000 by 500 becomes 1000 by 600, container and
    // view both get 600.
    view->checkSizeConstraint(&wanted);
    const int cw = wanted.getWidth(), ch = wanted.getHeight();
    if (cw <= 0 || ch <= 0) return current;
    if (callback && !callback(cw, ch)) return current;
    ViewRect r(0, 0, cw, ch);
    if (frame) frame->in_resize = true;
    const tresult sized = view->onSize(&r);
    if (frame) frame->in_resize = false;
    trace_editor_lifetime("onSize_host_resize", view, frame, sized);
    ViewRect after;
    if (view->getSize(&after) != kResultOk || after.getWidth() <= 0 || after.getHeight() <= 0) return {cw, ch};
    if (after.getWidth() != cw || after.getHeight() != ch) {
        // The plug-in settled on a size of its own: the container follows it.
        if (callback) callback(after.getWidth(), after.getHeight());
        return {after.getWidth(), after.getHeight()};
    }
    return {cw, ch};
}

void close_vst3_editor(IPlugView*& view, VST3PlugFrame*& frame, bool& attached) {
    if (!view) return;
    trace_editor_lifetime("close_requested", view, frame);
    if (attached) {
        const tresult removed = view->removed();
        trace_editor_lifetime("removed", view, frame, removed);
        // Thrown before anything is cleared, so view, frame and attached keep their values and
        // closing can be tried again.
        if (removed != kResultOk) throw std::runtime_error("VST3 removed() refused native editor close");
        attached = false;
    }
    if (frame) {
        const tresult r = view->setFrame(nullptr);
        trace_editor_lifetime("setFrame_null", view, frame, r);
        trace_editor_lifetime("frame_detached", view, frame);
        // The plug-in may still hold references to the frame, so it is emptied and its timers
        // stopped now, without waiting for its destructor.
        frame->active = false;
        frame->view = nullptr;
        frame->resize_callback = nullptr;
        frame->unregister_all();
        VST3PlugFrame* f = frame;
        frame = nullptr;
        const uint32 left = f->release();
        trace_editor_lifetime("frame_released", view, f, left);
    }
    IPlugView* v = view;
    // The caller's pointer is cleared before the release, and a second close then returns at once.
    view = nullptr;
    const uint32 left = v->release();
    trace_editor_lifetime("view_released", v, nullptr, left);
}

}  // namespace zendri
