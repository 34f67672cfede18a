/*
 * Builds the editor's view tree, swaps its parameter page and runs a refresh timer while the root
 * view can be seen. Control callbacks hold a weak copy of alive_ and do nothing once the editor is
 * gone. The root belongs either to ownedPanel_ or to its parent view, and moveRootTo hands it
 * between them; panel_ is a plain pointer, so panelAlive_ is checked before it is used. A plug-in
 * view calls create, then attach and visible, and ends with destroy, which runs shutdown before
 * deleting.
 */
#include "compressor/editor/editor.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <algorithm>
#include <cstdio>
#include <span>
#include <stdexcept>

#include "compressor/editor/image_pin.h"
#include "compressor/editor/theme.h"
#include "compressor/presets.h"
#include "platform/plugin_io/atomic_file.h"
#include "platform/ui/application.h"
#include "platform/ui/window.h"

namespace zendri::compressor::editor {

namespace {

// One row per command button, matched by tag in button(). A key of -1 means the button has no
// shortcut.
struct ButtonHelp {
  int tag;
  int key;
  unsigned modifiers;
  const char* tooltip;
};

constexpr ButtonHelp kButtonHelp[] = {
    {tag::previous, -1, 0, "Preview the previous preset in menu order. Return restores your sound before browsing."},
    {tag::next, -1, 0, "Preview the next preset in menu order. Return restores your sound before browsing."},
    {tag::return_preview, -1, 0, "Restore the exact sound you had before browsing presets."},
    {tag::keep, -1, 0, "Keep the preset you are previewing as your working sound."},
    {tag::copy, -1, 0,
     "Copy the current sound into the other comparison slot. Then change one slot and use A/B to compare."},
    {tag::save_as, ui::keys::kS, ui::kCommand | ui::kShift,
     "Save your current sound as a .zcmp preset file to use again later."},
    {tag::import_file, ui::keys::kO, ui::kCommand,
     "Load a saved .zcmp preset file. This replaces your current working sound."},
    {tag::export_file, ui::keys::kE, ui::kCommand | ui::kShift,
     "Save a copy of your current sound without changing its saved or edited status."},
    {tag::undo, ui::keys::kZ, ui::kCommand,
     "Undo the last sound change. In VST3 and CLAP, use your host's Undo command instead."},
    {tag::redo, ui::keys::kZ, ui::kCommand | ui::kShift,
     "Redo an undone sound change. In VST3 and CLAP, use your host's Redo command instead."},
};

// Ids in reading order, filled row by row by showAdvanced and followed by the Tab order too. Eight
// ids in four columns, or ten in five, make the two rows the control area has room for. Every id
// here must have a descriptor, because showAdvanced uses the result without a null check.
constexpr Parameter kMainPage[] = {2, 3, 5, 6, 4, 9, 10, 11};
constexpr Parameter kAdvancedPage[] = {1, 7, 8, 12, 13, 16, 17, 18, 19, 20};

// Gives a parameter's field and slider the same tone; an id not listed gets 0.
int tone_of(Parameter id) {
  switch (id) {
    case 5: case 6: case 7: case 13: case 20: return 2;
    case 2: case 3: case 4: case 8: return 1;
    default: return 0;
  }
}

std::string help_of(Parameter id) { return std::string(parameter_help(id)); }

}  // namespace

// ---- construction helpers

ui::Label* ZCVstEditor::label(const std::string& text, ui::Rect frame, double size, ui::View* parent) {
  // A null parent means the root panel. The parent owns the label, so the returned pointer lasts
  // as long as the label stays in the view tree.
  auto* l = (parent != nullptr ? parent : panel_)->add<ui::Label>(text, ui::Font::system(size));
  l->setFrame(frame);
  l->setColor(palette::primary_text());
  return l;
}

ZCVstActionButton* ZCVstEditor::button(const std::string& title, ui::Rect frame, int t) {
  auto* b = panel_->add<ZCVstActionButton>(title);
  b->setFrame(frame);
  b->setTag(t);
  // Held weakly because a shared copy would keep alive_ from expiring and defeat the check. alive_
  // is the editor's last member and so the first destroyed, which means callbacks fired while the
  // other members go already find it expired.
  std::weak_ptr<void> alive = alive_;
  b->action = [this, alive](ui::Control& c) {
    if (!alive.expired()) action(c);
  };
  // A tag without a row gets neither tooltip nor shortcut.
  for (const ButtonHelp& h : kButtonHelp) {
    if (h.tag != t) continue;
    if (h.key >= 0) b->setKeyEquivalent(h.key, h.modifiers);
    b->setToolTip(h.tooltip);
  }
  b->accessibility().help = b->toolTip();
  return b;
}

ui::PopUpButton* ZCVstEditor::popup(const std::vector<std::string>& items, ui::Rect frame, int t) {
  auto* p = panel_->add<ui::PopUpButton>(items);
  p->setFrame(frame);
  p->setTag(t);
  std::weak_ptr<void> alive = alive_;
  p->action = [this, alive](ui::Control& c) {
    if (!alive.expired()) action(c);
  };
  return p;
}

ZCVstSegments* ZCVstEditor::segments(const std::vector<std::string>& labels, ui::Rect frame, int t) {
  auto* s = panel_->add<ZCVstSegments>(labels);
  s->setFrame(frame);
  s->setTag(t);
  s->setSelectedSegment(0);
  s->setSelectedBezel(palette::accent());
  std::weak_ptr<void> alive = alive_;
  s->action = [this, alive](ui::Control& c) {
    if (!alive.expired()) action(c);
  };
  return s;
}

// Unlike label(), needs a parent that isn't null. Ending an edit by any reason but a cancel
// commits the text, and shutdown relies on this when it takes the focus away.
ZCVstValueField* ZCVstEditor::valueField(ui::Rect frame, int t, int tone, ui::View* parent) {
  auto* f = parent->add<ZCVstValueField>();
  f->setFrame(frame);
  f->setTag(t);
  f->setTone(tone);
  f->setAlignment(ui::TextAlign::Right);
  std::weak_ptr<void> alive = alive_;
  f->onEndEditing = [this, alive](ui::TextField& field, ui::TextField::EndReason reason) {
    // Escape throws the typed text away: there is nothing to commit.
    if (!alive.expired() && reason != ui::TextField::EndReason::Cancel) controlTextDidEndEditing(field);
  };
  return f;
}

// ---- construction

ZCVstEditor::ZCVstEditor(Endpoint& endpoint) : endpoint_(endpoint) {
  ++counters().live_editors;
  auto root = std::make_unique<ZCVstPanel>(ui::Rect{0, 0, kEditorWidth, kEditorHeight}, true);
  panel_ = root.get();
  // Expires with the root view itself, whoever owns it then. The editor needs this because a
  // parent view can destroy the root while panel_ still points to it.
  panelAlive_ = panel_->lifetime();
  panel_->setObserver(this, alive_);
  ownedPanel_ = std::move(root);

  label("ZENDRI / COMPRESSOR", {24, 18, 700, 28}, 21)->setFont(ui::Font::system(21, ui::FontWeight::Semibold));
  label("Choose a starting point · adjust Threshold · hover for help", {25, 49, 740, 18}, 12)
      ->setColor(palette::secondary_text());
  theme_ = popup({"Light", "Dark"}, {911, 25, 106, 28}, tag::theme);
  theme_->selectItem(1);
  theme_->accessibility().label = "Appearance";
  preset_ = popup({}, {22, 88, 260, 30}, tag::preset);
  preset_->accessibility().label = "Factory preset preview, grouped by category";
  buildPresetMenu();
  button("‹", {289, 88, 34, 30}, tag::previous)->accessibility().label = "Previous preset";
  button("›", {323, 88, 34, 30}, tag::next)->accessibility().label = "Next preset";
  returnButton_ = button("Return", {365, 88, 80, 30}, tag::return_preview);
  returnButton_->setToolTip("Restore the sound before browsing presets");
  keepButton_ = button("Keep", {446, 88, 68, 30}, tag::keep);
  keepButton_->setBezel(palette::accent());
  label("COMPARE", {625, 96, 74, 18}, 10)->setColor(palette::secondary_text());
  comparison_ = segments({"A", "B"}, {705, 88, 92, 30}, tag::comparison);
  comparison_->accessibility().label = "A B comparison";
  comparison_->setToolTip(
      "Keep two complete sounds in A and B, then switch to compare. Use the copy button to start from the same "
      "settings.");
  copyButton_ = button("A → B", {800, 88, 82, 30}, tag::copy);
  copyButton_->setBezel(palette::copy_blue());
  // A plain check box and not one of the editor's own buttons, so it gets its callback and help
  // here instead of through button().
  bypass_ = panel_->add<ui::Button>("Bypass", ui::Button::Kind::Check);
  bypass_->setFrame({911, 93, 100, 22});
  bypass_->setTag(tag::bypass);
  {
    std::weak_ptr<void> alive = alive_;
    bypass_->action = [this, alive](ui::Control& c) {
      if (!alive.expired()) action(c);
    };
  }
  bypass_->setToolTip(help_of(param::bypass));
  bypass_->accessibility().help = bypass_->toolTip();

  history_ = panel_->add<ZCVstPlot>(ui::Rect{24, 139, 642, 237}, false);
  history_->setAccessibility(ui::Role::Image, "Six second audio peak and gain reduction history");
  history_->setToolTip(
      "Input and Output show signal levels. GR means gain reduction: how much the compressor turns the sound down. "
      "History pauses after silence or stopped audio callbacks, and resumes with incoming sound, including live "
      "input.");
  curve_ = panel_->add<ZCVstPlot>(ui::Rect{682, 139, 334, 237}, true);
  // The curve reports threshold drags to graphThreshold. It is given alive_ as well, so it can
  // tell when the editor has gone.
  curve_->setControlTarget(this, alive_);
  curve_->setToolTip(
      "Drag to set threshold; Shift for fine adjustment; double-click to reset. Threshold field and slider provide "
      "keyboard equivalents.");
  curve_->setAccessibility(ui::Role::Image,
                           "Ideal wet transfer curve. Use Threshold, Ratio, Knee and Range controls to edit.");
  page_ = segments({"Main", "Advanced"}, {23, 393, 205, 29}, tag::page);
  page_->accessibility().label = "Control page";
  label("Enter a value directly · Tab to move · sliders support arrow keys", {357, 400, 659, 18}, 11)
      ->setColor(palette::secondary_text());
  // Emptied and refilled by showAdvanced, which divides its 992-point width into columns. The
  // second row starts at 94 and its sliders end at 94 + 59 + 21 = 174, inside the height of 180.
  controlArea_ = panel_->add<ZCVstPanel>(ui::Rect{24, 443, 992, 180}, false);
  panel_->add<Separator>(ui::Rect{24, 630, 992, 1});
  label("Detector", {25, 653, 72, 20}, 12);
  source_ = popup({"Internal", "External"}, {96, 646, 138, 29}, tag::source);
  source_->accessibility().label = "Detector source";
  source_->setToolTip(help_of(param::source));
  source_->accessibility().help = source_->toolTip();
  label("Lookahead", {270, 653, 82, 20}, 12);
  lookahead_ = valueField({352, 647, 58, 28}, tag::lookahead, 2, panel_);
  lookahead_->setFont(ui::Font::monospacedDigit(15, ui::FontWeight::Medium));
  lookahead_->accessibility().label = "Lookahead in milliseconds";
  lookahead_->setToolTip(
      "Delays the main signal so compression can react ahead of a hit. More Lookahead can catch peaks but adds "
      "latency. A change may wait for the host to restart processing.");
  lookahead_->accessibility().help = lookahead_->toolTip();
  label("ms", {415, 653, 26, 20}, 11);
  latency_ = label("", {452, 653, 205, 36}, 11);
  latency_->setColor(palette::secondary_text());
  latency_->setLineBreak(ui::LineBreak::WordWrap);
  button("Save As…", {682, 647, 105, 30}, tag::save_as);
  button("Import…", {791, 647, 105, 30}, tag::import_file);
  button("Export…", {900, 647, 116, 30}, tag::export_file);
  sidechainStatus_ = label("", {25, 698, 659, 34}, 12);
  sidechainStatus_->setLineBreak(ui::LineBreak::WordWrap);
  button("Undo", {821, 695, 94, 30}, tag::undo);
  button("Redo", {922, 695, 94, 30}, tag::redo);
  receipt_ = label("", {25, 750, 546, 19}, 11);
  receipt_->setColor(palette::secondary_text());
  error_ = label("", {25, 774, 990, 19}, 10);
  error_->setColor(palette::warning());
  label("MONITOR", {631, 754, 72, 20}, 10)->setColor(palette::secondary_text());
  monitoring_ = segments({"Normal", "Sidechain", "Delta"}, {708, 746, 308, 29}, tag::monitoring);
  monitoring_->accessibility().label = "Transient monitor mode";
  monitoring_->setToolTip(
      "Normal plays the result. Sidechain lets you hear the filtered detector signal. Delta lets you hear what gain "
      "reduction removes, before Makeup and Mix. Return to Normal to hear your mix; closing the editor also returns "
      "to Normal.");

  // These three got their tooltips after they were built, so the accessibility help is copied
  // here, once the texts are final.
  for (ui::View* v : std::initializer_list<ui::View*>{comparison_, monitoring_, history_})
    v->accessibility().help = v->toolTip();
  useDark(true);
  // Comes after every control is built: it uses page_ and controlArea_, and rebuildKeyLoop links
  // views from all over the panel, each of which must exist by then.
  showAdvanced(false);
  std::weak_ptr<void> alive = alive_;
  // Listens to every window, since the root has none yet and may change windows later. Which
  // window changed doesn't matter, because observeVisibility looks up the root's present one.
  occlusionObserver_ = ui::Window::observeAnyVisibility([this, alive](ui::Window&) {
    if (!alive.expired()) observeVisibility();
  });
}

ZCVstEditor::~ZCVstEditor() {
  // After shutdown the observer is already reset and the timer stopped, so neither is undone twice
  // and running_timers stays balanced.
  if (occlusionObserver_) ui::Window::removeVisibilityObserver(*occlusionObserver_);
  if (timer_.isValid()) --counters().running_timers;
  timer_.invalidate();
  --counters().live_editors;
}

void ZCVstEditor::buildPresetMenu() {
  ui::Menu& menu = preset_->menu();
  const auto presets = factory_presets();
  // Categories are kept in order of first appearance, and each gathers its presets from the whole
  // table. Presets with categories X, Y, X give X with tags 0 and 2, then Y with tag 1.
  std::vector<std::string_view> categories;
  for (const FactoryPreset& p : presets)
    if (std::find(categories.begin(), categories.end(), p.category) == categories.end())
      categories.push_back(p.category);
  for (std::string_view category : categories) {
    if (!menu.items.empty()) menu.addSeparator();
    menu.addHeader(std::string(category)).tag = -1;
    for (std::size_t i = 0; i < presets.size(); ++i) {
      if (presets[i].category != category) continue;
      ui::MenuItem& item = menu.add(std::string(presets[i].name));
      // The tag is the index in factory_presets(), not the menu position, which headers,
      // separators and the grouping shift.
      item.tag = static_cast<std::int64_t>(i);
      item.toolTip = std::string(presets[i].description);
    }
  }
  menu.addSeparator();
  ui::MenuItem& custom = menu.add("Custom");
  // One past the last preset index, so it can't be mistaken for a preset. It is disabled, so the
  // user can't pick it.
  custom.tag = static_cast<std::int64_t>(presets.size());
  custom.enabled = false;
  // Looks for the first preset by its tag, because a header sits above it. With no presets at all,
  // Custom has tag 0 and is selected instead.
  for (int i = 0; i < preset_->itemCount(); ++i)
    if (!menu.items[i].separator && !menu.items[i].header && menu.items[i].tag == 0) preset_->selectItem(i);
}

// Rebuilds the area from nothing, even when the page stays the same, so pointers to the old fields
// and sliders must not be kept across a call.
void ZCVstEditor::showAdvanced(bool advanced) {
  if (panel_ == nullptr || panelAlive_.expired()) return;
  controlsDirty_ = true;
  advanced_ = advanced;
  page_->setSelectedSegment(advanced ? 1 : 0);
  while (!controlArea_->subviews().empty()) controlArea_->subviews().back()->removeFromSuperview();
  // The maps hold plain pointers to the views just removed and destroyed, so they are emptied
  // before the new ones go in.
  sliders_.clear();
  entries_.clear();
  const std::span<const Parameter> ids = advanced ? std::span<const Parameter>(kAdvancedPage) : std::span<const Parameter>(kMainPage);
  const int columns = advanced ? 5 : 4;
  // Column width: 992 / 4 = 248 on the main page, 992 / 5 = 198.4 on the advanced one.
  const double u = 992.0 / columns;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const Parameter id = ids[i];
    const Descriptor* d = descriptor(id);
    // The row comes from integer division, done before the cast. On the main page, i = 5 gives
    // column 1 and row 1, so x = 248 and y = 94.
    const double x = u * static_cast<double>(i % columns), y = 94.0 * static_cast<double>(i / columns);
    const std::string help = help_of(id);
    const int tone = tone_of(id);

    ui::Label* name = label(std::string(d->name), {x, y, u - 16, 18}, 12, controlArea_);
    name->setFont(ui::Font::system(12, ui::FontWeight::Medium));
    name->setToolTip(help);
    name->accessibility().help = help;

    // Ends at u - 64, five points before the unit label at u - 59.
    ZCVstValueField* field = valueField({x, y + 23, u - 64, 29}, static_cast<int>(id), tone, controlArea_);
    field->setFont(ui::Font::monospacedDigit(17, ui::FontWeight::Medium));
    field->setToolTip(help + " Type a number with optional units directly into this field.");
    field->accessibility().help = field->toolTip();
    field->accessibility().label =
        std::string(d->name) + " in " + (d->unit == "fraction" ? std::string("percent") : std::string(d->unit));
    entries_[id] = field;

    ui::Label* unit = label(d->unit == "fraction" ? std::string("%") : std::string(d->unit), {x + u - 59, y + 30, 45, 19},
                            11, controlArea_);
    unit->setColor(palette::secondary_text());

    auto* slider = controlArea_->add<ZCVstKeyboardSlider>();
    slider->setFrame({x, y + 59, u - 24, 21});
    slider->setTag(static_cast<int>(id));
    slider->setContinuous(false);
    slider->setTone(tone);
    slider->accessibility().label = std::string(d->name);
    slider->setToolTip(help + " Arrow keys adjust; Shift-arrow adjusts finely; Command-0 resets.");
    slider->accessibility().help = slider->toolTip();
    std::weak_ptr<void> alive = alive_;
    slider->action = [this, alive](ui::Control& c) {
      if (!alive.expired()) action(c);
    };
    sliders_[id] = slider;
  }
  // Needs both maps filled for the whole page, since it looks each id up with at(), which throws
  // on a missing one. It also replaces the old page's pointers in keyLoop_.
  rebuildKeyLoop();
  refresh();
}

