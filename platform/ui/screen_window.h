// The on-screen side of a Window: a Qt raster window that shows the
// window's backing image and turns Qt input into the layer's events.
#pragma once

#include <QRasterWindow>

namespace zendri::ui {

class Window;

class ScreenWindow : public QRasterWindow {
 public:
  ScreenWindow(zendri::ui::Window& owner, unsigned long parentWindowId);
  ~ScreenWindow() override;
  void present();
  void requestRepaint();
  void syncGeometry();
  void syncTitle();
  unsigned long nativeId();

 protected:
  void paintEvent(QPaintEvent*) override;
  void exposeEvent(QExposeEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void focusInEvent(QFocusEvent*) override;
  void focusOutEvent(QFocusEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void mouseDoubleClickEvent(QMouseEvent*) override;
  void wheelEvent(QWheelEvent*) override;
  void keyPressEvent(QKeyEvent*) override;
  void keyReleaseEvent(QKeyEvent*) override;
  bool event(QEvent*) override;

 private:
  zendri::ui::Window& owner_;
  QWindow* foreignParent_ = nullptr;
  bool pending_ = false;
  int clicks_ = 1;
};

// Mac key code of a Qt key, or -1.
int macKeyCode(int qtKey);

}  // namespace zendri::ui
