// The installer's window driven as a person would: clicks and keys through the
// UI layer's events, rendered offscreen and saved as PNG.
#include "installer/installer_window.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "installer/install_tree_test_support.h"
#include "platform/ui/application.h"

#include <QImage>

namespace zendri::installer {
namespace {

using namespace test;

// Both texts must match those in Installer::changed word for word, since the tests compare the
// whole string.
const std::string kReady = "Ticked plug-ins install when you click Install.";
const std::string kNotReady = "Tick at least one plug-in and one format.";

struct InstallerWindow : ::testing::Test {
  // Declared before installer, so the folder and the counter outlive the installer whose callback
  // writes to that counter.
  TempDir t;
  int terminated = 0;
  std::unique_ptr<Installer> installer;
  // Points into the installer's own window, so it has to be fetched again whenever installer is
  // replaced.
  ui::Window* window = nullptr;

  void SetUp() override {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Qt picks its platform when the application is created, so the variable above must be set
    // before this call.
    ASSERT_NE(ui::ensureApplication(), nullptr);
    fs::create_directories(t / "home");
    makeSource(t / "source");
    installer = std::make_unique<Installer>(foldersFor(t / "home", t / "source"), [this] { ++terminated; });
    installer->applicationDidFinishLaunching();
    window = installer->window.get();
  }