// Tab runs through the top row and page switch, then field and slider of each parameter, then the
// lower controls. This must run again after any page rebuild.
void ZCVstEditor::rebuildKeyLoop() {
  keyLoop_ = {theme_, preset_, returnButton_, keepButton_, comparison_, copyButton_, bypass_, page_};
  const std::span<const Parameter> ids = advanced_ ? std::span<const Parameter>(kAdvancedPage) : std::span<const Parameter>(kMainPage);
  for (Parameter id : ids) {
    keyLoop_.push_back(entries_.at(id));
    keyLoop_.push_back(sliders_.at(id));
  }
  keyLoop_.push_back(source_);
  keyLoop_.push_back(lookahead_);
  // These five buttons have no members of their own, so they are found by tag, 220 to 224, in the
  // order they were added. That tag range has to stay unbroken and free of other controls.
  for (const auto& v : panel_->subviews())
    if (v->tag() >= tag::save_as && v->tag() <= tag::redo) keyLoop_.push_back(v.get());
  keyLoop_.push_back(monitoring_);
  // The modulo closes the ring: the main page has 8 + 16 + 2 + 5 + 1 = 32 stops, and index 31
  // leads back to 0.
  for (std::size_t k = 0; k < keyLoop_.size(); ++k) keyLoop_[k]->setNextKeyView(keyLoop_[(k + 1) % keyLoop_.size()]);
}

