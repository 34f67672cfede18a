// The sequence page: the grid, the step editor under it and its command.
#include "synth/editor/sequence.h"

#include <algorithm>
#include <cmath>

#include "platform/ui/window.h"
#include "synth/editor/root_view.h"
#include "synth/editor/ui_controller.h"

namespace zendri_synth::editor {

// Draws and edits a pattern of 16 steps, and builds the form below it for exact values. Mouse,
// keys and form all end in the same kind of command, addressed to the root's selected step, so a
// step has to be selected before it is edited. The grid keeps no copy of the pattern: it reads the
// root's patch on each paint and holds only a draft pitch while a drag is running. One geometry
// calculation serves painting, hit testing and the frames of the accessibility children, which
// keeps the three aligned.
std::string ZSSequenceNote(std::int64_t offset) {
  static constexpr const char* kNames[12] = {"C",  "C\u266F", "D",  "D\u266F", "E",  "F",
                                             "F\u266F", "G",  "G\u266F", "A",  "A\u266F", "B"};
  // The clamp keeps the sum between 36 and 84, so the remainder and the division work on positive
  // numbers. Offset 0 gives 60, which is C4, and -1 gives 59, which is B3.
  const std::int64_t m = std::clamp<std::int64_t>(offset, -24, 24) + 60;
  return std::string(kNames[m % 12]) + std::to_string(m / 12 - 1);
}

ZSSequence::ZSSequence(ZSRoot& owner) : owner_(ownerOf(owner)) {
  setFlipped(true);
  setAccessibility(ui::Role::Group, {});
  // These children give accessibility clients one element per step. They refuse hit tests, so the
  // grid itself receives the mouse.
  for (int i = 0; i < 16; ++i) add<ZSSequenceStep>(*this, i);
}

ZSSequence::Geometry ZSSequence::geometry() const {
  ZSRoot* root = owner_.get();
  const double s = root != nullptr ? root->scale() : 1.0;
  const ui::Rect b = bounds();
  Geometry g{};
  g.s = s;
  g.width = b.width;
  // The threshold applies to the unscaled width. At scale 1.5 a view 1140 wide counts as 760 and
  // keeps 16 columns, and anything smaller splits into two bands of 8.
  g.narrow = b.width / s < 760;
  g.columns = g.narrow ? 8 : 16;
  g.left = 86 * s;
  g.band = g.narrow ? b.height / 2 : b.height;
  // The pitch area leaves 30 scaled units above it for the step number and 36 below it for the
  // caption.
  g.pitch = g.band - 66 * s;
  // At scale 1 a width of 894 leaves 800 after the guide captions and the right margin, so 16
  // columns are 50 wide each.
  g.cell = (b.width - g.left - 8 * s) / g.columns;
  return g;
}

ui::Rect ZSSequence::Geometry::cellOf(int step) const {
  // With 8 columns, step 10 lands in column 2 of the second band.
  return {left + (step % columns) * cell, (step / columns) * band, cell, band};
}

double ZSSequence::Geometry::pitchLine(int step, double offset) const {
  // Offset 24 sits at the top of the pitch area, 0 in the middle and -24 at the bottom. pitchAt is
  // the inverse for a height measured from the top of the band, so both must change together.
  return (step / columns) * band + 30 * s + pitch * (24 - offset) / 48;
}

int ZSSequence::activeSteps() const {
  ZSRoot* root = owner_.get();
  if (root == nullptr) return 16;
  const double v = root->value(0x802);
  // Testing for a positive value first keeps negatives and NaN away from the unsigned cast.
  // Fractions are cut off, so 7.9 gives 7, while 0.5 gives 0 and is raised to 1 below.
  const auto n = v > 0 ? std::uint64_t(v) : 0;
  return n == 0 ? 1 : int(std::min<std::uint64_t>(n, 16));
}

void ZSSequence::selectStep(std::uint64_t index) {
  ZSRoot* root = owner_.get();
  // The unsigned comparison also rejects a negative index that was cast by the caller.
  if (index >= 16 || root == nullptr) return;
  root->setSelectedStep(index);
  root->refreshDetails();
  setNeedsDisplay();
  postAccessibility(ui::AccessibilityNote::ValueChanged);
}

// Sends the whole step, not just a changed field, so callers start from a copy of the stored step
// to keep the rest of it.
void ZSSequence::sendStep(ZS_RuntimeStep step) {
  ZSRoot* root = owner_.get();
  if (root == nullptr) return;
  ZS_UICommand c{};
  c.kind = 5;
  c.index = std::uint32_t(root->selectedStep());
  c.step = step;
  root->perform(c);
}

void ZSSequence::setSelectedPitch(std::int64_t pitch) {
  ZSRoot* root = owner_.get();
  if (root == nullptr) return;
  ZS_RuntimeStep step = root->state().patch.steps[root->selectedStep()];
  // Setting a pitch also turns a rest or a tie into a played note. Length and loudness come along
  // unchanged from the copy.
  step.kind = 1;
  step.semitones = std::int32_t(std::clamp<std::int64_t>(pitch, -24, 24));
  sendStep(step);
}

std::int64_t ZSSequence::pitchAt(double height) const {
  const Geometry g = geometry();
  // With scale 1 and a pitch area 240 high, each semitone takes 5 units. A height of 150 is 120
  // below the top line and gives 24 - 24 = 0.
  return std::clamp<std::int64_t>(std::llround(24 - 48 * (height - 30 * g.s) / g.pitch), -24, 24);
}

void ZSSequence::layout() {
  const Geometry g = geometry();
  ZSRoot* root = owner_.get();
  for (const auto& v : subviews()) {
    // The cast relies on the grid having no children other than its step elements, whose tag is
    // the step number.
    auto* element = static_cast<ZSSequenceStep*>(v.get());
    element->setFrame(g.cellOf(int(v->tag())));
    if (root != nullptr) element->refreshLabel(root->state().patch.steps[v->tag()]);
  }
}

void ZSSequence::draw(ui::Canvas& c, const ui::Rect&) {
  ZSRoot* root = owner_.get();
  if (root == nullptr) return;
  // Running the layout on each paint keeps the accessibility labels in line with the patch, since
  // a changed step asks for a repaint and not for a layout.
  layout();
  const bool light = root->light();
  const Geometry g = geometry();
  const double s = g.s;
  const ui::Color c6 = ZSSectionColor(6, light);
  const ui::Color label = ZSDrawingColor(ui::colors::label().resolve(light));
  const ui::Color secondary = ZSDrawingColor(ui::colors::secondaryLabel().resolve(light));
  c.fill(ui::Path::roundedRect(bounds(), 6, 6), ZSGray(light ? 0.98 : 0.105, 1));
  static constexpr std::pair<int, const char*> kGuides[] = {
      {24, "Higher"}, {12, "Octave up"}, {0, "Played key"}, {-12, "Octave down"}, {-24, "Lower"}};
  for (int band = 0; band < 16 / g.columns; ++band) {
    for (auto [e, caption] : kGuides) {
      // The first step of a band stands for the whole band, because pitchLine uses the step only
      // to find the vertical start.
      const double y = g.pitchLine(band * g.columns, e);
      c.stroke(ui::Path::line({g.left, y}, {g.width - 8 * s, y}),
               ZSGray(e == 0 ? (light ? 0.56 : 0.43) : (light ? 0.8 : 0.23), 1), {e == 0 ? 1.0 : 0.5});
      c.drawText(caption, {3 * s, y - 7 * s, g.left - 10 * s, 16 * s},
                 {ui::Font::system(11 * s), secondary, ui::TextAlign::Right, ui::LineBreak::TruncateTail, 1});
    }
  }
  const ZS_EditorPatch& patch = root->state().patch;
  const int n = activeSteps();
  const auto selected = int(root->selectedStep());
  const int current = zendri_synth::ui::sequence_step(root->controller());
  for (int i = 0; i < 16; ++i) {
    const ui::Rect cell = g.cellOf(i);
    const double x = cell.x, y0 = cell.y, Q = g.cell, B = g.band;
    const bool active = i < n;
    const ZS_RuntimeStep& step = patch.steps[i];
    if (i == selected)
      c.fill(ui::Path::roundedRect({x + 1, y0 + 2, Q - 2, B - 4}, 3, 3), c6.withAlpha(light ? 0.12 : 0.16));
    c.stroke(ui::Path::line({x, y0 + 24 * s}, {x, y0 + B - 26 * s}), ZSGray(light ? 0.72 : 0.32, 1),
             {i % 4 == 0 ? 1.0 : 0.5});
    c.drawText(std::to_string(i + 1), {x, y0 + 4 * s, Q, 18 * s},
               {ui::Font::system(11 * s), active ? label : secondary, ui::TextAlign::Center,
                ui::LineBreak::TruncateTail, 1});
    // Only the selected cell shows the draft. The patch still holds the old pitch until the button
    // is released.
    const bool draggedHere = dragging_ && i == selected;
    double d = step.semitones;
    if (draggedHere) {
      d = double(draftPitch_);
    } else if (step.kind == 2) {
      d = 0;
      // A tie holds the nearest earlier step that is not a tie, looking back
      // cyclically within the active steps.
      for (int back = 1; back <= n; ++back) {
        // The added n keeps the index from going negative. With 8 active steps, step 0 looks back
        // to (-1 + 8) % 8 = 7. If every active step is a tie the search finds nothing and the line
        // stays at 0.
        const ZS_RuntimeStep& earlier = patch.steps[((i - back) % n + n) % n];
        if (earlier.kind == 2) continue;
        d = earlier.kind == 1 ? earlier.semitones : 0;
        break;
      }
    }
    const double line = g.pitchLine(i, d);
    if (!draggedHere && step.kind == 2) {
      ui::Path arc;
      arc.moveTo({x + 3 * s, line}).curveTo({x + 0.3 * Q, line - 13 * s}, {x + 0.7 * Q, line - 13 * s},
                                            {x + Q - 3 * s, line});
      c.stroke(arc, c6, {2});
    } else if (!draggedHere && step.kind == 0) {
      // A rest is drawn on the middle line whatever pitch it still stores.
      c.drawText("\u2014", {x, g.pitchLine(i, 0) - 11 * s, Q, 22 * s},
                 {ui::Font::system(16 * s), secondary, ui::TextAlign::Center, ui::LineBreak::Clip, 1});
    } else {
      // The bar covers the gate's share of the cell, with a minimum so short notes stay visible.
      // In a cell 50 wide at scale 1, a gate of 0.5 gives 20, while 0.1 would give 4 and is drawn
      // as 9.
      c.fill(ui::Path::roundedRect({x + 5 * s, line - 4 * s, std::max(step.gate * (Q - 10 * s), 9 * s), 8 * s}, 3, 3),
             active ? c6 : ZSDrawingColor(ui::colors::disabledText().resolve(light)));
    }
    std::string caption = !active               ? "Unused"
                          : draggedHere          ? ZSSequenceNote(draftPitch_)
                          : step.kind == 0       ? "Rest"
                          : step.kind == 2       ? "Tie"
                                                 : ZSSequenceNote(step.semitones);
    c.drawText(caption, {x, y0 + B - 23 * s, Q, 19 * s},
               {ui::Font::system(11 * s), active ? label : secondary, ui::TextAlign::Center,
                ui::LineBreak::TruncateTail, 1});
    if (i == current) c.fillRect({x + 4 * s, y0 + 22 * s, Q - 8 * s, 3 * s}, c6);
    // The outline comes last so that the bar and the playback marker do not cover it.
    if (i == selected) c.stroke(ui::Path::roundedRect({x + 1, y0 + 2, Q - 2, B - 4}, 3, 3), c6, {1});
  }
  if (isFirstResponder()) c.focusRing(ui::Path::roundedRect(bounds(), 6, 6), light);
}

bool ZSSequence::mouseDown(const ui::MouseEvent& e) {
  if (ui::Window* w = window()) w->makeFirstResponder(this);
  const Geometry g = geometry();
  const ui::Point p = convertFromWindow(e.location);
  if (p.x < g.left || p.x >= g.width - 8 * g.s) return true;
  // Rounding in the division could yield a column equal to the count at the far right edge, so the
  // result is capped.
  const int column = std::min(int((p.x - g.left) / g.cell), g.columns - 1);
  const int band = std::clamp(int(p.y / g.band), 0, 16 / g.columns - 1);
  // Selection must come before the drag starts, because dragging and releasing both act on the
  // selected step.
  selectStep(std::uint64_t(column + g.columns * band));
  const double height = p.y - band * g.band;
  // Presses on the step number or the caption only select. The zone reaches slightly beyond the
  // pitch area, and pitchAt clamps those heights to 24 or -24.
  if (height >= 26 * g.s && height <= g.band - 26 * g.s) {
    dragging_ = true;
    draftPitch_ = pitchAt(height);
    setNeedsDisplay();
  }
  return true;
}

bool ZSSequence::mouseDragged(const ui::MouseEvent& e) {
  ZSRoot* root = owner_.get();
  if (!dragging_ || root == nullptr) return true;
  const Geometry g = geometry();
  const ui::Point p = convertFromWindow(e.location);
  // Only the height counts here, so moving sideways into another column keeps editing the step
  // where the drag began.
  draftPitch_ = pitchAt(p.y - g.cellOf(int(root->selectedStep())).y);
  setNeedsDisplay();
  return true;
}

bool ZSSequence::mouseUp(const ui::MouseEvent& e) {
  if (!dragging_) return true;
  // The release position is taken while dragging_ is still set, since mouseDragged ignores calls
  // without it. A press with no movement therefore also writes a pitch.
  mouseDragged(e);
  dragging_ = false;
  setSelectedPitch(draftPitch_);
  setNeedsDisplay();
  return true;
}

bool ZSSequence::keyDown(const ui::KeyEvent& e) {
  ZSRoot* root = owner_.get();
  if (root == nullptr) return false;
  const auto selected = std::int64_t(root->selectedStep());
  ZS_RuntimeStep step = root->state().patch.steps[selected];
  switch (e.keyCode) {
    case ui::keys::kLeft:
    case ui::keys::kRight:
      // Moving stops at the first and last of the 16 steps instead of wrapping, and it may enter
      // steps beyond the active count.
      selectStep(std::uint64_t(std::clamp<std::int64_t>(selected + (e.keyCode == ui::keys::kLeft ? -1 : 1), 0, 15)));
      return true;
    case ui::keys::kDown:
    case ui::keys::kUp:
      setSelectedPitch(step.semitones + (e.keyCode == ui::keys::kDown ? -1 : 1));
      return true;
    case ui::keys::kSpace:
      // The stored pitch survives the toggle, so a note returns at its old pitch. A tie becomes a
      // rest and then comes back as a played note.
      step.kind = step.kind == 0 ? 1 : 0;
      sendStep(step);
      return true;
    case ui::keys::kDelete:
      step.kind = 0;
      sendStep(step);
      return true;
    default:
      return false;
  }
}

ZSSequenceStep::ZSSequenceStep(ZSSequence& grid, int step) : grid_(grid), step_(step) {
  setTag(step);
  setAccessibility(ui::Role::Button, "Step " + std::to_string(step + 1));
}

void ZSSequenceStep::refreshLabel(const ZS_RuntimeStep& step) {
  const std::string what = step.kind == 0   ? "Rest, silence"
                           : step.kind == 2 ? "Tie, hold previous note"
                                            : ZSSequenceNote(step.semitones) + " when playing C";
  accessibility().label = "Step " + std::to_string(step_ + 1) + ", " + what;
}

bool ZSSequenceStep::accessibilityPress() {
  grid_.selectStep(std::uint64_t(step_));
  return true;
}

std::string ZSSequenceStep::accessibilityValue() const { return {}; }

// ---- the page

void ZSRoot::buildSteps() {
  sequence_ = page_->add<ZSSequence>(*this);
  sequence_->accessibility().label = "Note pattern";
  sequence_->accessibility().help =
      "Choose a step, then use Up or Down to change its note. Left and Right choose a step. Space toggles a rest.";
  // These tags identify the labels: 210 to 212 for the texts and 200 to 203 for the captions of
  // the four inputs.
  ZSLabel(*page_, "Turn Pattern on, then hold a key or press Play C to hear the pattern.", 13, true)->setTag(210);
  auto* hint = ZSLabel(*page_,
                       "Click or drag to place notes \u00B7 Space makes a rest \u00B7 Notes are shown for C; other "
                       "keys transpose the pattern.",
                       12, false);
  hint->setTag(211);
  hint->setLineBreak(ui::LineBreak::WordWrap);
  ZSLabel(*page_, "", 14, true)->setTag(212);
  const char* captions[4] = {"Action", "Note \u00B7 when playing C", "Loudness \u00B7 %", "Note length \u00B7 %"};
  for (int i = 0; i < 4; ++i) ZSLabel(*page_, captions[i], 12, false)->setTag(200 + i);

  auto* action = ZSPopup(*page_, {"Rest \u00B7 silence", "Play note", "Tie \u00B7 hold previous"}, {});
  action->setAccessibility(ui::Role::PopUpButton, "Step action");
  std::vector<std::string> notes;
  // Entry 0 is -24 and entry 48 is 24, so applyStep gets the offset back by subtracting 24 from
  // the selected index.
  for (int d = -24; d <= 24; ++d) {
    const int size = std::abs(d);
    notes.push_back(d == 0 ? ZSSequenceNote(0) + " \u00B7 played key"
                           : ZSSequenceNote(d) + " \u00B7 " + (d < 0 ? "down" : "up") + " " + std::to_string(size) +
                                 " " + (size == 1 ? "semitone" : "semitones"));
  }
  auto* note = ZSPopup(*page_, notes, {});
  note->setAccessibility(ui::Role::PopUpButton, "Step note when playing C");
  const auto field = [this](const char* label) {
    auto* f = page_->add<ui::TextField>();
    f->setFont(ui::Font::system(12));
    f->setAccessibility(ui::Role::TextField, label);
    f->setToolTip(label);
    f->onEndEditing = [this](ui::TextField&, ui::TextField::EndReason reason) {
      // Only Return applies the form. Leaving the field in another way keeps the typed text
      // without sending a command.
      if (reason == ui::TextField::EndReason::Return) applyStep();
    };
    return f;
  };
  auto* loudness = field("Step loudness, percent");
  auto* length = field("Note length, percent of the step");
  auto* apply = ZSButton(*page_, "Apply to step", [this](ui::Control&) { applyStep(); });
  action->setTag(0);
  note->setTag(1);
  loudness->setTag(2);
  length->setTag(3);
  apply->setTag(4);
  // applyStep finds the inputs by their position in this list, so the order must match its casts.
  detailControls_ = {action, note, loudness, length, apply};
}

void ZSRoot::applyStep() {
  if (detailControls_.size() < 5 || sequence_ == nullptr) return;
  auto* loudnessField = static_cast<ui::TextField*>(detailControls_[2]);
  auto* lengthField = static_cast<ui::TextField*>(detailControls_[3]);
  // The text itself is kept because it decides whether the length was edited. A stored gate of
  // 0.33333 is formatted as 33.3, and dividing that by 100 would lose digits.
  const std::string lengthText = typedText(*lengthField);
  const auto loudness = ui::parseNumber(typedText(*loudnessField));
  const auto length = ui::parseNumber(lengthText);
  if (!loudness || !length) {
    showStatus("Enter loudness and note length as percentages.");
    return;
  }
  // Zero loudness is refused because a played step is stored with a velocity of at least 1, and
  // silence has its own action.
  if (!std::isfinite(*loudness) || !std::isfinite(*length) || *loudness <= 0 || *loudness > 100) {
    showStatus("Loudness must be above 0 and at most 100%. Choose Rest for silence.");
    return;
  }
  const ZS_RuntimeStep stored = state_.patch.steps[selectedStep_];
  ZS_RuntimeStep step{};
  // The menu order matches the stored kinds: 0 for a rest, 1 for a note and 2 for a tie.
  step.kind = std::uint32_t(std::max(static_cast<ZSFlatPopup*>(detailControls_[0])->selectedIndex(), 0));
  step.semitones = static_cast<ZSFlatPopup*>(detailControls_[1])->selectedIndex() - 24;
  // 50% gives 63.5 and rounds to 64. 0.1% would round to 0, so the lower limit lifts it to 1.
  step.velocity = std::uint32_t(std::clamp<long>(std::lround(*loudness * 127 / 100), 1, 127));
  step.reserved = 0;
  // An unchanged length keeps the stored value with all its precision.
  step.gate = lengthText == ui::formatFixed(stored.gate * 100, 1) ? stored.gate : *length / 100;
  ZS_UICommand c{};
  c.kind = 5;
  c.index = std::uint32_t(selectedStep_);
  c.step = step;
  perform(c);
}

}  // namespace zendri_synth::editor
