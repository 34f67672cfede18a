// The retained view tree: frames, drawing, hit-testing, responders and the
// accessibility description every editor view carries.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui/canvas.h"
#include "platform/ui/events.h"
#include "platform/ui/geometry.h"

class QTransform;

namespace zendri::ui {

class Window;

enum class Role {
  None, Group, Button, CheckBox, PopUpButton, Slider, StaticText, TextField,
  SearchField, ScrollArea, TabGroup, Image, Window, Menu
};
const char* roleName(Role r);

enum class AccessibilityNote { ValueChanged, FocusChanged, LayoutChanged };

class View {
 public:
  View();
  explicit View(Rect frame);
  virtual ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  // ---- tree ----
  template <class T>
  T* addSubview(std::unique_ptr<T> child) {
    T* raw = child.get();
    insertSubview(std::unique_ptr<View>(std::move(child)), subviews_.size());
    return raw;
  }
  template <class T, class... Args>
  T* add(Args&&... args) { return addSubview(std::make_unique<T>(std::forward<Args>(args)...)); }
  void insertSubview(std::unique_ptr<View> child, std::size_t index);
  std::unique_ptr<View> removeFromSuperview();
  View* superview() const { return superview_; }
  const std::vector<std::unique_ptr<View>>& subviews() const { return subviews_; }
  bool isDescendantOf(const View* other) const;
  View* viewWithTag(std::int64_t tag);
  Window* window() const;
  // Expires when the view is destroyed: completions that may run later hold
  // this instead of the view.
  std::weak_ptr<void> lifetime() const { return alive_; }

  // ---- geometry ----
  Rect frame() const { return frame_; }
  void setFrame(Rect frame);
  void setFrameSize(Size size) { setFrame({frame_.x, frame_.y, size.width, size.height}); }
  Rect bounds() const {
    Size s = boundsSize_.value_or(frame_.size());
    return {boundsOrigin_.x, boundsOrigin_.y, s.width, s.height};
  }
  void setBoundsOrigin(Point origin);
  // A bounds size of its own scales the content to the frame: a fixed layout
  // drawn at any size. nullopt (the default) follows the frame's size.
  void setBoundsSize(std::optional<Size> size);
  // Frame size over bounds size, per axis (1 without a bounds size of its own).
  Point boundsScale() const;
  bool isFlipped() const { return flipped_; }
  void setFlipped(bool f) { flipped_ = f; setNeedsDisplay(); }
  // Grow or shrink with the superview's width and/or height.
  void setAutoresizing(bool width, bool height) { resizeWidth_ = width; resizeHeight_ = height; }

  // Conversions between this view's coordinates and window points (y down).
  Point convertToWindow(Point p) const;
  Point convertFromWindow(Point p) const;
  Rect convertRectToWindow(Rect r) const;
  Rect convertRectFromWindow(Rect r) const;
  Rect visibleRect() const;  // the part of the bounds not clipped by ancestors

  // ---- state ----
  bool isHidden() const { return hidden_; }
  void setHidden(bool h);
  bool isHiddenOrHasHiddenAncestor() const;
  std::int64_t tag() const { return tag_; }
  void setTag(std::int64_t t) { tag_ = t; }
  const std::string& toolTip() const { return toolTip_; }
  void setToolTip(std::string t) { toolTip_ = std::move(t); }
  // nullopt follows the superview; the window's appearance is the default.
  void setAppearance(std::optional<bool> light);
  bool effectiveLight() const;
  double backingScale() const;

  // ---- layout and drawing ----
  void setNeedsLayout() { needsLayout_ = true; }
  bool needsLayout() const { return needsLayout_; }
  void layoutIfNeeded();
  virtual void layout() {}
  void setNeedsDisplay();
  void setNeedsDisplayInRect(Rect r);
  // r is the dirty part of the bounds; the canvas is clipped to it.
  virtual void draw(Canvas& canvas, const Rect& dirty) { (void)canvas; (void)dirty; }
  virtual bool isOpaque() const { return false; }
  // Space the view would like; stack views use it.
  virtual Size intrinsicSize() const { return frame_.size(); }

