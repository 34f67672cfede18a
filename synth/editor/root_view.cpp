/*
 * Builds the editor's fixed controls, turns clicks, keys and menu choices into controller
 * commands, and copies the controller's state back into the controls. Commands go through perform,
 * which refreshes the view afterwards and wakes a polling timer; tick stops that timer once
 * nothing is pending, sounding, held or dragged. Because a command can destroy the view, a handler
 * that goes on after perform must first check its result or a lifetime token. Layout works in
 * unscaled units, hands the scale to ZSFrame, and ends by rebuilding the Tab order from the new
 * positions.
 */
#include "synth/editor/root_view.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "platform/ui/window.h"
#include "synth/editor/sequence.h"
#include "synth/editor/ui_controller.h"

namespace zendri_synth::editor {

namespace {

std::uint64_t gLiveRoots = 0;

// The two tables run in parallel: 'a' at position 0 plays 60 and 'k' at position 7 plays 72. The
// search below has its own bound of 8, so adding a key means changing all three places.
constexpr const char kAuditionKeys[] = "asdfghjk";
constexpr int kAuditionNotes[] = {60, 62, 64, 65, 67, 69, 71, 72};

int auditionNote(const std::string& characters) {
  // Empty text and text of several bytes, such as a non-ASCII character in UTF-8, name no note.
  if (characters.size() != 1) return -1;
  // Folding case lets a key released with Shift down still match the note it started. The cast to
  // unsigned char is needed because tolower is undefined for negative values other than EOF.
  const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(characters[0])));
  for (int i = 0; i < 8; ++i)
    if (kAuditionKeys[i] == c) return kAuditionNotes[i];
  return -1;
}

ZS_UICommand command(std::uint32_t kind, std::uint32_t index = 0, double value = 0) {
  // Starts from all zeros, so a field not set here reaches the controller as 0.
  ZS_UICommand c{};
  c.kind = kind;
  c.index = index;
  c.value = value;
  return c;
}

}  // namespace

const char* const kSectionNames[kSectionCount] = {"Sounds", "Controls", "Sources", "Shape",
                                                  "Movement", "Effects", "Sequence"};

const std::vector<std::string>& sectionTopics(int section) {
  static const std::vector<std::string> kTopics[kSectionCount] = {
      {},
      {},
      {"Oscillator 1", "Oscillator 2", "Mix & play"},
      {"Filter", "Volume envelope"},
      {"LFO 1", "LFO 2", "Note envelope", "Connections"},
      {"Reverb", "Ducking"},
      {}};
  // An out-of-range section gets the nearest valid one, so 9 reads entry 6. The table is static,
  // which keeps the returned reference valid after the call.
  return kTopics[std::clamp(section, 0, kSectionCount - 1)];
}

int topicCount(int section) { return std::max<int>(1, int(sectionTopics(section).size())); }

std::uint64_t ZSRoot::liveRoots() { return gLiveRoots; }

