// The root view's refresh: polls the controller and brings every control,
// text and curve in line with the instance, doing almost nothing on a tick
// with nothing new.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "eq/editor/text.h"
#include "eq/editor/view.h"
#include "platform/ui/window.h"

namespace zendri::eq::editor {

namespace {

// Controls that are not text fields count as not being edited.
bool being_edited(ui::View* v) {
    auto* t = dynamic_cast<ui::TextField*>(v);
    return t && t->isEditing();
}

}  // namespace

// Runs on each timer tick and after each user action. It polls, settles what has ended or needs
// renewing, decides whether the curves changed, and returns early if nothing shown would differ.
// Past that point it writes all the controls for the selected band. The last... members hold what
// was shown before and are updated only after the comparisons that use them.
void ZEQView::refresh() {
    if (closed || !model) return;
    Controller& c = *model;
    // The previous observation, kept only for the fields compared below.
    struct Previous {
        uint64_t epoch, applied_generation;
        uint32_t remaining_ramps, topology_frames, selected, main_channels, detector_available, valid_observations,
            sidechain_channels;
        uint64_t audition_owner;
        double sample_rate;
        std::array<double, kBandCount> detector_level;
    } prev{c.observation.epoch, c.observation.applied_generation, c.observation.remaining_ramps,
           c.observation.topology_frames, c.observation.selected, c.observation.main_channels,
           c.observation.detector_available, c.observation.valid_observations, c.observation.sidechain_channels,
           c.observation.audition_owner, c.observation.sample_rate, {}};
    std::memcpy(prev.detector_level.data(), c.observation.detector_level, sizeof prev.detector_level);
    // The poll overwrites the observation in place, so the values to compare had to be copied out
    // before it.
    c.poll();
    const ZEQ_Observation& obs = c.observation;
    const uint32_t D = c.selected;
    const double now = ui::RunLoop::main().now();

    // Only the step from owned to not owned counts. A solo just requested may not have an owner
    // yet and must not be taken for one that ended.
    if (prev.audition_owner != 0 && obs.audition_owner == 0) {
        listenDetector->setState(ui::Button::Off);
        listenBand->setState(ui::Button::Off);
        if (soloLatched) {
            soloLatched = false;
            message = "Solo ended";
            setNeedsDisplay();
        }
    }
    // Ends the wheel gesture that scrollField left open. Exactly 0.35 s is not yet enough.
    if (scrolling && now - lastScroll > 0.35) {
        scrolling = false;
        c.end_drag();
    }
    // Learning can be over while its gesture is still open, so the report waits for both.
    if (wasLearning && !c.learning && c.gesture == 0) {
        wasLearning = false;
        setNeedsDisplay();
        message = c.learned ? format("Duck peaks set on band %u: cuts up to 3 dB when it goes above %.1f dBFS. Change "
                                     "Range for more or less.",
                                     c.learn_band + 1, c.learned_threshold)
                            : format("Duck peaks set on band %u at \u221224 dBFS because nothing was playing. Play the "
                                     "harsh part and click Duck peaks again, or set Threshold.",
                                     c.learn_band + 1);
    }
    // The runtime ends an audition by itself, so a latched solo is asked for again when less than
    // 2.5 s of hold remain, 120000 frames at 48 kHz. The 0.25 s pause avoids a request on every
    // tick while the new hold is not yet visible. A changed selection does not wait.
    if (soloLatched && (soloSlot != D || (double(obs.audition_hold_frames) < 2.5 * obs.sample_rate &&
                                          now - soloRenewed >= 0.25))) {
        const ZEQ_Status s = c.audition(1);
        // After a refusal soloSlot and soloRenewed stay as they were, so the next refresh tries
        // again.
        if (s == ZEQ_STATUS_APPLIED || s == ZEQ_STATUS_QUEUED) {
            soloSlot = D;
            soloRenewed = now;
            setNeedsDisplay();
        }
    }
    bool dynamic_changed = false;
    for (uint32_t b = 0; b < kBandCount; ++b) {
        dynamic_changed = dynamic_changed || lastDynamic[b] != obs.dynamic_gain[b];
        // Stored for every band, even once a change has been found; otherwise the later bands
        // would seem changed on the next tick.
        lastDynamic[b] = obs.dynamic_gain[b];
    }
    // The ramp and transition counts are the previous ones, so the tick on which they reach zero
    // still draws the final curve. A drawCount of zero forces the first drawing.
    const bool curves = obs.epoch != prev.epoch || obs.sample_rate != prev.sample_rate ||
                        obs.main_channels != prev.main_channels || obs.generation != lastGeneration ||
                        dynamic_changed || obs.applied_generation != prev.applied_generation ||
                        prev.remaining_ramps != 0 || prev.topology_frames != 0 || D != lastSelected || drawCount == 0;
    if (curves) {
        response.update(obs, D);
        setNeedsDisplay();
    }
    if (c.spectrum.serial != lastSpectrum) {
        // A new spectrum needs a repaint but no new response curves.
        lastSpectrum = c.spectrum.serial;
        setNeedsDisplay();
    }
    updateEmptyHint();
    // Worked out here because the values it compares are overwritten below, while applyTheme runs
    // last.
    const bool restyle = lastTheme != lightTheme || D != lastSelected || obs.base_generation != lastBase ||
                         prev.selected != obs.selected || drawCount == 0;
    if (message == "Waiting for audio") message = status_text(c.status);
    // The label is compared with message so that a handler which changed only the text still gets
    // past this return.
    if (!curves && obs.base_generation == lastBase && prev.selected == obs.selected &&
        prev.detector_level[D] == obs.detector_level[D] && prev.detector_available == obs.detector_available &&
        prev.valid_observations == obs.valid_observations && prev.sidechain_channels == obs.sidechain_channels &&
        lastTheme == lightTheme && statusLabel->text() == message)
        return;

    lastSelected = D;
    lastTheme = lightTheme;
    // The titles show values of all the bands, so they are rebuilt when the base values or the A/B
    // slot change, not on every tick.
    if (obs.base_generation != lastBase || prev.selected != obs.selected || drawCount == 0)
        for (uint32_t b = 0; b < kBandCount; ++b)
            bandMenu->menu().items[b].title =
                format("%02u  %s  %.0f Hz", b + 1, c.current(b, kEnabled) != 0 ? "\u25CF" : "\u25CB",
                       c.current(b, kFrequency));
    bandMenu->setNeedsDisplay();
    lastGeneration = obs.generation;
    lastBase = obs.base_generation;
    lastSpectrum = c.spectrum.serial;

    for (uint32_t i = 0; i < kBandFieldCount; ++i) {
        const double v = c.current(D, i);
        ui::Control* control = fields[i];
        if (auto* popup = dynamic_cast<ui::PopUpButton*>(control)) {
            popup->selectItem(int(v));
        } else if (auto* box = dynamic_cast<ui::Button*>(control)) {
            box->setState(v != 0 ? ui::Button::On : ui::Button::Off);
        } else if (auto* field = dynamic_cast<ZEQValueField*>(control)) {
            // A field that is being typed in or committed keeps its text; writing the model's
            // value would erase the user's input.
            if (control == committingControl || being_edited(control)) continue;
            const auto d = descriptor(id_at(2 + D * kBandFieldCount + i));
            const std::string unit(d ? d->unit : std::string_view{});
            // Five significant digits, and a space only if there is a unit: a Q of 0.7071068 shows
            // as 0.70711, a frequency as 1000 Hz.
            field->setText(format("%.5g%s%s", v, unit.empty() ? "" : " ", unit.c_str()));
        }
    }
    // The type is stored as a double, so it is cut to a whole number before the comparisons below.
    const double type = std::trunc(c.current(D, kType));
    const bool dynamic = c.current(D, kDynamicEnabled) != 0, follow = c.current(D, kDetectorLink) != 0;
    fields[kGain]->setEnabled(bears_gain(type) && !listening());
    // Slope belongs to types 3 and 4, dynamics to the types below 3, so no type offers both.
    fields[kSlope]->setEnabled(type == 3 || type == 4);
    fields[kDynamicEnabled]->setEnabled(type < 3);
    for (uint32_t f = kThreshold; f <= kDetectorLink; ++f) fields[f]->setEnabled(dynamic);
    // With the link on, the detector's own frequency and Q are locked, while the link stays
    // enabled so that it can be switched off.
    fields[kDetectorFrequency]->setEnabled(dynamic && !follow);
    fields[kDetectorQ]->setEnabled(dynamic && !follow);

    for (ZEQSlider* s : sliders) {
        // Read after the fields were enabled or disabled above, so a slider matches its field
        // within the same refresh.
        s->enabledState = fields[s->field]->isEnabled();
        // The wheel's own position comes first, then that of a slider being dragged, then the
        // model's. A control in use does not jump back to a value the runtime has yet to update.
        if (scrolling && scrollField_ == s->field) s->position = scrollPosition;
        else if (!s->active) s->position = c.normalized(s->field);
        s->setNeedsDisplay();
    }
    duckButton->setEnabled(c.current(D, kEnabled) != 0);
    duckButton->setTitle(c.learning ? "Listening\u2026" : "Duck peaks");
    if (outputField != committingControl && !outputField->isEditing())
        outputField->setText(format("%+.2f dB", obs.base[0]));
    bandMenu->selectItem(int(D));
    comparison->setSelectedSegment(int(obs.selected));
    copyButton->setTitle(obs.selected == 0 ? "Copy A \u2192 B" : "Copy B \u2192 A");
    // The cursor counts the steps in effect: with three steps and one undone it is 2 of 3, and
    // both buttons are enabled.
    undoButton->setEnabled(obs.history_cursor != 0);
    redoButton->setEnabled(obs.history_cursor < obs.history_count);
    bypassButton->setTitle(obs.base[1] != 0 ? "Bypassed" : "Bypass");

    // The level is shown only if the observation holds detector data and the selected band's bit
    // is set. The shift binds before the &, so index 2 tests bit 2.
    const std::string detector = (obs.valid_observations & 4) == 0 || (obs.detector_available >> D & 1) == 0
                                     ? std::string("unavailable")
                                     : format("%.1f dBFS", obs.detector_level[D]);
    const char* transition = obs.topology_frames != 0 ? "  \u00B7 transitioning" : "";
    const char* availability = "";
    // There is room for one note, and the one about mono wins.
    if (obs.main_channels == 1 && c.current(D, kPlacement) != 0) availability = "  \u00B7 placement unavailable in mono";
    else if (c.current(D, kDetectorSource) != 0 && obs.sidechain_channels == 0)
        availability = "  \u00B7 external unavailable";
    // These are the values the audio side has applied, which can trail the edited ones shown in
    // the fields.
    const double* applied = &obs.applied[2 + D * kBandFieldCount];
    readbackLabel->setText(format("Applied %.0f Hz \u00B7 %+.2f dB \u00B7 Q %.2f    \u0394 %+.2f dB \u00B7 detector %s%s%s",
                                  applied[kFrequency], applied[kGain], applied[kQ], obs.dynamic_gain[D],
                                  detector.c_str(), transition, availability));

    if (message == "Waiting for audio") message = status_text(c.status);
    // Setting the text only when it differs keeps assistive technology from announcing the same
    // message on every tick.
    if (statusLabel->text() != message) {
        statusLabel->setText(message);
        statusLabel->postAccessibility(ui::AccessibilityNote::ValueChanged);
    }
    if (restyle) applyTheme();
}

}  // namespace zendri::eq::editor