// setAppearance takes true for light, hence the negation, while the menu has Dark as item 1. The
// views are marked for redrawing by hand so that they pick up the other half of their colour
// pairs.
void ZCVstEditor::useDark(bool dark) {
  if (panel_ == nullptr || panelAlive_.expired()) return;
  panel_->setAppearance(!dark);
  theme_->selectItem(dark ? 1 : 0);
  for (ui::View* v : std::initializer_list<ui::View*>{panel_, history_, curve_, lookahead_}) v->setNeedsDisplay();
  for (auto& [id, field] : entries_) field->setNeedsDisplay();
}

// ---- visibility, teardown, capture

void ZCVstEditor::observeVisibility() {
  // Brings the timer in line with what can be seen. It acts on a change only, so it can be called
  // from any event, any number of times, and running_timers goes up and down in pairs.
  bool visible = false;
  // shown_ is the plug-in view's own word, set through visible() and detach(); a root in a visible
  // window still counts as unseen while it is false.
  if (shown_ && panel_ != nullptr && !panelAlive_.expired()) {
    ui::Window* w = panel_->window();
    visible = w != nullptr && w->isVisible() && !panel_->isHiddenOrHasHiddenAncestor() && !w->isOccluded() &&
              !w->isMiniaturized();
  }
  if (visible && !timer_.isValid()) {
    std::weak_ptr<void> alive = alive_;
    timer_.start(1.0 / 30, true, [this, alive] {
      if (!alive.expired()) refresh();
    });
    ++counters().running_timers;
    // Refreshes at once, so old values don't stay on screen until the first tick, a thirtieth of a
    // second later.
    refresh();
  } else if (!visible && timer_.isValid()) {
    timer_.invalidate();
    --counters().running_timers;
  }
}

