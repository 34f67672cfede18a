// The advanced area: four pages of sections behind "More controls".
#include <algorithm>

#include "amp/editor/editor.h"
#include "platform/ui/services.h"
#include "platform/ui/window.h"

namespace zendri::amp::editor {

namespace {
// Looks up by parameter index, because the position in the vector follows creation order and
// differs from it. Callers must handle null.
ZAParameter* parameter(ZAEditor* e, std::uint32_t index) {
  for (ZAParameter* p : e->parameters)
    if (p->index == index) return p;
  return nullptr;
}

// Shares the panel's width, less 12 at either side, among the listed indices: a panel 324 wide
// with three gives columns of 100 at x 12, 112 and 212. An index without a control takes no
// column. The panel needs its frame before this runs.
void row(ZAEditor* e, ZASectionPanel* panel, std::initializer_list<std::uint32_t> indices) {
  const double w = (panel->bounds().width - 24) / double(indices.size());
  int i = 0;
  for (std::uint32_t index : indices) {
    ZAParameter* p = parameter(e, index);
    if (!p) continue;
    // Controls move between parents instead of being rebuilt. removeFromSuperview() hands over
    // ownership and addSubview() takes it, so the pointers in parameters stay valid.
    if (p->superview() != panel) panel->addSubview(p->removeFromSuperview());
    p->setHidden(false);
    p->setFrame({12 + w * i++, 48, w, p->large ? 164.0 : 122.0});
  }
}
}  // namespace

// Gives up ownership of a view, from its parent if it has one, otherwise from the member that
// holds it until it is placed. A view found in neither place yields null.
std::unique_ptr<ui::View> ZAEditor::adopt(ui::View* v) {
  if (v->superview()) return v->removeFromSuperview();
  if (v == searchOwned_.get()) return std::move(searchOwned_);
  if (v == detailOwned_.get()) return std::move(detailOwned_);
  for (auto& owned : setupOwned_)
    if (owned.get() == v) return std::move(owned);
  return nullptr;
}

void ZAEditor::buildAdvanced() {
  // Runs once, since a second pass would add duplicate sections, tabs and parameters.
  if (!sections.empty()) return;
  // The order is fixed: the code below and layoutAdvanced() address these sections by position, 0
  // for TONE up to 6 for LOCAL FILES.
  const std::pair<const char*, ZATint> kSections[] = {{"TONE", 1},        {"NOISE GATE", 2},   {"REVERB", 3},
                                                       {"INPUT LEVEL", 2}, {"OUTPUT LEVEL", 2}, {"PLAYBACK", 0},
                                                       {"LOCAL FILES", 3}};
  for (auto [t, tint] : kSections) {
    sections.push_back(canvas->add<ZASectionPanel>(t, tint));
    sections.back()->setHidden(true);
  }
  const std::pair<const char*, ZATint> kTabs[] = {{"Tone & gate", 1}, {"Reverb", 3}, {"Levels", 2}, {"Setup & files", 3}};
  for (int j = 0; j < 4; ++j) {
    ZAButton* b = canvas->add<ZAButton>(kTabs[j].first, ui::Button::Kind::Toggle);
    // The tag is the page number that action() passes to selectAdvancedPage(), so the tab order
    // must match the cases in layoutAdvanced().
    b->setTag(j);
    ZATintControl(b, kTabs[j].second);
    b->action = [this](ui::Control& s) { action(&s); };
    advancedTabs.push_back(b);
  }
  const std::pair<std::uint32_t, const char*> kRows[] = {{4, "Threshold"}, {5, "Attack"}, {6, "Release"},
                                                          {7, "Bass"},      {8, "Mid"},    {9, "Treble"},
                                                          {12, "Calibration trim"}, {14, "Compensation trim"},
                                                          {16, "Decay"},    {17, "Tone"},  {18, "Predelay"}};
  for (auto [index, caption] : kRows) {
    auto p = std::make_unique<ZAParameter>(this, index, true);
    const std::string unit = p->descriptor.unit ? p->descriptor.unit : "";
    p->label->setText(unit.empty() ? caption : std::string(caption) + " · " + unit);
    // Tints follow the section: 17 gets 3 for reverb, 8 gets 1 for tone, and 5 gets 2 for the
    // gate.
    p->knob->tint = index > 15 ? 3 : (index >= 7 && index <= 9 ? 1 : 2);
    p->setHidden(true);
    // Held by the canvas until a page's row places it in its section.
    parameters.push_back(canvas->addSubview(std::move(p)));
  }
  gate->setTitle("Enabled");
  calibration->setTitle("Calibration on");
  compensation->setTitle("Compensation on");
  sections[1]->addSubview(adopt(gate));
  sections[3]->addSubview(adopt(calibration));
  sections[4]->addSubview(adopt(compensation));
  for (ZAButton* b : {gate, calibration, compensation}) ZATintControl(b, 2);
  for (const char* t : {"Input channel", "Model quality", "Cabinet source"}) {
    setupLabels.push_back(sections[5]->addSubview(ZALabel(t, 12, false)));
  }
  for (ui::View* v : std::initializer_list<ui::View*>{channel, quality, origin}) sections[5]->addSubview(adopt(v));
  // Held here first so that adopt() can find the button and pass it to its section like the older
  // controls.
  setupOwned_.push_back(std::make_unique<ZAButton>("File details…"));
  fileDetails = static_cast<ZAButton*>(setupOwned_.back().get());
  fileDetails->action = [this](ui::Control& s) { action(&s); };
  for (ui::View* v : std::initializer_list<ui::View*>{search, libraryButton, relinkAmp, relinkIR, exportButton, fileDetails})
    sections[6]->addSubview(adopt(v));
  ZATintControl(libraryButton, 3);
  ZATintControl(fileDetails, 3);
}

void ZAEditor::setAdvancedVisible(bool visible) {
  // Focus moves to this button first, because the control that had it may be hidden by the layout
  // that follows.
  if (ui::Window* w = window()) w->makeFirstResponder(more);
  advanced = visible;
  changed();
  // Must come before the layout, which places the sections and tabs made here.
  if (visible) buildAdvanced();
  more->setTitle(visible ? "Back to amp" : "More controls");
  more->accessibility().label = more->title();
  setNeedsLayout();
  layoutIfNeeded();
  layout();
  scroll->scrollTo({0, 0});
  refresh();
}

void ZAEditor::selectAdvancedPage(std::uint64_t page) {
  // Also covers calls before the tabs exist. The page is unsigned, so a negative tag converts to a
  // huge number and is rejected too.
  if (page >= advancedTabs.size()) return;
  if (ui::Window* w = window()) w->makeFirstResponder(advancedTabs[page]);
  advancedPage = page;
  changed();
  layout();
  scroll->scrollTo({0, 0});
  refresh();
}

void ZAEditor::layoutAdvanced(double W) {
  for (ZASectionPanel* s : sections) s->setHidden(true);
  // Four tabs and three gaps of 6 fit between margins of 16. At W = 1000 a tab is 237.5 wide and
  // the second starts at 259.5.
  const double w = ((W - 32) - 18) / 4;
  for (std::size_t j = 0; j < advancedTabs.size(); ++j) {
    advancedTabs[j]->setFrame({(w + 6) * double(j) + 16, 70, w, 32});
    advancedTabs[j]->setHidden(!advanced);
    advancedTabs[j]->setState(j == advancedPage ? 1 : 0);
  }
  // Parameters from position 3 on are hidden before the early return, so leaving the advanced area
  // clears them; row() shows those the page needs.
  for (std::size_t i = 3; i < parameters.size(); ++i) parameters[i]->setHidden(true);
  if (!advanced || sections.empty()) return;
  // At W = 1000 half is 478: the left panel spans 16 to 494 and the right one 506 to 984, 12
  // apart.
  const double I = W - 32, half = (W - 44) / 2;
  auto place = [&](std::size_t s, ui::Rect r) {
    sections[s]->setFrame(r);
    sections[s]->setHidden(false);
    sections[s]->layout();
  };
  switch (advancedPage) {
    case 0:
      place(0, {16, 114, half, 236});
      place(1, {half + 28, 114, half, 236});
      row(this, sections[0], {7, 8, 9});
      row(this, sections[1], {4, 5, 6});
      gate->setFrame({half - 118, 10, 104, 24});
      break;
    case 1:
      place(2, {16, 114, I, 236});
      row(this, sections[2], {15, 16, 17, 18});
      // buildAdvanced() does not create index 15, so this page borrows the control already in
      // parameters, if there is one, and relabels it.
      if (ZAParameter* p = parameter(this, 15)) p->label->setText("Amount");
      break;
    case 2:
      place(3, {16, 114, half, 236});
      place(4, {half + 28, 114, half, 236});
      row(this, sections[3], {12});
      row(this, sections[4], {14});
      calibration->setFrame({half - 158, 10, 144, 24});
      compensation->setFrame({half - 178, 10, 164, 24});
      break;
    default: {
      place(5, {16, 114, I, 110});
      place(6, {16, 236, I, 114});
      // Two margins of 16 and two gaps of 8 make the 48. With I = 948 a column is 300 wide, at x
      // 16, 324 and 632.
      const double w5 = I, c = (w5 - 48) / 3;
      ui::View* pops[3] = {channel, quality, origin};
      for (int k = 0; k < 3; ++k) {
        const double x = (c + 8) * k + 16;
        setupLabels[std::size_t(k)]->setFrame({x, 39, c, 19});
        pops[k]->setFrame({x, 65, c, 30});
      }
      const double w6 = I;
      search->setFrame({16, 36, w6 - 172, 28});
      libraryButton->setFrame({w6 - 140, 36, 124, 28});
      relinkAmp->setFrame({16, 74, 125, 28});
      relinkIR->setFrame({149, 74, 125, 28});
      exportButton->setFrame({282, 74, 100, 28});
      fileDetails->setFrame({w6 - 160, 74, 144, 28});
    }
  }
  refreshAdvanced();
}

void ZAEditor::refreshAdvanced() {
  // Sections are redrawn only when the theme differs from the one they last used, as refresh()
  // calls this often.
  for (ZASectionPanel* s : sections)
    if (s->light != light) {
      s->light = light;
      s->setNeedsLayout();
      s->setNeedsDisplay();
    }
  const ui::Color c = ZAColor(light, 0.86, 0.18);
  for (ui::Label* l : setupLabels) l->setColor(ui::ColorPair{c, c});
}

void ZAEditor::showFileDetails() {
  ui::Window* w = window();
  // A window that already shows a sheet is left alone, so repeated clicks do not stack alerts.
  if (!w || w->hasSheet()) return;
  ui::Alert alert;
  alert.message = "Sound files";
  alert.informative = "Exact amp and cabinet identities, licenses and attribution.\n\n" + detail->text();
  alert.buttons = {"Done"};
  ui::showAlert(alert, w, [](ui::AlertResult) {});
}

}  // namespace zendri::amp::editor
