#include "platform/ui/demo_view.h"

#include <gtest/gtest.h>

#include <QImage>
#include <cmath>

namespace zendri::ui {
namespace {

using demo::DemoView;
using demo::probe;

class Demo : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    setServices(&scripted);
    window.setAppearance(light());
    view = window.setContentView(std::make_unique<DemoView>());
    window.orderFront();
    window.display();  // laid out and drawn once, as on screen before any input
  }
  void TearDown() override { setServices(nullptr); }
  bool light() const { return GetParam(); }
  Point centre(View* v) { return v->convertToWindow({v->bounds().midX(), v->bounds().midY()}); }
  std::vector<DrawOp> opsOf(const std::vector<DrawOp>& all, const View* v) {
    std::vector<DrawOp> out;
    for (auto& op : all)
      if (op.owner == v && op.kind != DrawOp::Kind::Clip) out.push_back(op);
    return out;
  }
  ScriptedServices scripted;
  Window window{{600, 320}, "Demo"};
  DemoView* view = nullptr;
};

// Renders at 1x and 2x: the same operations in the same places, the pixels
// doubled, and the pictures saved for a person to look at.
TEST_P(Demo, RendersTheSameLayoutAtEveryScale) {
  std::vector<DrawOp> ops1, ops2;
  QImage one = window.render(1, &ops1), two = window.render(2, &ops2);
  std::string base = demo::outputFolder() + "/demo_" + (light() ? "light" : "dark");
  ASSERT_TRUE(one.save(QString::fromStdString(base + "@1x.png")));
  ASSERT_TRUE(two.save(QString::fromStdString(base + "@2x.png")));
  EXPECT_EQ(two.width(), 2 * one.width());
  ASSERT_EQ(ops1.size(), ops2.size());
  for (std::size_t i = 0; i < ops1.size(); ++i) {
    if (ops1[i].kind == DrawOp::Kind::Fill && ops2[i].bounds.height < 1) {
      // The hairline separator is one device pixel: 1 point at 1x, half at 2x.
      EXPECT_DOUBLE_EQ(ops1[i].bounds.height, 1);
      EXPECT_DOUBLE_EQ(ops2[i].bounds.height, 0.5);
      continue;
    }
    EXPECT_EQ(ops1[i].deviceBounds, ops2[i].deviceBounds) << "op " << i;
    EXPECT_EQ(ops1[i].text, ops2[i].text);
  }

  // Text operations say what a reader sees.
  std::vector<std::string> texts;
  for (auto& op : ops1)
    if (op.kind == DrawOp::Kind::Text && !op.text.empty()) texts.push_back(op.text);
  for (const char* expected : {"Demo controls", "Push", "Toggle", "Check me", "Clean", "A", "1.5", "Search", "OK",
                               "Row 1"})
    EXPECT_NE(std::find(texts.begin(), texts.end(), expected), texts.end()) << expected;
  auto wrappedOps = opsOf(ops1, view->wrapped);
  ASSERT_EQ(wrappedOps.size(), 1u);
  EXPECT_EQ(std::count(wrappedOps[0].text.begin(), wrappedOps[0].text.end(), '\n'), 1);  // two lines
  EXPECT_EQ(wrappedOps[0].text.substr(wrappedOps[0].text.size() - 3), "\u2026");

  // The dial (a y-up view) draws its value arc around its centre, ending at
  // 225 - 270 * value degrees.
  auto dialOps = opsOf(ops1, view->dial);
  auto arcOp = std::find_if(dialOps.begin(), dialOps.end(), [](auto& o) { return o.stroke.width == 3; });
  ASSERT_NE(arcOp, dialOps.end());
  Point end = arcOp->path.elements().back().p;
  Rect r = view->dial->bounds().inset(5, 5);
  double R = r.width / 2 - 2, a = view->dial->endAngle() * M_PI / 180;
  EXPECT_NEAR(end.x, r.midX() + R * std::cos(a), 1e-9);
  EXPECT_NEAR(end.y, r.midY() + R * std::sin(a), 1e-9);
  // In window coordinates y-up 45 degrees below the centre becomes below on screen.
  Point endOnScreen = view->dial->convertToWindow(end);
  EXPECT_GT(endOnScreen.y, view->dial->convertToWindow({r.midX(), r.midY()}).y - R * std::sin(a) - 1e-6);

  // Pixel probes, at the same points in both pictures.
  for (QImage* img : {&one, &two}) {
    auto face = probe(*img, 30, 56);  // the push button's face, clear of its title
    EXPECT_EQ(face.r, face.g);
    if (light()) EXPECT_GT(face.r, 240);
    else EXPECT_NEAR(face.r, 92, 4);
    auto okFace = probe(*img, window.contentSize().width - 95, window.contentSize().height - 40);
    EXPECT_NEAR(okFace.b, 0.85 * 255, 3);  // the default button's bezel colour
    EXPECT_NEAR(okFace.r, 0.20 * 255, 3);
    // Angle 90 in a y-down view runs downward: the first colour at the top.
    auto top = probe(*img, 590, 1), bottom = probe(*img, 590, 319);
    EXPECT_NEAR(top.r, (light() ? 0.88 : 0.17) * 255, 3);
    EXPECT_NEAR(bottom.r, (light() ? 0.81 : 0.08) * 255, 3);
    auto checkBox = probe(*img, 224, 70);  // inside the ticked box, off the tick: accent blue
    EXPECT_GT(checkBox.b, 200);
    EXPECT_LT(checkBox.r, 60);
  }
}

