/*
 * Drives windows and their view trees with synthetic events and state changes, then checks focus,
 * notices, coordinates and rendered pixels. Window coordinates grow downwards from the top, while
 * a view is y-up until setFlipped(true), so many expected values come from converting between the
 * two. Small View subclasses log what reaches them or ask an owner to close the window. The last
 * test puts the shared main RunLoop on a manual clock and must put it back.
 */
#include "platform/ui/view.h"

#include <gtest/gtest.h>

#include "platform/ui/controls.h"
#include "platform/ui/demo_view.h"
#include "platform/ui/run_loop.h"
#include "platform/ui/window.h"

namespace zendri::ui {
namespace {

// Records each draw and its dirty rectangle, and lets a test decide whether the view takes or
// gives up focus. It fills its whole bounds in red whatever the dirty rectangle is, so clean
// pixels are kept by the window's clipping, and a green value of 0 tells its pixels from the
// background.
struct Counting : View {
  using View::View;
  int draws = 0;
  Rect lastDirty;
  bool takesFocus = false;
  bool refuseResign = false;
  void draw(Canvas& c, const Rect& dirty) override {
    ++draws;
    lastDirty = dirty;
    c.fillRect(bounds(), Color::rgb(1, 0, 0));
  }
  bool acceptsFirstResponder() const override { return takesFocus; }
  bool resignFirstResponder() override { return !refuseResign; }
};

// A y-up view inside a y-down one inside a y-up content view: every mix of
// flipped and unflipped parents, checked by conversion and by hit-testing.
TEST(View, FramesConvertAcrossFlippedAndUnflippedParents) {
  Window w({400, 300});
  View* root = w.contentView();  // unflipped: y up from the window's bottom
  // In the 300 high window, y 20 to 120 from the bottom becomes window y 180 to 280, so a's
  // flipped origin is its top left corner at {10, 180}.
  auto* a = root->add<Counting>(Rect{10, 20, 200, 100});
  a->setFlipped(true);
  // Covers window x 40 to 90 and y 190 to 230. Its own origin is at the bottom, which is why {0,
  // 0} maps to {40, 230} and {0, 40} to {40, 190}.
  auto* b = a->add<Counting>(Rect{30, 10, 50, 40});  // unflipped child of a flipped view
  auto* c = b->add<Counting>(Rect{5, 5, 10, 10});
  c->setFlipped(true);
  struct Case {
    View* v;
    Point local, window;
  } cases[] = {
      {root, {0, 0}, {0, 300}},  {root, {10, 20}, {10, 280}}, {a, {0, 0}, {10, 180}},
      {a, {30, 10}, {40, 190}},  {b, {0, 0}, {40, 230}},      {b, {0, 40}, {40, 190}},
      {c, {0, 0}, {45, 215}},    {c, {10, 10}, {55, 225}},
  };
  for (auto& t : cases) {
    EXPECT_EQ(t.v->convertToWindow(t.local), t.window) << t.local.x << "," << t.local.y;
    EXPECT_EQ(t.v->convertFromWindow(t.window), t.local);
  }
  EXPECT_EQ(w.contentView()->hitTest({50, 220}), c);
  EXPECT_EQ(w.contentView()->hitTest({42, 200}), b);
  EXPECT_EQ(w.contentView()->hitTest({150, 250}), a);
  EXPECT_EQ(w.contentView()->hitTest({300, 50}), root);

  // Scrolling moves the bounds origin, and the content with it.
  a->setBoundsOrigin({0, 10});
  // The bounds origin of 10 is subtracted from positions inside a, so the 190 in the table above
  // becomes 180.
  EXPECT_EQ(b->convertToWindow({0, 40}), (Point{40, 180}));
}

TEST(View, HiddenAncestorsPassThroughAndTags) {
  Window w({200, 200});
  w.orderFront();
  auto* panel = w.contentView()->add<View>(Rect{0, 0, 200, 200});
  auto* field = panel->add<TextField>("x");
  field->setFrame({10, 10, 100, 24});
  field->setTag(7);
  auto* hint = w.contentView()->add<Label>("hint");  // lies on top of the field
  hint->setFrame({0, 0, 200, 200});
  hint->setPassesThrough(true);
  EXPECT_EQ(w.contentView()->viewWithTag(7), field);
  EXPECT_EQ(w.contentView()->viewWithTag(99), nullptr);
  Point inField = field->convertToWindow({20, 12});
  EXPECT_EQ(w.contentView()->hitTest(inField), field);  // the label lets the pointer through

  ASSERT_TRUE(w.makeFirstResponder(field));
  EXPECT_TRUE(field->isEditing());
  panel->setHidden(true);
  EXPECT_TRUE(field->isHiddenOrHasHiddenAncestor());
  EXPECT_FALSE(field->isHidden());
  EXPECT_EQ(w.firstResponder(), nullptr);  // hiding an ancestor takes the focus away
  EXPECT_FALSE(field->isEditing());
  EXPECT_NE(w.contentView()->hitTest(inField), field);
  // Empties the dirty rectangle left by the hiding, so anything that appears in it next comes from
  // the field.
  w.display();
  field->setNeedsDisplay();  // a hidden view asks for nothing
  EXPECT_TRUE(w.dirtyRect().isEmpty());
}

TEST(View, OnlyDirtyViewsRedraw) {
  Window w({300, 200});
  w.contentView()->setFlipped(true);
  auto* left = w.contentView()->add<Counting>(Rect{0, 0, 100, 100});
  auto* right = w.contentView()->add<Counting>(Rect{150, 0, 100, 100});
  right->setFlipped(true);
  w.display();
  EXPECT_EQ(left->draws, 1);
  EXPECT_EQ(right->draws, 1);
  w.display();  // nothing dirty
  EXPECT_EQ(left->draws, 1);
  // The right view starts at window x 150 and is y-down like its parent, so local {10, 10} becomes
  // {160, 10}. The left view ends at x 100, does not meet that area and is skipped.
  right->setNeedsDisplayInRect({10, 10, 5, 5});
  EXPECT_EQ(w.dirtyRect(), (Rect{160, 10, 5, 5}));
  w.display();
  EXPECT_EQ(left->draws, 1);
  EXPECT_EQ(right->draws, 2);
  EXPECT_EQ(right->lastDirty, (Rect{10, 10, 5, 5}));
  // Dirty pixels were repainted, clean ones kept.
  EXPECT_EQ(demo::probe(w.image(), 162, 12).r, 255);
  EXPECT_EQ(demo::probe(w.image(), 50, 50).r, 255);
}

TEST(View, AutoresizingFollowsTheParent) {
  Window w({300, 200});
  auto* child = w.contentView()->add<View>(Rect{10, 10, 100, 50});
  // Width follows the parent and height does not: the window grows by 100 in width and 60 in
  // height, and the child goes from 100 x 50 to 200 x 50.
  child->setAutoresizing(true, false);
  w.setContentSize({400, 260});
  EXPECT_EQ(child->frame(), (Rect{10, 10, 200, 50}));
  w.setMinContentSize({350, 100});
  w.setContentSize({100, 100});
  EXPECT_EQ(w.contentSize(), (Size{350, 100}));
}

TEST(View, KeyViewLoopSkipsWhatCannotTakeFocus) {
  Window w({300, 200});
  w.orderFront();
  Counting* v[4];
  for (int i = 0; i < 4; ++i) {
    v[i] = w.contentView()->add<Counting>(Rect{10.0 + 60 * i, 10, 50, 20});
    v[i]->takesFocus = true;
  }
  for (int i = 0; i < 4; ++i) v[i]->setNextKeyView(v[(i + 1) % 4]);
  v[2]->setHidden(true);
  // Set after orderFront, which therefore found no view to focus. The first selectNextKeyView
  // starts with this view itself and not with the one after it.
  w.initialFirstResponder = v[0];
  w.selectNextKeyView();
  EXPECT_EQ(w.firstResponder(), v[0]);
  demo::press(w, keys::kTab);
  EXPECT_EQ(w.firstResponder(), v[1]);
  demo::press(w, keys::kTab);
  EXPECT_EQ(w.firstResponder(), v[3]);  // v[2] is hidden
  demo::press(w, keys::kTab);
  EXPECT_EQ(w.firstResponder(), v[0]);  // round the loop
  demo::press(w, keys::kTab, {}, kShift);
  EXPECT_EQ(w.firstResponder(), v[3]);
  v[3]->refuseResign = true;
  EXPECT_FALSE(w.makeFirstResponder(v[1]));
  EXPECT_EQ(w.firstResponder(), v[3]);
  v[3]->refuseResign = false;
  // A responder removed from the tree leaves the window.
  auto gone = v[3]->removeFromSuperview();
  // The local variable gone still owns the view, so the focus was cleared by the removal and not
  // by the view's destruction.
  EXPECT_EQ(w.firstResponder(), nullptr);
}

// Logs hover notices in order, with the x of a move converted to the view's own coordinates. The
// hides count goes up on hiding and on showing alike.
struct Hover : View {
  using View::View;
  std::vector<std::string> seen;
  int hides = 0;
  void mouseEntered(const MouseEvent&) override { seen.push_back("enter"); }
  void mouseExited(const MouseEvent&) override { seen.push_back("exit"); }
  bool mouseMoved(const MouseEvent& e) override {
    Point p = convertFromWindow(e.location);
    seen.push_back("move " + std::to_string(int(p.x)));
    return true;
  }
  void hiddenChanged() override { ++hides; }
};

TEST(View, HoverAndHideNoticesReachTheViewsThatAskForThem) {
  Window w({300, 200});
  w.contentView()->setFlipped(true);
  auto* group = w.contentView()->add<View>(Rect{0, 0, 300, 200});
  auto* graph = group->add<Hover>(Rect{100, 50, 100, 100});
  graph->setTracksHover(true);
  auto* inner = graph->add<View>(Rect{10, 10, 20, 20});  // hovering a child counts for the graph
  (void)inner;
  w.sendMouse({MouseEvent::Type::Moved, {50, 50}});
  // Falls on the inner view, at 15 in graph coordinates (115 - 100). The window climbs from there
  // to the graph, the nearest ancestor that tracks hover, and sends an enter followed by the move.
  w.sendMouse({MouseEvent::Type::Moved, {115, 65}});
  w.sendMouse({MouseEvent::Type::Moved, {150, 60}});
  // Past the graph's right edge at 200: an exit is sent and no move, as no tracking view is under
  // the pointer.
  w.sendMouse({MouseEvent::Type::Moved, {250, 60}});
  EXPECT_EQ(graph->seen, (std::vector<std::string>{"enter", "move 15", "move 50", "exit"}));
  group->setHidden(true);
  group->setHidden(false);
  EXPECT_EQ(graph->hides, 2);
}

TEST(Window, VisibilityOcclusionKeyAndClosing) {
  Window w({200, 100}, "Panel");
  int visibility = 0, keyChanges = 0, closes = 0;
  w.onVisibilityChanged = [&] { ++visibility; };
  w.onKeyChanged = [&] { ++keyChanges; };
  w.onClose = [&] { ++closes; };
  EXPECT_FALSE(w.isVisible());
  w.orderFront();
  EXPECT_TRUE(w.isVisible());
  EXPECT_TRUE(w.isKey());
  EXPECT_EQ(visibility, 1);
  EXPECT_EQ(keyChanges, 1);
  w.setOccluded(true);
  w.setOccluded(true);  // no change, no notice
  EXPECT_EQ(visibility, 2);
  w.resignKey();
  EXPECT_EQ(keyChanges, 2);
  // The window had already given up key, so only the visibility count moves.
  w.setMiniaturized(true);
  EXPECT_EQ(visibility, 3);
  w.makeKey();
  EXPECT_FALSE(w.isKey());  // a miniaturised window cannot be key
  w.setMiniaturized(false);

  bool allow = false;
  w.shouldClose = [&] { return allow; };
  EXPECT_FALSE(w.performClose());
  EXPECT_TRUE(w.isVisible());
  allow = true;
  EXPECT_TRUE(w.performClose());
  EXPECT_FALSE(w.isVisible());
  EXPECT_TRUE(w.isClosed());
  EXPECT_EQ(closes, 1);
  demo::click(w, {10, 10});  // a closed window takes no events
}

TEST(Window, BackingScaleDoublesThePixelsNotTheLayout) {
  Window w({120, 80});
  w.contentView()->setFlipped(true);
  auto* v = w.contentView()->add<Counting>(Rect{10, 20, 30, 10});
  QImage one = w.render(1), two = w.render(2);
  EXPECT_EQ(one.width(), 120);
  EXPECT_EQ(two.width(), 240);
  EXPECT_EQ(two.height(), 160);
  for (QImage* img : {&one, &two}) {
    EXPECT_EQ(demo::probe(*img, 11, 21).r, 255);
    // The view covers x 10 to 40 and y 20 to 30 in layout units, so this point is just inside its
    // far corner at either scale.
    EXPECT_EQ(demo::probe(*img, 39.6, 29.6).r, 255);
    EXPECT_NE(demo::probe(*img, 40.2, 25).g, 0);  // just outside: background
  }
  EXPECT_EQ(v->backingScale(), 1.0);
}

TEST(View, ABoundsSizeOfItsOwnScalesDrawingPointerAndLayout) {
  Window w({300, 200});
  w.contentView()->setFlipped(true);
  auto* page = w.contentView()->add<View>(Rect{0, 0, 150, 100});
  page->setFlipped(true);
  // Fixes the coordinate space at 150 x 100, so a later frame change alters the scale and leaves
  // the layout alone.
  page->setBoundsSize(Size{150, 100});
  auto* v = page->add<Counting>(Rect{10, 20, 30, 10});
  v->setFlipped(true);
  v->setAutoresizing(true, true);
  page->setFrame({0, 0, 300, 200});  // the fixed layout drawn twice as large
  EXPECT_EQ(page->bounds(), (Rect{0, 0, 150, 100}));
  EXPECT_EQ(v->frame(), (Rect{10, 20, 30, 10}));  // scaled, not resized
  EXPECT_EQ(page->boundsScale(), (Point{2, 2}));
  EXPECT_EQ(v->convertToWindow({0, 0}), (Point{20, 40}));
  // Back through the scale: {80, 60} halves to {40, 30}, and taking off the view's origin {10, 20}
  // gives {30, 10}.
  EXPECT_EQ(v->convertFromWindow({80, 60}), (Point{30, 10}));
  EXPECT_EQ(w.contentView()->hitTest({21, 41}), v);
  EXPECT_EQ(w.contentView()->hitTest({81, 41}), page);
  QImage img = w.render(1);
  EXPECT_EQ(demo::probe(img, 21, 41).r, 255);
  EXPECT_EQ(demo::probe(img, 79, 59).r, 255);
  EXPECT_NE(demo::probe(img, 81, 50).g, 0);  // beyond the scaled frame
  // An unflipped view inside: the scale and the flip compose.
  auto* up = page->add<Counting>(Rect{100, 50, 20, 20});
  // Its y-up origin is its bottom left corner, {100, 50 + 20} in the page, doubled to {200, 140}.
  EXPECT_EQ(up->convertToWindow({0, 0}), (Point{200, 140}));
  EXPECT_EQ(w.contentView()->hitTest({205, 135}), up);
  page->setBoundsSize(std::nullopt);
  EXPECT_EQ(page->bounds(), (Rect{0, 0, 300, 200}));
}

TEST(Window, AnyWindowsVisibilityReachesTheObserversUntilRemoved) {
  Window a({10, 10}), b({10, 10});
  std::vector<Window*> seen;
  // Captured by reference, so the first observer reads the token that is stored only after that
  // lambda was made.
  std::uint64_t second = 0;
  std::uint64_t first = Window::observeAnyVisibility([&](Window& w) {
    seen.push_back(&w);
    Window::removeVisibilityObserver(second);  // removed while notices run: not called
  });
  second = Window::observeAnyVisibility([&](Window&) { ADD_FAILURE() << "removed observer called"; });
  a.orderFront();
  b.setOccluded(true);
  Window::removeVisibilityObserver(first);
  b.setOccluded(false);
  EXPECT_EQ(seen, (std::vector<Window*>{&a, &b}));
}

// A view whose key, Command key or click asks its window's owner to close.
struct Closer : View {
  using View::View;
  // Must be set before an event arrives, as the handlers call it without a check.
  std::function<void()> close;
  bool acceptsFirstResponder() const override { return true; }
  bool mouseDown(const MouseEvent&) override { return true; }
  bool mouseUp(const MouseEvent&) override {
    close();
    return true;
  }
  bool keyDown(const KeyEvent& e) override {
    if (e.keyCode != keys::kEscape) return false;
    close();
    return true;
  }
  bool performKeyEquivalent(const KeyEvent& e) override {
    if (e.keyCode != keys::kW) return false;
    close();
    return true;
  }
};

// An owner freeing its window inside the window's own event, and then
// returning, running its loop, or freeing it from a timer of a loop it runs
// there: the window lives until the event returned, and goes then (a
// sanitizer build sees any touch of it after).
TEST(Window, AWindowFreedInsideItsEventGoesOnceTheEventReturned) {
  // The test moves time itself with advance, so the 0.01 second timer runs inside the event and
  // not at some later moment.
  RunLoop::main().useManualClock();
  enum class Owner { Returns, PumpsInside, NestedLoop };
  const char* ways[] = {"Escape", "Command-W", "click", "close request"};
  for (Owner how : {Owner::Returns, Owner::PumpsInside, Owner::NestedLoop}) {
    for (const char* way : ways) {
      SCOPED_TRACE(std::string(way) + ", owner " + std::to_string(int(how)));
      auto owned = std::make_unique<Window>(Size{200, 100});
      Window* w = owned.get();
      auto* closer = w->contentView()->addSubview(std::make_unique<Closer>(Rect{0, 0, 200, 100}));
      w->orderFront();
      w->makeFirstResponder(closer);
      // Tells whether the window still exists without touching it, which the raw pointer w cannot
      // do once the window may be gone.
      const std::weak_ptr<void> alive = w->lifetime();
      bool aliveInEvent = false, goneBeforeThen = false;
      int asked = 0;
      const auto free = [&] {
        Window::dispose(std::move(owned), [&] { goneBeforeThen = alive.expired(); });
      };
      const auto close = [&] {
        ++asked;
        // For this owner the request to free comes from a timer, which the advance below runs
        // while the event is still on the stack.
        if (how == Owner::NestedLoop) RunLoop::main().callAfter(0.01, free);
        else free();
        if (how != Owner::Returns) RunLoop::main().advance(0.03);
        aliveInEvent = !alive.expired();
      };
      closer->close = close;
      // Returning false keeps performClose from going on to close the window itself, so its end
      // comes from dispose alone.
      w->shouldClose = [&] {
        close();
        return false;
      };
      const std::string wy = way;
      if (wy == "Escape") w->sendKey({KeyEvent::Type::Down, keys::kEscape, "\x1b", 0, false});
      if (wy == "Command-W") w->sendKey({KeyEvent::Type::Down, keys::kW, "w", kCommand, false});
      if (wy == "click") {
        w->sendMouse({MouseEvent::Type::Down, {10, 10}, 1, 0});
        w->sendMouse({MouseEvent::Type::Up, {10, 10}, 1, 0});
      }
      if (wy == "close request") { EXPECT_FALSE(w->performClose()); }
      // The window is gone by now, so the checks read locals and leave w alone.
      EXPECT_EQ(asked, 1);
      EXPECT_TRUE(aliveInEvent) << "freed with its event running";
      EXPECT_TRUE(alive.expired()) << "kept after its event";
      EXPECT_TRUE(goneBeforeThen);
    }
  }
  // Freed outside any event, it goes at once.
  auto owned = std::make_unique<Window>(Size{200, 100});
  const std::weak_ptr<void> alive = owned->lifetime();
  Window::dispose(std::move(owned));
  EXPECT_TRUE(alive.expired());
  // The main loop is shared, so its clock is put back for whatever runs next.
  RunLoop::main().useRealClock();
}

}  // namespace
}  // namespace zendri::ui
