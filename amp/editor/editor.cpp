// The editor view's construction, theme, layout and background.
#include "amp/editor/editor.h"

#include <algorithm>

#include "platform/ui/preferences.h"
#include "platform/ui/window.h"

namespace zendri::amp::editor {

std::string safe(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// Returns a reference into `object`, or to one shared null when the key is absent or `object` is
// no object. Calls can therefore be nested without checks between them. The result must not
// outlive `object`, so don't pass a temporary and keep the reference.
const Json& member(const Json& object, const char* key) {
  static const Json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

bool truthy(const Json& v) { return v.is_boolean() && v.get<bool>(); }

// Clamps instead of failing: -5 gives 0, 2.9 gives 2, and a string or null gives 0.
std::uint64_t unsigned_of(const Json& v) {
  // Tested first because the library counts unsigned numbers as integers too, and reading one
  // above the signed 64-bit maximum as signed would turn it negative and then into 0.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) return std::uint64_t(std::max<std::int64_t>(v.get<std::int64_t>(), 0));
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Written as a negation so that NaN also ends here.
    if (!(d > 0)) return 0;
    // As a double the literal is 2^64, the first value that no longer fits; converting it or
    // anything larger would be undefined, so it saturates.
    return d >= 18446744073709551615.0 ? UINT64_MAX : std::uint64_t(d);
  }
  return 0;
}

namespace {
// Hands ownership to the parent and returns a plain pointer for the editor's members, valid as
// long as the view itself lives.
template <class T>
T* onto(ui::View* parent, std::unique_ptr<T> v) { return parent->addSubview(std::move(v)); }
}  // namespace

// The order matters: controls are created, placed and only then wired, since wiring dereferences
// the members. The first readback and refresh() come last, when every control they might touch
// exists.
ZAEditor::ZAEditor(const zendri_amp_view_client& c) : ui::View(ui::Rect{0, 0, kWidth, kHeight}), client(c) {
  setFlipped(true);
  api.size = sizeof(api);
  zendri_amp_get_api(1, sizeof(api), &api);
  // The listing waits in the queue; nothing is submitted during construction.
  queue.push_back({{"op", "preset.list"}});
  light = ui::Preferences::standard().boolValue("ZendriAmpLightTheme", false);
  setAppearance(light);
  setAccessibility(ui::Role::Group, "Zendri Amp");

  auto popup = [](std::vector<std::string> titles, const char* label) {
    auto p = std::make_unique<ZAPopup>(std::move(titles));
    p->setAccessibility(ui::Role::PopUpButton, label);
    return p;
  };
  auto button = [](const char* t, ui::Button::Kind k = ui::Button::Kind::Push) { return std::make_unique<ZAButton>(t, k); };

  brand = onto(this, ZALabel("ZENDRI  /  AMP", 12, true));
  title = onto(this, ZALabel("Clean", 25, true));
  edited = onto(this, ZALabel("", 11, false));
  theme = onto(this, popup({"Dark", "Light"}, "Appearance"));
  // The index follows the title order above: 0 is Dark, 1 is Light.
  theme->selectItem(light ? 1 : 0);
  scroll = add<ui::ScrollView>();
  scroll->setHasVerticalScroller(false);
  scroll->setHasHorizontalScroller(false);
  scroll->setAutohidesScrollers(true);
  canvas = scroll->setDocumentView(std::make_unique<ZACanvas>());
  status = onto(this, ZALabel("Reading current sound…", 12, false));
  status->setMaxLines(2);
  status->setLineBreak(ui::LineBreak::WordWrap);
  status->setAccessibility(ui::Role::StaticText, "Amp status");

  // These controls are held in locals and moved onto the canvas further down in one block, so
  // their order as subviews is set there. gainChoice is the exception and joins the canvas at
  // once.
  auto presetsP = popup({"Choose a preset…", "Open preset…"}, "Preset");
  auto prevP = button("‹"), nextP = button("›");
  prevP->accessibility().label = "Previous preset";
  nextP->accessibility().label = "Next preset";
  auto ampsP = popup({"Choose amp…"}, "Amp model");
  auto cabsP = popup({"Choose cabinet…"}, "Cabinet impulse response");
  auto ampL = ZALabel("AMP", 11, true), irL = ZALabel("CABINET", 11, true);
  auto gainL = ZALabel("Amp Gain", 12, true);
  gainL->setAlignment(ui::TextAlign::Center);
  gainL->setHidden(true);
  auto gainK = std::make_unique<ZAKnob>();
  gainK->tint = 1;
  gainK->continuous = false;
  gainK->minValue = 0;
  gainK->maxValue = 1;
  gainK->accessibility().label = "Amp Gain, captured settings";
  gainK->accessibility().help =
      "One step per recorded capture. Drag up or down a short distance, click a numbered tick, or use arrow keys.";
  gainK->setHidden(true);
  gainChoice = canvas->addSubview(popup({}, "Captured gain value"));
  gainChoice->setHidden(true);
  ZATintControl(gainChoice, 1);

  auto saveB = button("Save As…"), undoB = button("Undo"), redoB = button("Redo"), previewB = button("Preview"),
       keepB = button("Keep"), revertB = button("Revert"), moreB = button("More controls"),
       bypassB = button("Bypass", ui::Button::Kind::Toggle), cabB = button("Cabinet on", ui::Button::Kind::Check);
  auto aPrev = button("‹"), aNext = button("›"), iPrev = button("‹"), iNext = button("›");
  aPrev->accessibility().label = "Previous amp";
  aNext->accessibility().label = "Next amp";
  iPrev->accessibility().label = "Previous cabinet";
  iNext->accessibility().label = "Next cabinet";
  auto lAmp = button("Load…"), lIR = button("Load…");
  lAmp->accessibility().label = "Load amp model";
  lIR->accessibility().label = "Load cabinet IR";

  inMeter = onto(this, ZALabel("IN   −∞ dB", 11, false));
  outMeter = onto(this, ZALabel("OUT  −∞ dB", 11, false));
  inMeter->setFont(ui::Font::monospacedDigit(11));
  outMeter->setFont(ui::Font::monospacedDigit(11));

  // Setup material of the advanced pages: made now, placed when first shown.
  searchOwned_ = std::make_unique<ui::SearchField>();
  search = searchOwned_.get();
  search->setPlaceholder("Find amps and cabinets");
  search->setAccessibility(ui::Role::SearchField, "Search local library");
  // Only Return starts a search; leaving the field in another way does nothing.
  search->onEndEditing = [this](ui::TextField&, ui::TextField::EndReason r) {
    if (r == ui::TextField::EndReason::Return) action(search);
  };
  // Each button is owned by setupOwned_ while the member keeps a plain pointer. Growth of the
  // vector moves the owners, not the views, so earlier pointers stay valid. The downcast holds
  // because button() makes nothing but ZAButton.
  for (auto [ptr, t, kind] : {std::tuple{&libraryButton, "Library…", ui::Button::Kind::Push},
                              {&gate, "Noise gate", ui::Button::Kind::Check},
                              {&calibration, "Input calibration", ui::Button::Kind::Check},
                              {&compensation, "Output compensation", ui::Button::Kind::Check},
                              {&relinkAmp, "Relink amp…", ui::Button::Kind::Push},
                              {&relinkIR, "Relink IR…", ui::Button::Kind::Push},
                              {&exportButton, "Export…", ui::Button::Kind::Push}}) {
    setupOwned_.push_back(button(t, kind));
    *ptr = static_cast<ZAButton*>(setupOwned_.back().get());
  }
  // Same scheme as the buttons above, with popup() making each view a ZAPopup.
  for (auto [ptr, titles, label] :
       {std::tuple{&channel, std::vector<std::string>{"Left input", "Right input", "Mono mix"}, "Input channel"},
        {&quality, std::vector<std::string>{"Full", "Lite"}, "Model quality"},
        {&origin, std::vector<std::string>{"Cabinet unknown", "Cabinet included", "Separate cabinet"},
         "Capture cabinet content"}}) {
    setupOwned_.push_back(popup(titles, label));
    *ptr = static_cast<ZAPopup*>(setupOwned_.back().get());
  }
  detailOwned_ = ZALabel("", 11, false);
  detail = detailOwned_.get();
  detail->setLineBreak(ui::LineBreak::WordWrap);
  detail->setAccessibility(ui::Role::StaticText, "Sound file identities");

  presets = onto(canvas, std::move(presetsP));
  presetPrevious = onto(canvas, std::move(prevP));
  presetNext = onto(canvas, std::move(nextP));
  save = onto(canvas, std::move(saveB));
  undo = onto(canvas, std::move(undoB));
  redo = onto(canvas, std::move(redoB));
  preview = onto(canvas, std::move(previewB));
  keep = onto(canvas, std::move(keepB));
  revert = onto(canvas, std::move(revertB));
  more = onto(canvas, std::move(moreB));
  bypass = onto(canvas, std::move(bypassB));
  cabinet = onto(canvas, std::move(cabB));
  amps = onto(canvas, std::move(ampsP));
  cabinets = onto(canvas, std::move(cabsP));
  ampLabel = onto(canvas, std::move(ampL));
  irLabel = onto(canvas, std::move(irL));
  ampPrevious = onto(canvas, std::move(aPrev));
  ampNext = onto(canvas, std::move(aNext));
  irPrevious = onto(canvas, std::move(iPrev));
  irNext = onto(canvas, std::move(iNext));
  loadAmp = onto(canvas, std::move(lAmp));
  loadIR = onto(canvas, std::move(lIR));
  gainLabel = onto(canvas, std::move(gainL));
  gain = onto(canvas, std::move(gainK));

  // The order is relied on: layout() takes entry 2, made from index 15, as the reverb row and
  // places the three in this sequence from left to right.
  for (std::uint32_t index : {0u, 1u, 15u}) parameters.push_back(canvas->addSubview(std::make_unique<ZAParameter>(this, index, true)));

  for (ui::View* v : std::initializer_list<ui::View*>{presets, presetPrevious, presetNext, save, more}) ZATintControl(v, 3);
  for (ui::View* v : std::initializer_list<ui::View*>{amps, ampPrevious, ampNext, loadAmp, bypass}) ZATintControl(v, 1);
  for (ui::View* v : std::initializer_list<ui::View*>{cabinets, irPrevious, irNext, loadIR, cabinet, keep}) ZATintControl(v, 2);

  // Every control reports to action().
  auto wire = [this](ui::Control* c) { c->action = [this](ui::Control& s) { action(&s); }; };
  // Every pointer here must be set by now, including the setup controls not yet placed in a view.
  // The search field is left out because it reports through onEndEditing. A new control that
  // should reach action() has to be added to this list.
  for (ui::Control* c : std::initializer_list<ui::Control*>{
           theme, presets, amps, cabinets, channel, quality, origin, gainChoice, presetPrevious, presetNext, save, undo,
           redo, preview, keep, revert, more, bypass, cabinet, gate, calibration, compensation, ampPrevious, ampNext,
           irPrevious, irNext, loadAmp, loadIR, libraryButton, relinkAmp, relinkIR, exportButton, gain})
    wire(c);

  // The observer hears about every window, so others are filtered out. A window that is hidden,
  // miniaturized or fully covered counts as not visible and stops the editor. The callback
  // captures this, so the token is needed to remove it in the destructor.
  visibilityToken_ = ui::Window::observeAnyVisibility([this](ui::Window& w) {
    if (&w != window()) return;
    if (w.isVisible() && !w.isMiniaturized() && !w.isOccluded()) start();
    else shutdown();
  });

  zendri_amp_readback first{};
  first.size = sizeof(first);
  // A failed read leaves `applied` zeroed instead of taking a partly filled record.
  if (client.read(client.context, &first) == 0) applied = first;
  refresh();
}

// The visibility observer and the timer go first, so that neither can call into an editor that is
// being torn down.
ZAEditor::~ZAEditor() {
  ui::Window::removeVisibilityObserver(visibilityToken_);
  timer_.invalidate();
  // A drag cut short by the editor going never sees its mouse-up: the
  // gesture it began is cancelled, or the runtime would hold back the host's
  // automation of that control until some later gesture ended.
  for (ZAParameter* row : parameters)
    if (row->knob->tracking) {
      row->knob->tracking = false;
      // Kind 3 is the cancel, sent with the gesture number of the drag so that it ends that same
      // gesture. The client's context must still be alive here.
      client.edit(client.context, row->descriptor.id, row->knob->value(), 3, row->gesture);
    }
}

void ZAEditor::applyTheme() { setAppearance(light); }

// Works from the outside in: the fixed header and footer, then the scrollers, then the canvas
// contents from the width that remains. The canvas never gets smaller than 760 by 402; a smaller
// window scrolls instead.
void ZAEditor::layout() {
  const double W = bounds().width, H = bounds().height;
  brand->setFrame({24, 10, 200, 18});
  title->setFrame({24, 30, std::max(W - 240, 120.0), 32});
  edited->setFrame({W - 200, 41, 90, 20});
  theme->setFrame({W - 110, 24, 88, 28});
  inMeter->setHidden(W < 680);
  outMeter->setHidden(W < 680);
  inMeter->setFrame({W - 280, H - 29, 120, 22});
  outMeter->setFrame({W - 148, H - 29, 124, 22});
  scroll->setFrame({0, 76, W, std::max(H - 118, 50.0)});
  // Below 680 the meters are hidden and the status text takes their room: a width of 600 gives it
  // 552, while 840 gives 530.
  status->setFrame({24, H - 34, W < 680 ? W - 48 : W - 310, 30});

  // Each scroller takes space from the other axis, so the two decisions depend on each other. With
  // a scroller width of 16, a 700 by 410 area first needs only the horizontal bar, but that leaves
  // a height of 394, under 402, so the vertical one is added as well.
  const double s = scroll->scrollerWidth(), h = scroll->frame().height;
  bool vertical = h < 402;
  const double inner = vertical ? W - s : W;
  const bool horizontal = inner < 760;
  if (horizontal) vertical = h - s < 402;
  scroll->setHasVerticalScroller(vertical);
  scroll->setHasHorizontalScroller(horizontal);
  scroll->tile();

  // Read after tile(), so that the content width already allows for the scrollers just switched on
  // or off.
  const double C = std::max(scroll->contentSize().width, 760.0);
  canvas->advanced = advanced;
  for (ui::View* v : std::initializer_list<ui::View*>{amps, cabinets, ampLabel, irLabel, ampPrevious, ampNext, irPrevious,
                                                       irNext, loadAmp, loadIR, cabinet})
    v->setHidden(advanced);
  // Takes the first gain group, or null when the list is missing or empty; null then reads as not
  // available below. The conditional yields a temporary copy, which the reference keeps alive to
  // the end of the function.
  const Json& group = member(member(overview, "gain"), "groups").is_array() && !member(member(overview, "gain"), "groups").empty()
                          ? member(member(overview, "gain"), "groups")[0]
                          : Json();
  // A captured gain control needs at least two steps to choose between.
  const bool gainHidden = advanced || gain->steps.size() < 2 || !truthy(member(group, "available"));
  gainChoice->setHidden(gainHidden);
  gainLabel->setHidden(gainHidden);
  gain->setHidden(gainHidden);
  if (!advanced) {
    // The row may sit under another parent after the advanced pages were shown. It is moved back
    // to the canvas and given its own caption again.
    ZAParameter* reverb = parameters[2];
    if (reverb->superview() != canvas) canvas->addSubview(reverb->removeFromSuperview());
    reverb->label->setText(reverb->caption);
  }
  for (int k = 0; k < 3; ++k) parameters[k]->setHidden(advanced);

  canvas->toolbarRect = {16, 8, C - 32, 50};
  // Widths to the right are fixed and only the popup stretches. At the minimum C of 760 it is 244
  // wide and ends at 272, just before the previous button at 278.
  presets->setFrame({28, 18, C - 516, 30});
  presetPrevious->setFrame({C - 482, 18, 32, 30});
  presetNext->setFrame({C - 446, 18, 32, 30});
  save->setFrame({C - 402, 18, 98, 30});
  undo->setFrame({C - 292, 18, 66, 30});
  redo->setFrame({C - 222, 18, 66, 30});
  bypass->setFrame({C - 142, 18, 114, 30});

  // Two equal panels with 16 outside and 12 between: at C = 760 each is 358 wide, spanning 16 to
  // 374 and 386 to 744.
  const double half = (C - 44) / 2;
  canvas->ampRect = {16, 70, half, 84};
  canvas->cabinetRect = {half + 28, 70, half, 84};
  ampLabel->setFrame({40, 81, 90, 18});
  irLabel->setFrame({half + 52, 81, 100, 18});
  cabinet->setFrame({C - 158, 80, 130, 22});
  ampPrevious->setFrame({28, 108, 30, 32});
  amps->setFrame({64, 108, half - 160, 32});
  ampNext->setFrame({half - 90, 108, 30, 32});
  loadAmp->setFrame({half - 54, 108, 58, 32});
  irPrevious->setFrame({half + 40, 108, 30, 32});
  cabinets->setFrame({half + 76, 108, half - 160, 32});
  irNext->setFrame({C - 122, 108, 30, 32});
  loadIR->setFrame({C - 86, 108, 58, 32});

  canvas->controlsRect = {16, 166, C - 32, 184};
  const bool gainShown = !gain->isHidden();
  // The gain knob adds a column: at C = 760 four columns are 182 wide each, against about 243 for
  // three.
  canvas->controlCount = gainShown ? 4 : 3;
  const double col = (C - 32) / canvas->controlCount;
  if (gainShown) {
    gainLabel->setFrame({16, 178, col, 20});
    gain->setFrame({(col - 132) / 2 + 16, 198, 132, 116});
    gainChoice->setFrame({(col - 94) / 2 + 16, 312, 94, 24});
  }
  // A visible gain takes column 0 and shifts the rows one to the right. Rows held by another
  // parent keep the frame they have there.
  for (int k = 0; k < 3; ++k)
    if (parameters[k]->superview() == canvas)
      parameters[k]->setFrame({col * (k + (gainShown ? 1 : 0)) + 16, 178, col, 164});

  preview->setFrame({28, 362, 90, 28});
  keep->setFrame({124, 362, 70, 28});
  revert->setFrame({200, 362, 76, 28});
  more->setFrame({C - 184, 362, 156, 28});

  layoutAdvanced(C);
  // Sized once the contents are placed, with 402 leaving room below the last button row, which
  // ends at 390. The scroll view is tiled again because its document has changed size.
  canvas->setFrame({0, 0, C, std::max(scroll->contentSize().height, 402.0)});
  scroll->tile();
  canvas->light = light;
  canvas->setNeedsDisplay();
}

void ZAEditor::draw(ui::Canvas& c, const ui::Rect& dirty) {
  // Fills the whole dirty area, which isOpaque() promises. The two rules below lie in the gaps
  // above and below the scroll view.
  c.fillRect(dirty, ZAColor(light, 0.085, 0.92));
  const double W = bounds().width, H = bounds().height;
  c.fillRect({0, 71, W, 1}, ZAColor(light, 0.32, 0.68));
  c.fillRect({0, H - 38, W, 1}, ZAColor(light, 0.32, 0.68));
}

// Handles Command-Z and Shift-Command-Z. Returning false leaves the key unhandled here, so other
// views can still use it.
bool ZAEditor::performKeyEquivalent(const ui::KeyEvent& e) {
  ui::Window* w = window();
  if (!w) return false;
  ui::View* responder = w->firstResponder();
  // Focus must be inside this editor, and a focused text field is left to deal with the key
  // itself.
  if (!responder || !responder->isDescendantOf(this) || dynamic_cast<ui::TextField*>(responder)) return false;
  // Shift is left out of the mask because it selects redo; Control or Option held as well refuses
  // the shortcut.
  if ((e.modifiers & (ui::kControl | ui::kOption | ui::kCommand)) != ui::kCommand) return false;
  if (e.keyCode != ui::keys::kZ) return false;
  const bool isRedo = e.modifiers & ui::kShift;
  ZAButton* b = isRedo ? redo : undo;
  // A disabled button means there is nothing to submit, so the shortcut follows the same rule as a
  // click.
  if (!b->isEnabled()) return false;
  submit({{"op", isRedo ? "preset.redo" : "preset.undo"}});
  return true;
}

void ZAEditor::movedToWindow() {
  if (window()) start();
  else shutdown();
}

// Ancestors count too: a view that isn't hidden itself is still off screen inside a hidden parent.
void ZAEditor::hiddenChanged() {
  if (isHiddenOrHasHiddenAncestor()) shutdown();
  else start();
}

}  // namespace zendri::amp::editor