TEST_P(Demo, EventsDriveEveryControl) {
  // Buttons and the default button.
  demo::click(window, centre(view->push));
  demo::press(window, keys::kReturn, "\r");
  EXPECT_EQ(view->pushCount, 2);

  // A pop-up choice through the menu service.
  scripted.menuAnswers.push_back(2);
  demo::click(window, centre(view->popup));
  EXPECT_EQ(view->popup->titleShown(), "Crunch");

  // Text editing ends through Return.
  demo::click(window, centre(view->field));  // caret at the end of the text
  demo::press(window, keys::kA, "a", kCommand);
  demo::type(window, "-3.25");
  demo::press(window, keys::kReturn, "\r");
  EXPECT_EQ(view->lastEnd, "-3.25");
  EXPECT_EQ(view->pushCount, 2);  // the field took Return, not the default button

  // Dragging the dial: up raises, Shift is six times finer, double click resets.
  Point c = centre(view->dial);
  double before = view->dial->value;
  demo::drag(window, c, {c.x, c.y - 50}, 5);
  EXPECT_NEAR(view->dial->value, before + 0.3, 1e-9);
  demo::drag(window, c, {c.x + 400, c.y - 50}, 5, kShift);  // sideways moves count for nothing
  EXPECT_NEAR(view->dial->value, before + 0.35, 1e-9);
  demo::drag(window, c, {c.x, c.y + 1000}, 5);
  EXPECT_EQ(view->dial->value, 0);  // clamped
  demo::click(window, c, 2);
  EXPECT_EQ(view->dial->value, view->dial->defaultValue);
  // Keys go to the dial once it has the focus (a click gave it).
  EXPECT_EQ(window.firstResponder(), view->dial);
  demo::press(window, keys::kUp);
  EXPECT_NEAR(view->dial->value, 0.51, 1e-12);
  std::vector<DrawOp> ops;
  window.render(1, &ops);
  EXPECT_TRUE(std::any_of(ops.begin(), ops.end(), [&](auto& o) {
    return o.owner == view->dial && o.kind == DrawOp::Kind::FocusRing;
  }));
  // Tab continues the loop from the dial.
  demo::press(window, keys::kTab);
  EXPECT_EQ(window.firstResponder(), view->push);

  // Scrolling the list inside the demo.
  window.sendScroll({centre(view->scroll), 0, -120});
  EXPECT_EQ(view->scroll->documentVisibleRect().y, 120);
}

TEST_P(Demo, AccessibilityTreeDescribesTheControls) {
  std::vector<std::pair<View*, AccessibilityNote>> notes;
  View::setAccessibilityObserver([&](View& v, AccessibilityNote n) { notes.emplace_back(&v, n); });
  AccessibilityNode tree = accessibilityTree(*view);
  std::vector<std::string> flat;
  std::function<void(const AccessibilityNode&, int)> walk = [&](const AccessibilityNode& n, int depth) {
    if (depth > 0) flat.push_back(std::string(roleName(n.role)) + ":" + n.label + "=" + n.value);
    for (auto& c : n.children) walk(c, depth + 1);
  };
  walk(tree, 0);
  std::vector<std::string> expected = {
      "text:=Demo controls", "button:Push=", "button:Toggle=0", "checkbox:Check me=1", "popup:Preset=Clean",
      "tabgroup:Pages=A", "slider:Gain=0", "textfield:Value=1.5", "searchfield:Search sounds=",
      "text:Help=A wrapping label whose long text runs over two lines and is cut with an ellipsis at the end.",
      "slider:Drive=25%", "scrollarea:=", "text:=Row 1"};
  ASSERT_GE(flat.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(flat[i], expected[i]);
  EXPECT_EQ(flat.back(), "button:OK=");

  // Actions through the accessibility interface, with their notifications.
  EXPECT_TRUE(view->dial->accessibilityIncrement());
  EXPECT_EQ(view->dial->accessibilityValue(), "26%");
  EXPECT_TRUE(view->slider->accessibilityDecrement());
  EXPECT_EQ(view->slider->value(), -0.48);
  EXPECT_TRUE(view->push->accessibilityPress());
  EXPECT_EQ(view->pushCount, 1);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].first, view->dial);
  EXPECT_EQ(notes[0].second, AccessibilityNote::ValueChanged);
  EXPECT_EQ(notes[1].first, view->slider);
  View::setAccessibilityObserver(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Themes, Demo, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Light" : "Dark"; });

}  // namespace
}  // namespace zendri::ui
