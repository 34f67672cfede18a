// The built bundle's editor in a real X11 window: a small host loads the
// bundle, creates the processor and controller, opens the plug-in view in a
// window of its own on a private X server and reads back the pixels the view
// shows, before and after a resize and after the view is removed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

#include "tests/support/output_folder.h"
#include "compressor/vst3/x11_host_window.h"
#include "tests/support/vst3_bundle_host.h"
#include "tests/support/x_child_test.h"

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
  BundleModule bundle;
  ASSERT_TRUE(bundle.open(kBinary)) << bundle.error;
  IPtr<IPluginFactory> factory(bundle.get_factory(), false);
  ASSERT_TRUE(factory);
  TUID component_id{}, controller_id{};
  for (int32 i = 0; i < factory->countClasses(); ++i) {
    PClassInfo info{};
    ASSERT_EQ(factory->getClassInfo(i, &info), kResultOk);
    if (std::strcmp(info.category, kVstAudioEffectClass) == 0) std::memcpy(component_id, info.cid, 16);
    if (std::strcmp(info.category, kVstComponentControllerClass) == 0) std::memcpy(controller_id, info.cid, 16);
  }
  Host host;
  Handler handler;
  EffectHalves halves;
  ASSERT_EQ(halves.open(factory.get(), component_id, controller_id, &host), "");
  halves.connect(&handler);
  IPtr<IEditController>& controller = halves.controller;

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
  const std::string out = zendri::test::program_output_folder("compressor-editor");

  EXPECT_TRUE(run_until([&] { return near(at(6, 500), kPageDark); }, 120)) << "the editor never showed";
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
  EXPECT_TRUE(run_until([&] { return near(at(1530, 900), kCardDark); }, 120)) << "not resized";
  run_until([] { return false; }, 0.3);
  EXPECT_TRUE(near(at(9, 750), kPageDark));
  EXPECT_TRUE(near(at(1020, 1190), kPageDark));  // 1.5 x (680, 793): below the last card
  host_window.save_png(1560, 1200, out + "/window_1560.png");

  ASSERT_EQ(view->removed(), kResultOk);
  EXPECT_TRUE(frame.timers.empty());
  host_window.clear();
  EXPECT_TRUE(run_until([&] { return near(at(6, 500), kHostGreen); }, 120)) << "the editor stayed";
  view.reset();

  halves.close();
  factory.reset();
  EXPECT_TRUE(bundle.exit());
  dlclose(bundle.handle);
  // Once its editor has run, the bundle stays in the process, and loading it
  // again finds a working factory.
  void* again = dlopen(kBinary.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(again, nullptr);
  ASSERT_TRUE(bundle.entry(again));
  IPtr<IPluginFactory> reloaded(bundle.get_factory(), false);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->countClasses(), 2);
  reloaded.reset();
  EXPECT_TRUE(bundle.exit());
  dlclose(again);
}

TEST(EditorWindow, AHostShowsResizesAndRemovesTheEditorInAnX11Window) {
  zendri::test::run_child_on_x_server("EditorWindowChild.DISABLED_HostedInAnX11Window", 60);
}

}  // namespace
}  // namespace zendri::compressor::vst3
