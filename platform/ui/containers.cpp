/*
 * Scrolls a document by moving the bounds origin of an inner content view, and places the views of
 * a stack one after another along one axis. Replacing the document or changing its size, the frame
 * or a scroller setting must end in tile(), which decides on the scrollers, sizes the content view
 * and clamps the offset again. Wheel and drag input go through the same clamp in scrollTo(), and
 * the knob is derived from the resulting offset, so no second scroll position is kept. The stack
 * measures its views through intrinsicSize(), both to place them and to report its own size.
 */
#include "platform/ui/containers.h"

#include <algorithm>

#include "platform/ui/window.h"

namespace zendri::ui {

// ---- ScrollView ----

ScrollView::ScrollView(Rect frame) : View(frame) {
  setAccessibility(Role::ScrollArea, "");
  setFlipped(true);
  auto clip = std::make_unique<View>(Rect{0, 0, frame.width, frame.height});
  clip->setFlipped(true);
  clip_ = addSubview(std::move(clip));
}

void ScrollView::replaceDocument(std::unique_ptr<View> doc) {
  if (document_) document_->removeFromSuperview();
  // A null document leaves the content view empty; tile() then works with a zero size, which also
  // holds the offset at zero.
  document_ = doc ? clip_->addSubview(std::move(doc)) : nullptr;
  clip_->setBoundsOrigin({0, 0});
  tile();
}

void ScrollView::tile() {
  Size box = frame().size();
  Size doc = document_ ? document_->frame().size() : Size{};
  double s = scrollerWidth();
  // A vertical scroller narrows the content, which can make a horizontal one
  // necessary and the other way round: settle in two passes.
  bool v = hasVertical_ && !autohides_, h = hasHorizontal_ && !autohides_;
  // With both scrollers allowed and legacy style, a 110 by 90 document in a 100 by 100 box first
  // needs only the horizontal one. That leaves a height of 85, so the second pass adds the
  // vertical one too.
  for (int pass = 0; pass < 2; ++pass) {
    double ch = box.height - (h ? s : 0);
    if (autohides_) {
      v = hasVertical_ && doc.height > ch + 1e-9;
      h = hasHorizontal_ && doc.width > box.width - (v ? s : 0) + 1e-9;
    }
  }
  showV_ = v;
  showH_ = h;
  clip_->setFrame({0, 0, std::max(box.width - (v ? s : 0), 0.0), std::max(box.height - (h ? s : 0), 0.0)});
  // Passing the current offset back in clamps it to the new sizes, for instance after the document
  // became shorter.
  scrollTo(clip_->bounds().origin());
  setNeedsDisplay();
}

void ScrollView::scrollTo(Point o) {
  Size doc = document_ ? document_->frame().size() : Size{};
  Size vis = clip_->frame().size();
  o.x = std::clamp(o.x, 0.0, std::max(doc.width - vis.width, 0.0));
  o.y = std::clamp(o.y, 0.0, std::max(doc.height - vis.height, 0.0));
  // Compared after clamping, so scrolling on at an edge causes no redraw.
  if (o == clip_->bounds().origin()) return;
  clip_->setBoundsOrigin(o);
  setNeedsDisplay();
}

bool ScrollView::scrollWheel(const ScrollEvent& e) {
  if (!document_) return false;
  Point before = clip_->bounds().origin();
  scrollTo({before.x - e.deltaX, before.y - e.deltaY});
  // The wheel stops here even at an edge, so an outer view does not scroll.
  return true;
}

Rect ScrollView::verticalScrollerRect() const {
  Rect b = bounds();
  double w = style_ == ScrollerStyle::Legacy ? kLegacyScrollerWidth : 8;
  // The height is that of the content view, so the track ends above a horizontal legacy scroller.
  return {b.maxX() - w, b.y, w, clip_->frame().height};
}

Rect ScrollView::horizontalScrollerRect() const {
  Rect b = bounds();
  double w = style_ == ScrollerStyle::Legacy ? kLegacyScrollerWidth : 8;
  return {b.x, b.maxY() - w, clip_->frame().width, w};
}

Rect ScrollView::verticalKnobRect() const {
  Rect track = verticalScrollerRect().inset(3, 3);
  double docH = document_ ? document_->frame().height : 1;
  double visH = clip_->frame().height;
  // Also keeps the division by docH - visH below away from zero.
  if (docH <= visH) return track;
  // For a track 194 high, 200 visible and a document of 800, the knob is 48.5 high; at offset 300
  // it starts 72.75 below the track's top. Long documents stop at 20.
  double h = std::max(track.height * visH / docH, 20.0);
  double t = clip_->bounds().y / (docH - visH);
  return {track.x, track.y + (track.height - h) * t, track.width, h};
}

bool ScrollView::mouseDown(const MouseEvent& e) {
  Point p = convertFromWindow(e.location);
  if (!showV_ || !verticalScrollerRect().contains(p) || !document_) return false;
  double startY = p.y, startOffset = clip_->bounds().y;
  // The handler may run after this view is gone, so it tests this before touching any member.
  std::weak_ptr<void> alive = lifetime();
  window()->trackMouse([this, alive, startY, startOffset](const MouseEvent& m) {
    if (alive.expired() || !document_) return false;
    Rect track = verticalScrollerRect().inset(3, 3);
    Rect knob = verticalKnobRect();
    double range = track.height - knob.height;
    double docRange = document_->frame().height - clip_->frame().height;
    // Computed from the press position and the offset at that time, not added up per event, so
    // clamping at an edge causes no drift.
    if (range > 0) scrollTo({clip_->bounds().x, startOffset + (convertFromWindow(m.location).y - startY) * docRange / range});
    return m.type != MouseEvent::Type::Up;
  });
  return true;
}

void ScrollView::draw(Canvas& c, const Rect&) {
  bool light = effectiveLight();
  if (background_) c.fillRect(bounds(), background_->resolve(light));
  if (showV_) {
    if (style_ == ScrollerStyle::Legacy) c.fillRect(verticalScrollerRect(), Color::gray(light ? 0.97 : 0.18));
    c.fill(Path::roundedRect(verticalKnobRect(), 4, 4), Color::gray(light ? 0 : 1, 0.35));
  }
  if (showH_ && style_ == ScrollerStyle::Legacy) c.fillRect(horizontalScrollerRect(), Color::gray(light ? 0.97 : 0.18));
}

// ---- StackView ----

StackView::StackView(Orientation o, double spacing) : orientation_(o), spacing_(spacing) { setFlipped(true); }

void StackView::layout() {
  bool vertical = orientation_ == Orientation::Vertical;
  Rect b = bounds();
  double pos = 0;
  for (View* v : arranged_) {
    if (v->isHidden()) continue;
    // Testing count() first keeps fills_[v] from inserting an entry for every view.
    bool fills = fills_.count(v) && fills_[v];
    if (vertical) {
      // Width first: a wrapping label's height follows from it.
      if (fills) v->setFrame({0, pos, b.width, v->frame().height});
      Size s = v->intrinsicSize();
      double w = fills ? b.width : s.width;
      double x = alignment_ == Alignment::Center ? (b.width - w) / 2 : 0;
      v->setFrame({x, pos, w, s.height});
      pos += s.height;
    } else {
      if (fills) v->setFrame({pos, 0, v->frame().width, b.height});
      Size s = v->intrinsicSize();
      double h = fills ? b.height : s.height;
      double y = alignment_ == Alignment::Center ? (b.height - h) / 2 : 0;
      v->setFrame({pos, y, s.width, h});
      pos += s.width;
    }
    auto it = custom_.find(v);
    // Custom spacing replaces the default after this view; it is not added to it.
    pos += it != custom_.end() ? it->second : spacing_;
  }
}

Size StackView::intrinsicSize() const {
  bool vertical = orientation_ == Orientation::Vertical;
  double along = 0, across = 0;
  bool any = false;
  for (View* v : arranged_) {
    if (v->isHidden()) continue;
    Size s = v->intrinsicSize();
    along += vertical ? s.height : s.width;
    across = std::max(across, vertical ? s.width : s.height);
    auto it = custom_.find(v);
    along += it != custom_.end() ? it->second : spacing_;
    any = true;
  }
  // The loop added spacing after the last visible view as well, so it comes off here. Heights 20,
  // 30 and 10 with spacing 8, and 12 after the first, sum to 88 and give 80. With no visible view
  // the size stays zero.
  if (any) {
    View* last = nullptr;
    for (View* v : arranged_)
      if (!v->isHidden()) last = v;
    auto it = custom_.find(last);
    along -= it != custom_.end() ? it->second : spacing_;
  }
  return vertical ? Size{across, along} : Size{along, across};
}

}  // namespace zendri::ui
