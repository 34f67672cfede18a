// The timer, the tick, the command exchange and the full refresh.
#include <cmath>
#include <cstdio>

#include "amp/editor/editor.h"
#include "platform/plugin_io/number_text.h"
#include "platform/ui/window.h"

namespace zendri::amp::editor {

namespace {
// These requests change nothing. A user's change may therefore overtake one in flight, and
// refresh() keeps the controls enabled while one is running.
bool read_only(const std::string& op) { return op == "device.overview" || op == "library.list" || op == "preset.list"; }
}  // namespace

// The peak levels are not compared, so moving meters alone do not cause a full refresh. A NaN
// value is unequal to itself and counts as a change.
bool same_readback(const zendri_amp_readback& a, const zendri_amp_readback& b) {
  if (a.availability != b.availability || a.latency_frames != b.latency_frames || a.flags != b.flags ||
      a.requested != b.requested || a.applied != b.applied || a.settled != b.settled ||
      a.parameter_generation != b.parameter_generation || a.drain_frames != b.drain_frames ||
      a.receipt_overflow != b.receipt_overflow || a.automation_mask != b.automation_mask ||
      a.gesture_mask != b.gesture_mask)
    return false;
  for (int i = 0; i < 19; ++i)
    if (!(a.values[i] == b.values[i])) return false;
  return true;
}

// refresh() shows a nonempty notice in place of the normal status line, so the text stays until
// something clears or replaces it.
void ZAEditor::showNotice(const std::string& text) {
  notice = text;
  changed();
  status->setText(text);
  status->postAccessibility(ui::AccessibilityNote::ValueChanged);
}

bool ZAEditor::edit(std::uint32_t id, float value, std::uint32_t kind, std::uint64_t gesture) {
  if (client.edit(client.context, id, value, kind, gesture) != 0) {
    showNotice("Control queue is busy. Your last applied sound is kept.");
    return false;
  }
  if (!notice.empty()) {
    notice.clear();
    changed();
  }
  // The end of a gesture makes a new overview due on the next idle tick instead of after the usual
  // wait.
  if (kind == 2) tickCount = 0;
  return true;
}

bool ZAEditor::send(const Json& request, std::int32_t* status) {
  const std::string text = request.dump();
  *status = client.command(client.context, text.data(), std::uint32_t(text.size()));
  return *status == 0;
}

void ZAEditor::submit(const Json& request) {
  const std::string op = safe(member(request, "op"));
  if (op == "library.list") {
    // Listings wait in the queue, up to kMaxQueuedListings, instead of competing with a change in
    // progress. The tick() below may send one at once.
    if (queue.size() < kMaxQueuedListings) queue.push_back(request);
    changed();
    tick();
    return;
  }
  // Collects a finished reply first, so that a completed command does not block this one. Handling
  // it may submit a follow-up, as library.step does, which is why awaiting is tested afterwards.
  consumeReply();
  if (awaiting && !read_only(currentOperation)) {
    showNotice("The previous request is still working. Try this change again when it finishes.");
    return;
  }
  std::int32_t st = 0;
  if (!send(request, &st)) {
    showNotice(st == 3 ? "The amp is busy. This change was not accepted; try again." : "The requested change was refused.");
    return;
  }
  // The accepted command takes the place of a read still in flight. That read goes back to the
  // front of the queue, unless an equal one is waiting, so its answer is not lost.
  if (awaiting && read_only(currentOperation) && !currentRequest.is_null() &&
      std::find(queue.begin(), queue.end(), currentRequest) == queue.end())
    queue.push_front(currentRequest);
  awaiting = true;
  currentOperation = op;
  currentRequest = request;
  showNotice(op.rfind("preset.save", 0) == 0 ? "Saving…" : "Working…");
  refresh();
}

// Reads in two calls: one without a buffer to learn the length, then one to fetch the text. Status
// 3 means no reply yet. A length outside 1 to kMaxReplyLength ends the wait with a notice.
void ZAEditor::consumeReply() {
  if (!awaiting) return;
  std::uint32_t length = 0;
  const std::int32_t st = client.reply(client.context, nullptr, 0, &length);
  if (st == 3) return;
  if (st == 5 && length >= 1 && length <= kMaxReplyLength) {
    std::string buffer(length, '\0');
    std::uint32_t got = length;
    if (client.reply(client.context, buffer.data(), length, &got) != 0) return;
    // The length counts a terminating byte, which is cut off before parsing: a reply of "{}" is
    // reported as 3.
    buffer.resize(length - 1);
    // op is copied and awaiting cleared before result() runs, because result() may submit another
    // command that overwrites currentOperation and sets awaiting again.
    const std::string op = currentOperation;
    awaiting = false;
    changed();
    // A plain parse, not the content layer's bounded one: the reply is the
    // native library's own text, already capped at kMaxReplyLength, and the
    // editor links no content code; what does not parse is one notice.
    Json reply = Json::parse(buffer, nullptr, false);
    if (!reply.is_object()) showNotice("The command returned an invalid response.");
    else result(reply, op);
    return;
  }
  awaiting = false;
  changed();
  showNotice("Could not read the command result.");
}

bool ZAEditor::anyKnobTracking() const {
  if (gain->tracking) return true;
  for (const ZAParameter* p : parameters)
    if (p->knob->tracking) return true;
  return false;
}

void ZAEditor::tick() {
  // submit() may call this without a running timer, so the visibility test applies only while the
  // timer runs.
  if (timer_.isValid()) {
    ui::Window* w = window();
    if (!shown || isHiddenOrHasHiddenAncestor() || !w || !w->isVisible() || w->isMiniaturized() || w->isOccluded()) {
      shutdown();
      return;
    }
  }
  zendri_amp_readback rb{};
  rb.size = sizeof(rb);
  if (client.read(client.context, &rb) == 0) {
    // A different applied value means the sound has changed, so an overview becomes due. If the
    // read fails, the last readback is kept.
    if (rb.applied != applied.applied) tickCount = 0;
    applied = rb;
  }
  consumeReply();
  // Sends at most one queued command per tick, and none during a knob drag or while a reply is
  // outstanding. Replies were consumed above, so a follow-up can go out in the same tick.
  if (!anyKnobTracking() && !awaiting) {
    if (queue.empty()) {
      // Counts idle ticks only. At 30 ticks a second, one overview per 15 means about two a
      // second, and a count reset to 0 asks at once.
      const std::uint64_t t = tickCount++;
      if (t % 15 == 0) {
        queue.push_back({{"op", "device.overview"}});
        changed();
      }
    }
    if (!queue.empty()) {
      std::int32_t st = 0;
      const Json request = queue.front();
      if (send(request, &st)) {
        queue.pop_front();
        awaiting = true;
        currentOperation = safe(member(request, "op"));
        currentRequest = request;
        // Status 3 leaves the request at the front for another try on the next tick. Any other
        // refusal removes it, or it would block the requests behind it.
        changed();
      } else if (st != 3) {
        queue.pop_front();
        showNotice("The requested change was refused.");
      }
    }
  }
  ++quietTicks;
  // A full refresh runs when the inputs or the readback differ from those last drawn, or on the
  // 30th quiet tick; otherwise the meters alone are updated.
  if (quietTicks < 30 && refreshInputs() == refreshedInputs_ && same_readback(applied, refreshedState)) refreshMeters();
  else refresh();
}

void ZAEditor::start() {
  ui::Window* w = window();
  if (!shown || isHidden() || !w || !w->isVisible() || w->isOccluded() || w->isMiniaturized()) return;
  // At this value the tick() below performs a full refresh even if nothing seems to have changed
  // while the editor was out of view.
  quietTicks = 30;
  if (!timer_.isValid()) timer_.start(1.0 / 30, true, [this] { tick(); }, 0.003);
  tick();
}

void ZAEditor::shutdown() {
  gain->tracking = false;
  timer_.invalidate();
  // Drags still open are ended here, so that their gestures do not stay open once the editor
  // stops.
  for (ZAParameter* p : parameters)
    if (p->knob->tracking) {
      p->end();
      p->knob->tracking = false;
    }
  if (ui::Window* w = window())
    if (w->firstResponder() && (w->firstResponder() == this || w->firstResponder()->isDescendantOf(this)))
      w->makeFirstResponder(nullptr);
}

// Holds what refresh() depends on besides the readback. Any new state it draws must show up here,
// for instance through inputsVersion_, or the change may wait for the 30-tick refresh.
ZAEditor::Inputs ZAEditor::refreshInputs() const {
  return {inputsVersion_, awaiting, light, advanced, advancedPage, queue.size(), parameters.size(), anyKnobTracking()};
}

namespace {
std::string meter(const char* prefix, float a, float b) {
  const float peak = std::max(a, b);
  // Zero has no logarithm, and a NaN peak fails this test too. A peak of 0.5 gives about -6.0 dB.
  if (!(peak > 0)) return std::string(prefix) + "−∞ dB";
  return number_text::format("%s%5.1f dB", prefix, 20 * std::log10(double(peak)));
}
}  // namespace

void ZAEditor::refreshMeters() {
  std::string in = meter("IN   ", applied.input_peak[0], applied.input_peak[1]);
  std::string out = meter("OUT  ", applied.output_peak[0], applied.output_peak[1]);
  if (in != inMeter->text()) inMeter->setText(std::move(in));
  if (out != outMeter->text()) outMeter->setText(std::move(out));
}

void ZAEditor::refreshStepping(const Json& catalogue, const Json& asset, ZAButton* previous, ZAButton* next, bool ready) {
  const Json& entries = member(catalogue, "entries");
  const std::size_t n = entries.is_array() ? entries.size() : 0;
  const std::string sha = safe(member(asset, "sha256"));
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < n; ++i)
    if (!sha.empty() && safe(member(entries[i], "sha256")) == sha) {
      found = i;
      break;
    }
  const std::uint64_t total = unsigned_of(member(catalogue, "total")), nextOffset = unsigned_of(member(catalogue, "next"));
  // The asset has a full 64-character hash but is not on the loaded page, and more entries exist
  // than are loaded. Both directions are then allowed.
  const bool outside = !found && sha.size() == 64 && total > n;
  // A "next" beyond n shows that the page is not the first: with 128 entries and next 256, even
  // index 0 has something before it.
  previous->setEnabled(ready && (outside || (found && (*found > 0 || nextOffset > n))));
  next->setEnabled(ready && (outside || (found && (*found + 1 < n || nextOffset < total))));
}