// Takes the root from ownedPanel_ if it is there, otherwise out of its present parent, so it has
// one owner at the end. With a null parent the editor keeps it, ready for a later attach.
void ZCVstEditor::moveRootTo(ui::View* parent) {
  if (panel_ == nullptr || panelAlive_.expired()) return;
  std::unique_ptr<ui::View> root = ownedPanel_ ? std::move(ownedPanel_) : panel_->removeFromSuperview();
  if (parent != nullptr) parent->addSubview(std::move(root));
  else ownedPanel_ = std::move(root);
}

// Runs while the editor is still whole: the edit is committed first, when its callback and the
// endpoint can still be used, and the views go last. If the parent has already destroyed the root,
// the steps that touch it are skipped.
void ZCVstEditor::shutdown() {
  const bool hasPanel = panel_ != nullptr && !panelAlive_.expired();
  // Ends an edit in progress, which commits the typed value.
  if (hasPanel)
    if (ui::Window* w = panel_->window()) w->makeFirstResponder(nullptr);
  shown_ = false;
  // With shown_ false this finds the root not visible, so it stops the timer and corrects the
  // count.
  observeVisibility();
  if (occlusionObserver_) ui::Window::removeVisibilityObserver(*occlusionObserver_);
  occlusionObserver_.reset();
  endpoint_.send(Command::of(Command::kCloseMonitor));  // fire and forget: the monitor returns to Normal
  // Takes the root back from its parent first, so that the reset below destroys it and its
  // controls and the parent is left without a dangling child.
  if (hasPanel) moveRootTo(nullptr);
  ownedPanel_.reset();
  // A null panel_ makes useDark, showAdvanced, moveRootTo and the module entries return early from
  // now on.
  panel_ = nullptr;
  history_ = curve_ = nullptr;
  controlArea_ = nullptr;
  sliders_.clear();
  entries_.clear();
  keyLoop_.clear();
}

