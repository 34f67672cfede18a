// What the compressor editor's tests share: an endpoint that records the
// commands it is sent and answers with a frame the test sets, a window the
// editor lives in, and event injection as the window system delivers it.
#pragma once

#include <QImage>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/output_folder.h"
#include "compressor/editor/editor.h"
#include "platform/ui/window.h"

namespace zendri::compressor::editor::test {

class Recorder final : public Endpoint {
 public:
  Frame frame = Frame::initial();
  std::vector<Command> sent;
  int answer = 0;
  bool readable = true;
  int reads = 0;
  int send(const Command& c) override {
    sent.push_back(c);
    return answer;
  }
  bool read(Frame& f) override {
    ++reads;
    if (!readable) return false;
    f = frame;
    return true;
  }
};

// A window of the host's size holding an editor that is attached, sized and
// shown, on the manual clock.
struct Hosted {
  ui::Window window;
  ZCVstEditor* editor;
  Hosted(Endpoint& endpoint, double width = kEditorWidth, double height = kEditorHeight)
      : window({width, height}) {
    ui::RunLoop::main().useManualClock();
    window.contentView()->setFlipped(true);
    editor = create(endpoint);
    attach(editor, window.contentView());
    resize(editor, unsigned(width), unsigned(height));
    window.orderFront();
    visible(editor, true);
  }
  ~Hosted() { destroy(editor); }
  // The centre of a control in window points.
  ui::Point centre(const ui::View* v) const {
    ui::Rect r = v->convertRectToWindow(v->bounds());
    return {r.midX(), r.midY()};
  }
  void click(const ui::View* v, unsigned modifiers = 0, int clicks = 1) { click(centre(v), modifiers, clicks); }
  void click(ui::Point p, unsigned modifiers = 0, int clicks = 1) {
    window.sendMouse({ui::MouseEvent::Type::Down, p, clicks, modifiers});
    window.sendMouse({ui::MouseEvent::Type::Up, p, clicks, modifiers});
  }
  void key(int code, std::string chars = {}, unsigned modifiers = 0) {
    window.sendKey({ui::KeyEvent::Type::Down, code, std::move(chars), modifiers, false});
  }
  // Clicks into a field and selects its text, so typing replaces it.
  void edit(const ui::View* field) {
    click(field);
    key(ui::keys::kA, "a", ui::kCommand);
  }
  void type(const std::string& text) {
    for (char c : text) key(-1, std::string(1, c));
  }
};

inline std::string output_folder() { return zendri::test::program_output_folder("compressor-editor"); }

inline ui::Color pixel(const QImage& img, double x, double y) {
  const double s = img.devicePixelRatio();
  const QColor c = img.pixelColor(int(x * s), int(y * s));
  return ui::Color::rgb(c.redF(), c.greenF(), c.blueF());
}

inline bool near(ui::Color a, ui::Color b, double tolerance = 2.5 / 255) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

}  // namespace zendri::compressor::editor::test