void ZAEditor::refresh() {
  refreshing = true;
  const zendri_amp_readback state = applied;
  const Json& preset = member(overview, "preset");
  const Json& device = member(overview, "device");
  // live needs a writable, applied sound. ready also needs no change in flight and a settled
  // request, because it guards the controls that send commands.
  const bool live = !(state.flags & ZENDRI_AMP_READBACK_READ_ONLY) && state.applied != 0;
  const bool ready = live && (!awaiting || read_only(currentOperation)) && state.requested == state.settled;

  const Json& name = member(preset, "name");
  title->setText(name.is_string() ? name.get<std::string>() : "Clean");
  title->setToolTip(title->text());
  edited->setText(truthy(member(preset, "modified")) ? "Edited" : "");

  std::string line;
  if (!notice.empty()) {
    line = notice;
  } else {
    // Later tests overwrite earlier ones, so the order sets priority: a refused control change
    // outranks library messages, which outrank a failed load and the preset's own error.
    if (state.flags & ZENDRI_AMP_READBACK_READ_ONLY) line = "This sound was saved by a newer version. It is preserved unchanged.";
    else if (state.requested != state.settled) line = "Loading sound…";
    else if (state.availability == 1) line = "Ready to play";
    else line = "Amp resources unavailable. Load an amp and cabinet, or relink the saved files.";
    if (!safe(member(preset, "error")).empty()) line = safe(member(preset, "error"));
    if (unsigned_of(member(device, "failed_ticket")) != 0) {
      line = "Change not applied; the previous sound is kept.";
      std::string details;
      for (auto [label, key] : {std::pair{"Amp", "load_error"}, {"Cabinet", "ir_error"}}) {
        const std::string t = safe(member(device, key));
        if (t.empty() || t == "prepared") continue;
        details += (details.empty() ? "" : " · ") + std::string(label) + ": " + t;
      }
      if (!details.empty()) line += " " + details;
    }
    const Json& library = member(overview, "library");
    if (!safe(member(library, "settings_error")).empty()) line = "Library settings: " + safe(member(library, "settings_error"));
    else if (state.availability != 1 && truthy(member(library, "scanning"))) line = "Scanning amps and cabinets…";
    if (state.flags & ZENDRI_AMP_READBACK_REFUSED) line = "A control change was refused. The last valid sound is kept.";
  }
  status->setText(line);

  const bool pending = truthy(member(preset, "pending"));
  undo->setEnabled(ready && unsigned_of(member(preset, "undo")) != 0 && !pending);
  redo->setEnabled(ready && unsigned_of(member(preset, "redo")) != 0 && !pending);
  for (ZAButton* b : {exportButton, save, revert, keep, preview}) b->setEnabled(ready);
  const bool previewing = truthy(member(preset, "preview"));
  revert->setHidden(!previewing);
  keep->setHidden(!previewing);
  preview->setHidden(previewing);

  // The readback holds 19 values, so a larger index is given 0 instead of reading past the array.
  for (ZAParameter* p : parameters) p->refresh(p->index < 19 ? state.values[p->index] : 0.f, live);
  gain->light = light;
  gain->setNeedsDisplay();

  bypass->setState(state.values[2] != 0 ? 1 : 0);
  bypass->setTitle(state.values[2] != 0 ? "Bypassed" : "Bypass");
  cabinet->setState(state.values[10] != 0 ? 1 : 0);
  gate->setState(state.values[3] != 0 ? 1 : 0);
  calibration->setState(state.values[11] != 0 ? 1 : 0);
  compensation->setState(state.values[13] != 0 ? 1 : 0);

  // These three go through edit() and need no free command slot, so they stay usable while a sound
  // loads.
  for (ui::Control* c : std::initializer_list<ui::Control*>{bypass, gate, compensation}) c->setEnabled(live);
  for (ui::Control* c : std::initializer_list<ui::Control*>{cabinet, calibration, channel, quality, origin, amps, cabinets,
                                                             loadAmp, loadIR, presets, relinkAmp, relinkIR, libraryButton,
                                                             gain, gainChoice})
    c->setEnabled(ready);

  const bool modelBuiltIn = truthy(member(member(preset, "model"), "built_in"));
  const bool irBuiltIn = truthy(member(member(preset, "ir"), "built_in"));
  relinkAmp->setHidden(modelBuiltIn);
  relinkIR->setHidden(irBuiltIn);
  exportButton->setHidden(modelBuiltIn || irBuiltIn);

  presetPrevious->setEnabled(ready && ZAPresetNeighbor(overview, userPresets, -1).has_value());
  presetNext->setEnabled(ready && ZAPresetNeighbor(overview, userPresets, +1).has_value());
  refreshStepping(models, member(preset, "model"), ampPrevious, ampNext, ready);
  refreshStepping(irs, member(preset, "ir"), irPrevious, irNext, ready);

  const Json& ch = member(device, "channel");
  // The limit is applied to the 64-bit value before it is narrowed to int, so a channel of 7
  // selects item 2.
  channel->selectItem(int(std::min<std::uint64_t>(unsigned_of(ch), 2)));
  quality->selectItem(safe(member(device, "quality")) == "lite" ? 1 : 0);
  origin->selectItem(int(std::min<std::uint64_t>(unsigned_of(member(device, "cabinet_origin")), 2)));

  refreshMeters();
  const ui::Color text = ZAColor(light, 0.86, 0.18);
  // The common colour goes on first; the accents below then replace it for four of these labels.
  for (ui::Label* l : {brand, title, status, edited, ampLabel, irLabel, gainLabel, detail, inMeter, outMeter})
    l->setColor(ui::ColorPair{text, text});
  const ui::Color a1 = ZAAccent(light, 1), a2 = ZAAccent(light, 2), a3 = ZAAccent(light, 3);
  gainLabel->setColor(ui::ColorPair{a1, a1});
  ampLabel->setColor(ui::ColorPair{a1, a1});
  irLabel->setColor(ui::ColorPair{a2, a2});
  edited->setColor(ui::ColorPair{a3, a3});
  refreshAdvanced();

  refreshing = false;
  // Records the state that was drawn, together with the inputs after all writes, as the baseline
  // for the comparison in tick().
  refreshedState = state;
  refreshedInputs_ = refreshInputs();
  quietTicks = 0;
}

}  // namespace zendri::amp::editor