void ZCVstEditor::capture(const std::string& path) {
  if (panel_ == nullptr || panelAlive_.expired()) throw std::runtime_error("cannot write prototype capture");
  // Rendered in a window of its own, then given back to its parent as it was.
  ui::View* parent = panel_->superview();
  const ui::Rect frame = panel_->frame();
  const ui::Rect b = panel_->bounds();
  // Remembers the root's place among its siblings, so that it goes back to the same one.
  std::size_t index = 0;
  if (parent != nullptr)
    for (; index < parent->subviews().size() && parent->subviews()[index].get() != panel_; ++index) {
    }
  QImage image;
  {
    ui::Window shot({b.width, b.height});
    shot.contentView()->setFlipped(true);
    moveRootTo(shot.contentView());
    // Drawn at its bounds size, not its frame size: a root resized to 520 x 400 is still captured
    // as 1040 x 800.
    panel_->setFrame({0, 0, b.width, b.height});
    image = shot.render(1);
    // Must leave before the block ends, or the temporary window would destroy the root along with
    // its own views.
    std::unique_ptr<ui::View> root = panel_->removeFromSuperview();
    panel_->setFrame(frame);
    if (parent != nullptr) parent->insertSubview(std::move(root), index);
    else ownedPanel_ = std::move(root);
  }
  // The PNG is encoded in memory first, so nothing is written to the path if encoding fails.
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  bool ok = image.save(&buffer, "PNG");
  if (ok)
    ok = plugin_io::write_file_atomically(
             path, {reinterpret_cast<const std::uint8_t*>(bytes.constData()), std::size_t(bytes.size())},
             "zendri-compressor") == 0;
  if (!ok) throw std::runtime_error("cannot write prototype capture");
}

