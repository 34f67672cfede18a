/*
 * Runs one window: it owns a view tree, tracks focus, key state and visibility, routes events into
 * the tree and paints it into an image. Changes call invalidate, which grows a single dirty
 * rectangle; display later lays out the tree and repaints that area of the stored image, while
 * render paints everything into a fresh one. Event entry points open an EventScope, and a window
 * disposed of while one is open is deleted when the outermost scope ends.
 */
#include "platform/ui/window.h"

#include <QImage>
#include <QPainter>
#include <algorithm>
#include <unordered_set>

#include "platform/ui/application.h"
#include "platform/ui/screen_window.h"

namespace zendri::ui {

Window::Window(Size contentSize, std::string title) : size_(contentSize), title_(std::move(title)) {
  replaceContent(std::make_unique<View>(Rect{0, 0, contentSize.width, contentSize.height}));
}

Window::~Window() {
  // The on-screen window's teardown delivers events of its own: their scopes
  // must not free this window a second time.
  disposed_ = false;
  screen_.reset();
  firstResponder_ = mouseTarget_ = hover_ = nullptr;
  tracker_ = nullptr;
  if (content_) content_->attachWindow(nullptr);
  content_.reset();
}

// Frees the window at once when no event is running, otherwise when the outermost EventScope ends.
// The then callback runs after the window is gone, or directly for a null pointer.
void Window::dispose(std::unique_ptr<Window> w, std::function<void()> then) {
  if (!w) {
    if (then) then();
    return;
  }
  if (w->events_ == 0) {
    w.reset();
    if (then) then();
    return;
  }
  Window* held = w.release();
  held->disposed_ = true;
  held->tracker_ = nullptr;
  held->afterDispose_ = std::move(then);
}

Window::EventScope::~EventScope() {
  // Scopes nest when a handler sends another event: with a count of 2, the inner scope lowers it
  // to 1 and leaves the window alone.
  if (--w_.events_ > 0 || !w_.disposed_) return;
  // Moved out first because it is a member of the window; after the delete only this local may be
  // used.
  std::function<void()> then = std::move(w_.afterDispose_);
  delete &w_;
  if (then) then();
}

void Window::replaceContent(std::unique_ptr<View> v) {
  if (content_) {
    viewRemoved(content_.get());
    content_->attachWindow(nullptr);
  }
  content_ = std::move(v);
  if (content_) {
    // The call returns a second owning pointer to the view that content_ already owns, so it is
    // released and not left to delete the view.
    if (content_->superview()) content_->removeFromSuperview().release();
    content_->setFrame({0, 0, size_.width, size_.height});
    content_->attachWindow(this);
  }
  invalidate({0, 0, size_.width, size_.height});
}

std::unique_ptr<View> Window::takeContentView() {
  if (!content_) return nullptr;
  viewRemoved(content_.get());
  content_->attachWindow(nullptr);
  return std::move(content_);
}

void Window::setContentSize(Size s) {
  // The minimum applies before the comparison: with a minimum of 350 x 100, asking for 100 x 100
  // gives 350 x 100, and asking again changes nothing.
  s.width = std::max(s.width, minSize_.width);
  s.height = std::max(s.height, minSize_.height);
  if (s == size_) return;
  size_ = s;
  if (content_) content_->setFrame({0, 0, s.width, s.height});
  backing_.reset();
  invalidate({0, 0, s.width, s.height});
  if (screen_) screen_->syncGeometry();
}

void Window::setTitle(std::string t) {
  title_ = std::move(t);
  if (screen_) screen_->syncTitle();
}

namespace {
struct VisibilityObservers {
  std::uint64_t next = 1;
  std::vector<std::pair<std::uint64_t, std::function<void(Window&)>>> list;
};
VisibilityObservers& visibilityObservers() {
  static VisibilityObservers o;
  return o;
}
}  // namespace

std::uint64_t Window::observeAnyVisibility(std::function<void(Window&)> fn) {
  auto& o = visibilityObservers();
  o.list.emplace_back(o.next, std::move(fn));
  return o.next++;
}

void Window::removeVisibilityObserver(std::uint64_t token) {
  auto& l = visibilityObservers().list;
  l.erase(std::remove_if(l.begin(), l.end(), [&](auto& e) { return e.first == token; }), l.end());
}

void Window::notifyVisibility() {
  // A callback may free the window, so this is checked before each observer is handed the window.
  std::weak_ptr<void> alive = alive_;
  if (onVisibilityChanged) onVisibilityChanged();
  // Observers may remove themselves or others while they run: call those
  // still registered, each once.
  auto& o = visibilityObservers();
  std::vector<std::uint64_t> tokens;
  for (auto& e : o.list) tokens.push_back(e.first);
  for (std::uint64_t t : tokens) {
    if (alive.expired()) return;
    auto it = std::find_if(o.list.begin(), o.list.end(), [&](auto& e) { return e.first == t; });
    if (it == o.list.end()) continue;
    // Copied, because an observer that removes itself would otherwise destroy the function while
    // it runs.
    auto fn = it->second;
    fn(*this);
  }
}

// Also reopens a closed window. Visibility has to come before makeKey, which refuses a window that
// is not visible; the initial responder gets focus only when no view holds it.
void Window::orderFront() {
  closed_ = false;
  if (!visible_) {
    visible_ = true;
    invalidate({0, 0, size_.width, size_.height});
    notifyVisibility();
  }
  makeKey();
  if (!firstResponder_ && initialFirstResponder) makeFirstResponder(initialFirstResponder);
}

void Window::orderOut() {
  if (!visible_) return;
  resignKey();
  visible_ = false;
  if (screen_) screen_->hide();
  notifyVisibility();
}

void Window::setOccluded(bool o) {
  if (o == occluded_) return;
  occluded_ = o;
  notifyVisibility();
}

void Window::setMiniaturized(bool m) {
  if (m == miniaturized_) return;
  miniaturized_ = m;
  if (m) resignKey();
  notifyVisibility();
}

void Window::makeKey() {
  if (key_ || !visible_ || miniaturized_) return;
  key_ = true;
  if (firstResponder_) firstResponder_->setNeedsDisplay();
  if (onKeyChanged) onKeyChanged();
}

void Window::resignKey() {
  if (!key_) return;
  key_ = false;
  if (firstResponder_) firstResponder_->setNeedsDisplay();
  if (onKeyChanged) onKeyChanged();
}

bool Window::performClose() {
  if (disposed_) return false;
  // The shouldClose callback may dispose of this window; the scope keeps it alive until the
  // function returns.
  EventScope scope(*this);
  if (shouldClose && !shouldClose()) return false;
  close();
  return true;
}

void Window::close() {
  if (closed_) return;
  EventScope scope(*this);
  orderOut();
  closed_ = true;
  tracker_ = nullptr;
  if (onClose) onClose();
}

void Window::setAppearance(bool light) {
  light_ = light;
  invalidate({0, 0, size_.width, size_.height});
}

void Window::setBackingScale(double s) {
  s = std::max(s, 1.0);
  if (s == scale_) return;
  scale_ = s;
  backing_.reset();
  invalidate({0, 0, size_.width, size_.height});
}

// ---- responders ----

bool Window::makeFirstResponder(View* v) {
  if (v == firstResponder_) return true;
  if (v && v->window() != this) return false;
  // If the old view refuses, nothing has changed yet. If it gives way and the new view declines,
  // no view has the focus and the result is false. A null v clears the focus and returns true.
  if (firstResponder_ && !firstResponder_->resignFirstResponder()) return false;
  firstResponder_ = nullptr;
  if (v && v->becomeFirstResponder()) firstResponder_ = v;
  if (firstResponder_) firstResponder_->postAccessibility(AccessibilityNote::FocusChanged);
  return v == nullptr || firstResponder_ == v;
}

// Follows the nextKeyView links from start, which becomes entry 0. The set also ends chains that
// never return to start: a to b to c to b gives a, b, c.
static std::vector<View*> keyLoopFrom(View* start) {
  std::vector<View*> loop;
  std::unordered_set<View*> seen;
  for (View* v = start; v && seen.insert(v).second; v = v->nextKeyView()) loop.push_back(v);
  return loop;
}

void Window::selectNextKeyView() {
  View* start = firstResponder_ ? firstResponder_ : initialFirstResponder;
  if (!start) return;
  auto loop = keyLoopFrom(start);
  std::size_t first = firstResponder_ ? 1 : 0;
  for (std::size_t i = first; i < loop.size(); ++i)
    if (loop[i]->canBecomeKeyView() && makeFirstResponder(loop[i])) return;
}

void Window::selectPreviousKeyView() {
  View* start = firstResponder_ ? firstResponder_ : initialFirstResponder;
  if (!start) return;
  auto loop = keyLoopFrom(start);
  // Runs from the last entry down to index 1, leaving out the start. In a ring of four it tries 3,
  // 2, 1, and entry 3 is the one that links to the start.
  for (std::size_t i = loop.size(); i-- > 1;)
    if (loop[i]->canBecomeKeyView() && makeFirstResponder(loop[i])) return;
}

// Forgets the pointers the window holds into the subtree of v, so it must run before that subtree
// is freed. The answer of resignFirstResponder is ignored, since the view leaves either way.
void Window::viewRemoved(View* v) {
  if (firstResponder_ && firstResponder_->isDescendantOf(v)) {
    firstResponder_->resignFirstResponder();
    firstResponder_ = nullptr;
  }
  if (mouseTarget_ && mouseTarget_->isDescendantOf(v)) {
    mouseTarget_ = nullptr;
    tracker_ = nullptr;
  }
  if (hover_ && hover_->isDescendantOf(v)) hover_ = nullptr;
  if (initialFirstResponder && initialFirstResponder->isDescendantOf(v)) initialFirstResponder = nullptr;
}

// ---- events ----

View* Window::hitView(Point p) { return content_ ? content_->hitTest(p) : nullptr; }

template <class Fn>
static bool deliver(View* v, Fn fn) {
  for (; v; v = v->superview())
    if (fn(v)) return true;
  return false;
}

// The hover view is the nearest one at or above the hit view that tracks hover, so moving among
// its plain children sends no exit or enter.
void Window::updateHover(const MouseEvent& e) {
  View* v = hitView(e.location);
  while (v && !v->tracksHover()) v = v->superview();
  if (v == hover_) return;
  MouseEvent out = e;
  if (hover_) {
    out.type = MouseEvent::Type::Exited;
    hover_->mouseExited(out);
  }
  hover_ = v;
  if (hover_) {
    out.type = MouseEvent::Type::Entered;
    hover_->mouseEntered(out);
  }
}

void Window::sendMouse(const MouseEvent& e) {
  if (closed_ || disposed_) return;
  EventScope scope(*this);
  // Views must be where they will be drawn before the pointer can find them.
  if (content_) content_->layoutIfNeeded();
  using T = MouseEvent::Type;
  switch (e.type) {
    case T::Down: {
      tracker_ = nullptr;
      View* hit = hitView(e.location);
      // Remembered so that drags and the release go to the pressed view, even when the pointer has
      // left it.
      mouseTarget_ = hit;
      if (hit && hit->acceptsFirstResponder()) makeFirstResponder(hit);
      deliver(hit, [&](View* v) { return v->mouseDown(e); });
      break;
    }
    case T::Dragged:
      if (tracker_) {
        if (!tracker_(e)) tracker_ = nullptr;
      } else {
        deliver(mouseTarget_, [&](View* v) { return v->mouseDragged(e); });
      }
      break;
    case T::Up:
      if (tracker_) {
        // Taken out of the member before the call, so a tracker set or cleared during it does not
        // touch the function being run.
        auto fn = std::move(tracker_);
        tracker_ = nullptr;
        fn(e);
      } else {
        deliver(mouseTarget_, [&](View* v) { return v->mouseUp(e); });
      }
      mouseTarget_ = nullptr;
      break;
    case T::RightDown:
      deliver(hitView(e.location), [&](View* v) { return v->rightMouseDown(e); });
      break;
    case T::Moved:
      updateHover(e);
      if (hover_) hover_->mouseMoved(e);
      break;
    case T::Entered:
      updateHover(e);
      break;
    case T::Exited:
      if (hover_) {
        MouseEvent out = e;
        hover_->mouseExited(out);
        hover_ = nullptr;
      }
      break;
  }
}

void Window::sendScroll(const ScrollEvent& e) {
  if (closed_ || disposed_) return;
  EventScope scope(*this);
  if (content_) content_->layoutIfNeeded();
  deliver(hitView(e.location), [&](View* v) { return v->scrollWheel(e); });
}

// Asks depth first, children before their parent and regardless of focus. A hidden view shuts out
// its whole subtree.
static bool offerKeyEquivalent(View& v, const KeyEvent& e) {
  if (v.isHidden()) return false;
  for (auto& c : v.subviews())
    if (offerKeyEquivalent(*c, e)) return true;
  return v.performKeyEquivalent(e);
}

// With Command, a key down goes to the key equivalents before the focused view and its superviews;
// without it, the equivalents come last, so a focused view can use the key first. An unclaimed Tab
// moves the focus. A key up goes only to the focused view and its superviews.
void Window::sendKey(const KeyEvent& e) {
  if (closed_ || disposed_ || !content_) return;
  EventScope scope(*this);
  View* start = firstResponder_ ? firstResponder_ : content_.get();
  if (e.type == KeyEvent::Type::Up) {
    deliver(start, [&](View* v) { return v->keyUp(e); });
    return;
  }
  if ((e.modifiers & kCommand) && offerKeyEquivalent(*content_, e)) return;
  if (disposed_ || !content_) return;  // a view's answer closed the window
  if (deliver(start, [&](View* v) { return v->keyDown(e); })) return;
  if (disposed_ || !content_) return;
  if (e.keyCode == keys::kTab) {
    if (e.modifiers & kShift) selectPreviousKeyView();
    else selectNextKeyView();
    return;
  }
  if (!(e.modifiers & kCommand)) offerKeyEquivalent(*content_, e);
}

// ---- drawing ----

void Window::invalidate(Rect r) {
  r = r.intersection({0, 0, size_.width, size_.height});
  if (r.isEmpty()) return;
  // One rectangle holds all the damage: {0, 0, 10, 10} and {90, 90, 10, 10} together give {0, 0,
  // 100, 100}.
  dirty_ = dirty_.united(r);
  if (screen_) screen_->requestRepaint();
}

// Expects the canvas in the parent's coordinates and restores it on the way out. The view draws
// before its subviews, which so lie on top, and they get only the dirty area inside it.
void Window::drawTree(View& v, Canvas& canvas, const Rect& dirtyWindow) {
  if (v.isHidden()) return;
  Rect inWindow = v.convertRectToWindow(v.bounds()).intersection(dirtyWindow);
  if (inWindow.isEmpty()) return;
  canvas.save();
  View* parent = v.superview();
  Rect f = parent ? v.frame() : Rect{0, 0, v.frame().width, v.frame().height};
  Point b = v.bounds().origin();
  Point k = v.boundsScale();
  bool parentYDown = parent ? parent->isFlipped() : true;
  // The flip uses the frame's height in parent units, so it comes before the scale. For a flipped
  // view at the origin of a y-down parent, a scale of 2 puts point {10, 20} at {20, 40}.
  if (k.x != 1 || k.y != 1) {
    canvas.translate(f.x, f.y);
    if (v.isFlipped() != parentYDown) canvas.flipY(f.height);
    canvas.scale(k.x, k.y);
    canvas.translate(-b.x, -b.y);
  } else if (v.isFlipped() == parentYDown) {
    canvas.translate(f.x - b.x, f.y - b.y);
  } else {
    canvas.translate(f.x - b.x, f.y);
    // A point at y lands at f.y + f.height + b.y - y: in an unflipped content view 300 high, 20
    // goes to 280.
    canvas.flipY(f.height + b.y);
  }
  Rect dirtyLocal = v.convertRectFromWindow(inWindow).intersection(v.bounds());
  canvas.clip(v.bounds());
  canvas.setOwner(&v);
  v.draw(canvas, dirtyLocal);
  for (std::size_t i = 0; i < v.subviews().size(); ++i) drawTree(*v.subviews()[i], canvas, inWindow);
  canvas.restore();
}

static QImage makeImage(Size size, double scale) {
  QImage img(std::max(1, int(std::ceil(size.width * scale))), std::max(1, int(std::ceil(size.height * scale))),
             QImage::Format_ARGB32_Premultiplied);
  img.setDevicePixelRatio(scale);
  img.setDotsPerMeterX(2835);
  img.setDotsPerMeterY(2835);
  return img;
}

void Window::display() {
  if (!content_) return;
  ensureApplication();
  content_->layoutIfNeeded();
  if (!backing_) {
    backing_ = std::make_unique<QImage>(makeImage(size_, scale_));
    dirty_ = {0, 0, size_.width, size_.height};
  }
  if (dirty_.isEmpty()) return;
  // Layout may have invalidated more; take the final dirty area.
  Rect dirty = dirty_;
  // Cleared before drawing, so an invalidate made by a draw call is kept for the next display.
  dirty_ = {};
  QPainter painter(backing_.get());
  Canvas canvas(&painter, scale_, false);
  // Keeps the pixels outside the dirty area as they were, even when a view fills its whole bounds.
  canvas.clip(dirty);
  canvas.fillRect(dirty, colors::windowBackground().resolve(light_));
  drawTree(*content_, canvas, dirty);
}

// The reference holds until a size or scale change drops the stored image. Before the first
// display it refers to a shared empty image.
const QImage& Window::image() const {
  static const QImage empty;
  return backing_ ? *backing_ : empty;
}

QImage Window::render(double scale, std::vector<DrawOp>* ops) {
  ensureApplication();
  if (content_) content_->layoutIfNeeded();
  QImage img = makeImage(size_, std::max(scale, 1.0));
  double saved = scale_;
  scale_ = std::max(scale, 1.0);  // views read the scale while drawing
  {
    // The inner block ends the painter before the image is returned.
    QPainter painter(&img);
    Canvas canvas(&painter, scale_, ops != nullptr);
    Rect all{0, 0, size_.width, size_.height};
    canvas.fillRect(all, colors::windowBackground().resolve(light_));
    if (content_) drawTree(*content_, canvas, all);
    if (ops) *ops = canvas.ops();
  }
  scale_ = saved;
  return img;
}

bool Window::savePng(const std::string& path, double scale) {
  return render(scale).save(QString::fromStdString(path), "PNG");
}

// ---- on screen ----

bool Window::showOnScreen(unsigned long parentWindowId) {
  if (!ensureApplication()) return false;
  // Made once and kept, so a parentWindowId given on a later call has no effect.
  if (!screen_) screen_ = std::make_unique<ScreenWindow>(*this, parentWindowId);
  screen_->present();
  orderFront();
  return true;
}

unsigned long Window::nativeId() const { return screen_ ? screen_->nativeId() : 0; }

}  // namespace zendri::ui
