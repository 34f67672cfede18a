// The built bundle's editor opened by our engine's VST3 host: a plug-in node
// loads "Zendri Compressor.vst3", opens its editor in an X11 window of the
// host on a private X server, services it through the node's editor events,
// resizes it and closes it, and the window's pixels show each step.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/output_folder.h"
#include "compressor/parameters.h"
#include "compressor/vst3/x11_host_window.h"
#include "engine/hosting/editor_run_loop.h"
#include "engine/hosting/plugin_node.h"
#include "engine/hosting/vst3_discovery.h"
#include "engine/hosting/vst3_editor.h"
#include "tests/support/x_child_test.h"

namespace zendri::compressor::vst3 {
namespace {

using namespace test;

const std::string kBundle = ZENDRI_COMPRESSOR_BUNDLE;

// Runs in a child process on the private X server.
TEST(BundleEditorChild, DISABLED_OpenedByThePluginNode) {
  const std::vector<PluginInfo> list = scan_vst3_bundle_in_process(kBundle);
  ASSERT_EQ(list.size(), 1u);
  PluginNode node;
  ASSERT_TRUE(node.load_plugin(kBundle, tuid_to_hex(list[0].uid))) << node.last_error;
  ASSERT_TRUE(node.activate(256, 48000.0));
  ASSERT_TRUE(node.has_editor());

  HostWindow window(1040, 800, kHostGreen);
  ASSERT_TRUE(window.ok());
  const std::uint64_t parent = window.id();
  EXPECT_EQ(native_view_child_count(parent), 0);
  node.set_editor_resize_callback([&](int w, int h) {
    window.resize(w, h);
    return true;
  });
  EditorRunLoop& loop = EditorRunLoop::main();
  auto service = [&] { node.service_editor_events(); };
  auto shows = [&](int x, int y, unsigned colour) {
    return window.run_until(service, [&] { return near(window.pixel(x, y), colour); }, 120);
  };
  const std::string out = zendri::test::program_output_folder("compressor-editor");

  ASSERT_TRUE(node.create_editor_view());
  EXPECT_EQ(node.editor_size(), (std::pair<int, int>{1040, 800}));
  ASSERT_TRUE(node.attach_editor_view(parent, 0.0)) << node.last_error;
  EXPECT_TRUE(node.editor_open());
  EXPECT_EQ(native_view_child_count(parent), 1) << "the editor's window is in ours";
  EXPECT_EQ(loop.size(), 1u) << "the editor's timer runs on the host's loop";
  EXPECT_TRUE(shows(6, 500, kPageDark)) << "the editor never showed";
  window.run_until(service, [] { return false; }, 0.3);
  EXPECT_TRUE(near(window.pixel(1020, 600), kCardDark));
  window.save_png(1040, 800, out + "/node_1040.png");

  // The host moves the output level to its lowest while audio runs: the
  // editor follows, and the Output slider's knob goes from its middle to its
  // left end.
  constexpr unsigned kKnob = 0x0D141A;
  EXPECT_TRUE(near(window.pixel(880, 606), kKnob));
  EXPECT_FALSE(near(window.pixel(776, 606), kKnob));
  ASSERT_TRUE(node.set_parameter(param::output_db, 0.0, false, 0, false));
  std::vector<float> block(2 * 256);
  auto play = [&] {
    std::fill(block.begin(), block.end(), 0.0f);
    AudioBuffer buffer{block.data(), 256, 2};
    node.process(buffer, 256);
    service();
  };
  EXPECT_TRUE(window.run_until(play, [&] { return near(window.pixel(776, 606), kKnob); }, 120))
      << "the editor did not follow the host";
  EXPECT_FALSE(near(window.pixel(880, 606), kKnob));

  // The host asks for more room; the view keeps 13:10, our window follows it
  // and the layout is drawn one and a half times as large.
  ASSERT_TRUE(node.editor_can_resize());
  EXPECT_EQ(node.resize_editor(1600, 1300), (std::pair<int, int>{1560, 1200}));
  int w = 0, h = 0;
  EXPECT_TRUE(native_view_size(parent, w, h));
  EXPECT_EQ(std::make_pair(w, h), (std::pair<int, int>{1560, 1200}));
  EXPECT_EQ(node.editor_size(), (std::pair<int, int>{1560, 1200}));
  EXPECT_TRUE(shows(1530, 900, kCardDark)) << "not resized";
  window.run_until(service, [] { return false; }, 0.3);
  EXPECT_TRUE(near(window.pixel(9, 750), kPageDark));
  EXPECT_TRUE(near(window.pixel(1020, 1190), kPageDark));  // below the last card
  window.save_png(1560, 1200, out + "/node_1560.png");

  node.close_editor();
  EXPECT_FALSE(node.editor_open());
  EXPECT_FALSE(node.editor_in_use());
  EXPECT_EQ(loop.size(), 0u) << "the editor's timer is unregistered";
  window.clear();
  EXPECT_TRUE(window.run_until(service, [&] { return native_view_child_count(parent) == 0; }, 120))
      << "the editor's window is gone";
  EXPECT_TRUE(shows(6, 500, kHostGreen)) << "the editor stayed";
  EXPECT_TRUE(near(window.pixel(1530, 900), kHostGreen));

  // A second editor of the same node, in the window brought back to the
  // editor's first size.
  window.resize(1040, 800);
  ASSERT_TRUE(node.open_editor(parent)) << node.last_error;
  EXPECT_EQ(native_view_child_count(parent), 1);
  EXPECT_TRUE(shows(1020, 600, kCardDark)) << "the second editor never showed";
  node.close_editor();
  EXPECT_EQ(loop.size(), 0u);
  window.clear();
  EXPECT_TRUE(shows(1020, 600, kHostGreen));
  EXPECT_EQ(native_view_child_count(parent), 0);
}

TEST(BundleEditor, TheEnginesHostOpensResizesAndClosesItInAnX11Window) {
  zendri::test::run_child_on_x_server("BundleEditorChild.DISABLED_OpenedByThePluginNode", 60);
}

}  // namespace
}  // namespace zendri::compressor::vst3
