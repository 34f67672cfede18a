// The editor's conversation with its endpoint: the refresh that shows the
// latest frame, and the action that turns a control into one command.
#include <cmath>
#include <cstring>
#include <filesystem>

#include "compressor/editor/editor.h"
#include "compressor/editor/theme.h"
#include "compressor/presets.h"
#include "platform/ui/window.h"

namespace zendri::compressor::editor {

namespace {

constexpr const char* kRuntimeRejection = "Change rejected by the runtime. Applied controls show the current sound.";
constexpr const char* kPresetHelpTail = " Choosing a preset previews it. Keep accepts it; Return restores your previous sound.";
constexpr const char* kCustomHelp =
    "Your edited sound. Choose a preset category to explore starting points, or Save As to keep your own.";

std::string g4(double v) { return ui::formatGeneral(v, 4); }

// Covers the frame fields beyond the parameter values that should cause a control update. Values,
// history and result are left out because refresh() handles those three itself. The preset array
// is compared over its full size, so bytes after the terminator also count as a change.
bool controls_differ(const Frame& a, const Frame& b) {
  return a.pending != b.pending || a.preview != b.preview || a.dirty != b.dirty || a.slot != b.slot ||
         std::memcmp(a.preset, b.preset, sizeof a.preset) != 0 || a.can_undo != b.can_undo ||
         a.sound.latency != b.sound.latency || a.sound.monitor != b.sound.monitor ||
         a.sound.configuration.status != b.sound.configuration.status ||
         a.sound.configuration.applied.main.sample_rate != b.sound.configuration.applied.main.sample_rate ||
         a.sound.routing.external_missing != b.sound.routing.external_missing ||
         a.sound.routing.connected != b.sound.routing.connected;
}

// Returns the menu position of the item carrying this tag, or -1. Position and tag differ because
// headers and separators take up positions too.
int item_with_tag(const ui::PopUpButton& p, std::int64_t tag) {
  for (int i = 0; i < p.itemCount(); ++i) {
    const ui::MenuItem& it = p.menu().items[std::size_t(i)];
    if (!it.separator && it.tag == tag) return i;
  }
  return -1;
}

}  // namespace

// Pulls one frame, decides what changed against state_, and only then stores it. The history plot
// and the controls are updated separately, so a tick that brings only new history leaves the
// controls alone. showResult() also calls this right after a command.
void ZCVstEditor::refresh() {
  if (panel() == nullptr) return;
  Frame f = Frame::initial();
  // A failed read returns before anything is stored, so state_ and the controls keep the last good
  // frame.
  if (!endpoint_.read(f)) return;
  bool soundChanged = false;
  for (std::size_t i = 0; i < parameter_count && !soundChanged; ++i)
    soundChanged = f.sound.values[i] != state_.sound.values[i];
  // Runs on each successful read, not just when the sound changed, and is given the time in
  // seconds as well as the history.
  const bool historyChanged = historyDisplay_.update(f.history, static_cast<double>(monotonic_ns()) / 1e9);
  // Must be worked out before state_ is overwritten below, or the new frame would be compared with
  // itself.
  const bool update = soundChanged || controlsDirty_ || controls_differ(f, state_);
  state_ = f;
  // Codes 0 and 5 are not rejections. This sits before the early return because controls_differ()
  // ignores result, so a frame that differs only in its result still shows the message.
  if (f.result != 0 && f.result != 5) error_->setText(kRuntimeRejection);

  if (historyChanged) {
    history_->samples = historyDisplay_.samples();
    history_->mode = historyDisplay_.mode();
    history_->setNeedsDisplay();
    const HistoryFrame& s = history_->samples;
    if (history_->mode == HistoryDisplay::kPaused) {
      history_->accessibilityText = "History paused. Resumes with incoming sound.";
    } else if (history_->mode == HistoryDisplay::kLive && s.count > 0) {
      // The newest point is the last one filled; the count > 0 test above keeps this index valid.
      const HistoryPoint& p = s.points[s.count - 1];
      history_->accessibilityText = "Input " + peak_dbfs_text(p.input) + " dBFS, output " + peak_dbfs_text(p.output) +
                                    " dBFS, maximum wet reduction " + ui::formatFixed(p.reduction, 1) + " dB";
    } else {
      history_->accessibilityText = "Waiting for incoming sound.";
    }
  }
  if (!update) return;
  controlsDirty_ = false;
  updateControls(state_, soundChanged);
}

// Copies one frame into the controls. Many setters run only when the shown value differs, and a
// text field being typed in is left alone, since refreshes keep arriving while the user works.
bool ZCVstEditor::updateControls(const Frame& s, bool) {
  const bool pending = s.pending;
  const Values& v = s.sound.values;
  for (auto& [id, field] : entries_) {
    const Descriptor* d = descriptor(id);
    // Parameter ids start at 1 while the value array starts at 0, hence the id - 1 here and below.
    const double value = v[id - 1];
    double n = 0;
    // A value that cannot be normalized puts the slider at its left end instead of leaving n
    // undefined.
    if (normalize(id, value, n) != 0) n = 0;
    ZCVstKeyboardSlider* slider = sliders_.at(id);
    slider->setValue(n);
    const bool enabled = d->automatable && !pending;
    slider->setEnabled(enabled);
    field->setEnabled(enabled);
    // Only the two filters read "Off", and only at exactly 0. Fractions are shown in percent, so
    // 0.25 becomes "25". Four significant digits turn 12000 into "1.2e+04".
    const std::string text = (id == param::highpass_hz || id == param::lowpass_hz) && value == 0
                                 ? std::string("Off")
                                 : g4(d->unit == "fraction" ? value * 100 : value);
    if (!field->isEditing() && field->text() != text) field->setText(text);
  }

  if (curve_->values != v) {
    curve_->values = v;
    curve_->setNeedsDisplay();
  }

  const auto presets = factory_presets();
  const std::size_t count = presets.size();
  // Tag count, one past the last preset, belongs to the "Custom" item. It stays chosen when the
  // frame names no known preset.
  std::size_t wanted = count;
  // The bounded length keeps the scan inside the array even if it has no terminator. Comparing
  // sizes first stops an id from matching a longer one that begins with it.
  const std::size_t length = strnlen(s.preset, sizeof s.preset);
  for (std::size_t i = 0; i < count; ++i)
    if (presets[i].id.size() == length && std::memcmp(presets[i].id.data(), s.preset, length) == 0) wanted = i;
  // Edited sound is no longer the named preset, so it shows as "Custom". During a preview the
  // preset name stays, even with dirty set.
  if (s.dirty && !s.preview) wanted = count;
  const int index = item_with_tag(*preset_, static_cast<std::int64_t>(wanted));
  if (index >= 0 && preset_->selectedIndex() != index) preset_->selectItem(index);
  preset_->setEnabled(!pending);
  preset_->setToolTip((wanted < count ? std::string(presets[wanted].description) : std::string(kCustomHelp)) +
                      kPresetHelpTail);
  preset_->accessibility().help = preset_->toolTip();

  const bool previewing = s.preview && !pending;
  // Return and Keep are switched together, so the state of one stands for both. Code that enables
  // just one of them would break this test.
  if (returnButton_->isEnabled() != previewing) {
    returnButton_->setEnabled(previewing);
    keepButton_->setEnabled(previewing);
  }
  if (comparison_->selectedSegment() != static_cast<int>(s.slot)) comparison_->setSelectedSegment(static_cast<int>(s.slot));
  // The opposite condition on preview: A/B and Copy are off during a preview, and all four buttons
  // are off while a change is pending.
  const bool comparing = !s.preview && !pending;
  if (comparison_->isEnabled() != comparing) {
    comparison_->setEnabled(comparing);
    copyButton_->setEnabled(comparing);
  }
  copyButton_->setTitle(s.slot == 0 ? "A → B" : "B → A");

  bypass_->setState(v[param::bypass - 1] != 0 ? ui::Button::On : ui::Button::Off);
  bypass_->setEnabled(!pending);
  const int source = static_cast<int>(v[param::source - 1]);
  if (source_->selectedIndex() != source) source_->selectItem(source);
  source_->setEnabled(!pending);

  // While a change is pending the field shows the requested lookahead, so the typed value does not
  // jump back. With 3.5 requested and 1 applied it reads "3.5", then whatever is applied once
  // pending clears.
  const double lookahead =
      pending ? s.sound.configuration.requested.lookahead_ms : s.sound.configuration.applied.lookahead_ms;
  if (!lookahead_->isEditing() && lookahead_->text() != g4(lookahead)) lookahead_->setText(g4(lookahead));
  lookahead_->setEnabled(!pending);

  const std::string samples = std::to_string(s.sound.latency);
  // The rate is shown in kHz with three significant digits, so 44100 reads "44.1".
  latency_->setText(s.sound.configuration.status == ConfigurationSnapshot::kWaiting
                        ? "Pending host restart\nApplied " + samples + " samples"
                        : samples + " samples @ " + ui::formatGeneral(s.sound.configuration.applied.main.sample_rate / 1000, 3) +
                              " kHz");
  sidechainStatus_->setText(
      v[param::source - 1] == 0
          ? "Internal detector · follows main input\nSet threshold for your source level; presets are starting points."
      : s.sound.routing.connected
          ? "External detector · key input connected\nThe host owns sidechain routing."
          : "External requested · no key input connected\nRoute a source in your host; detector receives silence.");

  // A click selects the segment before the mode is applied, so the colour
  // follows the applied mode rather than only a change of selection.
  const ui::ColorPair monitorBezel = s.sound.monitor != kMonitorNormal ? palette::monitor_active() : palette::accent();
  if (monitoring_->selectedSegment() != s.sound.monitor || monitoring_->selectedBezel().dark != monitorBezel.dark) {
    monitoring_->setSelectedSegment(s.sound.monitor);
    monitoring_->setSelectedBezel(monitorBezel);
  }

  // Joins three facts, for example "Applied · Working sound * · No audio received". The star marks
  // a dirty sound, and an end_sample of 0 means that no audio has arrived.
  receipt_->setText(std::string(pending ? "Waiting for audio / host" : "Applied") + " · " +
                    (s.preview ? "Preset preview" : "Working sound") + (s.dirty ? " *" : "") + " · " +
                    (s.sound.meters.end_sample != 0 ? "Audio history" : "No audio received"));

  // One flag drives both Undo and Redo. The buttons are found by tag among the panel's direct
  // subviews, so moving them into a nested view would leave them out.
  const bool undoable = s.can_undo && !pending && !s.preview;
  for (const auto& sub : panel_->subviews())
    if (auto* b = dynamic_cast<ui::Button*>(sub.get()); b != nullptr && (b->tag() == tag::undo || b->tag() == tag::redo))
      b->setEnabled(undoable);
  return true;
}

// The common end of each command and of each refusal made here before sending. It sets the error
// line, then refreshes at once, so a pending change locks the controls without waiting for the
// next tick.
void ZCVstEditor::showResult(int code) {
  if (panel() == nullptr) return;
  // A refused value must not stay in the control that offered it: the next
  // refresh rewrites every control from the frame even when it is unchanged.
  if (code != 0 && code != 5) controlsDirty_ = true;
  // Written before refresh() so that a rejection reported in the frame can still replace this
  // text.
  error_->setText(code == 0 || code == 5
                      ? std::string()
                      : "Edit rejected (" + std::to_string(code) +
                            "). Check the range, or resolve the pending configuration / preset preview.");
  refresh();
}

void ZCVstEditor::send(const Command& command) { showResult(endpoint_.send(command)); }

// Sends the threshold in dB as given, with no range check here; a refusal comes back as the
// endpoint's result code.
void ZCVstEditor::graphThreshold(double threshold_db) {
  Command c = Command::of(Command::kEdit);
  c.edit_count = 1;
  c.edits[0] = {param::threshold_db, 0, threshold_db};
  send(c);
}

void ZCVstEditor::controlTextDidEndEditing(ui::View& field) { action(field); }

// Routes a control by its tag. Tags from 1 to parameter_count are parameter ids, so the tag
// constants must stay outside that range. A sender inside it must be a slider or a text field,
// because the else branch casts without checking.
void ZCVstEditor::action(ui::View& sender) {
  if (panel() == nullptr) return;
  const auto t = static_cast<int>(sender.tag());
  if (t >= 1 && t <= static_cast<int>(parameter_count)) {
    const auto id = static_cast<Parameter>(t);
    double value = 0;
    int status = 0;
    if (auto* slider = dynamic_cast<ui::Slider*>(&sender)) {
      status = plain_value(id, slider->value(), value);
    } else {
      std::string text = static_cast<ui::TextField&>(sender).text();
      // A bare number in a percent field means percent: "50" becomes "50 %" and parses to 0.5, the
      // same as when the user types the sign.
      if (descriptor(id)->unit == "fraction" && text.find('%') == std::string::npos) text += " %";
      status = parse_value(id, text, value);
    }
    if (status != 0) return showResult(status);
    Command c = Command::of(Command::kEdit);
    c.edit_count = 1;
    c.edits[0] = {id, 0, value};
    return send(c);
  }
  switch (t) {
    case tag::theme: return useDark(theme_->selectedIndex() == 1);
    case tag::page: return showAdvanced(page_->selectedSegment() == 1);
    case tag::preset:
    case tag::previous:
    case tag::next: return choosePreset(t);
    case tag::return_preview: return send(Command::of(Command::kReturnPreview));
    case tag::keep: return send(Command::of(Command::kKeepPreview));
    case tag::comparison: {
      Command c = Command::of(Command::kSelectSlot);
      // A selection of -1 would turn into a huge unsigned index, so it is raised to 0 first.
      c.index = static_cast<std::uint32_t>(std::max(comparison_->selectedSegment(), 0));
      return send(c);
    }
    case tag::copy: return send(Command::of(Command::kCopyToOther));
    case tag::bypass:
    case tag::source: {
      Command c = Command::of(Command::kEdit);
      c.edit_count = 1;
      c.edits[0] = t == tag::bypass ? Edit{param::bypass, 0, bypass_->state() == ui::Button::On ? 1.0 : 0.0}
                                    : Edit{param::source, 0, static_cast<double>(std::max(source_->selectedIndex(), 0))};
      return send(c);
    }
    case tag::lookahead: {
      // One number and nothing after it.
      const std::string text = lookahead_->text();
      double ms = 0;
      const char* first = text.c_str();
      while (*first == ' ' || *first == '\t') ++first;
      const FromCharsResult r = from_chars_double(first, text.c_str() + text.size(), ms);
      // The parse must stop exactly at the end of the text. "2.5ms" stops at the m and is refused
      // with code 1 before any command is built.
      if (r.error != kParseOk || r.ptr != text.c_str() + text.size()) return showResult(1);
      Command c = Command::of(Command::kLookahead);
      c.lookahead_ms = ms;
      return send(c);
    }
    case tag::monitoring: {
      Command c = Command::of(Command::kMonitor);
      c.index = static_cast<std::uint32_t>(std::max(monitoring_->selectedSegment(), 0));
      return send(c);
    }
    case tag::save_as:
    case tag::import_file:
    case tag::export_file: return runFilePanel(t);
    case tag::undo: return send(Command::of(Command::kUndo));
    case tag::redo: return send(Command::of(Command::kRedo));
    default: return showResult(2);
  }
}

// Turns a menu choice or a Previous/Next step into one preview command. The menu itself is not
// moved here; the refresh after the send does that from the frame.
void ZCVstEditor::choosePreset(int t) {
  const auto count = static_cast<std::int64_t>(factory_presets().size());
  const ui::MenuItem* selected = preset_->selectedItem();
  std::int64_t choice = selected != nullptr ? selected->tag : -1;
  if (t != tag::preset) {
    const int items = preset_->itemCount();
    int i = std::max(preset_->selectedIndex(), 0);
    // At most one full turn, so a menu without a usable preset cannot loop forever; choice then
    // keeps the selected item's tag.
    for (int n = 0; n < items; ++n) {
      // Adding items - 1 steps back by one without going negative: with 10 items, position 0 goes
      // to 9.
      i = (i + (t == tag::next ? 1 : items - 1)) % items;
      const ui::MenuItem& it = preset_->menu().items[std::size_t(i)];
      if (!it.separator && it.enabled && it.tag >= 0 && it.tag < count) {
        choice = it.tag;
        break;
      }
    }
  }
  // Refuses "Custom", whose tag equals count, and an empty selection, which is -1.
  if (choice < 0 || choice >= count) return showResult(1);
  Command c = Command::of(Command::kPreviewPreset);
  c.index = static_cast<std::uint32_t>(choice);
  send(c);
}

void ZCVstEditor::runFilePanel(int t) {
  ui::FilePanel p;
  p.save = t != tag::import_file;
  p.extensions = {"zcmp"};
  p.nameField = "My Compressor.zcmp";
  if (t == tag::save_as) {
    const std::string folder = personal_preset_folder();
    if (!folder.empty()) {
      std::error_code ec;
      // Creation errors are ignored on purpose of the check that follows: the folder is offered
      // only if it really exists, otherwise the panel gets no starting directory.
      std::filesystem::create_directories(folder, ec);
      if (std::filesystem::is_directory(folder, ec)) p.directory = folder;
    }
  }
  const std::uint32_t kind =
      t == tag::save_as ? Command::kSaveFile : t == tag::import_file ? Command::kImportFile : Command::kExportFile;
  // The panel may answer after the editor is gone, and the callback holds a plain this. The weak
  // pointer has to be tested before any member is touched.
  std::weak_ptr<void> alive = alive_;
  ui::showFilePanel(p, panel_->window(), [this, alive, kind](ui::FilePanelResult r) {
    if (alive.expired() || !r.ok) return;  // cancelled: nothing sent, nothing shown
    const std::string& path = r.paths.empty() ? std::string() : r.paths.front();
    Command c = Command::of(kind);
    // A path as long as the array is refused too, because the copy below includes the terminating
    // null.
    if (path.empty() || path.size() >= sizeof c.path) return showResult(4);
    std::memcpy(c.path, path.c_str(), path.size() + 1);
    send(c);
  });
}

}  // namespace zendri::compressor::editor
