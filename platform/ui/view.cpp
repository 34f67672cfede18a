/*
 * Keeps the view tree: ownership, coordinates, invalidation, hit-testing and the accessibility
 * tree. Parents own their children, and the window pointer is stored on the root, so window() and
 * what builds on it walk up superview_. Changes set a layout flag or hand the Window a dirty
 * rectangle in window coordinates; layoutIfNeeded later runs the pending layouts from parent to
 * child. Since invalidation needs an unbroken, visible chain to the root, it comes before a view
 * is detached or hidden.
 */
#include "platform/ui/view.h"

#include <QTransform>
#include <algorithm>
#include <functional>

#include "platform/ui/window.h"

namespace zendri::ui {

const char* roleName(Role r) {
  switch (r) {
    case Role::None: return "none";
    case Role::Group: return "group";
    case Role::Button: return "button";
    case Role::CheckBox: return "checkbox";
    case Role::PopUpButton: return "popup";
    case Role::Slider: return "slider";
    case Role::StaticText: return "text";
    case Role::TextField: return "textfield";
    case Role::SearchField: return "searchfield";
    case Role::ScrollArea: return "scrollarea";
    case Role::TabGroup: return "tabgroup";
    case Role::Image: return "image";
    case Role::Window: return "window";
    case Role::Menu: return "menu";
  }
  return "none";
}

namespace {
View::AccessibilityObserver& observer() {
  static View::AccessibilityObserver o;
  return o;
}
}  // namespace

View::View() = default;
View::View(Rect frame) : frame_(frame) {}

View::~View() {
  // Only a root reports itself: children destroyed with it still have superview_ set and skip
  // this.
  if (Window* w = window(); w && superview_ == nullptr) w->viewRemoved(this);
  subviews_.clear();
}

void View::insertSubview(std::unique_ptr<View> child, std::size_t index) {
  if (!child) return;
  // child already owns this view, so the old parent's pointer is released rather than left to
  // delete it a second time.
  if (child->superview_) child->removeFromSuperview().release();
  child->superview_ = this;
  // Clamped after the removal above, which shortens the list when the view is moved within the
  // same parent.
  index = std::min(index, subviews_.size());
  View* raw = child.get();
  subviews_.insert(subviews_.begin() + std::ptrdiff_t(index), std::move(child));
  if (window()) raw->attachWindow(window());
  raw->setNeedsDisplay();
  setNeedsLayout();
}

std::unique_ptr<View> View::removeFromSuperview() {
  if (!superview_) return nullptr;
  // The repaint and the viewRemoved notice come first because both find the window through
  // superview_, which is cleared below.
  setNeedsDisplay();
  if (Window* w = window()) w->viewRemoved(this);
  auto& siblings = superview_->subviews_;
  auto it = std::find_if(siblings.begin(), siblings.end(), [&](auto& p) { return p.get() == this; });
  std::unique_ptr<View> self = std::move(*it);
  siblings.erase(it);
  superview_->setNeedsLayout();
  superview_ = nullptr;
  attachWindow(nullptr);
  return self;
}

void View::attachWindow(Window* w) {
  // Only the content view stores the window; descendants find it through
  // their ancestors, so moving a subtree needs no walk beyond the hooks.
  if (superview_ == nullptr) window_ = w;
  movedToWindow();
  for (auto& c : subviews_) c->attachWindow(w);
}

bool View::isDescendantOf(const View* other) const {
  for (const View* v = this; v; v = v->superview_)
    if (v == other) return true;
  return false;
}

View* View::viewWithTag(std::int64_t tag) {
  // Searches depth-first, this view before its children. Tag 0 is the default, so looking for 0
  // returns this view unless it was given another tag.
  if (tag_ == tag) return this;
  for (auto& c : subviews_)
    if (View* v = c->viewWithTag(tag)) return v;
  return nullptr;
}

Window* View::window() const {
  const View* v = this;
  while (v->superview_) v = v->superview_;
  return v->window_;
}

void View::setFrame(Rect f) {
  if (f == frame_) return;
  // Invalidates the area being left; the call at the end covers the new one.
  setNeedsDisplay();
  Size old = frame_.size();
  frame_ = f;
  if (old != f.size()) {
    // With a bounds size of its own the content scales and keeps its layout.
    if (!boundsSize_) resizeSubviews(old);
    needsLayout_ = true;
    frameChanged(old);
  }
  setNeedsDisplay();
}

void View::resizeSubviews(Size old) {
  // A flexible child takes the whole change: when this view goes from 200 to 260 wide, a child 80
  // wide becomes 140. Shrinking stops at 0.
  double dw = frame_.width - old.width, dh = frame_.height - old.height;
  for (auto& c : subviews_) {
    if (!c->resizeWidth_ && !c->resizeHeight_) continue;
    Rect r = c->frame_;
    if (c->resizeWidth_) r.width = std::max(0.0, r.width + dw);
    if (c->resizeHeight_) r.height = std::max(0.0, r.height + dh);
    c->setFrame(r);
  }
}

void View::setBoundsSize(std::optional<Size> s) {
  // The negated tests reject NaN as well as zero and negative sizes, since boundsScale divides by
  // these values.
  if (s && (!(s->width > 0) || !(s->height > 0))) s.reset();
  if (s == boundsSize_) return;
  setNeedsDisplay();
  boundsSize_ = s;
  needsLayout_ = true;
  setNeedsDisplay();
}

Point View::boundsScale() const {
  if (!boundsSize_) return {1, 1};
  // A 200 by 100 frame over a 100 by 100 bounds size gives {2, 1}.
  return {frame_.width / boundsSize_->width, frame_.height / boundsSize_->height};
}

void View::setBoundsOrigin(Point o) {
  if (o == boundsOrigin_) return;
  boundsOrigin_ = o;
  setNeedsDisplay();
}

QTransform View::toWindowTransform() const {
  // Local point -> superview point, composed up to the window (y down). The
  // content view fills the window from its top-left corner.
  QTransform t;
  for (const View* v = this; v; v = v->superview_) {
    const View* parent = v->superview_;
    Rect f = parent ? v->frame_ : Rect{0, 0, v->frame_.width, v->frame_.height};
    bool parentYDown = parent ? parent->flipped_ : true;
    Point b = v->boundsOrigin_;
    Point k = v->boundsScale();
    // With the same y direction a step is a scale and a shift; otherwise y is mirrored about the
    // frame. An unflipped view with frame y 20 and height 50 in a flipped parent puts local y 0 at
    // 70 and local y 50 at 20.
    if (v->flipped_ == parentYDown) t = t * QTransform(k.x, 0, 0, k.y, f.x - b.x * k.x, f.y - b.y * k.y);
    else t = t * QTransform(k.x, 0, 0, -k.y, f.x - b.x * k.x, f.maxY() + b.y * k.y);
  }
  return t;
}

Point View::convertToWindow(Point p) const {
  QPointF q = toWindowTransform().map(QPointF(p.x, p.y));
  return {q.x(), q.y()};
}
Point View::convertFromWindow(Point p) const {
  QPointF q = toWindowTransform().inverted().map(QPointF(p.x, p.y));
  return {q.x(), q.y()};
}
Rect View::convertRectToWindow(Rect r) const {
  // mapRect gives the enclosing upright rectangle, so the height stays positive even where y is
  // mirrored.
  QRectF q = toWindowTransform().mapRect(QRectF(r.x, r.y, r.width, r.height));
  return {q.x(), q.y(), q.width(), q.height()};
}
Rect View::convertRectFromWindow(Rect r) const {
  QRectF q = toWindowTransform().inverted().mapRect(QRectF(r.x, r.y, r.width, r.height));
  return {q.x(), q.y(), q.width(), q.height()};
}

Rect View::visibleRect() const {
  Rect w = convertRectToWindow(bounds());
  // Clipping is done in window coordinates because ancestors can differ in scale, origin and y
  // direction.
  for (const View* a = superview_; a; a = a->superview_) w = w.intersection(a->convertRectToWindow(a->bounds()));
  if (w.isEmpty()) return {};
  return convertRectFromWindow(w).intersection(bounds());
}

void View::setHidden(bool h) {
  if (h == hidden_) return;
  if (h) {
    // Must come before hidden_ is set, since setNeedsDisplayInRect ignores hidden views and the
    // old pixels would stay.
    setNeedsDisplay();
    if (Window* w = window(); w && w->firstResponder() && w->firstResponder()->isDescendantOf(this))
      w->makeFirstResponder(nullptr);
  }
  hidden_ = h;
  if (!h) setNeedsDisplay();
  // Descendants that were not hidden on their own hear of it too.
  std::function<void(View&)> tell = [&](View& v) {
    v.hiddenChanged();
    for (auto& c : v.subviews_)
      if (!c->hidden_) tell(*c);
  };
  tell(*this);
}

bool View::isHiddenOrHasHiddenAncestor() const {
  for (const View* v = this; v; v = v->superview_)
    if (v->hidden_) return true;
  return false;
}

void View::setAppearance(std::optional<bool> light) {
  appearance_ = light;
  setNeedsDisplay();
}

bool View::effectiveLight() const {
  for (const View* v = this; v; v = v->superview_)
    if (v->appearance_) return *v->appearance_;
  Window* w = window();
  return w ? w->isLight() : false;
}

double View::backingScale() const {
  Window* w = window();
  return w ? w->backingScale() : 1.0;
}

void View::layoutIfNeeded() {
  if (needsLayout_) {
    // Cleared before layout(), so a setNeedsLayout made inside it survives to the next pass.
    needsLayout_ = false;
    layout();
  }
  // Goes by index because a child's layout may add siblings, and regrowing the vector would
  // invalidate iterators.
  for (std::size_t i = 0; i < subviews_.size(); ++i) subviews_[i]->layoutIfNeeded();
}

void View::setNeedsDisplay() { setNeedsDisplayInRect(bounds()); }

void View::setNeedsDisplayInRect(Rect r) {
  Window* w = window();
  if (!w || isHiddenOrHasHiddenAncestor()) return;
  w->invalidate(convertRectToWindow(r.intersection(bounds())));
}

View* View::hitTest(Point p) {
  if (hidden_ || passesThrough_) return nullptr;
  Rect f = superview_ ? frame_ : Rect{0, 0, frame_.width, frame_.height};
  if (!f.contains(p)) return nullptr;
  // Superview point -> local point.
  bool parentYDown = superview_ ? superview_->flipped_ : true;
  Point k = boundsScale();
  // Undoes one step of toWindowTransform: for an unflipped view at y 20, height 50, in a flipped
  // parent, p.y 30 gives 70 - 30 = 40.
  Point local{(p.x - f.x) / k.x + boundsOrigin_.x,
              (flipped_ == parentYDown ? p.y - f.y : f.maxY() - p.y) / k.y + boundsOrigin_.y};
  // Later siblings are asked first, so they win where views overlap. Children outside this view's
  // frame are not reached, as the test above has already failed.
  for (auto it = subviews_.rbegin(); it != subviews_.rend(); ++it)
    if (View* hit = (*it)->hitTest(local)) return hit;
  return this;
}

bool View::isFirstResponder() const {
  Window* w = window();
  return w && w->firstResponder() == this;
}

bool View::canBecomeKeyView() const { return acceptsFirstResponder() && !isHiddenOrHasHiddenAncestor() && window(); }

void View::postAccessibility(AccessibilityNote note) {
  if (observer()) observer()(*this, note);
}
void View::setAccessibilityObserver(AccessibilityObserver o) { observer() = std::move(o); }

static void collect(View& v, std::vector<AccessibilityNode>& out) {
  if (v.isHidden()) return;
  if (v.accessibility().element) {
    AccessibilityNode n{v.accessibility().role, v.accessibility().label, v.accessibilityValue(), &v, {}};
    for (auto& c : v.subviews()) collect(*c, n.children);
    out.push_back(std::move(n));
  } else {
    // A plain view adds no node and passes its parent's list on, so a button inside a plain view
    // inside a group becomes the group's direct child.
    for (auto& c : v.subviews()) collect(*c, out);
  }
}

AccessibilityNode accessibilityTree(View& root) {
  // The root gets a node even when it is hidden or not an element; collect applies those tests
  // just to what lies below.
  AccessibilityNode n{root.accessibility().role, root.accessibility().label, root.accessibilityValue(), &root, {}};
  for (auto& c : root.subviews()) collect(*c, n.children);
  return n;
}

}  // namespace zendri::ui
