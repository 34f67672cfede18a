// The editor in a real window on an X server (Xvfb): shown through Qt, kept
// live by Qt's timers and driven by Qt's own input events, over a fake
// client that answers the command exchange.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <thread>

#include "amp/editor/test_client.h"
#include "platform/ui/screen_window.h"
#include "tests/support/qt_wait.h"
#include "tests/support/x_server.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>

namespace zendri::amp::editor::test {
namespace {

TEST(AmpEditorScreen, LiveInARealWindow) {
  if (!zendri::test::x_server_available()) GTEST_SKIP() << "Xvfb is not installed; the on-screen editor is not tested";
  zendri::test::XServer server("1280x800x24");
  ASSERT_TRUE(server.running()) << "Xvfb did not start";
  ::setenv("DISPLAY", server.display().c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  zendri::test::TempDir data;
  ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  ASSERT_NE(ui::ensureApplication(), nullptr);
  ASSERT_EQ(QGuiApplication::platformName().toStdString(), "xcb");
  ui::RunLoop::main().useRealClock();

  FakeClient fake;
  fake.readback = ready_readback();
  int reads = 0;
  static int* counter = &reads;
  static FakeClient* self = &fake;
  zendri_amp_view_client record = fake.record();
  record.read = [](void*, zendri_amp_readback* out) -> std::int32_t {
    ++*counter;
    *out = self->readback;
    return 0;
  };
  ui::Window window({ZAEditor::kWidth, ZAEditor::kHeight}, "Zendri Amp");
  auto* view = window.setContentView(std::make_unique<ZAEditor>(record));
  view->setFrame({0, 0, ZAEditor::kWidth, ZAEditor::kHeight});
  view->shown = true;
  ASSERT_TRUE(window.showOnScreen());
  ASSERT_TRUE(zendri::test::wait_for([&] { return window.screen()->isExposed() && !window.isOccluded(); }, 10));
  view->start();
  ASSERT_TRUE(view->timerRunning());

  // Qt's timer ticks the view about 30 times a second: it goes on ticking,
  // and no faster than that (a loaded machine only makes it slower, so the
  // count is waited for rather than expected within a fixed half second).
  const int before = reads;
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(zendri::test::wait_for([&] { return reads - before >= 8; }, 60));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took.count(), (reads - before - 1) / 40.0) << reads - before << " reads";
  EXPECT_EQ(fake.ops().front(), "preset.list");

  // Answer the preset list with two factory sounds through an overview.
  fake.answer({{"presets", Json::array()}});
  ASSERT_TRUE(zendri::test::wait_for([&] { return fake.ops().size() >= 2; }, 60));
  Json factory{{"presets", {{{"id", "a"}, {"name", "Clean"}, {"available", true}},
                            {{"id", "b"}, {"name", "Crunch"}, {"available", true}}}}};
  fake.answer({{"preset", {{"preset_id", "a"}, {"name", "Clean"}}}, {"factory", factory}});
  ASSERT_TRUE(zendri::test::wait_for([&] { return view->presets->itemCount() == 4 && view->presetNext->isEnabled(); }, 60));

  // A click as the window system delivers it steps to the next preset.
  const ui::Point p = view->presetNext->convertToWindow(
      {view->presetNext->bounds().midX(), view->presetNext->bounds().midY()});
  const QPointF qp(p.x, p.y);
  QMouseEvent press(QEvent::MouseButtonPress, qp, qp, qp, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QMouseEvent release(QEvent::MouseButtonRelease, qp, qp, qp, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  // Only listings are outstanding now: the click pre-empts them.
  ASSERT_TRUE(!view->awaiting || view->currentOperation == "library.list" || view->currentOperation == "device.overview");
  QCoreApplication::sendEvent(window.screen(), &press);
  QCoreApplication::sendEvent(window.screen(), &release);
  EXPECT_EQ(fake.commands.back(), (Json{{"op", "factory.select"}, {"id", "b"}}));

  ASSERT_TRUE(zendri::test::wait_for([&] { return window.dirtyRect().isEmpty() && !window.image().isNull(); }, 5));
  window.image().save(QString::fromStdString(std::string(ZENDRI_AMP_EDITOR_TEST_OUT) + "/amp_editor_screen.png"));

  // Hiding the window stops the timer.
  window.orderOut();
  zendri::test::wait_for([] { return false; }, 0.1);
  EXPECT_FALSE(view->timerRunning());
  const int hidden = reads;
  zendri::test::wait_for([] { return false; }, 0.2);
  EXPECT_EQ(reads, hidden);
  window.close();
}

}  // namespace
}  // namespace zendri::amp::editor::test
