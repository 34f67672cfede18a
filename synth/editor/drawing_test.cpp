/*
 * Checks the editor's drawing helpers: section colours, parameter names and help, label scaling
 * and the painting of a flat popup. The colour and text tests compare plain return values. The
 * other two call ui::ensureApplication before they create views, and the popup test renders a
 * window into a list of draw operations and searches that list for the popup's own strokes and
 * text.
 */
#include <gtest/gtest.h>

#include <QImage>

#include "platform/ui/application.h"
#include "platform/ui/window.h"
#include "synth/editor/drawing.h"

namespace {

using namespace zendri_synth::editor;
namespace ui = zendri::ui;

TEST(EditorDrawing, SectionColoursClampAndDarkenInTheLightTheme) {
  EXPECT_EQ(ZSSectionColor(-3, false), ZSSectionColor(0, false));
  EXPECT_EQ(ZSSectionColor(9, false), ZSSectionColor(6, false));
  EXPECT_EQ(ZSSectionColor(2, false), ui::Color::rgb(0.82, 0.65, 0.39));
  // Red is 0.6 of its dark-theme value here, 0.82 becoming 0.492.
  EXPECT_DOUBLE_EQ(ZSSectionColor(2, true).r, 0.82 * 0.6);
  EXPECT_EQ(ZSGray(0.5, 0.25), ui::Color::gray(0.5, 0.25));
}

TEST(EditorDrawing, NamesAndHelpTexts) {
  EXPECT_STREQ(ZSName(0x402), "Brightness (Cutoff)");
  EXPECT_STREQ(ZSName(0x205), "Volume");
  EXPECT_STREQ(ZSHelp(0x205), ZSHelp(0x105));
  EXPECT_STREQ(ZSName(0x614), "Repeats per beat");
  EXPECT_STREQ(ZSName(0xA04), "Sensitivity");
  EXPECT_STREQ(ZSName(0x617), "Sound control");
  // An id without a text of its own gets the general sentence, not null.
  EXPECT_STREQ(ZSHelp(0x999), "Change this sound control.");
}

TEST(EditorDrawing, FrameScalesFontsFromTheirBase) {
  ui::ensureApplication();
  ui::View parent;
  ZSLabelView* label = ZSLabel(parent, "Volume", 12, false);
  ZSFrame(*label, 10, 20, 100, 20, 1.5);
  EXPECT_EQ(label->frame(), (ui::Rect{15, 30, 150, 30}));
  EXPECT_EQ(label->font().size, 18);
  // Repeating a scale must not compound: scaling the current 18 again would give 27.
  ZSFrame(*label, 10, 20, 100, 20, 1.5);
  EXPECT_EQ(label->font().size, 18);
  ZSFrame(*label, 10, 20, 100, 20, 1.25);
  ZSFrame(*label, 10, 20, 100, 20, 1);
  EXPECT_EQ(label->font().size, 12);
  EXPECT_EQ(label->font().weight, ui::FontWeight::Regular);
}

TEST(EditorDrawing, PopupWithoutSelectionKeepsItsChevron) {
  ui::ensureApplication();
  ui::Window window({200, 60});
  window.contentView()->setFlipped(true);
  ZSFlatPopup* popup = ZSPopup(*window.contentView(), {"One", "Two"}, {});
  popup->setFrame({10, 10, 120, 28});
  // With -1 there is no current item, so the popup has no title to paint.
  popup->selectItem(-1);
  std::vector<ui::DrawOp> ops;
  window.render(1.0, &ops);
  bool chevron = false, text = false;
  for (const auto& op : ops) {
    if (op.owner != popup) continue;
    // The chevron is the popup's stroke with three path elements, the middle one being its tip.
    if (op.kind == ui::DrawOp::Kind::Stroke && op.path.elements().size() == 3) {
      chevron = true;
      EXPECT_DOUBLE_EQ(op.path.elements()[1].p.x, 110);  // 10 points left of the right edge
      EXPECT_DOUBLE_EQ(op.path.elements()[1].p.y, 15);   // the middle, plus one, pointing down
    }
    if (op.kind == ui::DrawOp::Kind::Text && !op.text.empty()) text = true;
  }
  EXPECT_TRUE(chevron);
  EXPECT_FALSE(text);
}

}  // namespace
