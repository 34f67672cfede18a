// The built bundle's editor in a real X11 window: a small host loads the
// bundle through its link, opens the plug-in view in a window on a private
// X server, sees the editor draw and follow the processor's readbacks,
// resizes it and removes it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <functional>

#include "adapters/amp/ids.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vst3_test_host.h"
#include "tests/support/x_host_loop.h"
#include "tests/support/x_server.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace zendri::amp::vst3 {
namespace {

using namespace Steinberg;
using namespace Steinberg::Vst;
using zendri::test::vst3_host::Handler;
using zendri::test::vst3_host::Host;
using zendri::test::vst3_host::HostFrame;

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

TEST(AmpEditorWindowChild, DISABLED_HostedInAnX11Window) {
    zendri::test::TempDir user;
    setenv("ZENDRI_AMP_USER_DATA_DIR", user.path().c_str(), 1);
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
    Counting readbacks(to_controller.get());
    to_component->connect(&readbacks);
    to_controller->connect(to_component.get());
    controller->setComponentHandler(&handler);
    IPtr<IAudioProcessor> processor = query<IAudioProcessor>(component.get());
    ProcessSetup setup{kRealtime, kSample32, 512, 48000.0};
    ASSERT_EQ(processor->setupProcessing(setup), kResultOk);
    ASSERT_EQ(component->setActive(true), kResultOk);

    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    const Window parent = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 840, 520, 0, 0, kHostGreen);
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
    EXPECT_TRUE(run_until([&] { return zendri::test::x_pixel(d, parent, 420, 260) != kHostGreen; }, 15))
        << "the editor never showed";
    // The shown editor polls the processor through the controller.
    EXPECT_TRUE(run_until([&] { return readbacks.count > 0; }, 10)) << "the editor never read the amp";

    ViewRect bigger(0, 0, 1200, 800);
    XResizeWindow(d, parent, 1200, 800);
    ASSERT_EQ(view->onSize(&bigger), kResultOk);
    EXPECT_TRUE(run_until([&] { return zendri::test::x_pixel(d, parent, 1150, 760) != kHostGreen; }, 10))
        << "not resized";

    ASSERT_EQ(view->removed(), kResultOk);
    EXPECT_TRUE(frame.timers.empty());
    XClearWindow(d, parent);
    EXPECT_TRUE(run_until([&] { return zendri::test::x_pixel(d, parent, 420, 260) == kHostGreen; }, 10))
        << "the editor stayed";
    view.reset();

    EXPECT_EQ(component->setActive(false), kResultOk);
    to_component->disconnect(&readbacks);
    to_controller->disconnect(to_component.get());
    component->terminate();
    controller->terminate();
    processor.reset();
    component.reset();
    controller.reset();
    factory.reset();
    XDestroyWindow(d, parent);
    XCloseDisplay(d);
    EXPECT_TRUE(exit());
}

TEST(AmpEditorWindow, AHostShowsResizesAndRemovesTheEditorInAnX11Window) {
    if (!zendri::test::x_server_available()) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb)";
    zendri::test::XServer x;
    ASSERT_TRUE(x.running()) << "Xvfb did not start";
    EXPECT_EQ(zendri::test::run_test_child("AmpEditorWindowChild.DISABLED_HostedInAnX11Window", x.display(),
                                           {"QT_QPA_PLATFORM=xcb"}, 90),
              0);
}

}  // namespace
}  // namespace zendri::amp::vst3
