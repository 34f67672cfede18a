// The built bundle's editor in a real X11 window: a small host loads the
// bundle, opens the plug-in view in a window on a private X server, sees the
// editor draw, resizes it, and removes it while the engine holds a parameter
// in a gesture (the host is told the gesture ended).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "adapters/eq/ids.h"
#include "engine/control/control_tables.h"
#include "tests/support/vst3_bundle_host.h"
#include "tests/support/x_child_test.h"
#include "tests/support/x_host_loop.h"

namespace zendri::eq::vst3 {
namespace {

using namespace Steinberg;
using namespace Steinberg::Vst;
using namespace zendri::test::vst3_host;

const std::string kBinary = std::string(ZENDRI_EQ_BUNDLE) + "/Contents/x86_64-linux/Zendri EQ.so";
constexpr unsigned long kHostGreen = 0x00C800;

TEST(EqEditorWindowChild, DISABLED_HostedInAnX11Window) {
    BundleModule bundle;
    ASSERT_TRUE(bundle.open(kBinary)) << bundle.error;
    IPtr<IPluginFactory> factory(bundle.get_factory(), false);
    Host host;
    Handler handler;
    EffectHalves halves;
    ASSERT_EQ(halves.open(factory.get(), kProcessorId.data, kControllerId.data, &host), "");
    halves.connect(&handler);
    IPtr<IComponent>& component = halves.component;
    IPtr<IEditController>& controller = halves.controller;

    zendri::test::HostWindow window(1080, 750, kHostGreen);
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
    EXPECT_TRUE(run_until([&] { return window.pixel(540, 375) != kHostGreen; }, 120)) << "the editor never showed";

    ViewRect bigger(0, 0, 1400, 900);
    window.resize(1400, 900);
    ASSERT_EQ(view->onSize(&bigger), kResultOk);
    EXPECT_TRUE(run_until([&] { return window.pixel(1350, 860) != kHostGreen; }, 120)) << "not resized";

    // The engine holds band 1's gain in a gesture: the host hears it begin,
    // and end when the editor closes.
    IPtr<IHostControl> face = query<IHostControl>(component.get());
    ASSERT_TRUE(face);
    const ZEQ_Control* t = face->hostControl(1, 128);
    ZEQ_Observation* o = new ZEQ_Observation{};
    o->size = sizeof *o;
    o->version = 1;
    ASSERT_EQ(t->observe(t->context, o), 0u);
    uint64_t owner = 0;
    ASSERT_EQ(t->owner_token(t->context, &owner), 0u);
    ZEQ_Value held{0x10003, 0, 0};
    ZEQ_Command c{sizeof(ZEQ_Command), 1, 1, ZEQ_ORIGIN_HOST_CONTROL, o->epoch, 0, ZEQ_ANY_GENERATION, owner, 1, 0, 0,
                  0, &held};
    ZEQ_Receipt r{};
    r.size = sizeof r;
    ASSERT_LE(t->command(t->context, &c, &r), 1u);
    ASSERT_EQ(t->observe(t->context, o), 0u);
    delete o;
    EXPECT_EQ(handler.calls, (std::vector<std::string>{"begin 65539"}));
    ASSERT_EQ(view->removed(), kResultOk);
    EXPECT_EQ(handler.calls.back(), "end 65539");
    EXPECT_TRUE(frame.timers.empty());
    window.clear();
    EXPECT_TRUE(run_until([&] { return window.pixel(540, 375) == kHostGreen; }, 120)) << "the editor stayed";
    view.reset();

    halves.close();
    factory.reset();
    EXPECT_TRUE(bundle.exit());
}

TEST(EqEditorWindow, AHostShowsResizesAndRemovesTheEditorInAnX11Window) {
    zendri::test::run_child_on_x_server("EqEditorWindowChild.DISABLED_HostedInAnX11Window", 60);
}

}  // namespace
}  // namespace zendri::eq::vst3
