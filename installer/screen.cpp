/*
 * Shows the window through Qt, then fixes its size, centres it and asks for focus; if it cannot be
 * shown, nothing else is attempted.
 */
#include "installer/screen.h"

#include <QGuiApplication>
#include <QScreen>

#include "platform/ui/screen_window.h"

namespace zendri::installer {

bool presentOnScreen(ui::Window& window) {
  if (!window.showOnScreen()) return false;
  QWindow* w = window.screen();
  QSize size = w->size();
  // Titled and closable; it can be neither resized nor minimised.
  w->setFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  w->setMinimumSize(size);
  w->setMaximumSize(size);
  if (QScreen* s = w->screen() ? w->screen() : QGuiApplication::primaryScreen()) {
    QRect area = s->availableGeometry();
    // A 520 by 350 window in a free area of 1280 by 800 starts at (380, 225).
    w->setPosition(area.x() + (area.width() - size.width()) / 2, area.y() + (area.height() - size.height()) / 2);
  }
  w->show();
  w->requestActivate();
  return true;
}

}  // namespace zendri::installer
