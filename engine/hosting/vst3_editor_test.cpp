/*
 * Drives the editor functions and the frame against a scripted view, so no real window is needed.
 * The view records what reaches it, and its fields choose what it answers. Most tests build an
 * Editor, whose constructor ties the view, a frame and a recording host callback together; a
 * resize then passes through the callback and the view's onSize, and the test reads both ends. The
 * reference and timer test uses a bare frame and the shared run loop instead.
 */
#include "engine/hosting/vst3_editor.h"

#include <gtest/gtest.h>

#include <thread>

namespace zendri {
namespace {

using namespace Steinberg;

// A view that records what the host asks of it and can answer as a
// misbehaving plug-in would.
class FakeView final : public IPlugView {
public:
    tresult queryInterface(const TUID iid, void** obj) override {
        if (uid_equal(iid, FUnknown::iid) || uid_equal(iid, IPlugView::iid)) {
            *obj = this;
            addRef();
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    // Counting is all these two do: the view lives inside its owner or on the stack, so reaching
    // zero must not delete it.
    uint32 addRef() override { return ++refs; }
    uint32 release() override { return --refs; }
    tresult isPlatformTypeSupported(FIDString) override { return kResultOk; }
    tresult attached(void*, FIDString type) override {
        // Recorded whatever the answer will be, so a platform that is still empty proves attached
        // was not called.
        platform = type;
        return attach_result;
    }
    tresult removed() override { return removed_result; }
    tresult onWheel(float) override { return kResultOk; }
    tresult onKeyDown(char16, int16, int16) override { return kResultOk; }
    tresult onKeyUp(char16, int16, int16) override { return kResultOk; }
    tresult getSize(ViewRect* r) override {
        *r = size;
        return kResultOk;
    }
    tresult onSize(ViewRect* r) override {
        ++on_size_calls;
        size = *r;
        // Plays a plug-in that insists on its own width: with 512 here, a request for 500 by 300
        // leaves 512 by 300 for getSize. Zero turns this off.
        if (settle_width) size.right = size.left + settle_width;
        // Some editors ask for a new size from inside onSize.
        if (ask_from_on_size && frame) frame->resizeView(this, r);
        return kResultOk;
    }
    tresult onFocus(TBool) override { return kResultOk; }
    tresult setFrame(IPlugFrame* f) override {
        // Kept without a reference, so a frame's count is not raised by the view, and the pointer
        // must be cleared before the frame goes.
        frame = f;
        return kResultOk;
    }
    tresult canResize() override { return resizable ? kResultTrue : kResultFalse; }
    tresult checkSizeConstraint(ViewRect*) override { return kResultOk; }

    int refs = 1;
    ViewRect size{0, 0, 800, 600};
    std::string platform;
    tresult attach_result = kResultOk, removed_result = kResultOk;
    int on_size_calls = 0;
    int settle_width = 0;
    bool ask_from_on_size = false;
    bool resizable = true;
    IPlugFrame* frame = nullptr;
};

struct Editor {
    FakeView view;
    // Held by its creation reference. The frame's destructor is private, so release is the only
    // way to end it.
    VST3PlugFrame* frame = new VST3PlugFrame();
    std::vector<std::pair<int, int>> host_sizes;
    bool host_accepts = true;
    Editor() {
        frame->view = &view;
        // The thread that builds the Editor plays the GUI thread for the frame's check.
        frame->ui_thread = std::this_thread::get_id();
        frame->active = true;
        // The lambda holds this Editor's address, so an Editor must not be copied or moved. A size
        // is recorded even when the host then refuses it.
        frame->resize_callback = [this](int w, int h) {
            host_sizes.emplace_back(w, h);
            return host_accepts;
        };
        view.setFrame(frame);
    }
    ~Editor() {
        // A completed close leaves frame null, which keeps it from being released twice. This body
        // runs before the members are destroyed, so the view outlives the release.
        if (frame) frame->release();
    }
    ViewRect rect(int w, int h) { return ViewRect(0, 0, w, h); }
};

TEST(Vst3Editor, AttachChecksTheContainerAgainstTheExpectedSize) {
    struct Case {
        int container_w, container_h;
        bool attaches;
    };
    // A difference of one per side passes, as 801 by 599 does against 800 by 600. A difference of
    // two on a single side fails, tried once above in width and once below in height.
    for (const Case c : {Case{801, 599, true}, Case{802, 600, false}, Case{800, 598, false}}) {
        Editor e;
        std::string error;
        auto container = [&](int& w, int& h) {
            w = c.container_w;
            h = c.container_h;
            return true;
        };
        EXPECT_EQ(attach_vst3_editor(&e.view, e.frame, 77, "X11EmbedWindowID", container, 800, 600, error), c.attaches);
        if (c.attaches) {
            EXPECT_EQ(e.view.platform, "X11EmbedWindowID");
            EXPECT_EQ(e.view.on_size_calls, 1) << "snapped to its container";
            // The view ends at the container's real width, 801, and not at the expected 800.
            EXPECT_EQ(e.view.size.getWidth(), c.container_w);
        } else {
            EXPECT_EQ(error, "the editor's container is " + std::to_string(c.container_w) + " by " +
                                 std::to_string(c.container_h) + ", not the 800 by 600 it was sized to");
            EXPECT_TRUE(e.view.platform.empty()) << "the plug-in never saw the parent";
        }
    }
    Editor refused;
    refused.view.attach_result = kResultFalse;
    std::string error;
    // No size callback is given here, which leaves the plug-in's own refusal as the reason to
    // fail.
    EXPECT_FALSE(attach_vst3_editor(&refused.view, refused.frame, 77, "X11EmbedWindowID", {}, 0, 0, error));
}

TEST(Vst3Editor, ResizeViewFromInsideOnSizeTellsTheHostOnce) {
    Editor e;
    e.view.ask_from_on_size = true;
    ViewRect r = e.rect(500, 400);
    EXPECT_EQ(e.frame->resizeView(&e.view, &r), kResultOk);
    // The first entry comes from the outer call, the second from the request the view makes inside
    // onSize. Both reach the host, but only the outer one goes on to onSize.
    EXPECT_EQ(e.host_sizes, (std::vector<std::pair<int, int>>{{500, 400}, {500, 400}}));
    EXPECT_EQ(e.view.on_size_calls, 1) << "no second onSize for the nested request";

    // Refused by the host: no onSize.
    e.host_accepts = false;
    e.view.ask_from_on_size = false;
    EXPECT_EQ(e.frame->resizeView(&e.view, &r), kResultFalse);
    // Still the 1 from the accepted request, as the counter is not reset.
    EXPECT_EQ(e.view.on_size_calls, 1);

    FakeView other;
    EXPECT_EQ(e.frame->resizeView(&other, &r), kResultFalse) << "not the frame's view";
    ViewRect empty = e.rect(0, 10);
    EXPECT_EQ(e.frame->resizeView(&e.view, &empty), kResultFalse);
}

TEST(Vst3Editor, ResizeViewOffTheUiThreadIsRefused) {
    Editor e;
    ViewRect r = e.rect(500, 400);
    testing::internal::CaptureStderr();
    tresult result = kResultOk;
    // Joining at once keeps the captured locals alive and makes result readable here without a
    // lock.
    std::thread([&] { result = e.frame->resizeView(&e.view, &r); }).join();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, kResultFalse);
    // The refusal has to come before the host callback, which would otherwise run on the wrong
    // thread.
    EXPECT_TRUE(e.host_sizes.empty());
    EXPECT_NE(err.find("VST3PlugFrame::resizeView called OFF the UI thread"), std::string::npos);
}

TEST(Vst3Editor, HostResizeFollowsThePlugInsOwnSize) {
    Editor e;
    auto cb = e.frame->resize_callback;
    // A zero width is not a usable size: the view's current 800 by 600 comes back and nothing is
    // asked of it.
    EXPECT_EQ(resize_vst3_editor(&e.view, e.frame, 0, 500, cb), (std::pair<int, int>{800, 600}));
    EXPECT_EQ(e.view.on_size_calls, 0);

    e.view.settle_width = 512;
    // The host hears the 500 by 300 it asked for and then the 512 by 300 the view settled on,
    // which is also the result.
    EXPECT_EQ(resize_vst3_editor(&e.view, e.frame, 500, 300, cb), (std::pair<int, int>{512, 300}));
    EXPECT_EQ(e.host_sizes, (std::vector<std::pair<int, int>>{{500, 300}, {512, 300}}));

    e.view.resizable = false;
    // A view that cannot be resized keeps its 512 by 300, and with no view the answer is 0 by 0.
    EXPECT_EQ(resize_vst3_editor(&e.view, e.frame, 700, 700, cb), (std::pair<int, int>{512, 300}));
    EXPECT_EQ(resize_vst3_editor(nullptr, e.frame, 700, 700, cb), (std::pair<int, int>{0, 0}));
}

TEST(Vst3Editor, CloseReleasesViewAndFrameAndKeepsThemWhenRemovedIsRefused) {
    Editor e;
    // Close gives back one view reference, so the count goes from 1 to 2 here and ends at 1 again.
    e.view.addRef();  // the node's reference
    IPlugView* view = &e.view;
    bool attached = true;
    e.view.removed_result = kResultFalse;
    EXPECT_THROW(close_vst3_editor(view, e.frame, attached), std::runtime_error);
    EXPECT_TRUE(attached);
    EXPECT_NE(view, nullptr);
    EXPECT_NE(e.frame, nullptr);

    e.view.removed_result = kResultOk;
    // The failed close left view, frame and flag whole, so the same arguments serve for a second
    // try.
    close_vst3_editor(view, e.frame, attached);
    EXPECT_FALSE(attached);
    EXPECT_EQ(view, nullptr);
    EXPECT_EQ(e.frame, nullptr) << "the frame's last reference went";
    EXPECT_EQ(e.view.frame, nullptr);
    EXPECT_EQ(e.view.refs, 1);
    close_vst3_editor(view, e.frame, attached);  // nothing left: nothing happens
}

TEST(Vst3Editor, FrameOffersTheRunLoopAndCountsReferences) {
    VST3PlugFrame* frame = new VST3PlugFrame();
    void* obj = nullptr;
    ASSERT_EQ(frame->queryInterface(Linux::IRunLoop::iid, &obj), kResultOk);
    // One reference from creation and one from the query.
    EXPECT_EQ(frame->references.load(), 2);
    // The frame has two interface bases, so the void pointer must be cast back to the very one
    // that was asked for.
    static_cast<Linux::IRunLoop*>(obj)->release();
    EXPECT_EQ(frame->queryInterface(IPlugView::iid, &obj), kNoInterface);
    EXPECT_EQ(obj, nullptr);

    // Lives on the stack and never deletes itself, so it has to be unregistered before the test
    // returns.
    struct Timer final : Linux::ITimerHandler {
        tresult queryInterface(const TUID, void**) override { return kNoInterface; }
        uint32 addRef() override { return ++refs; }
        uint32 release() override { return --refs; }
        void onTimer() override { ++ticks; }
        int refs = 1, ticks = 0;
    } timer;
    // The loop is shared, so its size is compared with this starting value and not with zero.
    const std::size_t before = EditorRunLoop::main().size();
    EXPECT_EQ(frame->registerTimer(&timer, 1), kResultOk);
    EXPECT_EQ(timer.refs, 2);
    // Longer than the 1 ms interval, so the timer is due. The single run_due then gives one tick,
    // although about three intervals have passed.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    EditorRunLoop::main().run_due();
    EXPECT_EQ(timer.ticks, 1);
    EXPECT_EQ(frame->unregisterTimer(&timer), kResultOk);
    EXPECT_EQ(timer.refs, 1) << "the run loop gives the timer back";
    EXPECT_EQ(frame->unregisterTimer(&timer), kInvalidArgument);
    EXPECT_EQ(EditorRunLoop::main().size(), before);
    frame->release();
}

TEST(Vst3Editor, RequireClosedEditor) {
    EXPECT_NO_THROW(require_closed_editor(false));
    EXPECT_THROW(
        {
            try {
                require_closed_editor(true);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Close the native editor on the GUI thread before destroying its plugin");
                // Rethrown so that the outer EXPECT_THROW can check the type after the text was
                // checked here.
                throw;
            }
        },
        std::runtime_error);
}

}  // namespace
}  // namespace zendri
