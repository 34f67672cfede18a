// Views that hold other views: a scroll view over a document view, and a
// stack that lines its views up.
#pragma once

#include <map>
#include <memory>
#include <optional>

#include "platform/ui/view.h"

namespace zendri::ui {

class ScrollView : public View {
 public:
  enum class ScrollerStyle { Legacy, Overlay };
  static constexpr double kLegacyScrollerWidth = 15;

  explicit ScrollView(Rect frame = {});

  template <class T>
  T* setDocumentView(std::unique_ptr<T> doc) {
    T* raw = doc.get();
    replaceDocument(std::unique_ptr<View>(std::move(doc)));
    return raw;
  }
  View* documentView() const { return document_; }
  View* contentView() const { return clip_; }

  void setHasVerticalScroller(bool v) { hasVertical_ = v; tile(); }
  void setHasHorizontalScroller(bool h) { hasHorizontal_ = h; tile(); }
  void setAutohidesScrollers(bool a) { autohides_ = a; tile(); }
  void setScrollerStyle(ScrollerStyle s) { style_ = s; tile(); }
  ScrollerStyle scrollerStyle() const { return style_; }
  void setDrawsBackground(std::optional<ColorPair> bg) { background_ = bg; setNeedsDisplay(); }
  // Width a scroller takes from the content: 0 for overlay scrollers.
  double scrollerWidth() const { return style_ == ScrollerStyle::Legacy ? kLegacyScrollerWidth : 0; }
  bool verticalScrollerShown() const { return showV_; }
  bool horizontalScrollerShown() const { return showH_; }

  // Size of the visible document area; shrinks when a legacy scroller shows.
  Size contentSize() const { return clip_->frame().size(); }
  Rect documentVisibleRect() const { return clip_->bounds(); }
  // Clamped to the document's extent.
  void scrollTo(Point origin);
  // Places the content view and scrollers after a size change of this view
  // or of the document; the editors call it after laying out their page.
  void tile();

  void layout() override { tile(); }
  void frameChanged(Size) override { tile(); }
  void draw(Canvas& c, const Rect& dirty) override;
  bool scrollWheel(const ScrollEvent& e) override;
  bool mouseDown(const MouseEvent& e) override;

 private:
  void replaceDocument(std::unique_ptr<View> doc);
  Rect verticalScrollerRect() const;
  Rect horizontalScrollerRect() const;
  Rect verticalKnobRect() const;
  View* clip_;
  View* document_ = nullptr;
  bool hasVertical_ = true, hasHorizontal_ = false, autohides_ = true;
  bool showV_ = false, showH_ = false;
  ScrollerStyle style_ = ScrollerStyle::Legacy;
  std::optional<ColorPair> background_;
};

class StackView : public View {
 public:
  enum class Orientation { Vertical, Horizontal };
  enum class Alignment { Leading, Center };
  explicit StackView(Orientation o = Orientation::Vertical, double spacing = 8);

  template <class T>
  T* addArranged(std::unique_ptr<T> v) {
    T* raw = addSubview(std::move(v));
    arranged_.push_back(raw);
    setNeedsLayout();
    return raw;
  }
  void setSpacing(double s) { spacing_ = s; setNeedsLayout(); }
  void setAlignment(Alignment a) { alignment_ = a; setNeedsLayout(); }
  void setCustomSpacing(double s, View* after) { custom_[after] = s; setNeedsLayout(); }
  // The view takes the stack's whole width (vertical) or height (horizontal).
  void setFillsCrossAxis(View* v) { fills_[v] = true; setNeedsLayout(); }

  void layout() override;
  Size intrinsicSize() const override;

 private:
  Orientation orientation_;
  double spacing_;
  Alignment alignment_ = Alignment::Leading;
  std::vector<View*> arranged_;
  std::map<View*, double> custom_;
  std::map<View*, bool> fills_;
};

}  // namespace zendri::ui
