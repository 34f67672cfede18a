// The sounds page: the list, its filter, stepping through it, the sound
// actions and the way into the detailed controls.
#include "synth/editor/sound_list.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <sstream>

#include "platform/ui/window.h"
#include "synth/editor/root_view.h"

namespace zendri_synth::editor {

namespace {

// Shows the sound catalogue as a filtered list and runs the commands that load, save and exchange
// sounds. A row is a position in the root's filtered_ list, whose entries are catalogue indices,
// so each access goes through that list. Changing the search text or a menu rebuilds filtered_,
// reloads the list and clears the selection. Choosing a row by mouse, key, button or accessibility
// press goes through selectRow, which sends the command. Names and categories are fixed arrays,
// read no further than their capacity.
std::string text(const char* s, std::size_t capacity) { return std::string(s, strnlen(s, capacity)); }

ZS_UISound catalogEntry(ZS_UIController* controller, std::uint32_t index) {
  // The entry starts zeroed, so without a controller the result has empty texts and origin 0.
  ZS_UISound sound{};
  if (controller != nullptr) zs_ui_sound(controller, index, &sound);
  return sound;
}

std::string lower(std::string s) {
  // Taking unsigned char matters because tolower is undefined for negative values, which plain
  // char can hold for bytes outside ASCII.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

}  // namespace

ZSSoundList::ZSSoundList(ZSRoot& owner) : owner_(ownerOf(owner)) {
  setAccessibility(ui::Role::Group, "Sounds");
}

std::int64_t ZSSoundList::numberOfRows() const {
  ZSRoot* root = owner_.get();
  return root != nullptr ? std::int64_t(root->filtered().size()) : 0;
}

void ZSSoundList::setSelectedRow(std::int64_t row) {
  // This only changes the highlight. Loading the sound is left to selectRow, so clearing the
  // selection sends no command.
  selectedRow_ = row;
  setNeedsDisplay();
}

void ZSSoundList::reloadData() {
  // Rows are otherwise rebuilt only when their number changes. A new filter can give different
  // sounds with the same count, and -1 matches no count.
  builtRows_ = -1;
  setNeedsLayout();
  setNeedsDisplay();
  postAccessibility(ui::AccessibilityNote::LayoutChanged);
}

void ZSSoundList::deselectAll() { setSelectedRow(-1); }

void ZSSoundList::selectRow(std::int64_t row) {
  // Callers may pass a row computed for an empty list, which ends here.
  if (row < 0 || row >= numberOfRows()) return;
  selectedRow_ = row;
  setNeedsDisplay();
  ZSRoot* root = owner_.get();
  // While the root refreshes itself the highlight moves without a command, so a programmatic
  // selection does not load the sound again.
  if (root != nullptr && !root->refreshing()) {
    ZS_UICommand c{};
    c.kind = 7;
    c.index = root->filtered()[std::size_t(row)];
    const auto alive = lifetime();
    if (!root->perform(c) && alive.expired()) return;
  }
  postAccessibility(ui::AccessibilityNote::ValueChanged);
}

void ZSSoundList::scrollRowToVisible(std::int64_t row) {
  // The list sits two levels below its scroll view. If it is placed anywhere else, the cast gives
  // null and nothing scrolls.
  auto* scroll = dynamic_cast<ui::ScrollView*>(superview() != nullptr ? superview()->superview() : nullptr);
  if (scroll == nullptr) return;
  const double top = rowHeight_ * double(row);
  const ui::Rect visible = scroll->documentVisibleRect();
  double y = visible.y;
  // The view moves only as far as needed. With rows 32 high, row 10 ends at 352, so a view 200
  // high showing the top scrolls to 152, and a row already in view leaves the position alone.
  if (top < visible.y) y = top;
  if (top + rowHeight_ > visible.maxY()) y = top + rowHeight_ - visible.height;
  scroll->scrollTo({visible.x, y});
}

void ZSSoundList::buildRows() {
  // Accessibility children are rebuilt only when the rows changed.
  ZSRoot* root = owner_.get();
  const std::int64_t n = numberOfRows();
  // If the owner is gone the children are still removed below, and none are added.
  if (builtRows_ == n && root != nullptr) return;
  while (!subviews().empty()) subviews().back()->removeFromSuperview();
  if (root == nullptr) return;
  for (std::int64_t i = 0; i < n; ++i) {
    const ZS_UISound sound = catalogEntry(root->controller(), root->filtered()[std::size_t(i)]);
    add<ZSSoundRow>(*this, i,
                    text(sound.info.name, sizeof sound.info.name) + ", " +
                        text(sound.info.category, sizeof sound.info.category));
  }
  builtRows_ = n;
}

void ZSSoundList::layout() {
  // Rows have to exist before they are placed, and each takes its position from the row number in
  // its tag.
  buildRows();
  for (const auto& v : subviews())
    v->setFrame({0, rowHeight_ * double(v->tag()), bounds().width, rowHeight_});
}

void ZSSoundList::draw(ui::Canvas& c, const ui::Rect& dirty) {
  ZSRoot* root = owner_.get();
  const bool light = root != nullptr && root->light();
  const double s = root != nullptr ? root->scale() : 1.0;
  c.fillRect(dirty, ZSGray(light ? 0.985 : 0.15, 1));
  if (root == nullptr) return;
  const double W = bounds().width, R = rowHeight_;
  // Only rows touching the dirty area are painted. With rows 32 high, an area from 40 to 100 gives
  // first 1 and last 4, so rows 1 to 3 are drawn.
  const std::int64_t first = std::max<std::int64_t>(0, std::int64_t(std::floor(dirty.y / R)));
  const std::int64_t last = std::min<std::int64_t>(numberOfRows(), std::int64_t(std::ceil(dirty.maxY() / R)));
  const ui::Color label = ZSDrawingColor(ui::colors::label().resolve(light));
  const ui::Color secondary = ZSDrawingColor(ui::colors::secondaryLabel().resolve(light));
  for (std::int64_t i = first; i < last; ++i) {
    const ZS_UISound sound = catalogEntry(root->controller(), root->filtered()[std::size_t(i)]);
    if (i == selectedRow_)
      c.fillRect({0, R * double(i), W, R},
                 ZSDrawingColor(light ? ui::Color::rgb(0.68, 0.81, 0.77) : ui::Color::rgb(0.23, 0.34, 0.33)));
    // Origin 0 is shown under a fixed title instead of its stored name.
    const std::string name = sound.info.origin == 0 ? "New sound" : text(sound.info.name, sizeof sound.info.name);
    c.drawText(name, {12, R * double(i) + 7 * s, W * 0.69 - 20, R - 7},
               {ui::Font::system(13 * s), label, ui::TextAlign::Left, ui::LineBreak::TruncateTail, 1});
    c.drawText(text(sound.info.category, sizeof sound.info.category),
               {W * 0.69, R * double(i) + 8 * s, W * 0.31 - 12, R - 8},
               {ui::Font::system(12 * s), secondary, ui::TextAlign::Left, ui::LineBreak::TruncateTail, 1});
  }
}

bool ZSSoundList::mouseDown(const ui::MouseEvent& e) {
  if (ui::Window* w = window()) w->makeFirstResponder(this);
  const ui::Point p = convertFromWindow(e.location);
  const auto row = std::int64_t(std::trunc(p.y / rowHeight_));
  // The height is tested as well because truncation turns a small negative value into row 0. A
  // click below the last row leaves the selection as it was.
  if (p.y >= 0 && row < numberOfRows()) selectRow(row);
  return true;
}

bool ZSSoundList::keyDown(const ui::KeyEvent& e) {
  std::int64_t row;
  switch (e.keyCode) {
    case ui::keys::kDown:
      // With nothing selected, -1 + 1 picks the first row. In an empty list the limit is -1, and
      // the key is consumed without effect.
      row = std::min(selectedRow_ + 1, numberOfRows() - 1);
      if (row < 0) return true;
      break;
    case ui::keys::kUp:
      row = std::max<std::int64_t>(selectedRow_ - 1, 0);
      break;
    case ui::keys::kReturn:
      // Return sends the command again for the selected row, or picks the first row if there is no
      // selection.
      row = std::max<std::int64_t>(selectedRow_, 0);
      break;
    default:
      return false;
  }
  selectRow(row);
  scrollRowToVisible(row);
  return true;
}

ZSSoundRow::ZSSoundRow(ZSSoundList& list, std::int64_t row, std::string label) : list_(list), row_(row) {
  setTag(row);
  setAccessibility(ui::Role::Button, std::move(label));
}

bool ZSSoundRow::accessibilityPress() {
  list_.selectRow(row_);
  list_.scrollRowToVisible(row_);
  return true;
}

// The selected state is reported as text, so it follows the list's current row without being
// stored here.
std::string ZSSoundRow::accessibilityValue() const { return list_.selectedRow() == row_ ? "1" : "0"; }

// ---- the page

void ZSRoot::buildSounds() {
  // This label and the next start empty, and their tags let them be found and filled later.
  ZSLabel(*page_, "", 13, false)->setTag(2000);
  auto* description = ZSLabel(*page_, "", 15, false);
  description->setTag(2001);
  description->setLineBreak(ui::LineBreak::WordWrap);
  description->setMaxLines(4);
  auto* edit = ZSButton(*page_, "Edit sound  \u2192", [this](ui::Control&) { editSoundClicked(); });
  edit->setTag(2003);
  edit->setFont(ui::Font::system(15, ui::FontWeight::Semibold));
  const ui::Color c = ZSSectionColor(1, light_);
  // The button colour is the section colour blended about halfway towards white in light mode or
  // black in dark mode. A component of 0.2 becomes 0.2 + 0.8 * 0.54 = 0.632 in light mode and
  // 0.094 in dark mode.
  const double t = light_ ? 0.54 : 0.53, target = light_ ? 1.0 : 0.0;
  edit->setBezelColor(ZSDrawingColor(
      ui::Color::rgb(c.r + (target - c.r) * t, c.g + (target - c.g) * t, c.b + (target - c.b) * t)));
  edit->setToolTip("Open the oscillators and detailed sound controls.");
  auto* hint = ZSLabel(*page_, "Sources, tone, movement and effects", 12, false);
  hint->setTag(2004);
  hint->setColor(ui::colors::secondaryLabel());
  ZSLabel(*page_, "Shape this sound", 15, true)->setTag(2002);

  search_ = page_->add<ui::SearchField>();
  search_->setFont(ui::Font::system(13));
  search_->setPlaceholder("Find a sound");
  search_->setAccessibility(ui::Role::SearchField, "Search sounds");
  search_->action = [this](ui::Control&) { filterSounds(); };

  std::vector<std::string> categories{"All sounds"};
  const std::uint32_t count = controller_ != nullptr ? zs_ui_sound_count(controller_) : 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const ZS_UISound sound = catalogEntry(controller_, i);
    const std::string category = text(sound.info.category, sizeof sound.info.category);
    // Each category is listed once, in the order it first occurs in the catalogue. Entry 0 is the
    // catch-all, which filterSounds treats as no restriction.
    if (std::find(categories.begin(), categories.end(), category) == categories.end()) categories.push_back(category);
  }
  category_ = ZSPopup(*page_, categories, [this](ui::Control&) { filterSounds(); });
  category_->selectItem(0);
  category_->setAccessibility(ui::Role::PopUpButton, "Sound category");
  origin_ = ZSPopup(*page_, {"All", "Factory", "My sounds"}, [this](ui::Control&) { filterSounds(); });
  origin_->selectItem(0);
  origin_->setAccessibility(ui::Role::PopUpButton, "Sound collection");

