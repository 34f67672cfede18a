// The built bundle's editor in a real X11 window: a small host loads the
// bundle through its link, opens the plug-in view in a window on a private
// X server, sees the editor draw and follow the processor's readbacks,
// resizes it and removes it.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "adapters/amp/ids.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vst3_bundle_host.h"
#include "tests/support/x_child_test.h"
#include "tests/support/x_host_loop.h"

namespace zendri::amp::vst3 {
namespace {

using namespace Steinberg;
using namespace Steinberg::Vst;
using namespace zendri::test::vst3_host;

const std::string kBinary = std::string(ZENDRI_AMP_BUNDLE_LINK) + "/Contents/x86_64-linux/Zendri Amp.so";
constexpr unsigned long kHostGreen = 0x00C800;

// Counts the processor's readbacks on their way to the controller.
class Counting final : public zendri::test::vst3_host::Fixed<IConnectionPoint> {
public:
    explicit Counting(IConnectionPoint* target) : target_(target) {}
    tresult connect(IConnectionPoint*) override { return kResultOk; }
    tresult disconnect(IConnectionPoint*) override { return kResultOk; }
    tresult notify(IMessage* message) override {
        ++count;
        return target_->notify(message);
    }
    int count = 0;

private:
    IConnectionPoint* target_;
};

// The bundle's two halves with a user folder of their own, connected
// through the host, set up and active.
struct ActiveAmp {
    zendri::test::TempDir user;
    BundleModule bundle;
    IPtr<IPluginFactory> factory;
    Host host;
    EffectHalves halves;
    IPtr<IAudioProcessor> processor;

