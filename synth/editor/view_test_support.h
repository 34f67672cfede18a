// What the editor views' tests share: a headless host, a UI controller over
// it, a window holding the editor made through the view interface, event
// injection as the window system delivers it, and PNG output.
#pragma once

#include <QImage>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/output_folder.h"
#include "platform/ui/application.h"
#include "platform/ui/window.h"
#include "synth/editor/root_view.h"
#include "synth/editor/ui_test_support.h"
#include "synth/editor/view_api.h"

namespace zendri_synth::editor::test {

// Offscreen painting, chosen before anything touches Qt, unless a test runs
// its real-window child (which names its own platform).
inline const bool kOffscreenChosen = [] {
  if (std::getenv("ZENDRI_SYNTH_VIEWS_SCREEN_CHILD") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  return true;
}();

struct Editor {
  bool ready = init();
  zendri_synth::ui::test::FakeHost host;
  ZS_UIController* controller = nullptr;
  zendri::ui::Window window;
  ZS_UIView* view = nullptr;
  ZSRoot* root = nullptr;

  explicit Editor(double width = 1060, double height = 760, bool light = false, double scale = 1.0,
                  const std::string& folder = "/nonexistent/zendri-synth-views-test")
      : window({width, height}) {
    const ZS_UIHost record = host.record();
    zs_ui_create(nullptr, &record, folder.c_str(), &controller);
    window.contentView()->setFlipped(true);
    window.setAppearance(light);
    zs_view_create(controller, window.contentView(), light ? 1 : 0, &view, scale);
    root = static_cast<ZSRoot*>(static_cast<zendri::ui::View*>(zs_view_native(view)));
    window.orderFront();
    zs_view_show(view, 1);
    root->layoutIfNeeded();
  }
  ~Editor() {
    zs_view_destroy(view);
    zs_ui_destroy(controller);
  }

  // Commands the host received since the last call.
  std::vector<ZS_UIHostCommand> take() {
    std::vector<ZS_UIHostCommand> out = std::move(host.commands);
    host.commands.clear();
    return out;
  }
  zendri::ui::Point centre(const zendri::ui::View* v) const {
    const zendri::ui::Rect r = v->convertRectToWindow(v->bounds());
    return {r.midX(), r.midY()};
  }
  void click(zendri::ui::Point p, unsigned modifiers = 0, int clicks = 1) {
    window.sendMouse({zendri::ui::MouseEvent::Type::Down, p, clicks, modifiers});
    window.sendMouse({zendri::ui::MouseEvent::Type::Up, p, clicks, modifiers});
  }
  void click(const zendri::ui::View* v, unsigned modifiers = 0, int clicks = 1) { click(centre(v), modifiers, clicks); }
  void key(int code, std::string chars = {}, unsigned modifiers = 0, bool repeat = false) {
    window.sendKey({zendri::ui::KeyEvent::Type::Down, code, std::move(chars), modifiers, repeat});
  }
  void keyUp(int code, std::string chars = {}) {
    window.sendKey({zendri::ui::KeyEvent::Type::Up, code, std::move(chars), 0, false});
  }
  void type(const std::string& text) {
    for (char c : text) key(-1, std::string(1, c));
  }
  void section(uint32_t s, uint32_t t = 0) {
    zs_view_section(view, s, t);
    root->layoutIfNeeded();
  }

 private:
  static bool init() {
    zendri::ui::ensureApplication();
    zendri::ui::RunLoop::main().useManualClock();
    return true;
  }
};

inline std::string output_folder() { return zendri::test::program_output_folder("synth-editor-views"); }

inline std::vector<uint32_t> kinds(const std::vector<ZS_UIHostCommand>& commands) {
  std::vector<uint32_t> out;
  for (const auto& c : commands) out.push_back(c.kind);
  return out;
}

}  // namespace zendri_synth::editor::test
