// A VST3 plug-in's editor inside a view of the host: the frame the engine
// gives the plug-in's view, the attach, resize and close steps, the native
// view helpers and the editor-lifetime trace. Everything here runs on the
// host's GUI thread; the frame checks that for the one call a plug-in may
// make from elsewhere (resizeView).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>

#include "engine/hosting/editor_run_loop.h"
#include "platform/vst3/interfaces.h"

namespace zendri {

// The view's frame; on Linux also the run loop the view's editor asks for.
class VST3PlugFrame final : public Steinberg::IPlugFrame, public Steinberg::Linux::IRunLoop {
public:
    using ResizeCallback = std::function<bool(int, int)>;

    VST3PlugFrame();
    Steinberg::tresult queryInterface(const Steinberg::TUID iid, void** obj) override;
    Steinberg::uint32 addRef() override;
    Steinberg::uint32 release() override;
    Steinberg::tresult resizeView(Steinberg::IPlugView* view, Steinberg::ViewRect* size) override;

    Steinberg::tresult registerEventHandler(Steinberg::Linux::IEventHandler* handler,
                                            Steinberg::Linux::FileDescriptor fd) override;
    Steinberg::tresult unregisterEventHandler(Steinberg::Linux::IEventHandler* handler) override;
    Steinberg::tresult registerTimer(Steinberg::Linux::ITimerHandler* handler,
                                     Steinberg::Linux::TimerInterval milliseconds) override;
    Steinberg::tresult unregisterTimer(Steinberg::Linux::ITimerHandler* handler) override;
    // Drops what the editor left registered (on close).
    void unregister_all();
    std::size_t registered() const { return timers_.size() + handlers_.size(); }

    std::atomic<std::int32_t> references{1};
    Steinberg::IPlugView* view = nullptr;  // not a counted reference
    ResizeCallback resize_callback;
    std::thread::id ui_thread{};
    bool active = false;
    bool in_resize = false;

private:
    ~VST3PlugFrame();
    std::map<Steinberg::Linux::ITimerHandler*, EditorRunLoop::Id> timers_;
    std::map<Steinberg::Linux::IEventHandler*, EditorRunLoop::Id> handlers_;
};

bool attach_vst3_editor(Steinberg::IPlugView* view, VST3PlugFrame* frame, std::uint64_t parent,
                        const char* platform_type, const std::function<bool(int&, int&)>& parent_size,
                        int expected_width, int expected_height, std::string& error);
std::pair<int, int> resize_vst3_editor(Steinberg::IPlugView* view, VST3PlugFrame* frame, int width, int height,
                                       const std::function<bool(int, int)>& callback);
// Throws when the view refuses removed(); view, frame and flag stay then.
void close_vst3_editor(Steinberg::IPlugView*& view, VST3PlugFrame*& frame, bool& attached);

bool native_view_handle_valid(std::uint64_t handle);
bool set_native_view_clips_to_bounds(std::uint64_t handle);
std::int32_t native_view_child_count(std::uint64_t handle);
bool native_view_size(std::uint64_t handle, int& width, int& height);

void trace_editor_lifetime(const char* event, const void* view, const void* frame, std::int64_t result = -999);
// Throws when an editor is still open: a node is not destroyed under it.
void require_closed_editor(bool editor_open);

}  // namespace zendri
