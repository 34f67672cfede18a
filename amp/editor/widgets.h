// The amp editor's own look over the UI layer: theme greys and accents,
// tinted buttons and pop-ups, the gridded canvas, section panels and the
// rounded number field.
#pragma once

#include <string>
#include <vector>

#include "platform/ui/containers.h"
#include "platform/ui/controls.h"

namespace zendri::amp::editor {

using ZATint = int;

ui::Color ZAColor(bool light, double darkWhite, double lightWhite);
ui::Color ZAAccent(bool light, ZATint tint);

// Draws one bezel of a tinted button or pop-up.
void controlBezel(ui::Canvas& c, ui::Rect frame, bool on, bool enabled, ZATint tint, bool light, bool focused);
// One rounded panel of the canvas and the section panels.
void panel(ui::Canvas& c, ui::Rect r, bool light, ZATint tint, bool raised);

class ZAButton : public ui::Button {
 public:
  ZAButton(std::string title, Kind kind = Kind::Push);
  ZATint tint = 0;
  void draw(ui::Canvas& c, const ui::Rect& dirty) override;
};

class ZAPopup : public ui::PopUpButton {
 public:
  explicit ZAPopup(std::vector<std::string> titles);
  ZATint tint = 0;
  void draw(ui::Canvas& c, const ui::Rect& dirty) override;
};

void ZATintControl(ui::View* control, ZATint tint);

std::unique_ptr<ui::Label> ZALabel(std::string text, double size, bool bold);

class ZAValueField : public ui::TextField {
 public:
  ZAValueField();
  void draw(ui::Canvas& c, const ui::Rect& dirty) override;
};

class ZACanvas : public ui::View {
 public:
  ZACanvas();
  bool light = false, advanced = false;
  ui::Rect toolbarRect, ampRect, cabinetRect, controlsRect;
  unsigned controlCount = 3;
  bool isOpaque() const override { return true; }
  void draw(ui::Canvas& c, const ui::Rect& dirty) override;
};

class ZASectionPanel : public ui::View {
 public:
  ZASectionPanel(std::string title, ZATint tint);
  bool light = false;
  ZATint tint;
  ui::Label* heading;
  void layout() override;
  void draw(ui::Canvas& c, const ui::Rect& dirty) override;
};

}  // namespace zendri::amp::editor
