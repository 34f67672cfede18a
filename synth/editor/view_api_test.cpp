/*
 * Drives the editor view's C interface from creation to destruction, both in a panel the view
 * makes for a null parent and inside a window's content view. The checks look at the state record,
 * the root view behind the handle and the live counters. The Editor fixture already holds a view
 * of its own, so the counters are compared with values read at the start and not with zero. Its
 * fake host records the commands it gets, and kind 12 among them is the request to close. Painting
 * is offscreen except in the child process that shows a real window.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QWindow>
#include <chrono>
#include <thread>

#include "synth/editor/view_test_support.h"
#include "tests/support/x_server.h"

namespace {

using namespace zendri_synth::editor;
using zendri_synth::editor::test::Editor;
namespace ui = zendri::ui;

TEST(EditorViewInterface, RefusesBadArgumentsAndMakesNothing) {
  Editor e;
  const uint64_t handles = zs_view_live_handles(), roots = zs_view_live_roots();
  ZS_UIView* view = nullptr;
  // Each call is wrong in one argument only: the scale, the light flag, the controller, then the
  // out pointer.
  EXPECT_EQ(zs_view_create(e.controller, nullptr, 0, &view, 1.1), 1u);
  EXPECT_EQ(zs_view_create(e.controller, nullptr, 2, &view, 1.0), 1u);
  EXPECT_EQ(zs_view_create(nullptr, nullptr, 0, &view, 1.0), 1u);
  EXPECT_EQ(zs_view_create(e.controller, nullptr, 0, nullptr, 1.0), 1u);
  uint32_t fromThread = 0;
  // These arguments succeed on the main thread, so the refusal can come only from the thread. The
  // join comes before the locals are read, so they need no lock.
  std::thread([&] { fromThread = zs_view_create(e.controller, nullptr, 0, &view, 1.0); }).join();
  EXPECT_EQ(fromThread, 1u);
  EXPECT_EQ(view, nullptr);
  EXPECT_EQ(zs_view_live_handles(), handles);
  EXPECT_EQ(zs_view_live_roots(), roots);
}

TEST(EditorViewInterface, PanelLifecycleAndCounters) {
  Editor host;
  const uint64_t handles = zs_view_live_handles(), roots = zs_view_live_roots();
  ZS_UIView* view = nullptr;
  ASSERT_EQ(zs_view_create(host.controller, nullptr, 1, &view, 1.25), 0u);
  EXPECT_EQ(zs_view_live_handles(), handles + 1);
  EXPECT_EQ(zs_view_live_roots(), roots + 1);
  // The void pointer holds a ui::View*, so it is cast back to that type first. Going straight to
  // ZSRoot* would skip any pointer adjustment between base and derived class.
  auto* root = static_cast<ZSRoot*>(static_cast<ui::View*>(zs_view_native(view)));
  ASSERT_NE(root->window(), nullptr);
  EXPECT_EQ(root->window()->title(), "Zendri Synth");
  EXPECT_EQ(root->window()->contentSize(), (ui::Size{1060, 760}));
  ZS_ViewState state{};
  // The caller sets size before a read; 31 is one byte short of the 32-byte record and is refused.
  state.size = 31;
  EXPECT_EQ(zs_view_read(view, &state), 1u);
  state.size = sizeof state;
  ASSERT_EQ(zs_view_read(view, &state), 0u);
  EXPECT_EQ(state.light, 1u);
  EXPECT_EQ(state.scale, 1.25);
  // A new panel stays hidden until zs_view_show.
  EXPECT_EQ(state.visible, 0u);
  zs_view_show(view, 1);
  ASSERT_EQ(zs_view_read(view, &state), 0u);
  EXPECT_EQ(state.visible, 1u);
  // Drawing counts paints.
  root->window()->display();
  // At least one, because showing the panel may already have painted it.
  EXPECT_GE(zs_view_paint_count(view), 1u);
  zs_view_show(view, 0);
  ASSERT_EQ(zs_view_read(view, &state), 0u);
  EXPECT_EQ(state.visible, 0u);
  zs_view_destroy(view);
  EXPECT_EQ(zs_view_live_handles(), handles);
  EXPECT_EQ(zs_view_live_roots(), roots);
  EXPECT_EQ(zs_view_paint_count(nullptr), 0u);
  EXPECT_EQ(zs_view_native(nullptr), nullptr);
}

TEST(EditorViewInterface, ResizeSectionAndAppearance) {
  Editor e;
  const ui::Rect before = e.root->frame();
  // A width of 319 refuses the whole resize, so the height does not change either.
  zs_view_resize(e.view, 319, 600);
  EXPECT_EQ(e.root->frame(), before);
  zs_view_resize(e.view, 800, 600);
  EXPECT_EQ(e.root->frame().size(), (ui::Size{800, 600}));
  // Topic 3 exists in section 4, topic 2 does not exist in section 5, and 7 is refused even with
  // topic 0. The read below shows that the two refused calls left section 4, topic 3 in place.
  EXPECT_EQ(zs_view_section(e.view, 4, 3), 0u);
  EXPECT_EQ(zs_view_section(e.view, 5, 2), 1u);
  EXPECT_EQ(zs_view_section(e.view, 7, 0), 1u);
  ZS_ViewState state{};
  state.size = sizeof state;
  zs_view_read(e.view, &state);
  EXPECT_EQ(state.section, 4u);
  EXPECT_EQ(state.topic, 3u);
  EXPECT_EQ(e.root->tabs()->selectedSegment(), 4);
  zs_view_appearance(e.view, 1, 1.5);
  zs_view_read(e.view, &state);
  EXPECT_EQ(state.light, 1u);
  EXPECT_EQ(state.scale, 1.5);
  // The interface also moves the root's own controls: scale 1.5 is index 2 of the zoom choice,
  // light is index 1 of the theme.
  EXPECT_EQ(e.root->zoom()->selectedIndex(), 2);
  EXPECT_EQ(e.root->theme()->selectedIndex(), 1);
  // The page is rebuilt at the new scale.
  EXPECT_EQ(e.root->section(), 4);
  EXPECT_EQ(e.root->detailControls().size(), 7u);
}

TEST(EditorViewInterface, CloseButtonClosesTheControllerAndItsPanel) {
  Editor host;
  ZS_UIView* view = nullptr;
  ASSERT_EQ(zs_view_create(host.controller, nullptr, 0, &view, 1.0), 0u);
  zs_view_show(view, 1);
  auto* root = static_cast<ZSRoot*>(static_cast<ui::View*>(zs_view_native(view)));
  ui::Window* panel = root->window();
  // Drops the commands sent so far, so that a kind 12 found below comes from the click.
  host.take();
  root->closeClicked();
  EXPECT_FALSE(panel->isVisible());
  bool closed = false;
  for (const auto& c : host.take()) closed = closed || c.kind == 12;
  EXPECT_TRUE(closed);
  zs_view_destroy(view);
}

// A host that answers "close the editor" by destroying the view, inside the
// request, from every way of asking, and then returns, pumps its loop, or
// destroys it from a timer of a loop it runs inside the request: the view and
// its window touch nothing of themselves afterwards (a sanitizer build sees
// any touch), and the window lives until its event has returned.
TEST(EditorViewInterface, HostDestroysTheViewInsideItsCloseRequest) {
  const char* ways[] = {"Escape", "Command-W", "Close button", "panel's close"};
  enum class Host { Returns, PumpsInside, NestedLoop };
  for (Host how : {Host::Returns, Host::PumpsInside, Host::NestedLoop}) {
    for (bool inPanel : {true, false}) {
      for (const char* way : ways) {
        // Inside a parent view there is no panel of the view's own to close.
        if (!inPanel && std::string(way) == "panel's close") continue;
        SCOPED_TRACE(std::string(inPanel ? "panel, " : "parent view, ") + way + ", host " +
                     (how == Host::Returns ? "returns" : how == Host::PumpsInside ? "pumps inside" : "nested loop"));
        Editor host;
        const uint64_t handles = zs_view_live_handles(), roots = zs_view_live_roots();
        ui::Window window({1060, 760});
        ZS_UIView* view = nullptr;
        ASSERT_EQ(zs_view_create(host.controller, inPanel ? nullptr : window.contentView(), 0, &view, 1.0), 0u);
        window.orderFront();
        zs_view_show(view, 1);
        auto* root = static_cast<ZSRoot*>(static_cast<ui::View*>(zs_view_native(view)));
        ui::Window* shown = root->window();
        ASSERT_NE(shown, nullptr);
        // A weak pointer watches the window without keeping it alive.
        const std::weak_ptr<void> shownAlive = shown->lifetime();
        int closes = 0;
        bool aliveInEvent = false;
        host.host.on_command = [&](const ZS_UIHostCommand& c) {
          // After the view is gone further requests are ignored, so closes counts those made while
          // it existed.
          if (c.kind != 12 || view == nullptr) return;
          ++closes;
          if (how == Host::NestedLoop) {
            // The timer fires at 0.01 s, within the 0.03 s that the loop is advanced below, so the
            // view is destroyed while the request is still on the stack.
            ui::RunLoop::main().callAfter(0.01, [&] {
              zs_view_destroy(view);
              view = nullptr;
            });
          } else {
            zs_view_destroy(view);
            view = nullptr;
          }
          if (how != Host::Returns) ui::RunLoop::main().advance(0.03);
          aliveInEvent = !shownAlive.expired();
        };
        const std::string w = way;
        if (w == "Escape") shown->sendKey({ui::KeyEvent::Type::Down, ui::keys::kEscape, "\x1b", 0, false});
        if (w == "Command-W") shown->sendKey({ui::KeyEvent::Type::Down, ui::keys::kW, "w", ui::kCommand, false});
        if (w == "Close button") {
          const ui::Rect r = root->closeButton()->convertRectToWindow(root->closeButton()->bounds());
          shown->sendMouse({ui::MouseEvent::Type::Down, {r.midX(), r.midY()}, 1, 0});
          // The press may already have ended the window, so the release is sent only if it still
          // exists.
          if (!shownAlive.expired())
            shown->sendMouse({ui::MouseEvent::Type::Up, {r.midX(), r.midY()}, 1, 0});
        }
        if (w == "panel's close") {
          EXPECT_FALSE(shown->performClose());
        }
        EXPECT_EQ(closes, 1);
        EXPECT_EQ(view, nullptr);
        EXPECT_TRUE(aliveInEvent) << "the window went with its event running";
        // A panel belongs to the view and goes with it; the other window is the local one above
        // and outlives the view.
        EXPECT_EQ(shownAlive.expired(), inPanel) << "the panel goes once its event returned";
        // The callback refers to locals that die before host does, and host's destructor still
        // destroys a view and a controller, so it is removed first.
        host.host.on_command = nullptr;
        EXPECT_EQ(zs_view_live_handles(), handles);
        EXPECT_EQ(zs_view_live_roots(), roots);
      }
    }
  }
}

// The editor in a real X11 window, embedded in a window of another toolkit
// object the way a host embeds it (by its X11 id): run as a child process on
// a private Xvfb server.
TEST(EditorViewInterface, DISABLED_ShowsInARealWindow) {
  Editor e;
  QWindow host;
  host.resize(1060, 760);
  host.show();
  ASSERT_TRUE(e.window.showOnScreen(static_cast<unsigned long>(host.winId())));
  // Waits up to 100 rounds of 20 ms, about 2 s, because the window system delivers the first paint
  // in its own time.
  for (int i = 0; i < 100 && zs_view_paint_count(e.view) == 0; ++i) {
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GT(zs_view_paint_count(e.view), 0u);
  EXPECT_NE(e.window.nativeId(), 0u);
  // Keys reach the editor through the window system's path as well.
  e.window.makeFirstResponder(e.root);
  e.take();
  e.key(ui::keys::kA, "a");
  // No key-up is sent, so the note of the A key is still held.
  EXPECT_EQ(e.root->heldKeys().count(60), 1u);
}

TEST(EditorViewInterface, RealWindowUnderXvfb) {
  if (!zendri::test::x_server_available()) GTEST_SKIP() << "Xvfb is not installed";
  zendri::test::XServer server;
  ASSERT_TRUE(server.running());
  // The disabled test runs only when named like this. The second variable keeps the fixture header
  // from replacing xcb with the offscreen platform.
  EXPECT_EQ(zendri::test::run_test_child("EditorViewInterface.DISABLED_ShowsInARealWindow", server.display(),
                                         {"QT_QPA_PLATFORM=xcb", "ZENDRI_SYNTH_VIEWS_SCREEN_CHILD=1"}, 30),
            0);
}

}  // namespace