ZSRoot::ZSRoot(ZS_UIController* controller, bool light, double scale)
    : ZSCanvas(ui::Rect{0, 0, 1060, 760}), controller_(controller), light_(light), scale_(scale) {
  ++gLiveRoots;
  state_.size = sizeof state_;
  setAppearance(light_);
  setAccessibility(ui::Role::Group, "Zendri Synth editor");

  brand_ = ZSLabel(*this, "ZENDRI SYNTH", 13, true);
  title_ = ZSLabel(*this, "New sound", 24, true);
  status_ = ZSLabel(*this, "Ready to play", 12, false);
  // Toggles: the click flips the state before the action reads it.
  bypass_ = ZSButton(*this, "Bypass", [this](ui::Control&) { bypassClicked(); }, ui::Button::Kind::Toggle);
  bypass_->setToolTip("Temporarily silence the instrument. Your sound is kept.");
  close_ = ZSButton(*this, "Close", [this](ui::Control&) { closeClicked(); });
  close_->setToolTip("Close the editor and keep your sound edits.");
  undo_ = ZSButton(*this, "Undo", [this](ui::Control&) { undoClicked(); });
  redo_ = ZSButton(*this, "Redo", [this](ui::Control&) { redoClicked(); });
  keep_ = ZSButton(*this, "Keep sound", [this](ui::Control&) { keepClicked(); });
  revert_ = ZSButton(*this, "Revert", [this](ui::Control&) { revertClicked(); });
  theme_ = ZSPopup(*this, {"Dark", "Light"}, [this](ui::Control&) { appearanceClicked(); });
  theme_->selectItem(light_ ? 1 : 0);
  theme_->setAccessibility(ui::Role::PopUpButton, "Theme");
  zoom_ = ZSPopup(*this, {"100%", "125%", "150%"}, [this](ui::Control&) { appearanceClicked(); });
  // Reverses the sum in appearanceClicked: 1.25 gives (1.25 - 1) * 4 = 1 and 1.5 gives 2. A scale
  // of 2 would give 4 and is clamped to the 150% entry, while scale_ itself stays 2 until a menu
  // is used.
  zoom_->selectItem(std::clamp(int(std::lround((scale_ - 1) * 4)), 0, 2));
  zoom_->setAccessibility(ui::Role::PopUpButton, "Interface scale");
  std::vector<std::string> names(kSectionNames, kSectionNames + kSectionCount);
  tabs_ = addSubview(ZSSections::controlWithLabels(names, [this](ui::Control&) { sectionClicked(); }));
  tabs_->setSelectedSegment(0);
  tabs_->accessibility().label = "Sound sections";
  sectionMenu_ = ZSPopup(*this, names, [this](ui::Control&) { sectionMenuClicked(); });
  sectionMenu_->selectItem(0);
  sectionMenu_->setAccessibility(ui::Role::PopUpButton, "Sound section");
  scroll_ = add<ui::ScrollView>();
  scroll_->setHasVerticalScroller(true);
  scroll_->setAutohidesScrollers(true);
  scroll_->setDrawsBackground(std::nullopt);
  // The scroll view takes over the new canvas; page_ is a plain pointer that does not own it.
  page_ = scroll_->setDocumentView(std::make_unique<ZSCanvas>());
  // This row belongs to the header and not to a page, so refresh and shutdown handle it apart from
  // parameters_.
  output_ = add<ZSParameter>(*this, 1u);
  play_ = ZSButton(*this, "Play C", [this](ui::Control&) { playClicked(); }, ui::Button::Kind::Toggle);
  play_->setToolTip("Start or release an audition note. You can also hold A S D F G H J K.");
  stop_ = ZSButton(*this, "Stop", [this](ui::Control&) { stopClicked(); });

  buildPage();
}

ZSRoot::~ZSRoot() {
  --gLiveRoots;
  // The timer callback and the window's key observer both capture this, so both are withdrawn
  // before the members go.
  timer_.invalidate();
  stopObservingKey();
}

// Gives the window back the key observer it had before.
void ZSRoot::stopObservingKey() {
  // The window may have gone first, so the pointer is followed only while its lifetime token
  // holds. Clearing observed_ afterwards makes a second call do nothing.
  if (observed_ != nullptr && !observedAlive_.expired()) observed_->onKeyChanged = std::move(previousKeyObserver_);
  observed_ = nullptr;
  previousKeyObserver_ = nullptr;
}

// Reads the copy taken by the last refresh and does not ask the controller. An unknown id answers
// 0.0 before it can be turned into an index.
double ZSRoot::value(std::uint32_t id) const {
  const ZS_ParameterInfo* info = zs_v1_parameter(id);
  if (info == nullptr) return 0.0;
  return state_.patch.values[parameter_row(id)];
}

// ---- commands and refresh

// A command runs host code, which may destroy this view (a host answers
// "close the editor" by destroying it): nothing of the view is touched once
// it went, and the caller hears false, so that it touches nothing either.
bool ZSRoot::perform(const ZS_UICommand& c) {
  const auto alive = lifetime();
  // The counter is static, so it can still be lowered after the host has destroyed this view.
  // Counting, where a flag would be cleared too early, lets one command run inside another.
  ++performing_;
  const bool ok = controller_ != nullptr && zs_ui_command(controller_, &c) == 0;
  --performing_;
  if (alive.expired()) return false;
  // Runs after a refusal too, so a control that the click already flipped falls back to the real
  // state; the Bypass button relies on this.
  refresh();
  wake();
  return ok;
}

