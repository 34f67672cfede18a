// A window or panel holding one content view: visibility, occlusion, key
// state, closing, first responder and event dispatch; renders to an image
// offscreen or to a real window through Qt.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/ui/view.h"

class QImage;

namespace zendri::ui {

class ScreenWindow;

class Window {
 public:
  explicit Window(Size contentSize, std::string title = {});
  ~Window();

  // Frees a window now, or, asked from inside an event running on it (a host
  // closing an editor inside its click, key or close request, perhaps
  // pumping its loop there), once the outermost such event has returned;
  // `then` runs right after the window went. Every owner frees its window
  // this way: the event code still on the stack reads the window afterwards.
  static void dispose(std::unique_ptr<Window> w, std::function<void()> then = {});
  // Held by whatever delivers an event to the window (its own entry points,
  // the on-screen window's Qt events): a disposed window outlives them all.
  class EventScope {
   public:
    explicit EventScope(Window& w) : w_(w) { ++w_.events_; }
    ~EventScope();
    EventScope(const EventScope&) = delete;
    EventScope& operator=(const EventScope&) = delete;

   private:
    Window& w_;
  };
  bool isDisposed() const { return disposed_; }
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  View* contentView() const { return content_.get(); }
  template <class T>
  T* setContentView(std::unique_ptr<T> v) {
    T* raw = v.get();
    replaceContent(std::unique_ptr<View>(std::move(v)));
    return raw;
  }
  std::unique_ptr<View> takeContentView();
  Size contentSize() const { return size_; }
  void setContentSize(Size s);
  void setMinContentSize(Size s) { minSize_ = s; }
  const std::string& title() const { return title_; }
  void setTitle(std::string t);

  // ---- states ----
  bool isVisible() const { return visible_; }
  void orderFront();  // shows the window (and makes it key when it can be)
  void orderOut();
  bool isOccluded() const { return occluded_; }
  bool isMiniaturized() const { return miniaturized_; }
  void setMiniaturized(bool m);
  void setOccluded(bool occluded);  // what the window server reports
  bool isKey() const { return key_; }
  void makeKey();
  void resignKey();
  bool isClosed() const { return closed_; }
  // Asks shouldClose; when allowed, the window is hidden and closed.
  bool performClose();
  void close();
  std::function<bool()> shouldClose;
  std::function<void()> onVisibilityChanged;  // visible or occlusion changed
  // The same change of any window, after its own callback; the token removes
  // the observer again.
  static std::uint64_t observeAnyVisibility(std::function<void(Window&)> fn);
  static void removeVisibilityObserver(std::uint64_t token);
  std::function<void()> onKeyChanged;
  std::function<void()> onClose;

  void setAppearance(bool light);
  bool isLight() const { return light_; }
  double backingScale() const { return scale_; }
  void setBackingScale(double s);

  // ---- responders ----
  View* firstResponder() const { return firstResponder_; }
  // False when the current responder refuses to resign or v refuses.
  bool makeFirstResponder(View* v);
  View* initialFirstResponder = nullptr;
  void selectNextKeyView();
  void selectPreviousKeyView();
  // Clears the responder when it or an ancestor leaves the window.
  void viewRemoved(View* v);

  // ---- events ----
  void sendMouse(const MouseEvent& e);
  void sendScroll(const ScrollEvent& e);
  void sendKey(const KeyEvent& e);
  // A modal drag: every mouse event goes to fn until it returns false or the
  // button comes up; lets a control track the pointer outside its frame.
  void trackMouse(std::function<bool(const MouseEvent&)> fn) { tracker_ = std::move(fn); }
  bool isTracking() const { return bool(tracker_); }
  View* hoverView() const { return hover_; }

  // An alert or panel shown as a sheet; the window shows one at a time.
  bool hasSheet() const { return sheet_; }
  std::weak_ptr<void> lifetime() const { return alive_; }
  void setSheet(bool s) { sheet_ = s; }

  // ---- drawing ----
  void invalidate(Rect windowRect);
  Rect dirtyRect() const { return dirty_; }
  // Lays out and draws the dirty part into the backing image; the whole
  // window the first time and after a size or scale change.
  void display();
  const QImage& image() const;
  // Draws everything afresh at a given scale; records operations when asked.
  QImage render(double scale, std::vector<DrawOp>* ops = nullptr);
  bool savePng(const std::string& path, double scale);

  // ---- on screen ----
  // Shows the window through Qt; with a parent X11 window id it is embedded
  // as a child of that window.
  bool showOnScreen(unsigned long parentWindowId = 0);
  ScreenWindow* screen() const { return screen_.get(); }
  unsigned long nativeId() const;

 private:
  void replaceContent(std::unique_ptr<View> v);
  void drawTree(View& v, Canvas& canvas, const Rect& dirtyWindow);
  View* hitView(Point windowPoint);
  void updateHover(const MouseEvent& e);
  void notifyVisibility();

  std::unique_ptr<View> content_;
  Size size_;
  Size minSize_;
  std::string title_;
  bool visible_ = false, occluded_ = false, key_ = false, closed_ = false, miniaturized_ = false;
  bool light_ = false;
  bool sheet_ = false;
  double scale_ = 1;
  View* firstResponder_ = nullptr;
  View* mouseTarget_ = nullptr;
  View* hover_ = nullptr;
  std::function<bool(const MouseEvent&)> tracker_;
  Rect dirty_;
  std::unique_ptr<QImage> backing_;
  std::unique_ptr<ScreenWindow> screen_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  int events_ = 0;
  bool disposed_ = false;
  std::function<void()> afterDispose_;
};

}  // namespace zendri::ui
