/*
 * Supplies the UI tests with synthetic input, pixel reading and a sample window content. The input
 * helpers turn one gesture into the sequence of events a window would receive, and the window
 * passes them on to its views. Dial is a custom control whose mouse, key and accessibility input
 * meets in setValue, which limits, stores and announces the value. DemoView creates its controls
 * once, wires them to counters and a closed Tab ring, and positions them in layout. The Qt
 * platform is chosen during static initialisation, since Qt reads that setting when its
 * application object is created.
 */
#include "platform/ui/demo_view.h"

#include <cmath>
#include <cstdlib>
#include <memory>

namespace zendri::ui {
// GoogleTest finds PrintTo by argument-dependent lookup, so these must stay in the namespace of
// the types they print.
void PrintTo(const Rect& r, std::ostream* os) { *os << "{" << r.x << ", " << r.y << ", " << r.width << ", " << r.height << "}"; }
void PrintTo(const Point& p, std::ostream* os) { *os << "(" << p.x << ", " << p.y << ")"; }
}  // namespace zendri::ui

namespace zendri::ui::demo {

void useOffscreenPlatform() {
  // The final 1 overwrites a value already in the environment. When the child variable is set, the
  // platform is left as it was found.
  if (!std::getenv("ZENDRI_UI_SCREEN_CHILD")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

// Runs before any test touches Qt.
static const bool kPlatformChosen = (useOffscreenPlatform(), true);

std::string outputFolder() {
#ifdef ZENDRI_UI_TEST_OUT
  return ZENDRI_UI_TEST_OUT;
#else
  return "/tmp";
#endif
}

// Sends a single Down and Up pair whatever the count: clicks = 2 marks that pair as a double-click
// and does not send the first click before it.
void click(Window& w, Point p, int clicks, unsigned mods) {
  w.sendMouse({MouseEvent::Type::Down, p, clicks, mods});
  w.sendMouse({MouseEvent::Type::Up, p, clicks, mods});
}

// Moves in equal parts and ends exactly on the target before releasing: from x = 54 to 500 in 4
// steps gives 165.5, 277, 388.5 and 500. With steps = 0 there is only a press and a release.
void drag(Window& w, Point from, Point to, int steps, unsigned mods) {
  w.sendMouse({MouseEvent::Type::Down, from, 1, mods});
  for (int i = 1; i <= steps; ++i) {
    double t = double(i) / steps;
    w.sendMouse({MouseEvent::Type::Dragged, {from.x + (to.x - from.x) * t, from.y + (to.y - from.y) * t}, 1, mods});
  }
  w.sendMouse({MouseEvent::Type::Up, to, 1, mods});
}

void press(Window& w, int keyCode, std::string chars, unsigned mods, bool repeat) {
  w.sendKey({KeyEvent::Type::Down, keyCode, chars, mods, repeat});
  // A repeat stands for a key still held down, so it has no Up.
  if (!repeat) w.sendKey({KeyEvent::Type::Up, keyCode, chars, mods, false});
}

void type(Window& w, const std::string& text) {
  // The key code -1 matches no named key, leaving the characters to carry the input. The text is
  // split byte by byte, so it should be plain ASCII.
  for (char ch : text) press(w, -1, std::string(1, ch));
}

Rgb probe(const QImage& img, double x, double y) {
  // Scales points to device pixels and truncates: at a ratio of 2, x = 10.3 becomes 20.6 and reads
  // column 20. The point must lie within the image.
  double s = img.devicePixelRatio();
  QRgb px = img.pixel(int(x * s), int(y * s));
  return {qRed(px), qGreen(px), qBlue(px)};
}

Dial::Dial() {
  setAccessibility(Role::Slider, "Drive");
  // Unflipped, y grows upward, so the angles in draw run anticlockwise and adding the sine moves
  // up.
  setFlipped(false);
}

void Dial::setValue(double v) {
  // Clamping comes before the comparison, so pushing past a limit, such as 1.0 + 0.01, ends as no
  // change: no redraw, no note and no action. The value is stored before the action is sent, so a
  // handler reads the new one.
  v = std::clamp(v, 0.0, 1.0);
  if (v == value) return;
  value = v;
  setNeedsDisplay();
  postAccessibility(AccessibilityNote::ValueChanged);
  sendAction();
}

void Dial::draw(Canvas& c, const Rect&) {
  bool light = effectiveLight();
  Rect r = bounds().inset(5, 5);
  Path face = Path::oval(r);
  c.fillGradient(face, {{{0, light ? Color::gray(0.99) : Color::gray(0.38)},
                          {1, light ? Color::gray(0.81) : Color::gray(0.21)}},
                         270});
  c.stroke(face, Color::gray(light ? 0 : 1, light ? 0.16 : 0.24), {0.5});
  Point ctr{r.midX(), r.midY()};
  // In the demo's 90 point square the inset leaves 80, so R is 40; the dotted track at R + 3 = 43
  // still fits the 45 points from centre to edge.
  double R = std::min(r.width, r.height) / 2;
  Path arc;
  // The value arc starts at 225 degrees, lower left, and spans up to 270. At 0.25 it ends at 225 -
  // 67.5 = 157.5, where the pointer line is drawn too.
  arc.arc(ctr, R - 2, 225, endAngle(), true);
  c.stroke(arc, light ? Color::rgb(0.20, 0.40, 0.39) : Color::rgb(0.63, 0.78, 0.76), {3, {}, 0, LineCap::Round});
  Path track;
  track.arc(ctr, R + 3, 225, -45, true);
  c.stroke(track, colors::secondaryLabel().resolve(light), {1, {2, 2}});
  double a = endAngle() * 3.14159265358979323846 / 180;
  c.strokeLine({ctr.x + 0.48 * R * std::cos(a), ctr.y + 0.48 * R * std::sin(a)},
               {ctr.x + 0.78 * R * std::cos(a), ctr.y + 0.78 * R * std::sin(a)}, colors::label().resolve(light), 2);
  drawFocusIfNeeded(c, face);
}

bool Dial::mouseDown(const MouseEvent& e) {
  // A reset returns without tracking, so moving the mouse afterwards does not disturb the default
  // value.
  if (e.clickCount == 2 || (e.modifiers & kOption)) {
    setValue(defaultValue);
    return true;
  }
  // Shared, because the tracking callback outlives this call and must update the position from one
  // event to the next.
  auto lastY = std::make_shared<double>(e.location.y);
  std::weak_ptr<void> alive = lifetime();
  window()->trackMouse([this, alive, lastY](const MouseEvent& m) {
    // An action run by an earlier event may have destroyed the dial, so this test has to precede
    // any use of its members.
    if (alive.expired()) return false;
    // Window y grows downward; moving up raises the value.
    double rate = (m.modifiers & kShift) ? 0.001 : 0.006;
    // Only the movement since the last event counts, so pressing Shift midway changes the rate
    // without a jump. Moving up 50 points adds 0.3, or 0.05 with Shift.
    setValue(value + (*lastY - m.location.y) * rate);
    *lastY = m.location.y;
    // The release still applies its own movement before false ends the tracking.
    return m.type != MouseEvent::Type::Up;
  });
  return true;
}

bool Dial::keyDown(const KeyEvent& e) {
  switch (e.keyCode) {
    case keys::kLeft:
    case keys::kDown: setValue(value - 0.01); return true;
    case keys::kRight:
    case keys::kUp: setValue(value + 0.01); return true;
    case keys::kDelete: setValue(defaultValue); return true;
    default: return false;
  }
}

std::string Dial::accessibilityValue() const { return formatFixed(value * 100, 0) + "%"; }
// Reports true even at the upper limit, where setValue changes nothing.
bool Dial::accessibilityIncrement() { setValue(value + 0.01); return true; }
bool Dial::accessibilityDecrement() { setValue(value - 0.01); return true; }

DemoView::DemoView() {
  setFlipped(true);
  title = add<Label>("Demo controls", Font::system(18, FontWeight::Semibold));
  push = add<Button>("Push");
  // Shares its counter with the OK button below, so pushCount is the total of both.
  push->action = [this](Control&) { ++pushCount; };
  toggle = add<Button>("Toggle", Button::Kind::Toggle);
  check = add<Button>("Check me", Button::Kind::Check);
  check->setState(Button::On);
  popup = add<PopUpButton>();
  popup->accessibility().label = "Preset";
  popup->menu().addHeader("Factory");
  popup->addItem("Clean", std::string("clean"));
  popup->addItem("Crunch", std::string("crunch"));
  popup->menu().addSeparator();
  popup->addItem("Open preset…", std::string("open"));
  // Index 1 is Clean, because the header occupies 0.
  popup->selectItem(1);
  segments = add<SegmentedControl>(std::vector<std::string>{"A", "B", "C"});
  segments->accessibility().label = "Pages";
  segments->setSelectedSegment(0);
  slider = add<Slider>(-24.0, 24.0, 0.0);
  slider->accessibility().label = "Gain";
  field = add<TextField>("1.5");
  field->accessibility().label = "Value";
  field->setAlignment(TextAlign::Right);
  field->setFont(Font::monospacedDigit(12));
  field->onEndEditing = [this](TextField& f, TextField::EndReason) { lastEnd = f.text(); };
  search = add<SearchField>();
  search->accessibility().label = "Search sounds";
  wrapped = add<Label>("A wrapping label whose long text runs over two lines and is cut with an ellipsis at the end.",
                       Font::system(12));
  wrapped->setLineBreak(LineBreak::WordWrap);
  wrapped->setColor(colors::secondaryLabel());
  wrapped->accessibility().label = "Help";
  dial = add<Dial>();
  scroll = add<ScrollView>();
  auto doc = std::make_unique<View>(Rect{0, 0, 200, 400});
  doc->setFlipped(true);
  for (int i = 0; i < 10; ++i) {
    auto row = std::make_unique<Label>("Row " + std::to_string(i + 1), Font::system(12));
    // Rows are 40 points apart, so the tenth spans 364 to 382 and fits the page height of 400.
    row->setFrame({8, 4 + 40.0 * i, 150, 18});
    doc->addSubview(std::move(row));
  }
  page = scroll->setDocumentView(std::move(doc));
  defaultButton = add<Button>("OK");
  defaultButton->setKeyEquivalent(keys::kReturn);
  defaultButton->setBezelColor(Color::rgb(0.20, 0.45, 0.85));
  defaultButton->action = [this](Control&) { ++pushCount; };
  // Tab order: field, search, slider, dial, push.
  field->setNextKeyView(search);
  search->setNextKeyView(slider);
  slider->setNextKeyView(dial);
  dial->setNextKeyView(push);
  // Closes the ring, so Tab from the last control returns to the field.
  push->setNextKeyView(field);
}

void DemoView::layout() {
  Rect b = bounds();
  title->setFrame({20, 16, 300, 24});
  push->setFrame({20, 52, 90, 28});
  toggle->setFrame({118, 52, 90, 28});
  check->setFrame({220, 57, 120, 18});
  popup->setFrame({20, 92, 160, 28});
  segments->setFrame({190, 92, 150, 28});
  slider->setFrame({20, 132, 200, 24});
  field->setFrame({230, 132, 110, 24});
  search->setFrame({20, 168, 200, 26});
  wrapped->setFrame({20, 204, 200, 30});
  dial->setFrame({240, 170, 90, 90});
  scroll->setFrame({360, 16, 220, 200});
  // Needs the scroll view's frame set first, since contentSize depends on it; tile then follows to
  // account for the page's new size.
  page->setFrame({0, 0, scroll->contentSize().width, 400});
  scroll->tile();
  // The one frame tied to the view's size: it keeps 20 points free at the right and 16 at the
  // bottom.
  defaultButton->setFrame({b.width - 100, b.height - 44, 80, 28});
}

void DemoView::draw(Canvas& c, const Rect& dirty) {
  bool light = effectiveLight();
  c.fillGradient(Path::rect(bounds()), {{{0, light ? Color::rgb(0.88, 0.87, 0.85) : Color::gray(0.17)},
                                         {1, light ? Color::rgb(0.81, 0.80, 0.78) : Color::gray(0.08)}},
                                        90});
  // A separator exactly one device pixel high, on the pixel grid.
  double p = c.pixel();
  // At two device pixels per point p is 0.5, so the line stays one pixel thick instead of two.
  c.fillRect({20, 44, 320, p}, Color::gray(light ? 0.6 : 0.3));
  (void)dirty;
}

}  // namespace zendri::ui::demo