  // ---- hit-testing ----
  // p in the superview's coordinates, as the window passes it down.
  virtual View* hitTest(Point p);
  void setPassesThrough(bool pass) { passesThrough_ = pass; }

  // ---- responders ----
  virtual bool acceptsFirstResponder() const { return false; }
  virtual bool becomeFirstResponder() { setNeedsDisplay(); return true; }
  virtual bool resignFirstResponder() { setNeedsDisplay(); return true; }
  bool isFirstResponder() const;
  bool canBecomeKeyView() const;
  View* nextKeyView() const { return nextKeyView_; }
  void setNextKeyView(View* v) { nextKeyView_ = v; }

  // Each returns true when handled; unhandled events go to the superview.
  virtual bool mouseDown(const MouseEvent&) { return false; }
  virtual bool mouseDragged(const MouseEvent&) { return false; }
  virtual bool mouseUp(const MouseEvent&) { return false; }
  virtual bool rightMouseDown(const MouseEvent&) { return false; }
  virtual bool mouseMoved(const MouseEvent&) { return false; }
  virtual void mouseEntered(const MouseEvent&) {}
  virtual void mouseExited(const MouseEvent&) {}
  virtual bool scrollWheel(const ScrollEvent&) { return false; }
  virtual bool keyDown(const KeyEvent&) { return false; }
  virtual bool keyUp(const KeyEvent&) { return false; }
  // Return / Escape shortcuts, offered to the whole tree before keyDown.
  virtual bool performKeyEquivalent(const KeyEvent&) { return false; }
  // Hover: entered/exited/moved are delivered only to views that track it.
  void setTracksHover(bool t) { tracksHover_ = t; }
  bool tracksHover() const { return tracksHover_; }

  // Called when the view enters or leaves a window, and when it or an
  // ancestor is hidden or shown.
  virtual void movedToWindow() {}
  virtual void hiddenChanged() {}
  virtual void frameChanged(Size oldSize) { (void)oldSize; }

  // ---- accessibility ----
  struct Accessibility {
    Role role = Role::None;
    std::string label;
    bool element = false;
    std::string help;        // longer description, often the tool tip
    std::string identifier;  // stable name for automation
  };
  Accessibility& accessibility() { return access_; }
  // Makes the view an element of the accessibility tree.
  void setAccessibility(Role role, std::string label) {
    access_.role = role;
    access_.label = std::move(label);
    access_.element = true;
  }
  const Accessibility& accessibility() const { return access_; }
  virtual std::string accessibilityValue() const { return {}; }
  // Minimum and maximum of a numeric value (sliders, knobs).
  virtual std::optional<std::pair<double, double>> accessibilityRange() const { return std::nullopt; }
  virtual bool accessibilitySetValue(const std::string&) { return false; }
  virtual bool accessibilityIncrement() { return false; }
  virtual bool accessibilityDecrement() { return false; }
  virtual bool accessibilityPress() { return false; }
  void postAccessibility(AccessibilityNote note);

  using AccessibilityObserver = std::function<void(View&, AccessibilityNote)>;
  static void setAccessibilityObserver(AccessibilityObserver observer);

 private:
  friend class Window;
  void attachWindow(Window* w);
  void resizeSubviews(Size oldSize);
  QTransform toWindowTransform() const;

  Rect frame_;
  Point boundsOrigin_;
  std::optional<Size> boundsSize_;
  bool flipped_ = false;
  bool hidden_ = false;
  bool needsLayout_ = true;
  bool passesThrough_ = false;
  bool tracksHover_ = false;
  bool resizeWidth_ = false, resizeHeight_ = false;
  std::optional<bool> appearance_;
  std::int64_t tag_ = 0;
  std::string toolTip_;
  View* superview_ = nullptr;
  Window* window_ = nullptr;  // set on the root, read through the tree
  View* nextKeyView_ = nullptr;
  std::vector<std::unique_ptr<View>> subviews_;
  Accessibility access_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// The tree an assistive client would walk: only accessibility elements
// appear; a plain view's children are lifted to its nearest element.
struct AccessibilityNode {
  Role role = Role::None;
  std::string label;
  std::string value;
  View* view = nullptr;
  std::vector<AccessibilityNode> children;
};
AccessibilityNode accessibilityTree(View& root);

}  // namespace zendri::ui
