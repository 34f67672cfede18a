// The built bundle's editor in a real X11 window: a small host loads the
// bundle, creates the processor and controller, opens the plug-in view in a
// window of its own on a private X server and reads back the pixels the view
// shows, before and after a resize and after the view is removed.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <vector>

#include "compressor/vst3/x11_host_window.h"
#include "tests/support/vst3_test_host.h"
#include "tests/support/x_server.h"

namespace zendri::compressor::vst3 {
namespace {

using namespace zendri::test::vst3_host;

const std::string kBinary = std::string(ZENDRI_COMPRESSOR_BUNDLE) + "/Contents/x86_64-linux/Zendri Compressor.so";

using test::kCardDark;
using test::kHostGreen;
using test::kPageDark;
using test::near;

// Runs in a child process on the private X server.
TEST(EditorWindowChild, DISABLED_HostedInAnX11Window) {
  void* module = dlopen(kBinary.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  auto entry = reinterpret_cast<bool (*)(void*)>(dlsym(module, "ModuleEntry"));
  auto exit = reinterpret_cast<bool (*)()>(dlsym(module, "ModuleExit"));
  auto get_factory = reinterpret_cast<IPluginFactory* (*)()>(dlsym(module, "GetPluginFactory"));
  ASSERT_TRUE(entry && exit && get_factory);
  ASSERT_TRUE(entry(module));
  IPtr<IPluginFactory> factory(get_factory(), false);
  ASSERT_TRUE(factory);
  TUID component_id{}, controller_id{};
  for (int32 i = 0; i < factory->countClasses(); ++i) {
    PClassInfo info{};
    ASSERT_EQ(factory->getClassInfo(i, &info), kResultOk);
    if (std::strcmp(info.category, kVstAudioEffectClass) == 0) std::memcpy(component_id, info.cid, 16);
    if (std::strcmp(info.category, kVstComponentControllerClass) == 0) std::memcpy(controller_id, info.cid, 16);
  }
  void* obj = nullptr;
  ASSERT_EQ(factory->createInstance(component_id, IComponent::iid, &obj), kResultOk);
  IPtr<IComponent> component(static_cast<IComponent*>(obj), false);
  ASSERT_EQ(factory->createInstance(controller_id, IEditController::iid, &obj), kResultOk);
  IPtr<IEditController> controller(static_cast<IEditController*>(obj), false);
  Host host;
  Handler handler;
  ASSERT_EQ(component->initialize(&host), kResultOk);
  ASSERT_EQ(controller->initialize(&host), kResultOk);
  IPtr<IConnectionPoint> to_controller = query<IConnectionPoint>(controller.get());
  IPtr<IConnectionPoint> to_component = query<IConnectionPoint>(component.get());
  ASSERT_TRUE(to_controller && to_component);
  to_component->connect(to_controller.get());
  to_controller->connect(to_component.get());
  controller->setComponentHandler(&handler);

  test::HostWindow host_window(1040, 800, test::kHostGreen);
  ASSERT_TRUE(host_window.ok());
  const auto parent = reinterpret_cast<void*>(host_window.id());

  HostFrame frame;
  IPtr<IPlugView> view(controller->createView("editor"), false);
  ASSERT_TRUE(view);
  ASSERT_EQ(view->isPlatformTypeSupported(kPlatformTypeX11EmbedWindowID), kResultTrue);
  ASSERT_EQ(view->setFrame(&frame), kResultTrue);
  ASSERT_EQ(view->attached(parent, kPlatformTypeX11EmbedWindowID), kResultOk);
  EXPECT_EQ(view->attached(parent, kPlatformTypeX11EmbedWindowID), kResultFalse);
  ASSERT_EQ(frame.timers.size(), 1u);  // the view runs its events from the host's loop

  // The host's loop: the view's timers, then the X events, until `done`.
  auto run_until = [&](const std::function<bool()>& done, double seconds) {
    return host_window.run_until([&] { frame.fire(); }, done, seconds);
  };
  auto at = [&](int x, int y) { return host_window.pixel(x, y); };
  const std::string out = (std::filesystem::temp_directory_path() / "zendri-compressor-editor").string();
  std::filesystem::create_directories(out);

  EXPECT_TRUE(run_until([&] { return near(at(6, 500), kPageDark); }, 15)) << "the editor never showed";
  run_until([] { return false; }, 0.3);
  EXPECT_TRUE(near(at(1020, 600), kCardDark));
  host_window.save_png(1040, 800, out + "/window_1040.png");

  // The host offers a size; the view keeps 13:10 and draws the layout scaled.
  ViewRect proposal(0, 0, 1600, 1300);
  ASSERT_EQ(view->checkSizeConstraint(&proposal), kResultTrue);
  EXPECT_EQ(proposal.getWidth(), 1560);
  EXPECT_EQ(proposal.getHeight(), 1200);
  host_window.resize(1560, 1200);
  ASSERT_EQ(view->onSize(&proposal), kResultOk);
  EXPECT_TRUE(run_until([&] { return near(at(1530, 900), kCardDark); }, 10)) << "not resized";
  run_until([] { return false; }, 0.3);
  EXPECT_TRUE(near(at(9, 750), kPageDark));
  EXPECT_TRUE(near(at(1020, 1190), kPageDark));  // 1.5 x (680, 793): below the last card
  host_window.save_png(1560, 1200, out + "/window_1560.png");

  ASSERT_EQ(view->removed(), kResultOk);
  EXPECT_TRUE(frame.timers.empty());
  host_window.clear();
  EXPECT_TRUE(run_until([&] { return near(at(6, 500), kHostGreen); }, 10)) << "the editor stayed";
  view.reset();

  to_component->disconnect(to_controller.get());
  to_controller->disconnect(to_component.get());
  component->terminate();
  controller->terminate();
  component.reset();
  controller.reset();
  factory.reset();
  EXPECT_TRUE(exit());
  dlclose(module);
  // Once its editor has run, the bundle stays in the process, and loading it
  // again finds a working factory.
  void* again = dlopen(kBinary.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(again, nullptr);
  ASSERT_TRUE(entry(again));
  IPtr<IPluginFactory> reloaded(get_factory(), false);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->countClasses(), 2);
  reloaded.reset();
  EXPECT_TRUE(exit());
  dlclose(again);
}

TEST(EditorWindow, AHostShowsResizesAndRemovesTheEditorInAnX11Window) {
  if (!zendri::test::x_server_available()) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb)";
  zendri::test::XServer x;
  ASSERT_TRUE(x.running()) << "Xvfb did not start";
  EXPECT_EQ(zendri::test::run_test_child("EditorWindowChild.DISABLED_HostedInAnX11Window", x.display(),
                                         {"QT_QPA_PLATFORM=xcb"}, 60),
            0);
}

}  // namespace
}  // namespace zendri::compressor::vst3
