// The editor's small drawing kit: colours, the flat button, pop-up and label
// every page uses, scaled placement, and the user-facing names and help texts
// of the synth's parameters.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/ui/controls.h"
#include "platform/ui/view.h"

namespace zendri_synth::editor {

namespace ui = zendri::ui;

// Every colour a view sets goes through here. Our canvas paints in sRGB
// already, so the conversion is the identity; keeping one entry point keeps
// a later colour-managed canvas a one-line change.
ui::Color ZSDrawingColor(const ui::Color& c);
ui::Color ZSGray(double white, double alpha);
// The section's colour, the index held to 0..6; darker in the light theme.
ui::Color ZSSectionColor(std::int64_t section, bool light);

// A flipped view: the base of the editor's own drawn views.
class ZSCanvas : public ui::View {
 public:
  ZSCanvas() { setFlipped(true); }
  explicit ZSCanvas(ui::Rect frame) : ui::View(frame) { setFlipped(true); }
};

// The flat light/dark look the editor draws its controls in.
bool lightControl(const ui::View& v);
void flatBackground(ui::Canvas& c, const ui::View& control, bool pressed);
void flatText(ui::Canvas& c, const ui::Control& control, const std::string& text, ui::Rect r);

class ZSFlatButton : public ui::Button {
 public:
  template <class... Args>
  explicit ZSFlatButton(Args&&... args) : ui::Button(std::forward<Args>(args)...) { setFlipped(true); }
  void draw(ui::Canvas& c, const ui::Rect& dirty) override;
};

class ZSFlatPopup : public ui::PopUpButton {
 public:
  template <class... Args>
  explicit ZSFlatPopup(Args&&... args) : ui::PopUpButton(std::forward<Args>(args)...) { setFlipped(true); }
  void draw(ui::Canvas& c, const ui::Rect& dirty) override;
  // The widest item's title with the insets and the chevron.
  ui::Size intrinsicSize() const override;
};

class ZSLabelView : public ui::Label {
 public:
  explicit ZSLabelView(std::string text = {}, ui::Font font = ui::Font::system(13));
  // Equal text does not redraw (the base label already keeps that promise).
  void setStringValue(std::string s) { setText(std::move(s)); }
  const std::string& stringValue() const { return text(); }
};

ZSFlatButton* ZSButton(ui::View& parent, const std::string& title, std::function<void(ui::Control&)> action,
                       ui::Button::Kind kind = ui::Button::Kind::Push);
ZSLabelView* ZSLabel(ui::View& parent, const std::string& text, double size, bool semibold);
ZSFlatPopup* ZSPopup(ui::View& parent, const std::vector<std::string>& titles,
                     std::function<void(ui::Control&)> action, bool pullsDown = false);
// Places a view given in unscaled points; controls and labels get their base
// font at base size x scale, so fonts never accumulate rounding.
void ZSFrame(ui::View& view, double x, double y, double width, double height, double scale);

const char* ZSName(std::uint32_t id);
const char* ZSHelp(std::uint32_t id);

// A text field's text as the user sees it, typed but not yet committed included.
inline std::string typedText(const ui::TextField& f) { return f.isEditing() ? f.editText() : f.text(); }

// The colour of the knob arcs and the illustrations' curves.
ui::Color arcColor(bool light);

}  // namespace zendri_synth::editor