void ZSRoot::refresh() {
  // Raised while the controls are being set from the state, so that code which asks refreshing()
  // can tell this from a user's edit.
  refreshing_ = true;
  // Reading the state lets the controller recompute its flags; the host's
  // sound itself is re-read by commands and by the timer's poll.
  if (controller_ != nullptr) {
    state_.size = sizeof state_;
    zs_ui_read(controller_, &state_);
  }
  // strnlen stops at the end of the array even if the text fills it without a terminator.
  const std::string name(state_.patch.name, strnlen(state_.patch.name, sizeof state_.patch.name));
  title_->setText(name.empty() ? "New sound" : name);
  title_->setToolTip(title_->text());
  const std::string message(state_.message, strnlen(state_.message, sizeof state_.message));
  // An empty message leaves the old line standing, so text from showStatus stays until the
  // controller has something to say.
  if (!message.empty()) status_->setText(message);
  const std::uint32_t flags = state_.flags;
  bypass_->setState((flags & ZS_UI_BYPASSED) != 0 ? ui::Button::On : ui::Button::Off);
  bypass_->setTitle((flags & ZS_UI_BYPASSED) != 0 ? "Bypassed" : "Bypass");
  // A preview or a change still on its way blocks undo and redo even when the controller reports
  // them as available.
  const bool busy = (flags & (ZS_UI_PREVIEWING | ZS_UI_CHANGE_PENDING)) != 0;
  undo_->setEnabled((flags & ZS_UI_UNDO_AVAILABLE) != 0 && !busy);
  redo_->setEnabled((flags & ZS_UI_REDO_AVAILABLE) != 0 && !busy);
  keep_->setHidden((flags & ZS_UI_PREVIEWING) == 0);
  revert_->setHidden((flags & ZS_UI_PREVIEWING) == 0);
  output_->refresh();
  for (ZSParameter* row : parameters_) row->refresh();
  refreshDetails();
  refreshing_ = false;
}

bool ZSRoot::visibleInWindow() const {
  const ui::Window* w = window();
  return w != nullptr && w->isVisible() && !isHiddenOrHasHiddenAncestor();
}

void ZSRoot::wake() {
  if (!visibleInWindow()) return;
  // A running timer is left alone, so a burst of commands does not keep pushing the next tick
  // back.
  if (!timer_.isValid()) {
    timer_.start(1.0 / 30, true, [this, alive = lifetime()] {
      if (!alive.expired()) tick();
    }, 0.004);
  }
  if (controller_ != nullptr) {
    if (ZS_Editor* bridge = zendri_synth::ui::bridge_of(controller_)) zs_editor_observe(bridge);
  }
}

void ZSRoot::tick() {
  // Polling comes before the refresh, so the flags tested below already reflect this poll.
  if (controller_ != nullptr) zs_ui_poll(controller_);
  refresh();
  // A held key or a Play button that is on keeps the polling going even when no flag reports
  // sound. Once the last of these conditions ends, the next tick stops the timer.
  const bool busy = (state_.flags & (ZS_UI_CHANGE_PENDING | ZS_UI_SOUNDING)) != 0 ||
                    zendri_synth::ui::open_gesture(controller_) != 0 || !keys_.empty() ||
                    play_->state() == ui::Button::On;
  if (!busy) timer_.invalidate();
}

// Ends everything the user is in the middle of: drags, typing, held notes and polling. A row built
// on choices has no knob, hence the null checks.
void ZSRoot::shutdown() {
  if (output_->knob() != nullptr) output_->knob()->endDrag();
  for (ZSParameter* row : parameters_)
    if (row->knob() != nullptr) row->knob()->endDrag();
  if (sequence_ != nullptr) sequence_->endDrag();
  if (ui::Window* w = window()) {
    View* responder = w->firstResponder();
    // Takes the keyboard back from a child, such as a value box being typed in. Focus stays put
    // when the root itself or a view outside this tree has it.
    if (responder != nullptr && responder != this && responder->isDescendantOf(this)) w->makeFirstResponder(this);
  }
  timer_.invalidate();
  play_->setState(ui::Button::Off);
  keys_.clear();
  // Goes straight to the controller, because perform would wake the timer that was just stopped.
  if (controller_ != nullptr) zendri_synth::ui::release_all(controller_);
}

void ZSRoot::showStatus(const std::string& text) { status_->setText(text); }

void ZSRoot::controlMenu(std::uint32_t parameter, const ui::MouseEvent& event, ui::View& view) {
  ui::Menu menu;
  menu.add("Reset to default");
  menu.add("Automate\u2026");
  menu.add("MIDI Learn\u2026");
  // The answer may arrive after the view has gone, so the token is checked first; a negative item
  // means that nothing was chosen.
  ui::showMenu(menu, &view, view.convertFromWindow(event.location),
               [this, alive = lifetime(), parameter](int item) {
                 if (!alive.expired() && item >= 0) parameterMenu(item, parameter);
               });
}

