/*
 * Shows a Window's image on screen and feeds Qt input back to it. Qt events enter through event(),
 * which holds an EventScope while the base class passes them to the handlers; those build the
 * layer's mouse, scroll and key events and send them to owner_. Going the other way,
 * requestRepaint leads to paintEvent, which has the owner draw and then copies its image to the
 * window. Size travels both ways: syncGeometry gives the owner's size to Qt, and resizeEvent
 * brings Qt's size back.
 */
#include "platform/ui/screen_window.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QWheelEvent>

#include "platform/ui/window.h"

namespace zendri::ui {

// Qt numbers letters and digits consecutively, so subtracting the first key gives the table index:
// Key_C is index 2. The digit table starts at the 0 key, not at 1. A key outside both tables and
// the switch gives -1.
int macKeyCode(int k) {
  static const int letters[26] = {0,  11, 8,  2,  14, 3,  5,  4,  34, 38, 40, 37, 46,
                                  45, 31, 35, 12, 15, 1,  17, 32, 9,  13, 7,  16, 6};
  static const int digits[10] = {29, 18, 19, 20, 21, 23, 22, 26, 28, 25};
  if (k >= Qt::Key_A && k <= Qt::Key_Z) return letters[k - Qt::Key_A];
  if (k >= Qt::Key_0 && k <= Qt::Key_9) return digits[k - Qt::Key_0];
  switch (k) {
    case Qt::Key_Return: return keys::kReturn;
    case Qt::Key_Enter: return keys::kKeypadEnter;
    case Qt::Key_Tab:
    case Qt::Key_Backtab: return keys::kTab;
    case Qt::Key_Space: return keys::kSpace;
    case Qt::Key_Backspace: return keys::kDelete;
    case Qt::Key_Escape: return keys::kEscape;
    case Qt::Key_Delete: return keys::kForwardDelete;
    case Qt::Key_Home: return keys::kHome;
    case Qt::Key_End: return keys::kEnd;
    case Qt::Key_PageUp: return keys::kPageUp;
    case Qt::Key_PageDown: return keys::kPageDown;
    case Qt::Key_Left: return keys::kLeft;
    case Qt::Key_Right: return keys::kRight;
    case Qt::Key_Down: return keys::kDown;
    case Qt::Key_Up: return keys::kUp;
    default: return -1;
  }
}

// Ctrl becomes kCommand and the Meta key becomes kControl, so the two must not be swapped back
// when testing shortcuts.
static unsigned modifiersOf(Qt::KeyboardModifiers m) {
  unsigned out = 0;
  if (m & Qt::ShiftModifier) out |= kShift;
  if (m & Qt::ControlModifier) out |= kCommand;  // the Linux shortcut key
  if (m & Qt::AltModifier) out |= kOption;
  if (m & Qt::MetaModifier) out |= kControl;
  return out;
}

ScreenWindow::ScreenWindow(zendri::ui::Window& owner, unsigned long parentWindowId) : owner_(owner) {
  if (parentWindowId) {
    foreignParent_ = QWindow::fromWinId(WId(parentWindowId));
    // Qt returns null when it cannot wrap the id; the window then stays top-level.
    if (foreignParent_) setParent(foreignParent_);
  }
  syncGeometry();
  syncTitle();
}

ScreenWindow::~ScreenWindow() {
  // Leave the host's window before dropping our handle on it: the handle owns
  // its Qt children and would delete us a second time.
  setParent(nullptr);
  destroy();
  delete foreignParent_;
}

void ScreenWindow::present() {
  show();
  requestActivate();
}

void ScreenWindow::requestRepaint() {
  // Folds repeated requests into one: five calls before the next paint make a single update().
  if (!pending_) {
    pending_ = true;
    update();
  }
}

void ScreenWindow::syncGeometry() {
  Size s = owner_.contentSize();
  // Rounds up so that fractional content is not cut off: a width of 300.5 becomes 301.
  resize(int(std::ceil(s.width)), int(std::ceil(s.height)));
}

void ScreenWindow::syncTitle() { setTitle(QString::fromStdString(owner_.title())); }

unsigned long ScreenWindow::nativeId() { return (unsigned long)winId(); }

void ScreenWindow::paintEvent(QPaintEvent*) {
  // Cleared before display(), so a request raised while drawing schedules another paint instead of
  // being swallowed.
  pending_ = false;
  // Passed on at each paint, before drawing, since the ratio can change when the window moves to
  // another screen.
  owner_.setBackingScale(devicePixelRatio());
  owner_.display();
  QPainter p(this);
  p.drawImage(QPointF(0, 0), owner_.image());
}

void ScreenWindow::exposeEvent(QExposeEvent* e) {
  owner_.setOccluded(!isExposed());
  QRasterWindow::exposeEvent(e);
}

void ScreenWindow::resizeEvent(QResizeEvent* e) {
  // The user or the host resized the window: the content follows.
  owner_.setContentSize({double(width()), double(height())});
  QRasterWindow::resizeEvent(e);
}

void ScreenWindow::focusInEvent(QFocusEvent*) { owner_.makeKey(); }
void ScreenWindow::focusOutEvent(QFocusEvent*) { owner_.resignKey(); }

void ScreenWindow::mousePressEvent(QMouseEvent* e) {
  MouseEvent m;
  m.location = {e->position().x(), e->position().y()};
  m.modifiers = modifiersOf(e->modifiers());
  if (e->button() == Qt::RightButton) {
    m.type = MouseEvent::Type::RightDown;
  } else {
    m.type = MouseEvent::Type::Down;
    m.clickCount = clicks_;
  }
  // The count holds for one press: mouseDoubleClickEvent sets 2, this press uses it, and the next
  // one is a single click again.
  clicks_ = 1;
  owner_.sendMouse(m);
}

void ScreenWindow::mouseDoubleClickEvent(QMouseEvent* e) {
  // Qt reports the second press of a double click here instead of as a press.
  clicks_ = 2;
  mousePressEvent(e);
}

void ScreenWindow::mouseMoveEvent(QMouseEvent* e) {
  MouseEvent m;
  // A move is a drag just while the left button is held; with only the right button down it is
  // still Moved.
  m.type = (e->buttons() & Qt::LeftButton) ? MouseEvent::Type::Dragged : MouseEvent::Type::Moved;
  m.location = {e->position().x(), e->position().y()};
  m.modifiers = modifiersOf(e->modifiers());
  owner_.sendMouse(m);
}

void ScreenWindow::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  MouseEvent m;
  m.type = MouseEvent::Type::Up;
  m.location = {e->position().x(), e->position().y()};
  m.modifiers = modifiersOf(e->modifiers());
  owner_.sendMouse(m);
}

