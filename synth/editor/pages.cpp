// The page catalogue: which rows and further content each section and topic
// shows, how the page is built, laid out at any scale, and refreshed.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/ui/window.h"
#include "synth/editor/illustration.h"
#include "synth/editor/root_view.h"
#include "synth/editor/sequence.h"
#include "synth/editor/sound_list.h"

namespace zendri_synth::editor {

namespace {

// Returns the ids of a page's rows in display order, which layoutPage turns into grid positions.
// Unknown sections give an empty list.
std::vector<std::uint32_t> pageParameters(std::int64_t section, std::int64_t topic) {
  switch (section) {
    case 0:
      return {0x900, 0x901, 0x902, 0x903};
    case 1:
      return {0x900, 0x901, 0x902, 0x903, 0x700, 0x504};
    case 2: {
      if (topic == 2) return {0x300, 0x301, 0x302, 0x310, 0x311, 0x010, 0x011, 0x002};
      // Topics 0 and 1 share one set of offsets on different bases. The order is that of the page,
      // not of the ids: offset 0x0A comes third and 0x04 tenth.
      const std::uint32_t b = topic == 0 ? 0x100 : 0x200;
      return {b + 0x00, b + 0x01, b + 0x0A, b + 0x02, b + 0x03, b + 0x05, b + 0x06, b + 0x07, b + 0x08, b + 0x04,
              b + 0x09};
    }
    case 3:
      if (topic == 0) return {0x400, 0x401, 0x402, 0x403, 0x404};
      return {0x500, 0x501, 0x502, 0x503, 0x504};
    case 4: {
      if (topic == 2) return {0x510, 0x511, 0x512, 0x513};
      // This topic has no parameter rows; buildRoutes supplies its controls.
      if (topic == 3) return {};
      const std::uint32_t b = topic == 0 ? 0x600 : 0x610;
      return {b, b + 1, b + 2, b + 3, b + 4, b + 5, b + 6};
    }
    case 5:
      if (topic == 0) return {0x700, 0x701, 0x702, 0x703};
      // The ducking topic adds its rows in buildDucking, because their number depends on
      // duckingMore_.
      return {};
    case 6:
      return {0x800, 0x801, 0x802, 0x803, 0x804, 0x805};
    default:
      return {};
  }
}

}  // namespace

// Finds a direct child of the page by tag, the first match winning, or null. Most callers use the
// result unchecked, so a tag that is laid out or refreshed must have been given to a view when the
// page was built.
ui::View* ZSRoot::pageView(std::int64_t tag) const {
  for (const auto& v : page_->subviews())
    if (v->tag() == tag) return v.get();
  return nullptr;
}

// Rebuilds the page for the current section and topic. The old views are detached first and the
// pointers to them cleared, then the new ones are created, laid out, linked for the keyboard and
// filled from the state.
void ZSRoot::buildPage() {
  // Views of the old page may be running the action that rebuilds it; they
  // are freed on the next turn of the run loop, after that action returns.
  std::vector<std::shared_ptr<ui::View>> old;
  while (!page_->subviews().empty()) {
    std::unique_ptr<ui::View> v = page_->subviews().back()->removeFromSuperview();
    // Shared ownership makes the list copyable, so the callback that captures it is copyable too.
    old.push_back(std::shared_ptr<ui::View>(std::move(v)));
  }
  // The callback has no body: its capture alone keeps the old views alive.
  if (!old.empty()) ui::RunLoop::main().callAfter(0, [old = std::move(old)] {});
  // The pointers below refer to views just detached. They are also tested for null by the layout
  // and refresh methods to learn what the page contains, so none may keep an old value.
  parameters_.clear();
  detailControls_.clear();
  sounds_ = nullptr;
  soundScroll_ = nullptr;
  search_ = nullptr;
  category_ = nullptr;
  origin_ = nullptr;
  variation_ = nullptr;
  topics_ = nullptr;
  illustration_ = nullptr;
  sequence_ = nullptr;
  duckMeter_ = nullptr;

  if (section_ >= 2 && section_ <= 5) {
    topics_ = page_->addSubview(
        ZSSections::controlWithLabels(sectionTopics(int(section_)), [this](ui::Control&) { topicClicked(); }));
    topics_->setColorSection(section_);
    topics_->setSelectedSegment(topic_);
    topics_->accessibility().label = "Section topics";
  }
  // Zero means no illustration. The waves belong to the first two topics of section 2, the
  // envelopes to 0x500 and 0x510.
  std::uint32_t base = 0;
  if (section_ == 2 && topic_ <= 1) base = topic_ == 0 ? 0x100 : 0x200;
  if (section_ == 3 && topic_ == 1) base = 0x500;
  if (section_ == 4 && topic_ == 2) base = 0x510;
  if (base != 0) {
    illustration_ = page_->add<ZSIllustration>(*this, base);
    illustration_->accessibility().label =
        section_ == 2 ? "Wave shape illustration" : "Envelope shape illustration";
  }
  for (std::uint32_t id : pageParameters(section_, topic_)) parameters_.push_back(page_->add<ZSParameter>(*this, id));
  if (section_ == 0) buildSounds();
  if (section_ == 1) {
    // The item's index is the variation number. The fifth item only displays a state that matches
    // none of the others and cannot be applied by choosing it.
    variation_ = ZSPopup(*page_, {"Off", "Subtle", "Natural", "More variation", "Custom connections"},
                         [this](ui::Control&) { variationClicked(); });
    variation_->setAccessibility(ui::Role::PopUpButton, "Repeated notes");
    variation_->setToolTip(
        "Round robin varies the tone and tuning over eight repeated notes. Rhythm stays unchanged.");
    ZSLabel(*page_, "Playing feel · repeated notes", 14, true)->setTag(100);
  }
  if (section_ == 4 && topic_ == 3) buildRoutes();
  if (section_ == 5 && topic_ == 1) buildDucking();
  if (section_ == 6) buildSteps();
  // Layout and refresh look views up by tag and index, so they come after the last build step.
  layoutPage();
  rebuildKeyLoop();
  refresh();
}

void ZSRoot::topicClicked() {
  if (topics_ == nullptr) return;
  // Read before buildPage, which clears topics_ and detaches the control.
  topic_ = topics_->selectedSegment();
  buildPage();
}

void ZSRoot::layoutPage() {
  const double s = scale_;
  // Setting the page's size can show or hide a scroll bar and so change the available width. The
  // second pass then lays out again for the new width; without a change the loop ends after the
  // first.
  for (int pass = 0; pass < 2; ++pass) {
    // Positions below are in unscaled units and ZSFrame multiplies them by s, so the content size
    // is divided first. A window narrower than 280 units gets a page that wide.
    const double W = std::max(scroll_->contentSize().width / s, 280.0);
    const double H = scroll_->contentSize().height / s;
    // A column needs about 205 units: a width of 700 gives 3. Section 6 has six parameters and
    // uses 6, 3 or 2 columns, so its rows come out full.
    int columns = std::clamp(int(W / 205), 1, 4);
    if (section_ == 6) columns = W >= 960 ? 6 : W >= 600 ? 3 : 2;
    double y0 = topics_ != nullptr ? 48 : 12;
    if (topics_ != nullptr) ZSFrame(*topics_, 10, 8, std::min(W - 20, topics_->segmentCount() * 145.0), 28, s);
    if (topics_ != nullptr) topics_->layout();
    if (illustration_ != nullptr) {
      ZSFrame(*illustration_, 12, y0, W - 24, 74, s);
      y0 += 86;
    }
    const double Q = (W - 24) / columns;
    const std::size_t n = parameters_.size();
    // Section 0 places its parameters itself, beside the sound list.
    if (section_ != 0) {
      for (std::size_t i = 0; i < n; ++i) {
        ZSFrame(*parameters_[i], 12 + double(i % columns) * Q, y0 + double(i / columns) * 108, Q - 16, 100, s);
        parameters_[i]->layout();
      }
    }
    // Eleven parameters in 4 columns take 3 rows, or 324 units; with no parameters y1 equals y0.
    const double y1 = y0 + std::ceil(double(n) / columns) * 108;
    double B = y1;
    if (section_ == 0 && search_ != nullptr) {
      // A wide page puts the list on the left and the details beside it; a narrow one puts the
      // details below, starting at 314.
      const bool wide = W >= 640;
      const double L = wide ? std::clamp(W * 0.46, 318.0, 460.0) : W - 24;
      ZSFrame(*search_, 12, 12, L, 28, s);
      ZSFrame(*category_, 12, 49, 145, 28, s);
      ZSFrame(*origin_, 165, 49, 114, 28, s);
      for (ui::View* v : detailControls_)
        if (v->tag() < 10) ZSFrame(*v, 12 + 92.0 * double(v->tag()), 88, v->tag() == 2 ? 142 : 86, 28, s);
      // 142 is the 130 units above the list plus 12 below it.
      const double LH = wide ? std::max(H - 142, 128.0) : 160;
      ZSFrame(*soundScroll_, 12, 130, L, LH, s);
      sounds_->setRowHeight(32 * s);
      // Row heights already include the scale, so the frame is set directly and not through
      // ZSFrame. The list fills at least the visible area even when few sounds pass the filter.
      sounds_->setFrame({0, 0, s * L,
                         std::max(soundScroll_->contentSize().height, sounds_->rowHeight() * double(filtered_.size()))});
      soundScroll_->tile();
      const double x = wide ? L + 36 : 12;
      const double DW = wide ? W - (L + 36) - 16 : W - 24;
      const double T = wide ? 12 : 314;
      // The quick controls need a wide page with enough height and detail width. Otherwise they
      // are hidden, and the text further down points to the Controls tab.
      const bool rows = wide && H >= 450 && DW >= 292;
      const bool compact = H < 508;
      ZSFrame(*pageView(2000), x, T, DW, 24, s);
      ZSFrame(*pageView(2001), x, T + 34, DW, compact ? 62 : 86, s);
      ZSFrame(*pageView(2002), x, T + (compact ? 104 : 126), DW, 24, s);
      pageView(2002)->setHidden(!rows);
      for (std::size_t i = 0; i < n; ++i) {
        parameters_[i]->setHidden(!rows);
        ZSFrame(*parameters_[i], x + DW * double(i % 2) * 0.5,
                T + (compact ? 138 : 168) + double(i / 2) * (compact ? 100 : 112), std::max(DW * 0.5 - 16, 130.0),
                100, s);
        parameters_[i]->layout();
      }
      // Starts below two rows of controls: 168 + 2 * 112 = 392 plus a gap of 18 gives 410, or 352
      // when compact. Without the controls it moves up to 130.
      const double T2 = rows ? T + (compact ? 352 : 410) : T + 130;
      ZSFrame(*pageView(2003), x, T2, std::min(DW, 232.0), 46, s);
      ZSFrame(*pageView(2004), x, T2 + 56, DW, 22, s);
      static_cast<ZSLabelView*>(pageView(2004))
          ->setText(rows ? "Sources, tone, movement and effects" : "Quick controls in the Controls tab");
      // The page ends below the taller of the list and the details.
      B = std::max(LH + 142, T2 + 86);
    } else if (section_ == 1 && variation_ != nullptr) {
      ZSFrame(*pageView(100), 12, y1 + 4, W - 24, 22, s);
      ZSFrame(*variation_, 12, y1 + 35, 210, 30, s);
      B = y1 + 85;
    } else if (section_ == 4 && topic_ == 3) {
      const double M = (W - 36) * 0.5;
      // Indexed by the control's tag, from 0 to 6.
      const ui::Rect places[7] = {{12, 64, W - 24, 30}, {12, 118, M, 30},   {M + 24, 118, M, 30}, {12, 178, 160, 28},
                                  {184, 178, 120, 28},  {12, 228, 120, 28}, {144, 228, 120, 28}};
      for (ui::View* v : detailControls_)
        if (v->tag() >= 0 && v->tag() < 7) {
          const ui::Rect& r = places[v->tag()];
          ZSFrame(*v, r.x, r.y, r.width, r.height, s);
        }
      B = 282;
    } else if (section_ == 5 && topic_ == 1) {
      // Overrides the grid positions given to the ducking parameters above.
      B = layoutDucking(W);
    } else if (section_ == 6 && sequence_ != nullptr) {
      const bool narrow = W < 760;
      ZSFrame(*pageView(210), 12, y1, W - 24, 22, s);
      ZSFrame(*pageView(211), 12, y1 + 24, W - 24, narrow ? 42 : 22, s);
      const double G = y1 + (narrow ? 72 : 50);
      // This tests the grid's width, while narrow tests the page's. At 770 units the hint keeps a
      // single line but the grid is already tall.
      const double GH = W - 24 < 760 ? 350 : 220;
      ZSFrame(*sequence_, 12, G, W - 24, GH, s);
      ZSFrame(*pageView(212), 12, G + GH + 9, W - 24, 22, s);
      const int K = narrow ? 2 : 4;
      const double S = (W - 24) / K;
      const double E0 = G + GH + 56;
      // On a narrow page the four step fields take two rows, so whatever follows moves down by 62.
      const double E1 = E0 + (narrow ? 62 : 0);
      for (ui::View* v : detailControls_) {
        const std::int64_t t = v->tag();
        if (t < 4) {
          // t / K divides as integers before the conversion and gives the row: tag 3 with two
          // columns lands in column 1 of row 1.
          const double x = 12 + S * double(t % K), y = E0 + double(t / K) * 62;
          ZSFrame(*v, x, y, S - 12, 28, s);
          if (ui::View* caption = pageView(200 + t)) ZSFrame(*caption, x, y - 23, S - 12, 20, s);
        } else {
          ZSFrame(*v, 12, E1 + 40, 150, 28, s);
        }
      }
      B = E1 + 78;
    }
    // The page is at least as tall as the visible area.
    page_->setFrame({0, 0, s * W, s * std::max(B, H)});
    scroll_->tile();
    if (std::fabs(scroll_->contentSize().width - s * W) < 0.5) break;
  }
}

// Copies the state into the controls of the page on show. Each block first checks that its page
// and views exist, so sections without such details pass through untouched.
void ZSRoot::refreshDetails() {
  if (section_ == 0 && sounds_ != nullptr) {
    // Translates the catalogue index into a row of the filtered list. A current sound that the
    // filter hides leaves -1, which clears the selection.
    std::int64_t row = -1;
    for (std::size_t i = 0; i < filtered_.size(); ++i)
      if (std::int64_t(filtered_[i]) == state_.catalog_index) row = std::int64_t(i);
    if (sounds_->selectedRow() != row) sounds_->setSelectedRow(row);
    sounds_->setNeedsDisplay();
    // The text fields have a fixed size and might be filled to the last byte, so the length is
    // bounded by the array.
    const std::string category(state_.info.category, strnlen(state_.info.category, sizeof state_.info.category));
    static_cast<ZSLabelView*>(pageView(2000))
        ->setText(category + " · " + (state_.info.origin == 2 ? "My sounds" : "Factory sound"));
    const std::string description(state_.info.description,
                                  strnlen(state_.info.description, sizeof state_.info.description));
    static_cast<ZSLabelView*>(pageView(2001))
        ->setText(state_.info.origin == 0
                      ? "A simple starting sound. Shape it with the controls below, or choose a sound from the list."
                      : description);
  }
  if (section_ == 5 && topic_ == 1) refreshDucking();
  if (illustration_ != nullptr) illustration_->setNeedsDisplay();
  if (variation_ != nullptr)
    variation_->selectItem(std::int32_t(state_.variation) < 0 ? 4 : int(state_.variation));
  if (section_ == 6 && sequence_ != nullptr && detailControls_.size() >= 4) {
    // The patch has 16 steps, so a larger selection is read as the last one.
    const ZS_RuntimeStep& step = state_.patch.steps[std::min<std::uint64_t>(selectedStep_, 15)];
    static_cast<ZSFlatPopup*>(detailControls_[0])->selectItem(int(step.kind));
    // The items run upwards from -24 semitones, so no transposition is item 24.
    static_cast<ZSFlatPopup*>(detailControls_[1])->selectItem(int(step.semitones) + 24);
    auto* loudness = static_cast<ui::TextField*>(detailControls_[2]);
    // Text being typed is left alone. Velocity is shown as a percentage of 127, so 100 reads 78.7.
    if (!loudness->isEditing()) loudness->setText(ui::formatFixed(step.velocity * 100.0 / 127, 1));
    auto* length = static_cast<ui::TextField*>(detailControls_[3]);
    if (!length->isEditing()) length->setText(ui::formatFixed(step.gate * 100, 1));
    std::string what = step.kind == 0   ? "Rest \u2014 a silent step"
                       : step.kind == 2 ? "Tie \u2014 keep the previous note sounding"
                                        : ZSSequenceNote(step.semitones) + " when playing C";
    static_cast<ZSLabelView*>(pageView(212))->setText("Step " + std::to_string(selectedStep_ + 1) + " · " + what);
    sequence_->setNeedsDisplay();
  }
  if (section_ == 4 && topic_ == 3 && detailControls_.size() == 7) {
    // Shown when the selected slot lies past the routes in use: an enabled route to 0x402 with
    // amount 0.
    ZS_EditorRoute route{6, 0x402, 0.0, 1, 0};
    if (selectedRoute_ < state_.patch.route_count) route = state_.patch.routes[selectedRoute_];
    static_cast<ZSFlatPopup*>(detailControls_[1])->selectItem(int(route.source));
    auto* destination = static_cast<ZSFlatPopup*>(detailControls_[2]);
    // Destination items carry the parameter id as their tag, so they are matched by tag and not by
    // position. An id without an item leaves the selection as it was.
    for (int i = 0; i < destination->itemCount(); ++i)
      if (destination->menu().items[i].tag == std::int64_t(route.destination)) destination->selectItem(i);
    auto* amount = static_cast<ui::TextField*>(detailControls_[3]);
    if (!amount->isEditing()) amount->setText(ui::formatGeneral(route.amount, 6));
    static_cast<ui::Button*>(detailControls_[4])->setState(route.enabled != 0 ? ui::Button::On : ui::Button::Off);
  }
}

// ---- controls page

void ZSRoot::variationClicked() {
  // Ignored while refreshing_ is set, so that a selection made by a refresh is not sent back as an
  // edit.
  if (refreshing_ || variation_ == nullptr) return;
  const int item = variation_->selectedIndex();
  if (item < 0 || item > 3) return;
  ZS_UICommand c{};
  c.kind = 6;
  c.index = std::uint32_t(item);
  perform(c);
}

// ---- ducking page

void ZSRoot::buildDucking() {
  ZSLabel(*page_, "Make room for another track", 17, true)->setTag(3000);
  auto* hint = ZSLabel(*page_,
                       "Choose a source in your host's sidechain routing. In Zendri Studio, use Duck when on this "
                       "track.",
                       13, false);
  hint->setTag(3001);
  hint->setLineBreak(ui::LineBreak::WordWrap);
  hint->setMaxLines(3);
  // The order matters: layoutDucking takes the first three as the main rows and any after them as
  // the extra ones.
  for (std::uint32_t id : {0xA00u, 0xA01u, 0xA02u}) parameters_.push_back(page_->add<ZSParameter>(*this, id));
  if (duckingMore_)
    for (std::uint32_t id : {0xA03u, 0xA04u}) parameters_.push_back(page_->add<ZSParameter>(*this, id));
  auto* reduction = ZSLabel(*page_, "Reduction · 0.0 dB", 14, true);
  reduction->setTag(3002);
  reduction->accessibility().label = "Ducking reduction";
  duckMeter_ = page_->add<ZSDuckMeter>(*this);
  duckMeter_->setTag(3003);
  duckMeter_->accessibility().label = "Ducking reduction in decibels";
  duckMeter_->setToolTip("The deepest actual reduction in the latest audio block.");
  // Starts empty; refreshDucking writes the sidechain status into it.
  ZSLabel(*page_, "", 12, false)->setTag(3004);
  auto* more = ZSButton(*page_, duckingMore_ ? "Less" : "More", [this](ui::Control&) { toggleDuckingMore(); });
  more->setTag(3005);
  more->accessibility().label = "Show Attack and Sensitivity";
}

void ZSRoot::toggleDuckingMore() {
  duckingMore_ = !duckingMore_;
  buildPage();
  // The rebuild replaced the button that was pressed, so the focus goes to the new one with the
  // same tag.
  if (ui::Window* w = window()) w->makeFirstResponder(pageView(3005));
}

// Places the ducking page and returns its height in unscaled units, which layoutPage uses to size
// the page.
double ZSRoot::layoutDucking(double W) {
  const double s = scale_;
  const double c = W - 24;
  ZSFrame(*pageView(3000), 12, 56, c, 28, s);
  ZSFrame(*pageView(3001), 12, 94, c, 52, s);
  const int e = std::clamp(int(c / 190), 1, 3);
  const double Q = c / e;
  for (std::size_t i = 0; i < parameters_.size() && i < 3; ++i) {
    ZSFrame(*parameters_[i], 12 + double(i % e) * Q, 160 + double(i / e) * 108, Q - 16, 100, s);
    parameters_[i]->layout();
  }
  // Leaves room for the three main parameters: two columns need 2 rows, so the reduction label's
  // block starts from 160 + 216 = 376.
  const double G = 160 + std::ceil(3.0 / e) * 108;
  ZSFrame(*pageView(3002), 12, G + 8, c, 24, s);
  ZSFrame(*pageView(3003), 12, G + 44, c, 16, s);
  ZSFrame(*pageView(3004), 12, G + 70, W - 130, 24, s);
  ZSFrame(*pageView(3005), W - 100, G + 70, 88, 28, s);
  // Adding 3 to the index avoids subtracting it from an unsigned size, which would wrap with fewer
  // than three rows.
  for (std::size_t t = 0; t + 3 < parameters_.size(); ++t) {
    ZSFrame(*parameters_[t + 3], 12 + double(t % e) * Q, G + 134 + double(t / e) * 108, Q - 16, 100, s);
    parameters_[t + 3]->layout();
  }
  return G + 134 + (duckingMore_ ? std::ceil(2.0 / e) * 108 : 0.0);
}

// Converts a linear gain into decibels of reduction: 0.5 gives about 6.02. A gain above 1 counts
// as none and the result stops at 36, the meter's end. Zero, negative, infinite and NaN gains give
// 0.
double duckingReduction(double gain) {
  return gain > 0 && std::isfinite(gain) ? std::min(std::max(-20 * std::log10(gain), 0.0), 36.0) : 0.0;
}

void ZSRoot::refreshDucking() {
  if (duckMeter_ == nullptr) return;
  const double reduction = duckingReduction(state_.ducking.minimum_gain);
  // Changes of up to 0.005 dB do not repaint the meter, though the label below is set each time.
  if (std::fabs(duckMeter_->reduction() - reduction) > 0.005) {
    duckMeter_->setReduction(reduction);
    duckMeter_->setNeedsDisplay();
  }
  static_cast<ZSLabelView*>(pageView(3002))->setText("Reduction · " + ui::formatFixed(reduction, 1) + " dB");
  // Being switched off takes precedence over the sidechain's state.
  static_cast<ZSLabelView*>(pageView(3004))
      ->setText(value(0xA00) < 0.5          ? "Ducking is off"
                : state_.ducking.input_present != 0 ? "Sidechain connected"
                                                    : "Choose a sidechain source in your host");
}

}  // namespace zendri_synth::editor