    // "" once active; `peer` makes what stands between the halves, if any.
    std::string open(IComponentHandler* handler,
                     const std::function<IConnectionPoint*(IConnectionPoint*)>& peer = {}) {
        setenv("ZENDRI_AMP_USER_DATA_DIR", user.path().c_str(), 1);
        if (!bundle.open(kBinary)) return bundle.error;
        factory = IPtr<IPluginFactory>(bundle.get_factory(), false);
        const std::string opened = halves.open(factory.get(), kProcessorId.data, kControllerId.data, &host);
        if (!opened.empty()) return opened;
        halves.connect(handler, peer ? peer(halves.to_controller.get()) : nullptr);
        processor = query<IAudioProcessor>(halves.component.get());
        ProcessSetup setup{kRealtime, kSample32, 512, 48000.0};
        if (!processor || processor->setupProcessing(setup) != kResultOk ||
            halves.component->setActive(true) != kResultOk)
            return "not activated";
        return "";
    }
    // True when the amp stopped and the bundle let go.
    bool close() {
        const bool stopped = halves.component->setActive(false) == kResultOk;
        processor.reset();
        halves.close();
        factory.reset();
        return bundle.exit() && stopped;
    }
};

TEST(AmpEditorWindowChild, DISABLED_HostedInAnX11Window) {
    ActiveAmp amp;
    Handler handler;
    std::optional<Counting> readbacks;
    ASSERT_EQ(amp.open(&handler, [&](IConnectionPoint* controller) { return &readbacks.emplace(controller); }), "");
    IPtr<IEditController>& controller = amp.halves.controller;

    zendri::test::HostWindow window(840, 520, kHostGreen);
    ASSERT_TRUE(window.ok());
    void* const parent = reinterpret_cast<void*>(window.id());

    HostFrame frame;
    IPtr<IPlugView> view(controller->createView("editor"), false);
    ASSERT_TRUE(view);
    ASSERT_EQ(view->setFrame(&frame), kResultTrue);
    ASSERT_EQ(view->attached(parent, kPlatformTypeX11EmbedWindowID), kResultOk);
    EXPECT_EQ(view->attached(parent, kPlatformTypeX11EmbedWindowID), kResultFalse);
    ASSERT_EQ(frame.timers.size(), 1u);
    auto run_until = [&](const std::function<bool()>& done, double seconds) {
        return window.run_until([&] { frame.fire(); }, done, seconds);
    };
    EXPECT_TRUE(run_until([&] { return window.pixel(420, 260) != kHostGreen; }, 120))
        << "the editor never showed";
    // The shown editor polls the processor through the controller.
    EXPECT_TRUE(run_until([&] { return readbacks->count > 0; }, 120)) << "the editor never read the amp";

    ViewRect bigger(0, 0, 1200, 800);
    window.resize(1200, 800);
    ASSERT_EQ(view->onSize(&bigger), kResultOk);
    EXPECT_TRUE(run_until([&] { return window.pixel(1150, 760) != kHostGreen; }, 120))
        << "not resized";

    ASSERT_EQ(view->removed(), kResultOk);
    EXPECT_TRUE(frame.timers.empty());
    window.clear();
    EXPECT_TRUE(run_until([&] { return window.pixel(420, 260) == kHostGreen; }, 120))
        << "the editor stayed";
    view.reset();
    EXPECT_TRUE(amp.close());
}

// A host that takes a gesture's start as its cue to close the editor.
class ClosingHandler final : public zendri::test::vst3_host::Fixed<IComponentHandler> {
public:
    tresult beginEdit(ParamID) override {
        ++begins;
        if (on_begin) on_begin();
        return kResultOk;
    }
    tresult performEdit(ParamID, ParamValue) override { return kResultOk; }
    tresult endEdit(ParamID) override { return kResultOk; }
    tresult restartComponent(int32) override { return kResultOk; }
    std::function<void()> on_begin;
    int begins = 0;
};

// A click on a knob starts a gesture: the host removes and releases the view
// inside its answer, returning or running its loop there. The window that
// delivered the click, and the editor it runs in, outlive that event (a
// memory checker sees any touch after) and go once it returned.
TEST(AmpEditorWindowChild, DISABLED_RemovedByTheHostInsideItsOwnClick) {
    ActiveAmp amp;
    ClosingHandler handler;
    ASSERT_EQ(amp.open(&handler), "");
    zendri::test::HostWindow window(840, 520, kHostGreen);
    ASSERT_TRUE(window.ok());
    void* const parent = reinterpret_cast<void*>(window.id());
    for (bool pumps : {false, true}) {
        SCOPED_TRACE(pumps ? "the host pumps its loop inside" : "the host returns");
        HostFrame frame;
        auto run_until = [&](const std::function<bool()>& done, double seconds) {
            return window.run_until([&] { frame.fire(); }, done, seconds);
        };
        IPtr<IPlugView> view(amp.halves.controller->createView("editor"), false);
        ASSERT_TRUE(view);
        ASSERT_EQ(view->setFrame(&frame), kResultTrue);
        ASSERT_EQ(view->attached(parent, kPlatformTypeX11EmbedWindowID), kResultOk);
        EXPECT_TRUE(run_until([&] { return window.pixel(420, 260) != kHostGreen; }, 120)) << "the editor never showed";
        handler.begins = 0;
        handler.on_begin = [&] {
            if (!view) return;
            view->removed();
            view.reset();
            if (pumps)
                for (int i = 0; i < 3; ++i) frame.fire();
        };
        // The first of the three knobs under the toolbar, clicked until the
        // editor takes it (it enables its knobs once it has read the amp).
        int ticks = 0;
        EXPECT_TRUE(window.run_until(
            [&] {
                if (view && ticks++ % 20 == 0) window.click_embedded(150, 315);
                frame.fire();
            },
            [&] { return handler.begins > 0; }, 120))
            << "the click never reached a knob";
        EXPECT_EQ(handler.begins, 1);
        EXPECT_FALSE(view);
        window.clear();
        EXPECT_TRUE(run_until([&] { return frame.timers.empty(); }, 120)) << "the removed view's pump stayed";
        EXPECT_TRUE(run_until([&] { return window.pixel(420, 260) == kHostGreen; }, 120)) << "the editor stayed";
        handler.on_begin = nullptr;
    }
    EXPECT_TRUE(amp.close());
}

TEST(AmpEditorWindow, TheHostRemovesTheEditorInsideItsOwnClick) {
    zendri::test::run_child_on_x_server("AmpEditorWindowChild.DISABLED_RemovedByTheHostInsideItsOwnClick", 90);
}

TEST(AmpEditorWindow, AHostShowsResizesAndRemovesTheEditorInAnX11Window) {
    zendri::test::run_child_on_x_server("AmpEditorWindowChild.DISABLED_HostedInAnX11Window", 90);
}

}  // namespace
}  // namespace zendri::amp::vst3
