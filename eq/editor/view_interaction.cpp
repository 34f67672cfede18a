// The root view's pointer, wheel and keyboard handling on the graph and the
// band controls, its badges and previews, and whether it is live.
#include <cmath>

#include "eq/editor/text.h"
#include "eq/editor/view.h"
#include "platform/ui/window.h"

namespace zendri::eq::editor {

using ui::Rect;

namespace {

bool inside_plot(const Plot& p, ui::Point q) {
    // Edges count as inside.
    return q.x >= p.left && q.x <= p.left + p.width && q.y >= p.top && q.y <= p.top + p.height;
}

bool within(const Rect& r, ui::Point q) { return q.x >= r.x && q.x <= r.maxX() && q.y >= r.y && q.y <= r.maxY(); }

}  // namespace

// ---- mouse ----

bool ZEQView::mouseDown(const ui::MouseEvent& event) {
    // A closed view still swallows pointer events, while keyDown lets them travel on.
    if (closed || !model) return true;
    const ui::Point p = convertFromWindow(event.location);
    const Plot graph = plot();
    if (!inside_plot(graph, p)) return true;
    // Taking the focus here lets S, Space and the arrow keys act on the band just clicked.
    if (ui::Window* w = window()) w->makeFirstResponder(this);
    // The badges float over the graph and can cover a handle, so they are tested before the
    // handles. Whether they show depends on the last hover point, not on this press.
    if (soloBadgeShown() && within(soloBadge(), p)) {
        setSolo(!soloLatched);
        refresh();
        return true;
    }
    if (soloBadgeShown() && within(duckBadge(), p)) {
        duckPeaks();
        return true;
    }
    const int32_t band = model->hit({p.x, p.y}, graph, (event.modifiers & ui::kOption) != 0);
    if (band >= 0) {
        // The selection changes first, so that the start values below are those of the band just
        // hit. They are kept as frequency and gain, and mouseDragged turns them back into a
        // position.
        model->selected = uint32_t(band);
        dragAnchor = p;
        dragStart = {model->current(kFrequency), model->current(kGain)};
        message = status_text(model->begin_drag());
    } else if (event.clickCount >= 2) {
        const Point at = graph.values({p.x, p.y});
        message = status_text(model->add(at.x, at.y));
    }
    response.update(model->observation, model->selected);
    setNeedsDisplay();
    refresh();
    return true;
}

// Each move is worked out from the press, not from the previous move: the pointer's whole distance
// from the anchor is added to the handle's starting position and converted back to values.
// Rounding therefore does not add up over a long drag.
bool ZEQView::mouseDragged(const ui::MouseEvent& event) {
    if (closed || !model) return true;
    const Plot graph = plot();
    const Point s = graph.point(dragStart.x, dragStart.y);
    const ui::Point p = convertFromWindow(event.location);
    // Shift scales the whole distance since the press: 100 points of pointer travel move the
    // handle 10. Pressing it halfway through a drag therefore pulls the handle back towards its
    // start.
    const double k = (event.modifiers & ui::kShift) ? 0.1 : 1.0;
    Point to = graph.values({s.x + k * (p.x - dragAnchor.x), s.y + k * (p.y - dragAnchor.y)});
    if (listening()) to.y = dragStart.y;  // the gain is locked during solo
    model->drag(to.x, to.y);
    refresh();
    return true;
}

bool ZEQView::mouseUp(const ui::MouseEvent&) {
    if (closed || !model) return true;
    // Closes the gesture opened in mouseDown, so that the whole drag counts as one undo step
    // however many moves it had.
    model->end_drag();
    refresh();
    return true;
}

// A move repaints only when it makes the badges appear or vanish, so crossing the graph costs no
// redraw.
bool ZEQView::mouseMoved(const ui::MouseEvent& event) {
    if (closed) return true;
    const bool was = soloBadgeShown();
    hoverPoint = convertFromWindow(event.location);
    hovering = true;
    if (soloBadgeShown() != was) setNeedsDisplay();
    return true;
}

void ZEQView::mouseExited(const ui::MouseEvent&) {
    if (closed) return;
    const bool was = soloBadgeShown();
    hovering = false;
    if (was) setNeedsDisplay();
}

// ---- badges and previews ----

Rect ZEQView::soloBadge() const {
    // An empty rectangle means there is no badge. The callers test for zero width, so a band that
    // is off has neither badge.
    if (closed || !model || model->current(kEnabled) == 0) return {};
    const Plot p = plot();
    const Point h = model->handle(model->selected, p);
    // Both badges and their gap are 58 + 6 + 92 = 156 wide, so starting 78 left of the handle
    // centres the pair on it. The right limit of 158 leaves 2 points inside the graph: with edges
    // at 48 and 926 the pair starts at 768 at most and ends at 924.
    const double x = h.x - 78 < p.left + 2 ? p.left + 2 : std::min(h.x - 78, p.left + p.width - 158);
    // The badge is 20 high and normally ends 14 above the handle. Where that would cross the top
    // edge it moves to 14 below.
    const double y = h.y - 34 < p.top + 2 ? h.y + 14 : h.y - 34;
    return {x, y, 58, 20};
}

Rect ZEQView::duckBadge() const {
    const Rect solo = soloBadge();
    if (solo.width == 0) return {};
    return {solo.x + solo.width + 6, solo.y, 92, solo.height};
}

bool ZEQView::soloBadgeShown() const {
    const Rect solo = soloBadge();
    if (solo.width == 0) return false;
    // A click on a badge is one way to end a latched solo or a running learn, so both keep the
    // badges up wherever the pointer is.
    if (soloLatched || model->learning) return true;
    if (!hovering || model->gesture != 0) return false;
    const Point h = model->handle(model->selected, plot());
    // The 36 point circle reaches across the gap to the badges, and the rectangle test pads the
    // pair by 6, so the badges stay up while the pointer travels from the handle to them.
    if (std::hypot(hoverPoint.x - h.x, hoverPoint.y - h.y) <= 36) return true;
    return within(solo.united(duckBadge()).inset(-6, -6), hoverPoint);
}

// Listening to the detector does not count, so the gain stays editable during that preview.
bool ZEQView::listening() const { return soloLatched || (listenBand && listenBand->state() == ui::Button::On); }

void ZEQView::setSolo(bool on) {
    if (closed || !model) {
        soloLatched = false;
        return;
    }
    if (on) {
        listenBand->setState(ui::Button::Off);
        listenDetector->setState(ui::Button::Off);
        // The argument 1 previews the band and 2 its detector. Solo latches only when the request
        // was applied or queued; otherwise the status text explains why it did not.
        const ZEQ_Status s = model->audition(1);
        soloLatched = s == ZEQ_STATUS_APPLIED || s == ZEQ_STATUS_QUEUED;
        // refresh compares these two with the current selection and time to move the solo to
        // another band and to renew it before it runs out.
        soloSlot = model->selected;
        soloRenewed = ui::RunLoop::main().now();
        message = soloLatched ? format("Band %u solo: you hear only this band's range. Gain is locked while soloed and "
                                       "applies when solo is off. Click Solo, press S or Esc to stop.",
                                       model->selected + 1)
                              : std::string(status_text(s));
        // No band has this index, so the next refresh sees a changed selection and runs in full.
        // Without it the gain field could keep its old enabled state.
        lastSelected = UINT32_MAX;
    } else if (soloLatched) {
        // A solo that is not latched leaves the message and the audition alone, so visibility and
        // shutdown can call this without asking first.
        soloLatched = false;
        model->stop_audition();
        message = "Normal processing";
        lastSelected = UINT32_MAX;
    }
    setNeedsDisplay();
}

void ZEQView::audition(ZEQHoldButton* sender) {
    if (closed || !model) return;
    // A held preview replaces a latched solo; clearing the latch also stops refresh from renewing
    // the solo over it.
    soloLatched = false;
    lastSelected = UINT32_MAX;
    setNeedsDisplay();
    if (sender->state() != ui::Button::Off) {
        message = status_text(model->audition(sender == listenDetector ? 2 : 1));
    } else {
        model->stop_audition();
        message = "Normal processing";
    }
    refresh();
}

void ZEQView::duckPressed() {
    // With the focus on the view, Escape reaches keyDown and can finish the learning early.
    if (ui::Window* w = window()) w->makeFirstResponder(this);
    duckPeaks();
}

void ZEQView::duckPeaks() {
    if (closed || !model) return;
    // The same button starts and finishes. Finishing sets no message here: refresh reports the
    // result once learning is over.
    if (model->learning) {
        model->finish_learning();
    } else {
        const ZEQ_Status s = model->duck_peaks();
        switch (s) {
            case ZEQ_STATUS_APPLIED:
            case ZEQ_STATUS_QUEUED:
                message = format("Duck peaks: listening to band %u for its loudest hits. Play the harsh part (up to "
                                 "8 s), or click again to finish now.",
                                 model->selected + 1);
                // Stays set until refresh has reported the result. Until then cancelActivity does
                // not cancel the model, which could drop the edit that learning makes.
                wasLearning = true;
                break;
            case ZEQ_STATUS_INVALID: message = "Enable a band first."; break;
            default: message = status_text(s); break;
        }
        setNeedsDisplay();
    }
    refresh();
}

void ZEQView::cancelActivity() {
    if (!model) return;
    // Learning and a latched solo survive a loss of focus, while drags and held previews do not.
    // Callers that must end everything finish the learning and clear the solo first.
    if (!model->learning && !wasLearning) model->cancel();
    if (!soloLatched) model->stop_audition();
    listenBand->setState(ui::Button::Off);
    listenDetector->setState(ui::Button::Off);
}

// The key or button release may go elsewhere once the focus has moved, so a held preview has to
// end here. The focus is given up whatever the base class answers.
bool ZEQView::resignFirstResponder() {
    cancelActivity();
    ui::View::resignFirstResponder();
    return true;
}

// ---- keyboard ----

bool ZEQView::keyDown(const ui::KeyEvent& e) {
    // The order of the branches matters: Option with an arrow must be caught before the plain
    // arrows, and Command-Z before the letter keys. A key that no branch takes goes to the base
    // class without a refresh.
    if (closed || !model) return false;
    namespace keys = ui::keys;
    Controller& c = *model;
    const bool shift = e.modifiers & ui::kShift, option = e.modifiers & ui::kOption, command = e.modifiers & ui::kCommand;
    const int key = e.keyCode;
    const std::string& ch = e.characters;
    if (key == keys::kEscape) {
        if (c.learning) c.finish_learning();
        // setSolo writes a message of its own, so the text for Escape is set after it.
        setSolo(false);
        cancelActivity();
        message = "Preview stopped; applied edits remain undoable.";
    } else if (command && (key == keys::kZ || ch == "z" || ch == "Z")) {
        // Shift turns the character into a capital, so both cases are accepted beside the key
        // code.
        message = status_text(c.action(shift ? 8 : 7, 0, 0));
    } else if (option && (key == keys::kLeft || key == keys::kRight)) {
        if (!c.learning && !wasLearning) c.cancel();
        // A latched solo keeps running here, and refresh moves it to the newly selected band.
        if (!soloLatched) c.stop_audition();
        // Adding kBandCount - 1 steps back without going below zero in unsigned arithmetic: with
        // 24 bands, band 0 goes to (0 + 23) % 24 = 23.
        c.selected = (c.selected + (key == keys::kLeft ? kBandCount - 1 : 1)) % kBandCount;
        response.update(c.observation, c.selected);
        setNeedsDisplay();
    } else if (key >= keys::kLeft && key <= keys::kUp) {
        // The range test needs the four arrow codes to lie together, with kLeft lowest and kUp
        // highest. Left and Right still move the frequency during solo.
        const bool vertical = key == keys::kDown || key == keys::kUp;
        if (vertical && listening()) {
            message = "Gain is locked while soloed, so what you hear stays honest. It applies when solo is off.";
        } else {
            const int direction = key == keys::kLeft || key == keys::kDown ? -1 : 1;
            message = status_text(c.adjust(vertical ? kGain : kFrequency, direction, shift));
        }
    } else if (ch == "[" || ch == "]") {
        message = status_text(c.adjust(kQ, ch == "[" ? -1 : 1, shift));
    } else if ((ch == "s" || ch == "S") && !command) {
        // A held key would switch solo on and off with every repeat. The repeat still counts as
        // handled.
        if (e.isRepeat) return true;
        setSolo(!soloLatched);
    } else if ((ch == "n" || ch == "N") && !command) {
        if (e.isRepeat) return true;
        message = status_text(c.add(1000, 0));
    } else if (key == keys::kDelete || key == keys::kForwardDelete) {
        // Deleting switches the band off and leaves its other values in place, so undo can bring
        // it back.
        message = status_text(c.set(kEnabled, 0));
    } else if (key == keys::kSpace) {
        if (e.isRepeat) return true;
        // Space previews while it is held, so it takes over from a latched solo and keyUp ends it.
        soloLatched = false;
        listenBand->setState(ui::Button::On);
        message = status_text(c.audition(1));
    } else {
        return ui::View::keyDown(e);
    }
    refresh();
    return true;
}

bool ZEQView::keyUp(const ui::KeyEvent& e) {
    if (closed || !model || e.keyCode != ui::keys::kSpace) return ui::View::keyUp(e);
    soloLatched = false;
    setNeedsDisplay();
    model->stop_audition();
    listenBand->setState(ui::Button::Off);
    listenDetector->setState(ui::Button::Off);
    message = "Normal processing";
    refresh();
    return true;
}

// ---- sliders and the wheel ----

void ZEQView::sliderBegan(ZEQSlider* slider, double position) {
    if (!model) return;
    if (ui::Window* w = window()) w->makeFirstResponder(this);
    const uint32_t field[] = {slider->field};
    const ZEQ_Status s = model->begin_edit(field);
    if (s == ZEQ_STATUS_APPLIED || s == ZEQ_STATUS_QUEUED) {
        // The press itself is the first move, so a click without a drag already sets the value.
        sliderMoved(slider, position);
        return;
    }
    // refresh leaves an active slider's position alone, so a refused edit has to clear the flag
    // for the slider to follow the model again.
    slider->active = false;
    message = model->learning ? "Duck peaks is still listening. Try again in a moment." : status_text(s);
    refresh();
}

void ZEQView::sliderMoved(ZEQSlider* slider, double position) {
    // Without an open gesture the move is dropped, as after a refused begin_edit or a cancel
    // during the drag.
    if (!model || model->gesture == 0) return;
    slider->position = position;
    slider->setNeedsDisplay();
    model->stage(slider->field, model->denormalized(slider->field, position));
    model->pump();
    refresh();
}

void ZEQView::sliderEnded(ZEQSlider*) {
    if (!model) return;
    model->end_drag();
    refresh();
}

void ZEQView::scrollField(uint32_t n, const ui::ScrollEvent& event) {
    // The range test comes first because n then indexes fields.
    if (!model || n > 16 || !fields[n]->isEnabled() || model->learning) return;
    // Turning the wheel over another field closes the first field's gesture, so the two edits stay
    // apart.
    if (scrolling && scrollField_ != n) {
        model->end_drag();
        scrolling = false;
    }
    if (!scrolling) {
        const uint32_t field[] = {n};
        const ZEQ_Status s = model->begin_edit(field);
        // This relies on the failure codes being numbered from ZEQ_STATUS_INVALID up, with applied
        // and queued below it.
        if (s >= ZEQ_STATUS_INVALID) {
            scrolling = false;
            message = status_text(s);
            refresh();
            return;
        }
        scrolling = true;
        scrollField_ = n;
        // The position is read once and then kept here, so quick wheel steps add up even while the
        // runtime has not yet answered the earlier ones.
        scrollPosition = model->normalized(n);
    }
    // Wheel deltas arrive already in the user's chosen direction here.
    const double delta = event.deltaY + event.deltaX;
    // An imprecise delta of 10 moves 10 * 0.02 = 0.2 of the field's range, or 0.02 with Shift.
    const double step = (event.precise ? 0.002 : 0.02) * ((event.modifiers & ui::kShift) ? 0.1 : 1.0);
    // Without the clamp, turns past an end would have to be turned back before the value moved
    // again.
    scrollPosition = std::clamp(scrollPosition + delta * step, 0.0, 1.0);
    // A wheel has no release, so refresh ends the gesture after 0.35 s without an event.
    lastScroll = ui::RunLoop::main().now();
    model->stage(n, model->denormalized(n, scrollPosition));
    model->pump();
    refresh();
}

// ---- window and visibility ----

// The window's callbacks, not the layer's process-wide observers: the host's
// window may come from another copy of the UI layer (this library carries its
// own), whose observer list this copy never sees. Ours run after whatever the
// window's owner installed, and are handed back when the view leaves.
void ZEQView::watchWindow() {
    ui::Window* w = window();
    // Watching the same window twice would save our own callbacks as the previous ones.
    if (w == watched_) return;
    unwatchWindow();
    if (!w) return;
    watched_ = w;
    previousVisibility_ = w->onVisibilityChanged;
    previousKey_ = w->onKeyChanged;
    previousClose_ = w->onClose;
    // The window can outlive the view, so each callback holds a weak pointer and its own copy of
    // the one it replaced. The check comes after before(), because the owner's callback may itself
    // destroy the view.
    std::weak_ptr<void> alive = lifetime();
    w->onVisibilityChanged = [this, alive, before = previousVisibility_] {
        if (before) before();
        if (!alive.expired()) visibilityChanged();
    };
    w->onKeyChanged = [this, alive, w, before = previousKey_] {
        if (before) before();
        // A window that is no longer key may miss the release of a key or button, so drags and
        // held previews end here.
        if (!alive.expired() && !w->isKey()) cancelActivity();
    };
    w->onClose = [this, alive, before = previousClose_] {
        if (before) before();
        if (!alive.expired()) windowClosing();
    };
}

void ZEQView::unwatchWindow() {
    if (!watched_) return;
    watched_->onVisibilityChanged = previousVisibility_;
    watched_->onKeyChanged = previousKey_;
    watched_->onClose = previousClose_;
    watched_ = nullptr;
}

void ZEQView::movedToWindow() {
    unwatchWindow();
    if (window() && !closed) watchWindow();
    visibility();
}

void ZEQView::hiddenChanged() { visibility(); }

void ZEQView::windowClosing() { shutdown(); }

void ZEQView::visibility() {
    if (closed || !model) return;
    const ui::Window* w = window();
    // The minimum size counts as visibility: a view too small to lay out its controls does no
    // polling either.
    const bool live = bounds().width >= kMinimumWidth && bounds().height >= kMinimumHeight && w && w->isVisible() &&
                      !isHiddenOrHasHiddenAncestor() && !w->isOccluded() && !w->isMiniaturized();
    if (live) {
        model->visible(true);
        // One bit for each source, so pre and side together give 1 + 4 = 5.
        const uint32_t selector = (preButton->state() == ui::Button::On ? 1u : 0u) |
                                  (postButton->state() == ui::Button::On ? 2u : 0u) |
                                  (sideButton->state() == ui::Button::On ? 4u : 0u);
        model->analysis(selector, freezeButton->state() == ui::Button::On);
        // A running timer is left alone, since this is called on every change and a restart would
        // shift its beat.
        if (!timer.isValid()) {
            std::weak_ptr<void> alive = lifetime();
            timer.start(1.0 / 30, true, [this, alive] {
                if (!alive.expired()) refresh();
            });
        }
        return;
    }
    model->visible(false);
    timer.invalidate();
    model->analysis(0, false);
    // With the timer stopped, the result of a learn ended here is reported by the next refresh.
    model->finish_learning();
    setSolo(false);
    cancelActivity();
}

void ZEQView::shutdown() {
    if (closed || !model) return;
    // Everything that needs the model runs before it is reset, and closed is set after setSolo,
    // which would otherwise return without stopping the audition.
    model->finish_learning();
    setSolo(false);
    cancelActivity();
    timer.invalidate();
    model->analysis(0, false);
    model->visible(false);
    unwatchWindow();
    closed = true;
    model.reset();
    for (const auto& v : subviews())
        if (auto* control = dynamic_cast<ui::Control*>(v.get())) {
            // The controls stay in the window after the model is gone, so their callbacks are
            // dropped as well: a click or the end of a text edit must not reach it.
            control->setEnabled(false);
            control->action = nullptr;
            if (auto* field = dynamic_cast<ui::TextField*>(control)) field->onEndEditing = nullptr;
        }
    updateEmptyHint();
    setNeedsDisplay();
}

}  // namespace zendri::eq::editor
