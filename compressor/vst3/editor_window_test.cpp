// The built bundle's editor in a real X11 window: a small host loads the
// bundle, creates the processor and controller, opens the plug-in view in a
// window of its own on a private X server and reads back the pixels the view
// shows, before and after a resize and after the view is removed.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <vector>

#include "tests/support/vst3_test_host.h"
#include "tests/support/x_host_loop.h"
#include "tests/support/x_server.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace zendri::compressor::vst3 {
namespace {

using namespace zendri::test::vst3_host;

const std::string kBinary = std::string(ZENDRI_COMPRESSOR_BUNDLE) + "/Contents/x86_64-linux/Zendri Compressor.so";


struct Rgb {
  int r, g, b;
};

Rgb pixel(Display* d, Window w, int x, int y) {
  XImage* img = XGetImage(d, w, x, y, 1, 1, AllPlanes, ZPixmap);
  if (img == nullptr) return {-1, -1, -1};
  const unsigned long p = XGetPixel(img, 0, 0);
  XDestroyImage(img);
  return {int((p >> 16) & 0xFF), int((p >> 8) & 0xFF), int(p & 0xFF)};
}

bool near(Rgb a, unsigned hex) {
  return std::abs(a.r - int(hex >> 16)) <= 3 && std::abs(a.g - int((hex >> 8) & 0xFF)) <= 3 &&
         std::abs(a.b - int(hex & 0xFF)) <= 3;
}

// The window's pixels as a PNG, to look at.
void save_png(Display* d, Window w, int width, int height, const std::string& path) {
  XImage* img = XGetImage(d, w, 0, 0, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
  if (img == nullptr) return;
  std::vector<unsigned char> raw;
  for (int y = 0; y < height; ++y) {
    raw.push_back(0);
    for (int x = 0; x < width; ++x) {
      const unsigned long p = XGetPixel(img, x, y);
      raw.insert(raw.end(), {static_cast<unsigned char>(p >> 16), static_cast<unsigned char>(p >> 8), static_cast<unsigned char>(p)});
    }
  }
  XDestroyImage(img);
  uLongf size = compressBound(uLong(raw.size()));
  std::vector<unsigned char> packed(size);
  compress(packed.data(), &size, raw.data(), uLong(raw.size()));
  packed.resize(size);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  auto chunk = [&](const char* type, const std::vector<unsigned char>& data) {
    const unsigned char len[4] = {static_cast<unsigned char>(data.size() >> 24), static_cast<unsigned char>(data.size() >> 16),
                                  static_cast<unsigned char>(data.size() >> 8), static_cast<unsigned char>(data.size())};
    std::fwrite(len, 1, 4, f);
    std::fwrite(type, 1, 4, f);
    std::fwrite(data.data(), 1, data.size(), f);
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
    crc = crc32(crc, data.data(), uInt(data.size()));
    const unsigned char c[4] = {static_cast<unsigned char>(crc >> 24), static_cast<unsigned char>(crc >> 16),
                                static_cast<unsigned char>(crc >> 8), static_cast<unsigned char>(crc)};
    std::fwrite(c, 1, 4, f);
  };
  std::fwrite("\x89PNG\r\n\x1a\n", 1, 8, f);
  auto be = [](int v) {
    return std::vector<unsigned char>{static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                                      static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
  };
  std::vector<unsigned char> header = be(width);
  for (unsigned char c : be(height)) header.push_back(c);
  header.insert(header.end(), {8, 2, 0, 0, 0});
  chunk("IHDR", header);
  chunk("IDAT", packed);
  chunk("IEND", {});
  std::fclose(f);
}

constexpr unsigned kPageDark = 0x141C23, kCardDark = 0x27343E, kHostGreen = 0x00C800;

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

  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const Window parent = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1040, 800, 0, 0, kHostGreen);
  XMapWindow(d, parent);
  XSync(d, False);

  HostFrame frame;
  IPtr<IPlugView> view(controller->createView("editor"), false);
  ASSERT_TRUE(view);
  ASSERT_EQ(view->isPlatformTypeSupported(kPlatformTypeX11EmbedWindowID), kResultTrue);
  ASSERT_EQ(view->setFrame(&frame), kResultTrue);
  ASSERT_EQ(view->attached(reinterpret_cast<void*>(parent), kPlatformTypeX11EmbedWindowID), kResultOk);
  EXPECT_EQ(view->attached(reinterpret_cast<void*>(parent), kPlatformTypeX11EmbedWindowID), kResultFalse);
  ASSERT_EQ(frame.timers.size(), 1u);  // the view runs its events from the host's loop

  // The host's loop: the view's timers, then the X events, until `done`.
  auto run_until = [&](const std::function<bool()>& done, double seconds) {
    return zendri::test::run_host_loop(d, [&] { frame.fire(); }, done, seconds);
  };
  const std::string out = (std::filesystem::temp_directory_path() / "zendri-compressor-editor").string();
  std::filesystem::create_directories(out);

  EXPECT_TRUE(run_until([&] { return near(pixel(d, parent, 6, 500), kPageDark); }, 15)) << "the editor never showed";
  run_until([] { return false; }, 0.3);
  EXPECT_TRUE(near(pixel(d, parent, 1020, 600), kCardDark));
  save_png(d, parent, 1040, 800, out + "/window_1040.png");

  // The host offers a size; the view keeps 13:10 and draws the layout scaled.
  ViewRect proposal(0, 0, 1600, 1300);
  ASSERT_EQ(view->checkSizeConstraint(&proposal), kResultTrue);
  EXPECT_EQ(proposal.getWidth(), 1560);
  EXPECT_EQ(proposal.getHeight(), 1200);
  XResizeWindow(d, parent, 1560, 1200);
  ASSERT_EQ(view->onSize(&proposal), kResultOk);
  EXPECT_TRUE(run_until([&] { return near(pixel(d, parent, 1530, 900), kCardDark); }, 10)) << "not resized";
  run_until([] { return false; }, 0.3);
  EXPECT_TRUE(near(pixel(d, parent, 9, 750), kPageDark));
  EXPECT_TRUE(near(pixel(d, parent, 1020, 1190), kPageDark));  // 1.5 x (680, 793): below the last card
  save_png(d, parent, 1560, 1200, out + "/window_1560.png");

  ASSERT_EQ(view->removed(), kResultOk);
  EXPECT_TRUE(frame.timers.empty());
  XClearWindow(d, parent);
  EXPECT_TRUE(run_until([&] { return near(pixel(d, parent, 6, 500), kHostGreen); }, 10)) << "the editor stayed";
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