// The item is a position in the menu built by controlMenu, so both must keep the same order. After
// a command only the local item is tested, which is fine even if the host destroyed the view.
void ZSRoot::parameterMenu(int item, std::uint32_t parameter) {
  const ZS_ParameterInfo* info = zs_v1_parameter(parameter);
  if (item == 0 && info != nullptr) perform(command(0, parameter, info->default_value));
  if (item == 1) perform(command(23, parameter));
  if (item == 2) perform(command(24, parameter));
}

// ---- toolbar actions

void ZSRoot::bypassClicked() { perform(command(21, 0, bypass_->state() == ui::Button::On ? 1 : 0)); }

void ZSRoot::closeClicked() {
  if (!perform(command(22))) return;  // refused, or the host destroyed the view
  // Must follow the command, since perform may have started the timer again.
  shutdown();
  // Hides the window only when this view is its whole content; a root placed inside another view
  // leaves the window as it is.
  if (ui::Window* w = window(); w != nullptr && w->contentView() == this) w->orderOut();
}

// Sends the same command as the Close button but leaves the hiding to the caller. After a refusal,
// drags, held notes and the timer carry on.
bool ZSRoot::windowShouldClose() {
  const bool ok = perform(command(22));
  if (ok) shutdown();
  return ok;
}

void ZSRoot::undoClicked() { perform(command(16)); }
void ZSRoot::redoClicked() { perform(command(17)); }
void ZSRoot::keepClicked() { perform(command(8)); }
void ZSRoot::revertClicked() { perform(command(9)); }

void ZSRoot::playClicked() {
  const auto alive = lifetime();
  const bool on = play_->state() == ui::Button::On;
  // False can mean a refusal or a destroyed view, and play_ may be touched only in the first case.
  // A refused start turns the button off again; a refused release leaves it off.
  if (!perform(command(on ? 18 : 19, 60)) && on && !alive.expired()) play_->setState(ui::Button::Off);
}

void ZSRoot::stopClicked() {
  const auto alive = lifetime();
  perform(command(20));
  if (alive.expired()) return;
  // Done whatever the command answered. With keys_ empty, letting go of a key that is still down
  // sends no second release.
  play_->setState(ui::Button::Off);
  keys_.clear();
}

void ZSRoot::applyAppearance() {
  setAppearance(light_);
  setNeedsDisplay();
  buildPage();
  setNeedsLayout();
  // Laying out at once means that the new page's frames and Tab order are in place when this
  // returns.
  layoutIfNeeded();
}

void ZSRoot::appearanceClicked() {
  light_ = theme_->selectedIndex() == 1;
  // No selection, a negative index, counts as 100%; index 2 gives 1 + 0.25 * 2 = 1.5.
  scale_ = 1 + 0.25 * std::max(zoom_->selectedIndex(), 0);
  applyAppearance();
}

void ZSRoot::sectionClicked() {
  section_ = tabs_->selectedSegment();
  sectionMenu_->selectItem(int(section_));
  topic_ = 0;
  buildPage();
  setNeedsLayout();
  layoutIfNeeded();
}

// Passes the choice to the tabs and goes on as a tab click, so both controls agree and the topic
// starts at 0.
void ZSRoot::sectionMenuClicked() {
  tabs_->setSelectedSegment(sectionMenu_->selectedIndex());
  sectionClicked();
}

// Unlike a click on a tab, this keeps the topic it is given.
void ZSRoot::selectSection(std::int64_t section, std::int64_t topic) {
  section_ = section;
  topic_ = topic;
  tabs_->setSelectedSegment(section);
  sectionMenu_->selectItem(int(section));
  buildPage();
  setNeedsLayout();
  layoutIfNeeded();
}

void ZSRoot::lostFocus() {
  shutdown();
  // Refreshes directly and not through perform, so the controls catch up without waking the timer
  // again.
  refresh();
}

void ZSRoot::movedToWindow() {
  ui::Window* w = window();
  if (w == observed_) return;
  // There is room for one saved observer, so the old window gets its own back before the new
  // window's is taken.
  stopObservingKey();
  if (w == nullptr) return;
  // The window keeps one key observer; the root chains the one it finds.
  observed_ = w;
  observedAlive_ = w->lifetime();
  previousKeyObserver_ = w->onKeyChanged;
  // The earlier observer hears every change, while only the loss of key status ends this view's
  // notes and drags.
  w->onKeyChanged = [this, alive = lifetime(), w] {
    if (alive.expired()) return;
    if (previousKeyObserver_) previousKeyObserver_();
    if (!w->isKey()) lostFocus();
  };
}