  // Lays out first, because a click is aimed at a position: the action button, for one, moves down
  // when the status text wraps onto more lines.
  void click(ui::View* v) {
    window->contentView()->layoutIfNeeded();
    ui::Rect r = v->convertRectToWindow(v->bounds());
    ui::Point at{r.midX(), r.midY()};
    window->sendMouse({ui::MouseEvent::Type::Down, at});
    window->sendMouse({ui::MouseEvent::Type::Up, at});
  }
  // The key-down alone is enough to trigger the button's key equivalent.
  void pressReturn() { window->sendKey({ui::KeyEvent::Type::Down, ui::keys::kReturn, "\r"}); }
  std::string status() const { return installer->status->text(); }
  // The colour the status line is drawn in (light appearance).
  ui::Color statusColour() {
    std::vector<ui::DrawOp> ops;
    // Reads the colour from the recorded drawing rather than from the label, so it is the one
    // really used. If the label draws no text, the result is a default Color.
    window->render(1, &ops);
    for (auto& op : ops)
      if (op.owner == installer->status && op.kind == ui::DrawOp::Kind::Text) return op.color;
    return {};
  }
  ui::Rect inWindow(ui::View* v) {
    window->contentView()->layoutIfNeeded();
    return v->convertRectToWindow(v->bounds());
  }
  // Saves an image only when the build defines an output folder; otherwise it does nothing.
  void save(const std::string& name) {
#ifdef ZENDRI_INSTALLER_TEST_OUT
    EXPECT_TRUE(window->savePng(std::string(ZENDRI_INSTALLER_TEST_OUT) + "/" + name, 2));
#endif
  }
};

TEST_F(InstallerWindow, OpensWithEverythingTickedAndLaidOut) {
  EXPECT_EQ(window->title(), "Install Zendri Plug-ins");
  EXPECT_EQ(window->contentSize(), (ui::Size{520, 350}));
  EXPECT_TRUE(window->isVisible());
  std::vector<std::string> titles;
  for (auto* b : installer->pluginBoxes) titles.push_back(b->title());
  for (auto* b : installer->formatBoxes) titles.push_back(b->title());
  // Pins the order of both tables and the "name: detail" form of the plug-in titles.
  EXPECT_EQ(titles, (std::vector<std::string>{"Zendri Amp: Guitar and bass amps with cabinets", "Zendri EQ: Equalizer",
                                              "Zendri Compressor: Compressor", "Zendri Synth: Synthesizer", "VST3",
                                              "CLAP"}));
  for (auto* b : installer->pluginBoxes) EXPECT_EQ(b->state(), ui::Button::On);
  for (auto* b : installer->formatBoxes) EXPECT_EQ(b->state(), ui::Button::On);
  EXPECT_EQ(installer->action->title(), "Install");
  EXPECT_TRUE(installer->action->isEnabled());
  EXPECT_EQ(status(), kReady);
  EXPECT_EQ(statusColour(), ui::colors::secondaryLabel().light);

  // The stack sits 28 points in from each side and 24 from the top; the
  // status line spans it; rows go down in order, all inside the window.
  ui::Rect statusRect = inWindow(installer->status);
  EXPECT_DOUBLE_EQ(statusRect.x, 28);
  EXPECT_DOUBLE_EQ(statusRect.width, 520 - 56);
  ui::Rect first = inWindow(installer->pluginBoxes[0]), last = inWindow(installer->action);
  // 24 is the top margin and 18 the heading's font size, so the first box has to start below the
  // heading.
  EXPECT_GT(first.y, 24 + 18);
  EXPECT_DOUBLE_EQ(first.x, 28);
  double y = first.y;
  // Only one format box is listed: the two share a row, so the second would not lie lower than the
  // first.
  for (auto* v : {(ui::View*)installer->pluginBoxes[1], (ui::View*)installer->pluginBoxes[2],
                  (ui::View*)installer->pluginBoxes[3], (ui::View*)installer->formatBoxes[0],
                  (ui::View*)installer->status, (ui::View*)installer->action}) {
    EXPECT_GT(inWindow(v).y, y);
    y = inWindow(v).y;
  }
  EXPECT_LE(last.maxY(), 350);
  save("installer_window_launch.png");
}

TEST_F(InstallerWindow, InstallNeedsAPluginAndAFormat) {
  // The boxes all start ticked, so one click on each clears them.
  for (auto* b : installer->pluginBoxes) click(b);
  EXPECT_FALSE(installer->action->isEnabled());
  EXPECT_EQ(status(), kNotReady);
  // One plug-in is enough while both formats are still ticked.
  click(installer->pluginBoxes[3]);
  EXPECT_TRUE(installer->action->isEnabled());
  EXPECT_EQ(status(), kReady);
  // Now the opposite case: a plug-in is ticked but no format is.
  click(installer->formatBoxes[0]);
  click(installer->formatBoxes[1]);
  EXPECT_FALSE(installer->action->isEnabled());
  EXPECT_EQ(status(), kNotReady);
  pressReturn();  // a disabled Install does nothing
  EXPECT_EQ(terminated, 0);
  EXPECT_FALSE(fs::exists(t / "home/.vst3"));
  click(installer->formatBoxes[1]);
  EXPECT_TRUE(installer->action->isEnabled());
  // The colour is only ever set by an installation.
  EXPECT_EQ(statusColour(), ui::colors::secondaryLabel().light);
}

TEST_F(InstallerWindow, InstallsTheTickedOnesThenDoneEndsTheApplication) {
  // Unticks the Amp, the EQ and the Compressor, then CLAP, which leaves the Synth as VST3.
  for (int i : {0, 1, 2}) click(installer->pluginBoxes[i]);
  click(installer->formatBoxes[1]);
  click(installer->action);
  EXPECT_EQ(status(),
            "Installed Zendri Synth as VST3. Open Zendri Studio and find them in the plug-in picker under Zendri Plugins.");
  EXPECT_EQ(statusColour(), ui::colors::label().light);
  EXPECT_TRUE(sameTree(t / "source/VST3/Zendri Synth.vst3", t / "home/.vst3/Zendri Synth.vst3"));
  EXPECT_FALSE(fs::exists(t / "home/.vst3/Zendri EQ.vst3"));
  for (auto* b : installer->pluginBoxes) EXPECT_FALSE(b->isEnabled());
  for (auto* b : installer->formatBoxes) EXPECT_FALSE(b->isEnabled());
  EXPECT_EQ(installer->action->title(), "Done");
  EXPECT_TRUE(installer->action->isEnabled());
  click(installer->formatBoxes[1]);  // disabled: nothing changes
  // CLAP was unticked before the installation, so Off shows that this click did not turn it back
  // on.
  EXPECT_EQ(installer->formatBoxes[1]->state(), ui::Button::Off);
  EXPECT_EQ(terminated, 0);
  // The same key that installs now reaches run with the title "Done", so it ends the application.
  pressReturn();
  EXPECT_EQ(terminated, 1);
}

TEST_F(InstallerWindow, InstallingEverythingReadsAllNamesAndFormats) {
  // Everything is ticked at the start, so Return alone installs the whole family.
  pressReturn();
  EXPECT_EQ(status(), "Installed Zendri Amp, Zendri EQ, Zendri Compressor, Zendri Synth as VST3 and CLAP. Open Zendri "
                      "Studio and find them in the plug-in picker under Zendri Plugins.");
  // The Amp is the plug-in with a collection folder, and its CLAP bundle is expected as a link
  // rather than a copy.
  EXPECT_TRUE(fs::is_symlink(t / "home/.clap/Zendri Amp.clap"));
  // The longer text wraps inside the stack and pushes the buttons down.
  ui::Rect s = inWindow(installer->status);
  EXPECT_EQ(installer->status->visibleLines().size(), 3u);
  EXPECT_LE(s.maxX(), 520 - 28);
  // 10 is the stack's ordinary spacing, which applies between the status line and the buttons.
  EXPECT_GE(inWindow(installer->action).y, s.maxY() + 10);
  EXPECT_LE(inWindow(installer->action).maxY(), 350);
  save("installer_window_done.png");
  click(installer->action);
  EXPECT_EQ(terminated, 1);
}

TEST_F(InstallerWindow, AFailureIsShownInRedAndTheChoiceStays) {
  // Removed after the window has opened, so the gap comes to light only when the installation
  // runs.
  fs::remove_all(t / "source/VST3/Zendri EQ.vst3");
  click(installer->action);
  // rfind with position 0 tests for a prefix; the rest of the message holds a path that changes
  // with the temporary folder.
  EXPECT_EQ(status().rfind("Could not install: missing source \"", 0), 0u) << status();
  EXPECT_NE(status().find("Zendri EQ.vst3"), std::string::npos);
  EXPECT_EQ(statusColour(), ui::colors::systemRed().light);
  EXPECT_EQ(installer->action->title(), "Install");
  EXPECT_TRUE(installer->action->isEnabled());
  for (auto* b : installer->pluginBoxes) EXPECT_TRUE(b->isEnabled());
  save("installer_window_failed.png");

  click(installer->pluginBoxes[1]);  // leave the EQ out: the hint comes back, still red
  EXPECT_EQ(status(), kReady);
  EXPECT_EQ(statusColour(), ui::colors::systemRed().light);
  click(installer->action);
  // The EQ's source is still missing, but without its tick the installation succeeds and the EQ is
  // absent from the names.
  EXPECT_EQ(status().rfind("Installed Zendri Amp, Zendri Compressor, Zendri Synth as VST3 and CLAP.", 0), 0u);
  EXPECT_EQ(terminated, 0);
}

TEST_F(InstallerWindow, ClosingTheWindowEndsTheApplicationInEitherState) {
  EXPECT_TRUE(installer->applicationShouldTerminateAfterLastWindowClosed());
  // The callback only counts, so the test can carry on after the application would have ended.
  EXPECT_TRUE(window->performClose());
  EXPECT_EQ(terminated, 1);

  // Quit does the same.
  installer = std::make_unique<Installer>(foldersFor(t / "home", t / "source"), [this] { ++terminated; });
  // A fresh Installer is needed because one object can be launched only once.
  installer->applicationDidFinishLaunching();
  // Replacing the installer destroyed the old window along with it.
  window = installer->window.get();
  click(installer->action);
  ASSERT_EQ(installer->action->title(), "Done");
  // Quit has no public pointer. It was added to the button row before the action button, so it is
  // the row's first child.
  ui::View* quit = installer->action->superview()->subviews()[0].get();
  click(quit);
  // The count runs on across both installers: 1 from the first close, 2 from Quit, 3 from the last
  // close.
  EXPECT_EQ(terminated, 2);
  EXPECT_TRUE(window->performClose());
  EXPECT_EQ(terminated, 3);
}

}  // namespace
}  // namespace zendri::installer