  auto* previous = ZSButton(*page_, "Previous", [this](ui::Control&) { selectSoundOffset(-1); });
  previous->setTag(0);
  auto* next = ZSButton(*page_, "Next", [this](ui::Control&) { selectSoundOffset(1); });
  next->setTag(1);
  auto* actions = ZSPopup(*page_,
                          {"Sound actions", "Save", "Save As\u2026", "Rename\u2026", "Duplicate\u2026",
                           "Import\u2026", "Export\u2026", "Reset edits", "Make older sound louder", "Refresh list"},
                          {}, true);
  // The item's position is the action number, so the menu order has to match the cases in
  // soundAction. Entry 0 is the menu's title and does nothing there.
  actions->action = [this, actions](ui::Control&) { soundAction(actions->selectedIndex()); };
  actions->setTag(2);
  actions->setAccessibility(ui::Role::PopUpButton, "Sound actions");
  detailControls_ = {previous, next, actions};

  soundScroll_ = page_->add<ui::ScrollView>();
  soundScroll_->setHasVerticalScroller(true);
  soundScroll_->setAutohidesScrollers(true);
  sounds_ = soundScroll_->setDocumentView(std::make_unique<ZSSoundList>(*this));
  sounds_->setRowHeight(32 * scale_);
  // The first filter run comes last because it reads the search field and both menus and then
  // reloads the list.
  filterSounds();
}

void ZSRoot::filterSounds() {
  filtered_.clear();
  std::vector<std::string> words;
  std::istringstream in(lower(search_ != nullptr ? search_->text() : std::string()));
  // The search text is split at white space. Each word must occur somewhere, in any order, and an
  // empty search lets every sound through.
  for (std::string w; in >> w;) words.push_back(w);
  const std::uint32_t count = controller_ != nullptr ? zs_ui_sound_count(controller_) : 0;
  const int categoryItem = category_ != nullptr ? category_->selectedIndex() : 0;
  const std::string categoryTitle = category_ != nullptr ? category_->titleShown() : std::string();
  const int originItem = origin_ != nullptr ? origin_->selectedIndex() : 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const ZS_UISound sound = catalogEntry(controller_, i);
    const std::string name = text(sound.info.name, sizeof sound.info.name);
    const std::string category = text(sound.info.category, sizeof sound.info.category);
    // The spaces between the parts stop a word from matching across the end of one field and the
    // start of the next.
    const std::string haystack =
        lower(name + " " + category + " " + text(sound.info.description, sizeof sound.info.description));
    bool pass = std::all_of(words.begin(), words.end(),
                            [&](const std::string& w) { return haystack.find(w) != std::string::npos; });
    pass = pass && (categoryItem <= 0 || categoryTitle == category);
    const bool personal = sound.info.origin == 2;
    // Everything that is not personal counts as factory here, including origin 0.
    pass = pass && (originItem <= 0 || (originItem == 1 && !personal) || (originItem == 2 && personal));
    if (pass) filtered_.push_back(i);
  }
  if (sounds_ == nullptr) return;
  refreshing_ = true;
  sounds_->reloadData();
  // The old row number would point at a different sound in the new list, so the selection is
  // dropped.
  sounds_->deselectAll();
  refreshing_ = false;
  layoutPage();
}