// ---- keys

bool ZSRoot::performKeyEquivalent(const ui::KeyEvent& e) {
  if ((e.modifiers & ui::kCommand) == 0) return false;
  if (e.keyCode == ui::keys::kW) {
    closeClicked();
    return true;
  }
  if (e.keyCode == ui::keys::kZ) {
    (e.modifiers & ui::kShift) != 0 ? redoClicked() : undoClicked();
    return true;
  }
  return false;
}

bool ZSRoot::keyDown(const ui::KeyEvent& e) {
  // Escape backs out one step at a time: with a preview open it reverts that, and otherwise it
  // closes the editor.
  if (e.keyCode == ui::keys::kEscape) {
    (state_.flags & ZS_UI_PREVIEWING) != 0 ? revertClicked() : closeClicked();
    return true;
  }
  const int note = auditionNote(e.characters);
  // Repeats start no further note; they and other keys go on up the chain.
  if (note < 0 || e.isRepeat) return false;
  // Only a note that was accepted is remembered, so keyUp never releases one that did not start.
  // If the host destroyed the view, perform answers false and keys_ is not touched.
  if (perform(command(18, std::uint32_t(note)))) keys_.insert(note);
  return true;
}

bool ZSRoot::keyUp(const ui::KeyEvent& e) {
  const int note = auditionNote(e.characters);
  if (note < 0 || keys_.count(note) == 0) return false;
  // Erased before the command, because the view may be gone after it.
  keys_.erase(note);
  perform(command(19, std::uint32_t(note)));
  return true;
}

// ---- layout and drawing

void ZSRoot::layout() {
  const double s = scale_;
  // Dividing by the scale makes the width limits below independent of zoom: 1590 points at 150%
  // lay out like 1060 at 100%.
  const double W = bounds().width / s, H = bounds().height / s;
  brand_->setHidden(W < 570);
  ZSFrame(*brand_, 22, 18, 160, 20, s);
  ZSFrame(*theme_, W - 376, 12, 85, 28, s);
  ZSFrame(*zoom_, W - 285, 12, 80, 28, s);
  ZSFrame(*bypass_, W - 193, 12, 85, 28, s);
  ZSFrame(*close_, W - 101, 12, 79, 28, s);
  ZSFrame(*title_, 22, 56, std::max(W - 300, 100.0), 36, s);
  ZSFrame(*undo_, 22, 100, 70, 28, s);
  ZSFrame(*redo_, 96, 100, 70, 28, s);
  ZSFrame(*output_, W - 250, 49, 228, 90, s);
  output_->layout();
  ZSFrame(*keep_, 180, 100, 105, 26, s);
  ZSFrame(*revert_, 292, 100, 80, 26, s);
  // This test and the one for the tabs are exact opposites, so one of the two is always shown; at
  // 650 it is the tabs.
  sectionMenu_->setHidden(W >= 650);
  ZSFrame(*sectionMenu_, 22, 143, 190, 30, s);
  tabs_->setHidden(W < 650);
  ZSFrame(*tabs_, 22, 143, std::min(W - 44, 730.0), 30, s);
  tabs_->layout();
  // The 240 is the 184 above the page plus 56 for the footer: a height of 760 gives 520, ending at
  // 704, above the status line at 719. draw places its grid with the same numbers, so they must
  // change together.
  ZSFrame(*scroll_, 16, 184, W - 32, std::max(H - 240, 40.0), s);
  scroll_->tile();
  ZSFrame(*status_, 22, H - 41, std::max(W - 250, 120.0), 27, s);
  ZSFrame(*play_, W - 214, H - 42, 105, 28, s);
  ZSFrame(*stop_, W - 100, H - 42, 78, 28, s);
  layoutPage();
  // Comes last because it sorts the controls by the positions set above.
  rebuildKeyLoop();
}

