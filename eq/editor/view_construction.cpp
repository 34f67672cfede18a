// The root view's construction, layout, theme and status texts.
#include <cstdio>

#include "eq/editor/view.h"

namespace zendri::eq::editor {

using ui::Color;
using ui::Font;
using ui::FontWeight;
using ui::Rect;
using ui::Role;

// Three runs in one table: 0 to 5 are the band colours, repeated by band index modulo 6; 6 to 10
// are the dark theme's field backgrounds; 11 to 15 are the light theme's. styleField() relies on
// both background runs having the same tint order.
const std::array<uint32_t, 16> kColors{0x88d5b0, 0xe4b476, 0xa5b5f1, 0xde9da9, 0xb9a0d8, 0x8acbd4,
                                       0x354350, 0x284961, 0x245448, 0x493e60, 0x53432c,
                                       0xffffff, 0xe1effa, 0xdef2e9, 0xede5f7, 0xf8eddb};

namespace {

// Decides which control the constructor builds for a row, and through that control's type how
// edit() reads its value.
enum class Kind { Check, PopUp, Value };

// One band field as shown in the lower panel. The items are filled in only for PopUp rows, and
// their order matters because edit() stores the selected index as the field's value.
struct FieldRow {
    const char* caption;
    Kind kind;
    std::vector<std::string> items;
    Role role;
    const char* tip;
};

// A row's position is its field number: it becomes the control's tag, its index in fields and
// labels, and its offset within a band's parameters. Moving a row therefore changes which
// parameter it edits. The table is built on the first call and the reference stays valid
// afterwards.
const std::array<FieldRow, kBandFieldCount>& field_rows() {
    static const std::array<FieldRow, kBandFieldCount> rows{{
        {"Enabled", Kind::Check, {}, Role::CheckBox,
         "Enable or disable this permanent band slot. Delete disables the selected band."},
        {"Type", Kind::PopUp,
         {"Bell", "Low shelf", "High shelf", "High pass", "Low pass", "Notch", "Band pass", "Tilt"},
         Role::PopUpButton, "Filter shape. Changing shape keeps applicable values valid in one undo step."},
        {"Frequency", Kind::Value, {}, Role::TextField, "10 Hz to 20 kHz. Accepts Hz, kHz or k, for example 1.2k."},
        {"Gain", Kind::Value, {}, Role::TextField,
         "Authored gain, minus 24 to plus 24 dB. Dynamic offset is shown separately."},
        {"Q", Kind::Value, {}, Role::TextField, "Bandwidth Q. Shelves are limited to Q 2."},
        {"Slope", Kind::PopUp, {"6 dB/oct", "12 dB/oct", "24 dB/oct", "48 dB/oct", "96 dB/oct"}, Role::PopUpButton,
         "High/low pass slope: 6, 12, 24, 48 or 96 dB per octave."},
        {"Placement", Kind::PopUp, {"Stereo", "Left", "Right", "Mid", "Side"}, Role::PopUpButton,
         "Stereo, Left, Right, Mid or Side. Mono input only processes Stereo bands."},
        {"Dynamic", Kind::Check, {}, Role::CheckBox, "Enable level-dependent EQ for bell and shelf filters."},
        {"Threshold", Kind::Value, {}, Role::TextField, "Detector threshold in dBFS."},
        {"Range", Kind::Value, {}, Role::TextField,
         "Signed dynamic gain range in dB. Total gain is limited to plus or minus 24 dB."},
        {"Attack", Kind::Value, {}, Role::TextField, "Attack time in ms; seconds are accepted, for example 0.01s."},
        {"Release", Kind::Value, {}, Role::TextField, "Release time in ms; seconds are accepted, for example 0.1s."},
        {"Knee", Kind::Value, {}, Role::TextField, "Soft knee width in dB."},
        {"Source", Kind::PopUp, {"Internal", "External"}, Role::PopUpButton,
         "Internal input or external sidechain. Missing external input is explicitly unavailable."},
        {"Follow band", Kind::Check, {}, Role::CheckBox, "Detector follows the selected band frequency and Q."},
        {"Detector frequency", Kind::Value, {}, Role::TextField,
         "Independent detector frequency when Follow band is off."},
        {"Detector Q", Kind::Value, {}, Role::TextField, "Independent detector bandwidth when Follow band is off."},
    }};
    return rows;
}

// Field numbers that get a slider. These are exactly the Value rows of the table above, and
// applyTheme() tints the same set.
constexpr uint32_t kSliderFields[10] = {2, 3, 4, 8, 9, 10, 11, 12, 15, 16};

// May be called twice on one control; the later call wins. The band fields use this to replace the
// caption first given as identifier.
void identify(ui::View* v, Role role, const std::string& label, const std::string& identifier) {
    v->setAccessibility(role, label);
    v->accessibility().identifier = identifier;
}

void help(ui::View* v, const std::string& text) {
    v->setToolTip(text);
    v->accessibility().help = text;
}

}  // namespace

// Builds the controls, wires their callbacks, then runs layout and refresh once. Those two come
// last because they index fields and labels by field number and need the complete set.
ZEQView::ZEQView(ZEQ_Instance* instance, Rect frame) : ui::View(frame) {
    setFlipped(true);
    model = std::make_unique<Controller>(instance);
    // No band index takes this value, so at the start no band counts as the last selected one.
    lastSelected = UINT32_MAX;
    message = "Ready";
    setAutoresizing(true, true);
    setAccessibility(Role::Group, "Zendri EQ");
    setTracksHover(true);

    // The tag is the contract with toolbar(): it must equal the case number there that carries out
    // the command.
    auto push = [&](const char* title, int64_t tag) {
        auto* b = add<ui::Button>(title, ui::Button::Kind::Push);
        b->setTag(tag);
        identify(b, Role::Button, title, title);
        b->action = [this](ui::Control& c) { toolbar(&c); };
        return b;
    };
    undoButton = push("Undo", 1);
    redoButton = push("Redo", 2);
    copyButton = push("Copy A \u2192 B", 3);
    resetButton = push("Reset", 4);
    themeButton = push("Light", 5);
    bypassButton = push("Bypass", 6);

    auto popup = [&](const std::string& name, const std::vector<std::string>& items,
                     std::function<void(ui::Control&)> action) {
        auto* p = add<ui::PopUpButton>(items);
        identify(p, Role::PopUpButton, name, name);
        p->action = std::move(action);
        return p;
    };
    std::vector<std::string> bands;
    char title[16];
    // Titles count from 1 and menu indexes from 0: "Band 01" is index 0, which chooseBand() stores
    // directly as the selected band.
    for (unsigned b = 1; b <= kBandCount; ++b) {
        std::snprintf(title, sizeof title, "Band %02u", b);
        bands.emplace_back(title);
    }
    bandMenu = popup("Selected band", bands, [this](ui::Control&) { chooseBand(); });
    // The order is tied to toolbar(): entry 0 is the resting title, 1 to 5 are the built-in
    // presets, 6 opens and 7 saves. An entry inserted here needs those ranges changed too.
    presetMenu = popup("Preset",
                       {"Presets\u2026", "Flat", "Gentle low cut", "Broad presence", "Low-mid space", "Air shelf",
                        "Open preset\u2026", "Save preset\u2026"},
                       [this](ui::Control& c) { toolbar(&c); });
    presetMenu->setTag(7);

    comparison = add<ui::SegmentedControl>(std::vector<std::string>{"A", "B"});
    comparison->setTag(8);
    identify(comparison, Role::Group, "A/B comparison", "A/B");
    comparison->action = [this](ui::Control& c) { toolbar(&c); };

    auto value_field = [&](const std::string& name, int64_t tag) {
        auto* f = add<ZEQValueField>();
        f->setFont(Font::monospacedDigit(13, FontWeight::Medium));
        f->setTag(tag);
        identify(f, Role::TextField, name, name);
        // Each way of ending an edit except Cancel commits the text, so a cancelled edit never
        // reaches the model.
        f->onEndEditing = [this](ui::TextField& t, ui::TextField::EndReason reason) {
            if (reason != ui::TextField::EndReason::Cancel) edit(&t);
        };
        return f;
    };
    // 100 lies outside the band field numbers 0 to 16, which lets edit() tell the global output
    // trim from a band field.
    outputField = value_field("Output dB", 100);

    const auto& rows = field_rows();
    for (uint32_t i = 0; i < kBandFieldCount; ++i) {
        const FieldRow& row = rows[i];
        ui::Control* control = nullptr;
        if (row.kind == Kind::Check) {
            auto* b = add<ui::Button>(row.caption, ui::Button::Kind::Check);
            b->action = [this](ui::Control& c) { edit(&c); };
            control = b;
        } else if (row.kind == Kind::PopUp) {
            control = popup(row.caption, row.items, [this](ui::Control& c) { edit(&c); });
        } else {
            control = value_field(row.caption, int64_t(i));
        }
        char identifier[16];
        // The number is the field, not the band: frequency is "band.2" whichever band is selected,
        // since one set of controls serves them all.
        std::snprintf(identifier, sizeof identifier, "band.%u", i);
        identify(control, row.role, row.caption, identifier);
        control->setTag(int64_t(i));
        fields.push_back(control);
        const bool check = row.kind == Kind::Check;
        // A check box shows its own caption but still gets an empty label. That keeps labels and
        // fields the same length, so labels[i] always belongs to fields[i].
        labels.push_back(add<ui::Label>(check ? "" : row.caption, Font::system(10, FontWeight::Medium)));
    }

    auto check_box = [&](const char* title) {
        auto* b = add<ui::Button>(title, ui::Button::Kind::Check);
        // The four display check boxes share one tag: toolbar() sends no model action for it, and
        // only updates visibility and redraws.
        b->setTag(9);
        identify(b, Role::CheckBox, title, title);
        b->action = [this](ui::Control& c) { toolbar(&c); };
        return b;
    };
    preButton = check_box("Pre");
    postButton = check_box("Post");
    sideButton = check_box("SC spectrum");
    help(sideButton, "Show the external sidechain input in the spectrum. This only displays it; route the sidechain in the host.");
    freezeButton = check_box("Freeze");
    postButton->setState(ui::Button::On);
    preButton->setState(ui::Button::On);

    auto hold = [&](const char* title) {
        auto* b = add<ZEQHoldButton>(title);
        identify(b, Role::Button, title, title);
        // The unchecked cast holds because this action is installed only on the ZEQHoldButton
        // created just above.
        b->action = [this](ui::Control& c) { audition(static_cast<ZEQHoldButton*>(&c)); };
        return b;
    };
    listenBand = hold("Hold: band");
    listenDetector = hold("Hold: detector");

    duckButton = add<ui::Button>("Duck peaks", ui::Button::Kind::Push);
    identify(duckButton, Role::Button, "Duck peaks", "Duck peaks");
    duckButton->action = [this](ui::Control&) { duckPressed(); };
    help(duckButton,
         "Make this band cut up to 3 dB only on its loudest hits, such as a harsh s or t. Learns the threshold from "
         "about 3 seconds of playback. One undo step; every setting stays editable.");

    for (uint32_t f : kSliderFields) {
        // The slider is told its field number, which layoutControls() uses to place it under the
        // matching number field.
        auto* s = add<ZEQSlider>(f);
        s->setToolTip("Drag to adjust, Shift for fine steps. The mouse wheel works here and over the number. "
                      "Double-click the number to type.");
        sliders.push_back(s);
    }

    statusLabel = add<ui::Label>(message, Font::system(11));
    statusLabel->setAccessibility(Role::StaticText, "Edit status");
    readbackLabel = add<ui::Label>("", Font::monospacedDigit(11));
    readbackLabel->setAccessibility(Role::StaticText, "Applied processing");

    auto hint = [&](const char* text, Font font, const char* identifier) {
        auto* h = add<ZEQHintLabel>(text, font);
        h->setAlignment(ui::TextAlign::Center);
        identify(h, Role::StaticText, text, identifier);
        return h;
    };
    emptyHint = hint("Double-click anywhere in the graph to add a point", Font::system(18, FontWeight::Semibold),
                     "emptyGraphHint");
    emptyHintDetail =
        hint("Then drag it to shape your sound. Or press N to get started.", Font::system(12), "emptyGraphDetail");

    // The help texts are applied in a second pass by field number, so a tip belongs to the control
    // at the same position in the table.
    for (uint32_t i = 0; i < kBandFieldCount; ++i) help(fields[i], rows[i].tip);
    help(this,
         "Frequency response graph. Double-click adds a band. Hover the selected band for Solo and Duck peaks. S "
         "toggles solo; it plays only that band until clicked again or Esc. Arrows adjust frequency and gain; Shift "
         "is fine. Brackets adjust Q. Option-arrow selects bands. N adds; Delete disables; Command-Z undoes. Hold "
         "Space auditions. Option-click cycles overlapping nodes. Numeric fields and the selected-band menu provide "
         "the same edits without dragging.");
    help(bandMenu, "All 24 permanent band slots, including disabled bands. Choose any slot and use the labeled controls.");
    for (ZEQHoldButton* b : {listenBand, listenDetector}) {
        b->accessibility().label = b->title();
        help(b, "Hold mouse or Space to preview for up to five seconds. Release, Escape, focus loss and closing stop "
                "preview. Accessibility press toggles the same bounded preview.");
    }
    help(outputField, "Output trim, \u221224 to +24 dB. Enter a number with an optional dB suffix.");

    // The keyboard loop.
    std::vector<ui::View*> loop{this,          presetMenu,   undoButton, redoButton,  comparison,
                                copyButton,    resetButton,  outputField, bypassButton, themeButton,
                                preButton,     postButton,   sideButton, freezeButton, bandMenu};
    // This follows the order on screen, not the field numbers: Type, Placement, Frequency, Gain,
    // Q, Slope and Enabled form the first row. It should change together with row1 in
    // layoutControls().
    for (uint32_t f : {1u, 6u, 2u, 3u, 4u, 5u, 0u, 7u, 8u, 9u, 10u, 11u, 12u, 13u, 14u, 15u, 16u})
        loop.push_back(fields[f]);
    for (ui::View* v : {static_cast<ui::View*>(listenBand), static_cast<ui::View*>(listenDetector),
                        static_cast<ui::View*>(duckButton)})
        loop.push_back(v);
    // The modulo closes the ring. With 35 entries, the one at index 34 leads to 35 % 35 = 0, the
    // graph itself.
    for (size_t i = 0; i < loop.size(); ++i) loop[i]->setNextKeyView(loop[(i + 1) % loop.size()]);

    layoutControls();
    refresh();
}

ZEQView::~ZEQView() {
    // Shut down while the view is whole: a field still being typed into ends
    // its edit (and would call back) when the base class leaves the window.
    shutdown();
    // The timer and the window watch end here, in the destructor body, while the members their
    // callbacks may reach still exist.
    timer.invalidate();
    unwatchWindow();
}

// The graph area, derived from the bounds alone so that layout and drawing agree. It leaves 34
// points on the right and 288 below: a 960 by 680 view gives 878 by 262. The lower limit of 1
// keeps both sizes positive in a tiny view.
Plot ZEQView::plot() const {
    const Rect b = bounds();
    return Plot{48, 130, std::max(b.width - 82, 1.0), std::max(b.height - 418, 1.0)};
}

// The order matters: layoutControls() gives all subviews the same hidden state, so a state set by
// visibility() lasts only if that call comes afterwards.
void ZEQView::frameChanged(ui::Size) {
    layoutControls();
    visibility();
    setNeedsDisplay();
}

// Places the controls from the current bounds. With no fields yet, as in the early part of
// construction, it does nothing. Below the minimum size it hides the subviews and leaves their old
// frames, which are recomputed once the view is large enough again.
void ZEQView::layoutControls() {
    if (fields.empty()) return;
    const double W = bounds().width, H = bounds().height;
    const bool small = W < kMinimumWidth || H < kMinimumHeight;
    for (const auto& v : subviews()) v->setHidden(small);
    if (small) return;

    themeButton->setFrame({W - 88, 20, 68, 27});
    bypassButton->setFrame({W - 178, 20, 80, 27});
    outputField->setFrame({W - 284, 21, 88, 25});
    presetMenu->setFrame({22, 67, 192, 28});
    undoButton->setFrame({228, 67, 66, 28});
    redoButton->setFrame({299, 67, 66, 28});
    comparison->setFrame({391, 68, 86, 27});
    copyButton->setFrame({485, 67, 113, 28});
    resetButton->setFrame({614, 67, 66, 28});
    preButton->setFrame({W - 356, 101, 52, 22});
    postButton->setFrame({W - 300, 101, 55, 22});
    sideButton->setFrame({W - 239, 101, 115, 22});
    freezeButton->setFrame({W - 119, 101, 80, 22});
    bandMenu->setFrame({21, H - 249, 144, 28});
    readbackLabel->setFrame({182, H - 242, W - 210, 20});
    statusLabel->setFrame({24, H - 25, W - 48, 19});

    // The pitch of seven equal columns between margins of 24. A width of 960 gives about 130.3,
    // and a cell uses 114.3 of it, with 16 left as the gap.
    const double C = (W - 48) / 7;
    // The caption starts 17 above the control and is 15 high, which leaves a gap of 2 between
    // them.
    auto cell = [&](uint32_t field, double x, double y, double width) {
        fields[field]->setFrame({x, y, width, 27});
        labels[field]->setFrame({x + 2, y - 17, width, 15});
    };
    // Field numbers from left to right. Fields 14, 15 and 16 are missing here because the third
    // row places them with widths of its own.
    const uint32_t row1[7] = {1, 6, 2, 3, 4, 5, 0}, row2[7] = {7, 8, 9, 10, 11, 12, 13};
    for (int k = 0; k < 7; ++k) {
        cell(row1[k], 24 + k * C, H - 195, C - 16);
        cell(row2[k], 24 + k * C, H - 130, C - 16);
    }
    // The last row mixes column multiples with fixed widths. At a width of 960 the detector button
    // runs from about 597 to 734 and the duck button starts at 748, so the fixed offset of 151
    // must stay larger than the 137 of the button before it.
    const double y = H - 65;
    cell(14, 24, y, 120);
    cell(15, 24 + C, y, 1.35 * C - 16);
    cell(16, 24 + 2.4 * C, y, 0.8 * C);
    listenBand->setFrame({24 + 3.4 * C, y, 120, 28});
    listenDetector->setFrame({24 + 4.4 * C, y, 137, 28});
    duckButton->setFrame({24 + 4.4 * C + 151, y, 112, 28});

    for (ZEQSlider* s : sliders) {
        // Slider frames are derived from their fields, so this loop must follow the cells. A
        // first-row slider ends at H - 155, above the second row's captions at H - 147.
        const Rect f = fields[s->field]->frame();
        s->setFrame({f.x, f.y + f.height + 1, f.width, 12});
    }
    const Plot p = plot();
    emptyHint->setFrame({p.left + 20, p.top + 0.24 * p.height, p.width - 40, 27});
    emptyHintDetail->setFrame({p.left + 20, p.top + 0.24 * p.height + 32, p.width - 40, 20});
    // The loop at the top has just unhidden the hints along with everything else, so whether they
    // show is decided last.
    updateEmptyHint();
}

// The hint shows only in an open, large enough view in which no band is enabled. The early return
// covers calls made before the labels exist.
void ZEQView::updateEmptyHint() {
    if (!emptyHint) return;
    bool hide = closed || !model || bounds().width < kMinimumWidth || bounds().height < kMinimumHeight;
    // Stops at the first enabled band, since one is enough to hide the hint.
    if (!hide)
        for (uint32_t b = 0; b < kBandCount && !hide; ++b) hide = model->current(b, kEnabled) != 0;
    emptyHint->setHidden(hide);
    emptyHintDetail->setHidden(hide);
}

namespace {

// Both tables below fill this by position, so a new member must be added at the same place in each
// of them.
struct Palette {
    uint32_t header_start, header_end, primary, secondary, muted, field_disabled, edge_enabled, edge_disabled,
        menu_bezel, copy_bezel, listen_bezel, duck_bezel, bypass_bezel, dynamic_title;
};

constexpr Palette kLight{0xfbfdfe, 0xe9eef3, 0x202c38, 0x526171, 0x78828c, 0xe8ecf0, 0xa9bacb,
                         0xced6df, 0xc4e7d7, 0xd0e3f4, 0xe0d5ee, 0xe7b97e, 0xe8c37d, 0x805014};
constexpr Palette kDark{0x384c61, 0x171d25, 0xf1f5fa, 0xb6c4d2, 0x8999a9, 0x29333e, 0x657e92,
                        0x425060, 0x3b6b5c, 0x3c5873, 0x5c4b73, 0x8f6633, 0x906a32, 0xf1cd91};

}  // namespace

// Tint runs from 0 to 4 and picks a background within the theme's run of kColors. Tint 1 in the
// light theme is entry 11 + 1 = 12, 0xe1effa. A disabled field ignores its tint and takes the
// shared disabled colour.
void ZEQView::styleField(ZEQValueField* f, int tint) {
    const Palette& p = lightTheme ? kLight : kDark;
    const bool on = f->isEnabled();
    f->backgroundColor = Color::hex(on ? kColors[(lightTheme ? 11 : 6) + tint] : p.field_disabled);
    f->edgeColor = Color::hex(on ? p.edge_enabled : p.edge_disabled);
    f->textColor = Color::hex(on ? p.primary : p.muted);
    f->setNeedsDisplay();
}

// Recolours the existing controls for lightTheme. It depends on their current state, since field
// colours follow isEnabled() and the bypass colour follows the model, so it has to run again when
// one of those changes.
void ZEQView::applyTheme() {
    const Palette& p = lightTheme ? kLight : kDark;
    setAppearance(lightTheme);
    headerGradient = ui::Gradient{{{0, Color::hex(p.header_start)}, {1, Color::hex(p.header_end)}}, 90};
    // Both halves of a pair hold the same colour because the palette was already chosen by
    // lightTheme; a label looks the same whichever half is used.
    const ui::ColorPair secondary{Color::hex(p.secondary), Color::hex(p.secondary)};
    const ui::ColorPair primary{Color::hex(p.primary), Color::hex(p.primary)};
    for (ui::Label* l : labels) l->setColor(secondary);
    statusLabel->setColor(secondary);
    readbackLabel->setColor(primary);
    emptyHint->setColor(primary);
    emptyHintDetail->setColor(secondary);

    // Pairs of field number and tint. Only Value rows may be listed, because the cast below is
    // unchecked and the other rows hold buttons or menus.
    const std::pair<uint32_t, int> tints[] = {{2, 1}, {3, 2}, {4, 3}, {8, 4},  {9, 4},
                                              {10, 4}, {11, 4}, {12, 4}, {15, 4}, {16, 4}};
    for (auto [field, tint] : tints) styleField(static_cast<ZEQValueField*>(fields[field]), tint);
    styleField(outputField, 0);

    presetMenu->setBezelColor(Color::hex(p.menu_bezel));
    bandMenu->setBezelColor(Color::hex(p.menu_bezel));
    copyButton->setBezelColor(Color::hex(p.copy_bezel));
    comparison->setBezelColor(Color::hex(p.copy_bezel));
    listenBand->setBezelColor(Color::hex(p.listen_bezel));
    listenDetector->setBezelColor(Color::hex(p.listen_bezel));
    duckButton->setBezelColor(Color::hex(p.duck_bezel));
    // The empty value in the other branch matters: without it the highlight would stay on after
    // bypass is switched off.
    if (model && model->observation.base[1] != 0) bypassButton->setBezelColor(Color::hex(p.bypass_bezel));
    else bypassButton->setBezelColor(std::nullopt);
    for (ZEQSlider* s : sliders) s->setNeedsDisplay();
    // Check box titles: a disabled one takes the layer's muted title colour.
    for (uint32_t f : {0u, 7u, 14u}) {
        fields[f]->setFont(Font::system(12, FontWeight::Medium));
        fields[f]->setTitleColor(Color::hex(f == kDynamicEnabled ? p.dynamic_title : p.primary));
    }
}

}  // namespace zendri::eq::editor
