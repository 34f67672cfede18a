// The built bundle's editor in a real X11 window: a small host loads
// "Zendri Synth.vst3", opens the plug-in view in a window on a private X
// server, sees the editor draw, resizes it, removes it and opens it again.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "tests/support/vst3_bundle_host.h"
#include "tests/support/x_child_test.h"
#include "tests/support/x_host_loop.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace zendri_synth::formats::vst3 {
namespace {

using namespace Steinberg;
using namespace Steinberg::Vst;
using zendri::test::vst3_host::BundleModule;
using zendri::test::vst3_host::HostFrame;

const std::string kBinary = std::string(ZENDRI_SYNTH_BUNDLE) + "/Contents/x86_64-linux/Zendri Synth.so";
constexpr unsigned long kHostGreen = 0x00C800;


// Distinct colours in the area, sampled on a grid: an empty window has one.
std::size_t colours(Display* d, ::Window w, int width, int height) {
  XImage* img = XGetImage(d, w, 0, 0, width, height, AllPlanes, ZPixmap);
  if (img == nullptr) return 0;
  std::set<unsigned long> seen;
  for (int y = 0; y < height; y += 9)
    for (int x = 0; x < width; x += 9) seen.insert(XGetPixel(img, x, y) & 0xFFFFFF);
  XDestroyImage(img);
  return seen.size();
}

// The window the plug-in embedded in the parent (its only child), or 0.
::Window embedded(Display* d, ::Window parent, ::Window& root) {
  ::Window up = 0, *children = nullptr;
  unsigned count = 0;
  if (XQueryTree(d, parent, &root, &up, &children, &count) == 0 || count == 0) return 0;
  const ::Window target = children[count - 1];
  XFree(children);
  return target;
}

TEST(SynthEditorWindowChild, DISABLED_HostedInAnX11Window) {
  BundleModule bundle;
  ASSERT_TRUE(bundle.open(kBinary)) << bundle.error;
  IPtr<IPluginFactory> factory(bundle.get_factory(), false);
  void* obj = nullptr;
  ASSERT_EQ(factory->createInstance("ZNDRSYNTH3VST001", IComponent::iid, &obj), kResultOk);
  IPtr<IComponent> component(static_cast<IComponent*>(obj), false);
  IPtr<IEditController> controller = query<IEditController>(component.get());
  ASSERT_TRUE(controller);
  zendri::test::vst3_host::Handler handler;
  ASSERT_EQ(component->initialize(static_cast<IComponentHandler*>(&handler)), kResultOk);
  ASSERT_EQ(controller->setComponentHandler(&handler), kResultOk);

  zendri::test::HostWindow window(1400, 900, kHostGreen);
  ASSERT_TRUE(window.ok());
  Display* const d = window.display();
  const ::Window parent = window.id();

  HostFrame frame;
  auto run_until = [&](const std::function<bool()>& done, double seconds) {
    return window.run_until([&] { frame.fire(); }, done, seconds);
  };
  const auto shown = [&](int x, int y) { return [&, x, y] { return window.pixel(x, y) != kHostGreen; }; };
  const auto gone = [&](int x, int y) { return [&, x, y] { return window.pixel(x, y) == kHostGreen; }; };

  IPtr<IPlugView> view(controller->createView("editor"), false);
  ASSERT_TRUE(view);
  ASSERT_EQ(view->setFrame(&frame), kResultOk);
  ASSERT_EQ(view->attached(reinterpret_cast<void*>(parent), kPlatformTypeX11EmbedWindowID), kResultOk);
  EXPECT_EQ(view->attached(reinterpret_cast<void*>(parent), kPlatformTypeX11EmbedWindowID), kResultFalse)
      << "attached twice";
  ASSERT_EQ(frame.timers.size(), 1u) << "the editor's events run from the host's loop";
  EXPECT_TRUE(run_until(shown(530, 380), 15)) << "the editor never showed";
  EXPECT_TRUE(run_until(shown(1050, 750), 5)) << "the editor does not fill its size";
  EXPECT_TRUE(run_until([&] { return colours(d, parent, 1060, 760) > 8; }, 120)) << "an empty window, no editor";
  EXPECT_EQ(window.pixel(1300, 850), kHostGreen) << "the editor drew beyond its size";
  EXPECT_EQ(view->onFocus(true), kResultOk);

  // A click on the editor's Bypass button reaches the host as one edit of
  // the bypass parameter.
  const std::string bypass = std::to_string(0x7fff0000u);
  ASSERT_TRUE(window.click_embedded(1060 - 193 + 42, 12 + 14));
  EXPECT_TRUE(run_until([&] { return handler.calls.size() >= 3; }, 120)) << "the click never reached the editor";
  EXPECT_EQ(handler.calls, (std::vector<std::string>{"begin " + bypass, "perform " + bypass, "end " + bypass}));
  EXPECT_EQ(controller->getParamNormalized(0x7fff0000u), 1.0);

  // The host grows its window and then the view; the frame is never asked.
  ViewRect bigger(0, 0, 1400, 900);
  ASSERT_EQ(view->checkSizeConstraint(&bigger), kResultOk);
  ASSERT_EQ(view->onSize(&bigger), kResultOk);
  EXPECT_TRUE(run_until(shown(1350, 860), 10)) << "not resized";
  ViewRect small(0, 0, 700, 500);
  EXPECT_EQ(view->onSize(&small), kInvalidArgument);
  EXPECT_EQ(frame.resize_requests, 0);

  ASSERT_EQ(view->removed(), kResultOk);
  EXPECT_TRUE(frame.timers.empty());
  window.clear();
  EXPECT_TRUE(run_until(gone(700, 450), 10)) << "the editor stayed";

  // A host may attach the same view again.
  ASSERT_EQ(view->attached(reinterpret_cast<void*>(parent), kPlatformTypeX11EmbedWindowID), kResultOk);
  EXPECT_TRUE(run_until(shown(1350, 860), 15)) << "the editor did not come back at its last size";
  ASSERT_EQ(view->removed(), kResultOk);
  view.reset();

  controller->setComponentHandler(nullptr);
  component->terminate();
  controller.reset();
  component.reset();
  factory.reset();
  EXPECT_TRUE(bundle.exit());
}

// A key as the X server delivers it to the plug-in's embedded window.
void press(Display* d, ::Window parent, KeySym symbol) {
  ::Window root = 0;
  const ::Window target = embedded(d, parent, root);
  if (target == 0) return;
  for (int type : {KeyPress, KeyRelease}) {
    XEvent e{};
    e.xkey.type = type;
    e.xkey.display = d;
    e.xkey.window = target;
    e.xkey.root = root;
    e.xkey.keycode = XKeysymToKeycode(d, symbol);
    e.xkey.same_screen = True;
    XSendEvent(d, target, True, type == KeyPress ? KeyPressMask : KeyReleaseMask, &e);
  }
  XFlush(d);
}

// The host answers the editor's "close the editor" by removing and releasing
// the view inside its answer, however the user asked: the view, its editor
// and its window touch nothing of themselves afterwards (the sanitizer build
// sees any touch) and are gone once the event returned, also when the host
// runs its loop inside its answer.
TEST(SynthEditorWindowChild, DISABLED_ClosedByTheHostInsideItsCloseRequest) {
  BundleModule bundle;
  ASSERT_TRUE(bundle.open(kBinary)) << bundle.error;
  IPtr<IPluginFactory> factory(bundle.get_factory(), false);
  void* obj = nullptr;
  ASSERT_EQ(factory->createInstance("ZNDRSYNTH3VST001", IComponent::iid, &obj), kResultOk);
  IPtr<IComponent> component(static_cast<IComponent*>(obj), false);
  IPtr<IEditController> controller = query<IEditController>(component.get());
  ASSERT_TRUE(controller);
  ASSERT_EQ(component->initialize(nullptr), kResultOk);
  zendri::test::HostWindow window(1400, 900, kHostGreen);
  ASSERT_TRUE(window.ok());
  const ::Window parent = window.id();
  for (const char* way : {"Escape from the host", "Command-W from the host", "Escape on the window"})
  for (bool pumps : {false, true}) {
    SCOPED_TRACE(std::string(way) + (pumps ? ", the host pumps its loop inside" : ""));
    HostFrame frame;
    auto run_until = [&](const std::function<bool()>& done, double seconds) {
      return window.run_until([&] { frame.fire(); }, done, seconds);
    };
    IPtr<IPlugView> view(controller->createView("editor"), false);
    ASSERT_TRUE(view);
    ASSERT_EQ(view->setFrame(&frame), kResultOk);
    ASSERT_EQ(view->attached(reinterpret_cast<void*>(parent), kPlatformTypeX11EmbedWindowID), kResultOk);
    EXPECT_TRUE(run_until([&] { return window.pixel(530, 380) != kHostGreen; }, 120)) << "the editor never showed";
    frame.on_close = [&](FUnknown*) {
      if (!view) return;
      view->removed();
      view.reset();
      // A host running its loop inside the answer: the window that delivered
      // the key is still in its event and must not go.
      if (pumps)
        for (int i = 0; i < 3; ++i) frame.fire();
    };
    IPlugView* raw = view.get();
    const std::string w = way;
    if (w == "Escape from the host") { EXPECT_EQ(raw->onKeyDown(0, 6, 0), kResultTrue); }
    if (w == "Command-W from the host") { EXPECT_EQ(raw->onKeyDown(u'w', 0, 1 << 2), kResultTrue); }
    if (w == "Escape on the window") {
      press(window.display(), parent, XK_Escape);
      EXPECT_TRUE(run_until([&] { return frame.close_requests > 0; }, 120)) << "the key never reached the editor";
    }
    EXPECT_EQ(frame.close_requests, 1);
    EXPECT_FALSE(view);
    window.clear();
    EXPECT_TRUE(run_until([&] { return frame.timers.empty(); }, 120)) << "the closed view's window stayed";
    EXPECT_TRUE(run_until([&] { return window.pixel(700, 450) == kHostGreen; }, 120)) << "the editor stayed";
    frame.on_close = nullptr;
  }
  component->terminate();
  controller.reset();
  component.reset();
  factory.reset();
  EXPECT_TRUE(bundle.exit());
}

TEST(SynthEditorWindow, TheHostClosesTheEditorInsideItsCloseRequest) {
  zendri::test::run_child_on_x_server("SynthEditorWindowChild.DISABLED_ClosedByTheHostInsideItsCloseRequest", 60);
}

TEST(SynthEditorWindow, AHostShowsResizesAndRemovesTheEditorInAnX11Window) {
  zendri::test::run_child_on_x_server("SynthEditorWindowChild.DISABLED_HostedInAnX11Window", 60);
}

}  // namespace
}  // namespace zendri_synth::formats::vst3
