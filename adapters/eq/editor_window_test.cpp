// The built bundle's editor in a real X11 window: a small host loads the
// bundle, opens the plug-in view in a window on a private X server, sees the
// editor draw, resizes it, and removes it while the engine holds a parameter
// in a gesture (the host is told the gesture ended).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "adapters/eq/ids.h"
#include "engine/control/control_tables.h"
#include "tests/support/vst3_test_host.h"
#include "tests/support/x_host_loop.h"
#include "tests/support/x_server.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace zendri::eq::vst3 {
namespace {

using namespace Steinberg;
using namespace Steinberg::Vst;
using zendri::test::vst3_host::Handler;
using zendri::test::vst3_host::Host;
using zendri::test::vst3_host::HostFrame;

const std::string kBinary = std::string(ZENDRI_EQ_BUNDLE) + "/Contents/x86_64-linux/Zendri EQ.so";
constexpr unsigned long kHostGreen = 0x00C800;


TEST(EqEditorWindowChild, DISABLED_HostedInAnX11Window) {
    void* module = dlopen(kBinary.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    auto entry = reinterpret_cast<bool (*)(void*)>(dlsym(module, "ModuleEntry"));
    auto exit = reinterpret_cast<bool (*)()>(dlsym(module, "ModuleExit"));
    auto get_factory = reinterpret_cast<IPluginFactory* (*)()>(dlsym(module, "GetPluginFactory"));
    ASSERT_TRUE(entry && exit && get_factory);
    ASSERT_TRUE(entry(module));
    IPtr<IPluginFactory> factory(get_factory(), false);
    void* obj = nullptr;
    ASSERT_EQ(factory->createInstance(kProcessorId.data, IComponent::iid, &obj), kResultOk);
    IPtr<IComponent> component(static_cast<IComponent*>(obj), false);
    ASSERT_EQ(factory->createInstance(kControllerId.data, IEditController::iid, &obj), kResultOk);
    IPtr<IEditController> controller(static_cast<IEditController*>(obj), false);
    Host host;
    Handler handler;
    ASSERT_EQ(component->initialize(&host), kResultOk);
    ASSERT_EQ(controller->initialize(&host), kResultOk);
    IPtr<IConnectionPoint> to_controller = query<IConnectionPoint>(controller.get());
    IPtr<IConnectionPoint> to_component = query<IConnectionPoint>(component.get());
    to_component->connect(to_controller.get());
    to_controller->connect(to_component.get());
    controller->setComponentHandler(&handler);

    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    const Window parent = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1080, 750, 0, 0, kHostGreen);
    XMapWindow(d, parent);
    XSync(d, False);

    HostFrame frame;
    IPtr<IPlugView> view(controller->createView("editor"), false);
    ASSERT_TRUE(view);
    ASSERT_EQ(view->setFrame(&frame), kResultTrue);
    ASSERT_EQ(view->attached(reinterpret_cast<void*>(parent), kPlatformTypeX11EmbedWindowID), kResultOk);
    EXPECT_EQ(view->attached(reinterpret_cast<void*>(parent), kPlatformTypeX11EmbedWindowID), kResultFalse);
    ASSERT_EQ(frame.timers.size(), 1u);
    auto run_until = [&](const std::function<bool()>& done, double seconds) {
      return zendri::test::run_host_loop(d, [&] { frame.fire(); }, done, seconds);
    };
    EXPECT_TRUE(run_until([&] { return zendri::test::x_pixel(d, parent, 540, 375) != kHostGreen; }, 15)) << "the editor never showed";

    ViewRect bigger(0, 0, 1400, 900);
    XResizeWindow(d, parent, 1400, 900);
    ASSERT_EQ(view->onSize(&bigger), kResultOk);
    EXPECT_TRUE(run_until([&] { return zendri::test::x_pixel(d, parent, 1350, 860) != kHostGreen; }, 10)) << "not resized";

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
    XClearWindow(d, parent);
    EXPECT_TRUE(run_until([&] { return zendri::test::x_pixel(d, parent, 540, 375) == kHostGreen; }, 10)) << "the editor stayed";
    view.reset();

    to_component->disconnect(to_controller.get());
    to_controller->disconnect(to_component.get());
    component->terminate();
    controller->terminate();
    component.reset();
    controller.reset();
    factory.reset();
    XDestroyWindow(d, parent);
    XCloseDisplay(d);
    EXPECT_TRUE(exit());
}

TEST(EqEditorWindow, AHostShowsResizesAndRemovesTheEditorInAnX11Window) {
    if (!zendri::test::x_server_available()) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb)";
    zendri::test::XServer x;
    ASSERT_TRUE(x.running()) << "Xvfb did not start";
    EXPECT_EQ(zendri::test::run_test_child("EqEditorWindowChild.DISABLED_HostedInAnX11Window", x.display(),
                                           {"QT_QPA_PLATFORM=xcb"}, 60),
              0);
}

}  // namespace
}  // namespace zendri::eq::vst3
