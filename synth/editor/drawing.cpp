/*
 * Paints the flat buttons and pop-ups, creates them with common defaults, places views at a scale
 * and looks up parameter wording. The draw methods share one background and one text routine, and
 * pick light or dark colours from the view at each draw, so no theme is stored. Placement also
 * scales fonts: the first ZSFrame call on a view records its font as the size at scale 1, and
 * later calls work from that record. A font must therefore be set before the view is first placed.
 */
#include "synth/editor/drawing.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

namespace zendri_synth::editor {

ui::Color ZSDrawingColor(const ui::Color& c) { return c; }

ui::Color ZSGray(double white, double alpha) { return ZSDrawingColor(ui::Color::gray(white, alpha)); }

// The light theme multiplies each channel by 0.6, which keeps the hue: 0.46 becomes 0.276.
ui::Color ZSSectionColor(std::int64_t section, bool light) {
  static constexpr double kColors[7][3] = {{0.46, 0.64, 0.80}, {0.40, 0.70, 0.63}, {0.82, 0.65, 0.39},
                                           {0.81, 0.51, 0.46}, {0.39, 0.68, 0.74}, {0.48, 0.60, 0.81},
                                           {0.78, 0.70, 0.42}};
  // Clamping keeps the lookup inside the table for any index: -1 takes the first row and 7 the
  // last.
  const auto& c = kColors[std::clamp<std::int64_t>(section, 0, 6)];
  const double k = light ? 0.6 : 1.0;
  return ZSDrawingColor(ui::Color::rgb(c[0] * k, c[1] * k, c[2] * k));
}

// Two separate colours rather than one scaled by a factor, with the darker one standing out on a
// light background.
ui::Color arcColor(bool light) {
  return ZSDrawingColor(light ? ui::Color::rgb(0.20, 0.40, 0.39) : ui::Color::rgb(0.63, 0.78, 0.76));
}

bool lightControl(const ui::View& v) { return v.effectiveLight(); }

// Pressing moves the fill towards the middle greys in both themes: darker in light (0.96 to 0.76),
// lighter in dark (0.29 to 0.38).
void flatBackground(ui::Canvas& c, const ui::View& control, bool pressed) {
  const bool light = lightControl(control);
  // The one-point inset leaves room for the border, which reaches 0.375 points outside the path
  // and would otherwise be cut at the bounds.
  const ui::Path p = ui::Path::roundedRect(control.bounds().inset(1, 1), 4, 4);
  c.fill(p, ZSGray(light ? (pressed ? 0.76 : 0.96) : (pressed ? 0.38 : 0.29), 1));
  c.stroke(p, ZSGray(light ? 0.55 : 0.47, 1), {0.75});
}

// Draws one line centred in r both ways, cutting a long text at its end. A control without a font
// gets size 12, the same fallback that ZSFlatPopup::intrinsicSize measures with.
void flatText(ui::Canvas& c, const ui::Control& control, const std::string& text, ui::Rect r) {
  const ui::Font font = control.hasFont() ? control.font() : ui::Font::system(12);
  const bool light = lightControl(control);
  const ui::Color color = ZSDrawingColor(control.isEnabled() ? ui::colors::label().resolve(light)
                                                            : ui::colors::disabledText().resolve(light));
  // The descender is negative, so subtracting it adds its depth. An ascender of 12 and a descender
  // of -3 give 17, and in a 20-point box the text starts 1.5 down. If the line is taller than r,
  // the offset turns negative and the text overhangs evenly.
  const double line = font.ascender() - font.descender() + 2;
  c.drawText(text, {r.x, r.y + (r.height - line) * 0.5, r.width, line},
             {font, color, ui::TextAlign::Center, ui::LineBreak::TruncateTail, 1});
}

// A button with a bezel colour shows a press by fading that colour; one without uses the flat
// look, where the On state also appears pressed.
void ZSFlatButton::draw(ui::Canvas& c, const ui::Rect&) {
  if (auto bezel = bezelColor()) {
    // Scales the colour's own alpha instead of setting it, so a translucent bezel stays in
    // proportion: 0.8 becomes 0.52 while highlighted.
    c.fill(ui::Path::roundedRect(bounds().inset(1, 1), 6, 6),
           ZSDrawingColor(bezel->withAlpha(bezel->a * (isHighlighted() ? 0.65 : 1.0))));
  } else {
    flatBackground(c, *this, state() == On || isHighlighted());
  }
  flatText(c, *this, title(), bounds().inset(5, 5));
  // Drawn last, so that neither the fill nor the text covers the ring.
  if (isFirstResponder()) c.focusRing(ui::Path::roundedRect(bounds().inset(1, 1), 4, 4), lightControl(*this));
}

void ZSFlatPopup::draw(ui::Canvas& c, const ui::Rect&) {
  flatBackground(c, *this, false);
  ui::Rect r = bounds().inset(5, 5);
  // Keeps the title clear of the chevron. In a control 100 wide, the text runs from 5 to 83 and
  // the chevron from 87 to 93.
  r.width -= 12;
  flatText(c, *this, titleShown(), r);
  const ui::Rect b = bounds();
  const double cx = b.maxX() - 10, cy = b.midY();
  ui::Path chevron;
  // The view is flipped, so y grows downwards and the middle point at cy + 1 makes the chevron
  // point down.
  chevron.moveTo({cx - 3, cy - 2}).lineTo({cx, cy + 1}).lineTo({cx + 3, cy - 2});
  c.stroke(chevron, ZSDrawingColor(ui::colors::secondaryLabel().resolve(lightControl(*this))), {1.25});
  if (isFirstResponder()) c.focusRing(ui::Path::roundedRect(bounds().inset(1, 1), 4, 4), lightControl(*this));
}

// Measures every title, not just the one shown, so the size stays put when the selection changes.
// An empty menu still gets a width of 30.
ui::Size ZSFlatPopup::intrinsicSize() const {
  const ui::Font f = hasFont() ? font() : ui::Font::system(12);
  double widest = 0;
  for (const ui::MenuItem& item : menu().items) widest = std::max(widest, f.width(item.title));
  // The 10 covers the two 5-point insets and the 12 the chevron strip that draw() takes off; the
  // last 8 is slack against truncation. A widest title of 61.2 gives 62 + 30 = 92, leaving 70 for
  // text.
  return {std::ceil(widest) + 10 + 12 + 8, std::ceil(f.lineHeight()) + 10};
}

ZSLabelView::ZSLabelView(std::string text, ui::Font font) : ui::Label(std::move(text), font) {
  // Gives labels the same downward y axis as the other views here.
  setFlipped(true);
  setAccessibility(ui::Role::StaticText, {});
}

ZSFlatButton* ZSButton(ui::View& parent, const std::string& title, std::function<void(ui::Control&)> action,
                       ui::Button::Kind kind) {
  auto* b = parent.add<ZSFlatButton>(title, kind);
  // Set explicitly even though it equals the drawing fallback: scaleFont skips a control that has
  // no font, so the text would not grow with the editor.
  b->setFont(ui::Font::system(12));
  b->action = std::move(action);
  b->setAccessibility(ui::Role::Button, title);
  return b;
}

// The size is meant for scale 1; ZSFrame multiplies it when the label is placed.
ZSLabelView* ZSLabel(ui::View& parent, const std::string& text, double size, bool semibold) {
  auto* l = parent.add<ZSLabelView>(text, ui::Font::system(size, semibold ? ui::FontWeight::Semibold
                                                                          : ui::FontWeight::Regular));
  l->setLineBreak(ui::LineBreak::TruncateTail);
  return l;
}

ZSFlatPopup* ZSPopup(ui::View& parent, const std::vector<std::string>& titles,
                     std::function<void(ui::Control&)> action, bool pullsDown) {
  auto* p = parent.add<ZSFlatPopup>(titles, pullsDown);
  // Needed for scaling, as in ZSButton; intrinsicSize then measures with the scaled font as well.
  p->setFont(ui::Font::system(12));
  p->action = std::move(action);
  return p;
}

namespace {

// Base fonts by view; an entry dies with its view (checked through the
// view's lifetime token), so a new view at a reused address starts afresh.
struct BaseFont {
  // Expires with the view. The map key is only an address and cannot tell a dead view from a new
  // one in its place.
  std::weak_ptr<void> alive;
  // The font found when the view was first placed, taken as its size at scale 1.
  ui::Font font;
};
// One map for all editors in the process, created on first use. It has no lock, so views must be
// placed from one thread at a time.
std::map<const ui::View*, BaseFont>& baseFonts() {
  static std::map<const ui::View*, BaseFont> fonts;
  return fonts;
}

// Sets the view's font to its recorded base size times scale, recording the base on the first
// call. A font set later on the view does not update the record, so the next call that changes the
// size brings the old font back.
void scaleFont(ui::View& view, double scale) {
  auto* control = dynamic_cast<ui::Control*>(&view);
  auto* label = dynamic_cast<ui::Label*>(&view);
  // Other views have no font to scale; ZSFrame still sets their frame.
  if (control == nullptr && label == nullptr) return;
  if (control != nullptr && !control->hasFont()) return;
  auto& fonts = baseFonts();
  // Dead entries are harmless and are left until the map grows large. The sweep has to come before
  // find(), since erasing could invalidate the iterator used below.
  if (fonts.size() > 4096)
    std::erase_if(fonts, [](const auto& entry) { return entry.second.alive.expired(); });
  auto it = fonts.find(&view);
  if (it == fonts.end() || it->second.alive.expired()) {
    const ui::Font current = control != nullptr ? control->font() : label->font();
    // A stale entry may already sit at this address; a plain insert would keep it and hand the new
    // view the dead one's font.
    it = fonts.insert_or_assign(&view, BaseFont{view.lifetime(), current}).first;
  }
  const ui::Font base = it->second.font;
  const ui::Font current = control != nullptr ? control->font() : label->font();
  // Compares against the base, not the last size: a base of 12 is 18 at scale 1.5 and then 24 at
  // scale 2, not 36. When the size already fits, the font is left untouched.
  if (current.size != base.size * scale) {
    if (control != nullptr)
      control->setFont(base.withSize(base.size * scale));
    else
      label->setFont(base.withSize(base.size * scale));
  }
}

}  // namespace

// Pass the same unscaled numbers again whenever the scale changes; values already scaled would be
// scaled twice. At 1.5, an x of 10 and a width of 80 become 15 and 120.
void ZSFrame(ui::View& view, double x, double y, double width, double height, double scale) {
  scaleFont(view, scale);
  view.setFrame({x * scale, y * scale, width * scale, height * scale});
}

namespace {

// The texts are string literals, so the pointers handed out stay valid for the whole run.
struct Words {
  std::uint32_t id;
  const char* name;
  const char* help;
};

// Searched from the top, so order does not matter, but a repeated id would hide its later entry.
// Ids that words() remaps, such as 0x203 or 0x612, would never be found here and need no rows of
// their own.
constexpr Words kWords[] = {
    {0x001, "Volume", "How loud the whole sound is. dB means decibels; a higher number is louder."},
    {0x002, "Left / right", "Place the sound between the left and right speakers. 0 is the middle."},
    {0x010, "Notes",
     "Chords plays several notes together. One note plays only the latest key. Connected notes avoids restarting "
     "the sound when keys overlap."},
    {0x011, "Slide between notes",
     "How long it takes to slide from one pitch to the next. 0 turns the slide off. 1,000 ms is one second."},
    {0x100, "On / off", "Turn this tone source on or off."},
    {0x101, "Sound type",
     "Pure tone is a smooth sine wave. Blended waves lets Shape move through wave shapes. In a Kick or Driven "
     "sound, Distorted sine adds grit."},
    {0x102, "Shape",
     "Blend between saw, triangle, square, and soft waves. Each shape has a different tone. Choose Blended waves "
     "to hear this change. In Kick and Driven sounds, Shape increases distortion."},
    {0x103, "Pitch",
     "Move this source up or down. One semitone is one piano key, including black keys; 12 is an octave."},
    {0x104, "Fine pitch",
     "Make small pitch changes. 100 cents equals one semitone, or one piano key including black keys."},
    {0x105, "Volume", "How loud this source is before it joins the others. A higher dB value is louder."},
    {0x106, "Layered voices", "Play up to four copies together for a thicker sound. Synths call this unison."},
    {0x107, "Detune layers",
     "Spread the pitches of layered voices slightly apart. Use two or more Layered voices to hear it."},
    {0x108, "Stereo width",
     "Spread the layered voices between left and right. Use two or more Layered voices to hear it."},
    {0x109, "Wave start",
     "Where in its wave each note begins. 0 and 1 are the same point, one full wave apart. This is the starting "
     "phase."},
    {0x10A, "Starting behavior",
     "Start at the same place, vary it with each note, or let the wave keep running. These are Reset, Seeded, and "
     "Free phase."},
    {0x300, "Low tone", "Add a low sine wave beneath the main sound. This is the sub oscillator."},
    {0x301, "Low tone volume", "How loud the extra low tone is. A higher dB value is louder."},
    {0x302, "Low tone pitch",
     "Choose how far below your played note the low tone sounds. An octave is 12 piano keys, counting black keys."},
    {0x310, "Noise", "Add a breathy, unpitched texture to the sound."},
    {0x311, "Noise volume", "How loud the noise is. A higher dB value is louder."},
    {0x400, "Filter", "Turn on a filter to remove parts of the sound and change its tone."},
    {0x401, "Keep",
     "Keep the low, middle, or high parts of the sound. These are low-pass, band-pass, and high-pass filters."},
    {0x402, "Brightness (Cutoff)",
     "Move the filter edge. With Keep lows, higher values sound brighter. Hz measures frequency."},
    {0x403, "Emphasis (Resonance)",
     "Make the sound stand out around the filter edge. Higher values can sound sharper or more ringing."},
    {0x404, "Follow the played note",
     "Make the filter edge rise with higher notes. 0% keeps it fixed; 100% follows the keyboard."},
    {0x500, "Fade in (Attack)",
     "Time for the volume to rise after a key is pressed. A longer time gives a softer start."},
    {0x501, "Settle time (Decay)", "Time for the volume to settle from its peak to the held level."},
    {0x502, "Held level (Sustain)",
     "The volume level while you keep holding the key. This is a level, not a duration."},
    {0x503, "Fade out (Release)",
     "Time for the volume to fade after you release the key. A longer time lingers."},
    {0x504, "Follow how hard you play",
     "Make gently played notes quieter. 0% gives every note the same strength; 100% follows your playing."},
    {0x510, "Fade in (Attack)",
     "Time for the movement to rise after a key is pressed. A longer time gives a softer start."},
    {0x511, "Settle time (Decay)", "Time for the movement to settle from its peak to the held level."},
    {0x512, "Held level (Sustain)",
     "The movement level while you keep holding the key. This is a level, not a duration."},
    {0x513, "Fade out (Release)",
     "Time for the movement to fade after you release the key. A longer time lingers."},
    {0x600, "On / off", "Turn this repeating movement on or off. Connect it to a sound control below to hear it."},
    {0x601, "Movement shape",
     "Choose how the movement repeats: smoothly, in a ramp, in jumps, or with a new random value each cycle."},
    {0x602, "Speed", "Repeats per second, measured in Hz. Used when Timing is Own speed."},
    {0x603, "Timing", "Use its own speed or keep the movement in time with the song."},
    {0x604, "Repeats per beat",
     "Set the speed when Timing is Follow tempo. Triplets divide time into groups of three."},
    {0x605, "Restart", "Restart the movement whenever a note starts, or keep it running."},
    {0x606, "Amount", "How much movement this source sends to its connections. 0% adds no movement."},
    {0x700, "Reverb",
     "Add a sense of space around the sound. 0% is dry; turn up to hear more of the room effect."},
    {0x701, "Fade length",
     "Make the room effect fade sooner or linger longer. This is reverb decay; the value is an amount, not "
     "seconds."},
    {0x702, "Fullness",
     "Keep more low tones in the room effect as you turn this up. Lower values make it thinner."},
    {0x703, "Delay before reverb", "Wait this long before the room effect begins. 1,000 ms is one second."},
    {0x800, "Pattern", "On plays the step pattern while you hold a key. Off lets you play notes normally."},
    {0x801, "Keep playing",
     "Keep repeating the pattern after you release the key. Stop ends the sound."},
    {0x802, "Steps",
     "How many steps play before the pattern repeats. Unused steps are kept if you make it shorter."},
    {0x803, "Speed",
     "How many steps fit in one beat. More steps per beat makes the pattern faster. Triplets divide time into "
     "groups of three."},
    {0x804, "Swing", "Delay every second step for a long-short rhythm. 0% keeps the steps evenly spaced."},
    {0x805, "Tempo",
     "The number of beats per minute when the song is not playing. During song playback, the pattern follows the "
     "song tempo."},
    {0x900, "Sound control 1",
     "A main sound control. Its name describes what it changes in this sound. You can undo your changes."},
    {0x901, "Sound control 2",
     "A main sound control. Its name describes what it changes in this sound. You can undo your changes."},
    {0x902, "Sound control 3",
     "A main sound control. Its name describes what it changes in this sound. You can undo your changes."},
    {0x903, "Sound control 4",
     "A main sound control. Its name describes what it changes in this sound. You can undo your changes."},
    {0xA00, "Ducking",
     "Lower this sound when audio arrives at the sidechain input. Choose the source track in your host."},
    {0xA01, "Amount",
     "The most the trigger can lower this sound. Higher values make a deeper dip. 0 dB leaves the level "
     "unchanged."},
    {0xA02, "Recovery",
     "How quickly this sound comes back after the trigger fades. Longer times give a slower swell."},
    {0xA03, "Attack", "How quickly this sound dips when the trigger arrives. Shorter times make room sooner."},
    {0xA04, "Sensitivity", "The trigger level where ducking begins. Lower values respond to quieter triggers."},
};

// Null for an id without an entry; the two callers below turn that into general wording. For
// example, 0x203 becomes 0x103 and reads "Pitch", while 0x20B lies outside the range, stays as it
// is and finds nothing.
const Words* words(std::uint32_t id) {
  // The second oscillator and the second LFO share the first one's words.
  if (id >= 0x200 && id <= 0x20A) id -= 0x100;
  // Only the upper block moves, so 0x612 reads as 0x602, "Speed". An id changed by the line above
  // is at most 0x10A and cannot be shifted twice.
  if (id >= 0x610 && id <= 0x616) id -= 0x10;
  for (const Words& w : kWords)
    if (w.id == id) return &w;
  return nullptr;
}

}  // namespace

// Never null, so the result can go straight into a string. For 0x900 this gives "Sound control 1",
// while the row on screen shows the label stored in the patch.
const char* ZSName(std::uint32_t id) {
  const Words* w = words(id);
  return w != nullptr ? w->name : "Sound control";
}

// Never null either. The root's status line shows this text when a knob takes the keyboard focus.
const char* ZSHelp(std::uint32_t id) {
  const Words* w = words(id);
  return w != nullptr ? w->help : "Change this sound control.";
}

}  // namespace zendri_synth::editor
