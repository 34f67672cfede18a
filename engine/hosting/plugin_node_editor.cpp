// The plug-in node's editor: a VST3 view attached through the engine's frame,
// or a CLAP GUI driven by its instance's editor lifecycle. GUI thread only.
#include <cstdio>
#include <stdexcept>

#include "engine/hosting/clap_plugin_instance.h"
#include "engine/hosting/plugin_node.h"
#include "engine/hosting/vst3_editor.h"
#include "engine/hosting/vst3_plugin_instance.h"

namespace zendri {

using namespace Steinberg;

namespace {

// X11 is the window system editors embed into here.
constexpr const char* kPlatformType = kPlatformTypeX11EmbedWindowID;

}  // namespace

// A sandboxed node reports no editor before either format is asked; a node with no instance of
// either kind falls through to false.
bool PluginNode::has_editor() const {
    if (is_sandboxed) return false;
    if (CLAPPluginInstance* c = clap_instance()) return c->has_editor();
    if (VST3PluginInstance* v = vst3_instance()) return v->has_editor();
    return false;
}

// Broader than editor_open(): a view created but not yet attached, a callback still on the stack
// or an editor held by the backend counts too. With the editor closed and one callback running,
// the count is 1 and the answer is still true.
bool PluginNode::editor_in_use() const {
    return editor_open() || editor_view_held_.load(std::memory_order_acquire) ||
           editor_callbacks_running_.load(std::memory_order_acquire) > 0 || (backend && backend->editor_exists());
}

// Wraps a host callback so that editor_callbacks_running_ is above zero for as long as it runs,
// which editor_in_use() reads. The wrapper captures this, so it must not be called after the node
// is gone.
template <class R, class... A>
std::function<R(A...)> PluginNode::counted_editor_callback(std::function<R(A...)> callback) {
    // An empty callback stays empty. Wrapped, it would test as set, and callers that check before
    // calling would run into std::bad_function_call.
    if (!callback) return callback;
    return [this, callback = std::move(callback)](A... args) -> R {
        struct Running {
            std::atomic<int>& count;
            explicit Running(std::atomic<int>& c) : count(c) { count.fetch_add(1, std::memory_order_acq_rel); }
            // Counting down in a destructor covers a callback that throws as well as one that
            // returns; nested callbacks simply count 2, then 1, then 0.
            ~Running() { count.fetch_sub(1, std::memory_order_acq_rel); }
        } running(editor_callbacks_running_);
        return callback(args...);
    };
}

// Repeated calls are harmless for VST3: an existing view is kept, and the result says whether
// there is one.
bool PluginNode::create_editor_view() {
    std::unique_lock<ControlMutex> lock;
    render_guard_or_throw(lock, "create_editor_view");
    if (editor_open()) return true;
    if (CLAPPluginInstance* c = clap_instance()) return c->create_editor();
    VST3PluginInstance* v = vst3_instance();
    if (!v) return false;
    if (!editor_view) {
        // A size read from an earlier view says nothing of a new one: until
        // the host reads this view's, the attach has no size to check against.
        editor_size_cache = {0, 0};
        editor_view = v->create_view();
        note_editor_view();
        if (editor_view) trace_editor_lifetime("view_created", editor_view, editor_frame);
    }
    return editor_view != nullptr;
}

// Creates the view if the caller has not, then embeds it in the parent window. Returns true at
// once when an editor is already open, without looking at the parent passed.
bool PluginNode::attach_editor_view(std::uint64_t parent, double content_scale) {
    std::unique_lock<ControlMutex> lock;
    render_guard_or_throw(lock, "attach_editor_view");
    if (editor_open()) return true;
    if (!native_view_handle_valid(parent)) {
        last_error = "attach_editor_view refused: parent handle is not a valid X11 window (offscreen platform?)";
        std::fprintf(stderr, "[zendri] PluginNode::attach_editor_view: %s\n", last_error.c_str());
        return false;
    }
    set_native_view_clips_to_bounds(parent);
    if (CLAPPluginInstance* c = clap_instance()) {
        if (!create_editor_view()) return false;
        c->set_gui_child_view_counter([](std::uint64_t view) { return native_view_child_count(view); });
        if (!c->attach_editor(parent)) return false;
        set_editor_open(true);
        return true;
    }
    VST3PluginInstance* v = vst3_instance();
    if (!v) return false;
    if (!editor_view && !create_editor_view()) return false;
    // The scale goes in before the attach, so the view can size itself for it. Zero or less leaves
    // the scale alone, which is what open_editor() passes.
    if (content_scale > 0) set_editor_content_scale(content_scale);
    if (!editor_frame) {
        editor_frame = new VST3PlugFrame();
        trace_editor_lifetime("frame_created", editor_view, editor_frame);
    }
    // The frame is filled in before setFrame(), because from then on the plug-in may ask it for a
    // resize.
    editor_frame->view = editor_view;
    editor_frame->resize_callback = [this](int w, int h) {
        // Runs a copy, since the callback may replace or clear the member, as close_editor() does,
        // and a std::function must not be destroyed while it executes. Looking it up per call also
        // lets a callback set after the attach take effect.
        const std::function<bool(int, int)> cb = editor_resize_callback;
        return cb ? cb(w, h) : false;
    };
    editor_frame->ui_thread = std::this_thread::get_id();
    editor_frame->active = true;
    const tresult framed = editor_view->setFrame(editor_frame);
    trace_editor_lifetime("setFrame", editor_view, editor_frame, framed);
    std::string error;
    const bool ok = attach_vst3_editor(
        editor_view, editor_frame, parent, kPlatformType,
        [parent](int& w, int& h) { return native_view_size(parent, w, h); }, editor_size_cache.first,
        editor_size_cache.second, error);
    if (ok) {
        editor_attached = true;
        set_editor_open(true);
        return true;
    }
    // An attach that fails without a message leaves last_error as it was.
    if (!error.empty()) {
        last_error = "attach_editor_view refused: " + error;
        std::fprintf(stderr, "[zendri] PluginNode::attach_editor_view: %s\n", last_error.c_str());
    }
    // A failed attach gives up the view too, so the next attempt begins with a new one.
    close_vst3_editor(editor_view, editor_frame, editor_attached);
    note_editor_view();
    return false;
}

bool PluginNode::open_editor(std::uint64_t parent) {
    if (!create_editor_view()) return false;
    if (attach_editor_view(parent, 0.0)) return true;
    // An attach refused for its parent handle returns before its own cleanup, so the view created
    // above is closed here.
    if (editor_view && !editor_attached) close_vst3_editor(editor_view, editor_frame, editor_attached);
    note_editor_view();
    return false;
}

void PluginNode::close_editor() {
    std::unique_lock<ControlMutex> lock;
    render_guard_or_throw(lock, "close_editor");
    CLAPPluginInstance* c = clap_instance();
    if (c)
        c->close_editor();
    else if (editor_view)
        close_vst3_editor(editor_view, editor_frame, editor_attached);
    note_editor_view();
    // The callbacks last for one editor session: a host that reopens the editor has to set them
    // again.
    editor_resize_callback = nullptr;
    editor_visibility_callback = nullptr;
    editor_closed_callback = nullptr;
    if (c) {
        c->set_gui_resize_callback(nullptr);
        c->set_gui_visibility_callback(nullptr);
        c->set_gui_closed_callback(nullptr);
    }
    set_editor_open(false);
}

// The requested size applies only to an attached VST3 view. Before that, the view's own size is
// read into the cache that the attach checks against: asked for 800x600, a view whose rectangle is
// 640x480 yields {640, 480}.
std::pair<int, int> PluginNode::resize_editor(int width, int height) {
    std::unique_lock<ControlMutex> lock;
    render_guard_or_throw(lock, "resize_editor");
    if (CLAPPluginInstance* c = clap_instance()) return c->resize_editor(width, height);
    if (!editor_view) return {0, 0};
    if (editor_attached) return resize_vst3_editor(editor_view, editor_frame, width, height, editor_resize_callback);
    ViewRect r;
    editor_size_cache = editor_view->getSize(&r) == kResultOk ? std::pair<int, int>{r.getWidth(), r.getHeight()}
                                                             : std::pair<int, int>{0, 0};
    return editor_size_cache;
}

std::pair<int, int> PluginNode::editor_size() {
    if (CLAPPluginInstance* c = clap_instance()) return c->editor_size();
    ViewRect r;
    // A failed read returns {0, 0} but keeps the cached size, whereas resize_editor() overwrites
    // it with zeros.
    if (!editor_view || editor_view->getSize(&r) != kResultOk) return {0, 0};
    editor_size_cache = {r.getWidth(), r.getHeight()};
    return editor_size_cache;
}

bool PluginNode::editor_can_resize() {
    if (CLAPPluginInstance* c = clap_instance()) return c->editor_can_resize();
    return editor_view && editor_view->canResize() == kResultTrue;
}

bool PluginNode::set_editor_content_scale(double scale) {
    // Written as !(scale > 0) so that NaN is refused along with zero and negatives.
    if (!editor_view || !(scale > 0) || !vst3_instance()) return false;
    // Content scaling is an optional VST3 interface; a view without it gives false, which
    // attach_editor_view() ignores.
    auto support = query<IPlugViewContentScaleSupport>(editor_view);
    return support && support->setContentScaleFactor(static_cast<float>(scale)) == kResultOk;
}

void PluginNode::set_editor_resize_callback(std::function<bool(int, int)> callback) {
    editor_resize_callback = counted_editor_callback(std::move(callback));
    if (CLAPPluginInstance* c = clap_instance()) c->set_gui_resize_callback(editor_resize_callback);
}

void PluginNode::set_editor_visibility_callback(std::function<void(bool)> callback) {
    editor_visibility_callback = counted_editor_callback(std::move(callback));
    if (CLAPPluginInstance* c = clap_instance()) c->set_gui_visibility_callback(editor_visibility_callback);
}

void PluginNode::set_editor_closed_callback(std::function<void()> callback) {
    editor_closed_callback = counted_editor_callback(std::move(callback));
    if (CLAPPluginInstance* c = clap_instance())
        c->set_gui_closed_callback([this] {
            // Marked closed before the host hears of it, so its callback already finds
            // editor_open() false.
            set_editor_open(false);
            if (const std::function<void()> cb = editor_closed_callback) cb();
        });
}

bool PluginNode::service_editor_events() {
    // Timers and descriptors of every open editor, VST3 ones included.
    EditorRunLoop::main().run_due();
    // The values blocks took reach a VST3 controller here, on its own thread.
    if (VST3PluginInstance* v = vst3_instance()) v->deliver_controller_changes();
    CLAPPluginInstance* c = clap_instance();
    if (!c) return true;
    std::unique_lock<ControlMutex> lock;
    // Returns false instead of throwing when a render is in the way; the run loop and the VST3
    // controller were already served above.
    if (render_blocks_edit(lock, "service_editor_events")) return false;
    c->service_editor_events();
    return true;
}

// True for CLAP only, the one format whose instance has editor events of its own to service.
bool PluginNode::editor_events_supported() const { return clap_instance() != nullptr; }

bool PluginNode::editor_show_refused_but_attached() const {
    const CLAPPluginInstance* c = clap_instance();
    return c && c->gui_show_refused_but_attached();
}

}  // namespace zendri