void ScreenWindow::wheelEvent(QWheelEvent* e) {
  ScrollEvent s;
  s.location = {e->position().x(), e->position().y()};
  // Pixel deltas are used unchanged where the device gives them; otherwise the wheel angle is
  // converted and marked as not precise.
  if (!e->pixelDelta().isNull()) {
    s.deltaX = e->pixelDelta().x();
    s.deltaY = e->pixelDelta().y();
  } else {
    // One wheel notch is 120 units; call it three lines of 10 points.
    s.deltaX = e->angleDelta().x() / 4.0;
    s.deltaY = e->angleDelta().y() / 4.0;
    s.precise = false;
  }
  s.modifiers = modifiersOf(e->modifiers());
  owner_.sendScroll(s);
}

static KeyEvent keyOf(QKeyEvent* e, KeyEvent::Type t) {
  KeyEvent k;
  k.type = t;
  k.keyCode = macKeyCode(e->key());
  k.characters = e->text().toStdString();
  k.modifiers = modifiersOf(e->modifiers());
  // Qt reports Shift+Tab as Key_Backtab and macKeyCode turns that into kTab, so the shift flag is
  // what tells it from a plain Tab.
  if (e->key() == Qt::Key_Backtab) k.modifiers |= kShift;
  k.isRepeat = e->isAutoRepeat();
  return k;
}

void ScreenWindow::keyPressEvent(QKeyEvent* e) { owner_.sendKey(keyOf(e, KeyEvent::Type::Down)); }
void ScreenWindow::keyReleaseEvent(QKeyEvent* e) {
  // Auto-repeat arrives as release/press pairs; the layer reports only the
  // presses, flagged as repeats, like a held key on the Mac.
  if (e->isAutoRepeat()) return;
  owner_.sendKey(keyOf(e, KeyEvent::Type::Up));
}

bool ScreenWindow::event(QEvent* e) {
  // Whatever the event runs may dispose of the window, and this with it:
  // that waits until the event has returned.
  Window::EventScope scope(owner_);
  switch (e->type()) {
    case QEvent::Close:
      if (!owner_.performClose()) {
        // A refused close must not reach the base class; ignoring the event and returning here
        // keeps the window open.
        e->ignore();
        return true;
      }
      break;
    case QEvent::Leave: {
      MouseEvent m;
      m.type = MouseEvent::Type::Exited;
      owner_.sendMouse(m);
      break;
    }
    default: break;
  }
  return QRasterWindow::event(e);
}

}  // namespace zendri::ui