// ---- module entries

ZCVstEditor* create(Endpoint& endpoint) {
  static bool pinned = false;
  if (!pinned) {
    pin_image_of(reinterpret_cast<const void*>(&create));  // a failure leaves `pinned` unset: the next create retries
    pinned = true;
  }
  ui::ensureApplication();
  // The caller owns the editor and gives it back through destroy().
  return new ZCVstEditor(endpoint);
}

// Leaves shown_ as it is, so a new editor's timer waits for visible(). It also returns false when
// the root view is gone.
bool attach(ZCVstEditor* editor, ui::View* parent) {
  if (editor == nullptr || parent == nullptr || !main_thread() || editor->panel() == nullptr) return false;
  editor->moveRootTo(parent);
  return true;
}

// Hides the root and stops the timer before the move. The editor keeps the root, so it can be
// attached again, but it stays hidden until visible() is called with true.
void detach(ZCVstEditor* editor) {
  if (editor == nullptr || editor->panel() == nullptr) return;
  editor->setShown(false);
  editor->panel()->setHidden(true);
  editor->observeVisibility();
  editor->moveRootTo(nullptr);
}

void visible(ZCVstEditor* editor, bool shown) {
  if (editor == nullptr || editor->panel() == nullptr) return;
  editor->setShown(shown);
  editor->panel()->setHidden(!shown);
  // Refreshes whether or not the window can be seen yet, so the controls are up to date when it
  // appears.
  if (shown) editor->refresh();
  editor->observeVisibility();
}

// The bounds are set after the frame so that the fixed layout has the last word. A 520 x 400 frame
// draws at half size; width and height scale separately, so another shape stretches the drawing.
void resize(ZCVstEditor* editor, unsigned width, unsigned height) {
  if (editor == nullptr || editor->panel() == nullptr) return;
  editor->panel()->setFrame({0, 0, double(width), double(height)});
  editor->panel()->setBoundsSize(ui::Size{kEditorWidth, kEditorHeight});
}

// Also null once the root view has been destroyed.
ui::View* view(ZCVstEditor* editor) { return editor != nullptr ? editor->panel() : nullptr; }

// shutdown has to come before the delete, because the destructor neither commits an open edit nor
// sends kCloseMonitor.
void destroy(ZCVstEditor* editor) {
  if (editor == nullptr) return;
  editor->shutdown();
  delete editor;
}

}  // namespace zendri::compressor::editor