// Tab visits every control that takes the keyboard in reading order: by
// rows from the top, left to right within a row; a parameter row's controls
// stay together, in the order the row holds them.
void ZSRoot::rebuildKeyLoop() {
  struct Stop {
    ui::View* view;
    double row, x;
  };
  std::vector<Stop> stops;
  const std::function<void(ui::View&, const ui::View*)> collect = [&](ui::View& v, const ui::View* unit) {
    // Leaves out the children of a hidden view as well.
    if (v.isHidden()) return;
    if (unit == nullptr && dynamic_cast<ZSParameter*>(&v) != nullptr) unit = &v;
    if (&v != this && v.acceptsFirstResponder()) {
      const ui::View& place = unit != nullptr ? *unit : v;
      // Window coordinates make controls from different parents comparable. Everything inside a
      // parameter row reports the row's own place, which is what keeps its controls together.
      const ui::Rect r = place.convertRectToWindow(place.bounds());
      // Tops within the same 12-unit band count as one row: at 100%, 12 and 23 both give 1 and 24
      // gives 2. Including the scale keeps the grouping the same at other zooms.
      stops.push_back({&v, std::floor(r.y / (12 * scale_)), r.x});
    }
    // A value box's typing field is reached through the box.
    if (dynamic_cast<ZSValue*>(&v) != nullptr) return;
    for (const auto& child : v.subviews()) collect(*child, unit);
  };
  collect(*this, nullptr);
  // The sort has to be stable, because controls of one parameter row tie on both keys and must
  // keep the order in which they were collected.
  std::stable_sort(stops.begin(), stops.end(),
                   [](const Stop& a, const Stop& b) { return a.row != b.row ? a.row < b.row : a.x < b.x; });
  keyLoop_.clear();
  for (const Stop& stop : stops) keyLoop_.push_back(stop.view);
  // The remainder links the last control back to the first. With no controls the loop body never
  // runs, so there is no division by zero.
  for (std::size_t i = 0; i < keyLoop_.size(); ++i) keyLoop_[i]->setNextKeyView(keyLoop_[(i + 1) % keyLoop_.size()]);
  setNextKeyView(keyLoop_.empty() ? nullptr : keyLoop_.front());
}

void ZSRoot::draw(ui::Canvas& c, const ui::Rect& dirty) {
  ++paintCount_;
  const double s = scale_;
  const double p = c.pixel();
  const ui::Rect b = bounds();
  static const ui::Gradient darkBack{{{0, ZSGray(0.17, 1)}, {1, ZSGray(0.08, 1)}}, 90};
  static const ui::Gradient lightBack{
      {{0, ZSDrawingColor(ui::Color::rgb(0.88, 0.87, 0.85))}, {1, ZSDrawingColor(ui::Color::rgb(0.81, 0.80, 0.78))}},
      90};
  c.fillGradient(ui::Path::rect(b), light_ ? lightBack : darkBack);
  // Limits the work to the part being repainted; the max keeps a very short window from giving a
  // negative height.
  const ui::Rect grid = ui::Rect{16 * s, 184 * s, b.width - 32 * s, std::max(b.height - 240 * s, 0.0)}.intersection(dirty);
  if (!grid.isEmpty()) {
    const ui::Color line = ZSDrawingColor(light_ ? ui::Color::gray(0, 0.025) : ui::Color::gray(1, 0.018));
    const double step = 24 * s;
    // Lines start on the grid's own origin and sit on the middle of a device pixel.
    const auto centre = [p](double v) { return (std::floor(v / p) + 0.5) * p; };
    // Counts whole steps from the grid's origin, so a partial repaint puts its lines where a full
    // one would. At 100%, a repaint from x = 50 starts at 16 + ceil(34 / 24) * 24 = 64.
    const double x0 = 16 * s + std::ceil((grid.x - 16 * s) / step) * step;
    ui::Path lines;
    for (double x = x0; x <= grid.maxX(); x += step) {
      const double cx = centre(x);
      lines.moveTo({cx, grid.y}).lineTo({cx, grid.maxY()});
    }
    const double y0 = 184 * s + std::ceil((grid.y - 184 * s) / step) * step;
    for (double y = y0; y <= grid.maxY(); y += step) {
      const double cy = centre(y);
      lines.moveTo({grid.x, cy}).lineTo({grid.maxX(), cy});
    }
    c.stroke(lines, line, {p});
  }
  // Two lines, each one device pixel high and the darker one on top, separate the header from the
  // page at any scale.
  c.fillRect({22 * s, 181 * s, b.width - 44 * s, p}, ZSGray(light_ ? 0.84 : 0.085, 1));
  c.fillRect({22 * s, 181 * s + p, b.width - 44 * s, p}, ZSGray(light_ ? 0.95 : 0.195, 1));
}

}  // namespace zendri_synth::editor