void ZSRoot::selectSoundOffset(std::int64_t d) {
  if (sounds_ == nullptr) return;
  const auto n = std::int64_t(filtered_.size());
  if (n == 0) return;
  const std::int64_t r = sounds_->selectedRow();
  // Adding n keeps the remainder from going negative. With 5 sounds, -1 from row 0 gives row 4,
  // and 1 from row 4 gives row 0. Without a selection, 1 starts at the first row and -1 at the
  // last.
  const std::int64_t row = r >= 0 ? (d + n + r) % n : d > 0 ? (d + n - 1) % n : (d + n) % n;
  sounds_->selectRow(row);
  // The pointer is tested again because selecting a row runs a command in between.
  if (sounds_ != nullptr) sounds_->scrollRowToVisible(row);
}

void ZSRoot::soundAction(int item) {
  // Dialogs and file panels report back later, when this view may be gone. Their callbacks check
  // this token before using send, which holds a plain pointer to the view.
  const auto alive = lifetime();
  const auto send = [this](std::uint32_t kind, const std::string& text, const std::string& category, bool refilter) {
    ZS_UICommand c{};
    c.kind = kind;
    // The pointers borrow from the arguments and are valid only during this call. If just one text
    // is empty it is sent as an empty string, and both are null only when both are empty.
    c.text = text.empty() && category.empty() ? nullptr : text.c_str();
    c.category = text.empty() && category.empty() ? nullptr : category.c_str();
    perform(c);
    // The user may be on another page, so the list is filtered again only while the sounds page is
    // shown.
    if (refilter && section_ == 0) filterSounds();
  };
  const auto nameDialog = [this, alive, send](const std::string& message, std::uint32_t kind) {
    ui::Alert alert;
    alert.message = message;
    alert.buttons = {"Save", "Cancel"};
    alert.fields = {{"Sound name", title_->text()},
                    {"Category", text(state_.info.category, sizeof state_.info.category)}};
    ui::showAlert(alert, window(), [alive, send, kind](ui::AlertResult result) {
      // Button 0 is Save, so cancelling sends nothing.
      if (alive.expired() || result.button != 0 || result.fields.size() < 2) return;
      send(kind, result.fields[0], result.fields[1], true);
    });
  };
  switch (item) {
    case 1:
      send(11, {}, {}, true);
      break;
    case 2:
    case 4:
      // Save As and Duplicate share one dialog and one command. Rename uses the same command kind
      // as plain Save and differs by passing a name and a category.
      nameDialog("Save a personal sound", 10);
      break;
    case 3:
      nameDialog("Rename personal sound", 11);
      break;
    case 5: {
      ui::FilePanel panel;
      ui::showFilePanel(panel, window(), [alive, send](ui::FilePanelResult r) {
        // The chosen path travels in the command's text field, and the list is filtered again to
        // take in the imported sound.
        if (!alive.expired() && r.ok && !r.paths.empty()) send(12, r.paths.front(), {}, true);
      });
      break;
    }
    case 6: {
      ui::FilePanel panel;
      panel.save = true;
      panel.nameField = title_->text() + ".zsp";
      ui::showFilePanel(panel, window(), [alive, send](ui::FilePanelResult r) {
        // Exporting passes false, so the filter and the current selection stay as they are.
        if (!alive.expired() && r.ok && !r.paths.empty()) send(13, r.paths.front(), {}, false);
      });
      break;
    }
    case 7:
      send(14, {}, {}, true);
      break;
    case 8:
      send(15, {}, {}, true);
      break;
    case 9:
      send(25, {}, {}, true);
      break;
    default:
      break;
  }
}

void ZSRoot::editSoundClicked() {
  // Section, tabs and menu are set to the same number before the page is built, so both selectors
  // agree with the page shown.
  section_ = 2;
  topic_ = 0;
  tabs_->setSelectedSegment(2);
  sectionMenu_->selectItem(2);
  buildPage();
  setNeedsLayout();
}

}  // namespace zendri_synth::editor
