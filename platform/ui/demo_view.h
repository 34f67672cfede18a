// A view holding one of every control, used by the tests to render, drive
// and inspect the toolkit as an editor would use it.
#pragma once

#include <ostream>
#include <string>

#include <QImage>

#include "platform/ui/containers.h"
#include "platform/ui/controls.h"
#include "platform/ui/window.h"

namespace zendri::ui {
// Readable values in test failures.
void PrintTo(const Rect& r, std::ostream* os);
void PrintTo(const Point& p, std::ostream* os);
}  // namespace zendri::ui

namespace zendri::ui::demo {

// A rotary control drawn with an arc, as the editors' knobs are: drag up to
// raise (Shift for fine steps), double-click to reset, arrows to step.
class Dial : public Control {
 public:
  Dial();
  double value = 0.25;
  double defaultValue = 0.5;
  bool acceptsFirstResponder() const override { return true; }
  void draw(Canvas& c, const Rect& dirty) override;
  bool mouseDown(const MouseEvent& e) override;
  bool keyDown(const KeyEvent& e) override;
  std::string accessibilityValue() const override;
  bool accessibilityIncrement() override;
  bool accessibilityDecrement() override;
  void setValue(double v);
  // The arc's end angle in degrees for the current value.
  double endAngle() const { return 225 - 270 * value; }
};

struct DemoView : View {
  DemoView();
  Label* title;
  Button* push;
  Button* toggle;
  Button* check;
  PopUpButton* popup;
  SegmentedControl* segments;
  Slider* slider;
  TextField* field;
  SearchField* search;
  Label* wrapped;
  Dial* dial;
  ScrollView* scroll;
  View* page;
  Button* defaultButton;
  int pushCount = 0;
  std::string lastEnd;
  void layout() override;
  void draw(Canvas& c, const Rect& dirty) override;
};

// Event injection as a user would produce it, in window points.
void click(Window& w, Point p, int clicks = 1, unsigned mods = 0);
void drag(Window& w, Point from, Point to, int steps, unsigned mods = 0);
void press(Window& w, int keyCode, std::string chars = {}, unsigned mods = 0, bool repeat = false);
void type(Window& w, const std::string& text);

// Colour of the device pixel under a point given in window points.
struct Rgb {
  int r, g, b;
};
Rgb probe(const QImage& img, double x, double y);

// Sets QT_QPA_PLATFORM=offscreen unless a test runs the screen child.
void useOffscreenPlatform();

// Folder for test pictures: the build folder, never the source tree.
std::string outputFolder();

}  // namespace zendri::ui::demo
