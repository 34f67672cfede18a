// The root view's drawing: header, panels, grids, spectra, the solo span,
// the response curves, the band handles and the badges.
#include <cmath>

#include "eq/editor/text.h"
#include "eq/editor/view.h"
#include "platform/ui/window.h"

namespace zendri::eq::editor {

using ui::Color;
using ui::Path;
using ui::Rect;

namespace {

// Takes channels as 0 to 255 and scales them to 0 to 1; alpha is already a fraction.
Color rgb(int r, int g, int b, double a = 1) { return Color::rgb(r / 255.0, g / 255.0, b / 255.0, a); }

// Filled by position in colors_for(), once per theme. Members and values must keep the same order,
// as a swapped pair would still compile.
struct Colors {
    Color primary, secondary, background, header_grid, left_left, right_right, right_left, left_right, graph_fill,
        graph_stroke, lower_fill, lower_stroke, frequency_grid, gain_grid, separator, solo_label, duck_label,
        badge_background;
};

Colors colors_for(bool light) {
    if (light)
        return {rgb(32, 44, 56),    rgb(82, 97, 113),   rgb(233, 238, 243), rgb(119, 142, 165), rgb(36, 130, 86),
                rgb(173, 128, 65),  rgb(113, 88, 137),  rgb(55, 113, 127),  rgb(255, 255, 255), rgb(172, 186, 201),
                rgb(250, 252, 254), rgb(189, 202, 214), rgb(222, 229, 237), rgb(198, 210, 222), rgb(193, 205, 216),
                rgb(91, 63, 166),   rgb(138, 90, 28),   rgb(255, 255, 255, 0.85)};
    return {rgb(241, 245, 250), rgb(182, 196, 210), rgb(23, 29, 37),    rgb(192, 214, 234), rgb(138, 212, 175),
            rgb(230, 188, 128), rgb(173, 156, 204), rgb(134, 189, 205), rgb(16, 23, 32),    rgb(82, 100, 120),
            rgb(42, 53, 66),    rgb(83, 100, 119),  rgb(38, 51, 66),    rgb(62, 80, 100),   rgb(64, 82, 103),
            rgb(201, 182, 242), rgb(240, 207, 160), rgb(16, 23, 32, 0.85)};
}

// These accents are the same in both themes, so they stay outside Colors.
const Color kSoloAccent = rgb(156, 123, 224), kDuckAccent = rgb(228, 180, 118), kHandleNumber = rgb(24, 36, 31),
            kFocusRing = rgb(131, 184, 229);

void text(ui::Canvas& c, const std::string& s, const Rect& r, double size, const Color& color, bool semibold = false) {
    c.drawText(s, r,
               {ui::Font::system(size, semibold ? ui::FontWeight::Semibold : ui::FontWeight::Regular), color,
                ui::TextAlign::Left, ui::LineBreak::TruncateTail, 0});
}

void panel(ui::Canvas& c, const Rect& r, const Color& fill, const Color& stroke) {
    const Path p = Path::roundedRect(r, 10, 10);
    c.fill(p, fill);
    c.stroke(p, stroke, {1});
}

// Switches units at 1000: 447.2 reads "447 Hz" and 1500 reads "1.5 kHz".
std::string hertz(double f) { return f >= 1000 ? format("%.1f kHz", f / 1000) : format("%.0f Hz", f); }

// 361 points make 360 equal steps, which is the divisor used when the frequencies are computed in
// draw(). The two must change together.
constexpr int kSamples = 361;

}  // namespace

// Paints from back to front: header, panels, grids, spectra, solo span, curves, handles, then
// badges. A later step covers an earlier one, so the order decides what stays visible.
void ZEQView::draw(ui::Canvas& c, const Rect&) {
    const Rect all = bounds();
    if (closed || !model) {
        c.fillRect(all, ui::colors::windowBackground().resolve(effectiveLight()));
        return;
    }
    // Counts only drawings with a live model; the plain fill above returns before reaching it.
    ++drawCount;
    const Colors k = colors_for(lightTheme);
    const double W = all.width, H = all.height;
    c.fillRect(all, k.background);

    c.save();
    c.clip(Rect{0, 0, W, 124});
    c.fillGradient(Path::rect({0, 0, W, 124}), headerGradient);
    for (int i = 0; i <= 120; i += 24) {
        Path grid;
        grid.moveTo({0, i + 0.5}).lineTo({W, i + 0.5});
        // Vertical lines are drawn one row at a time so that they can fade with the row. The last
        // row is cut at 124, the height of the header.
        for (int n = 1; 24.0 * n < W; ++n)
            grid.moveTo({24.0 * n + 0.5, double(i)}).lineTo({24.0 * n + 0.5, std::min(i + 24.0, 124.0)});
        // Squaring makes the grid fade quickly: the alpha is 0.16 at the top and about 0.028 at i
        // = 72.
        const double fade = 1 - i / 124.0;
        c.stroke(grid, k.header_grid.withAlpha(0.16 * fade * fade), {0.5});
    }
    c.restore();

    // The same limits make layoutControls() hide the controls, so this message stands alone on the
    // background.
    if (W < kMinimumWidth || H < kMinimumHeight) {
        text(c, "Zendri EQ \u00B7 waiting for a 960 \u00D7 680 editor area", all.inset(12, 12), 12, k.primary);
        return;
    }
    const Controller& m = *model;
    const ZEQ_Observation& obs = m.observation;
    const Plot P = plot();
    const double L = P.left, T = P.top, PW = P.width, PH = P.height;

    text(c, "zendri / EQ", {24, 16, 260, 38}, 26, k.primary, true);
    text(c, "Output", {W - 340, 26, 55, 18}, 11, k.secondary);
    text(c, "L \u2192 L", {48, 106, 52, 18}, 10, k.left_left);
    text(c, "R \u2192 R", {110, 106, 52, 18}, 10, k.right_right);
    text(c, "R \u2192 L \u00B7\u00B7\u00B7", {174, 106, 62, 18}, 10, k.right_left);
    text(c, "L \u2192 R \u00B7\u00B7\u00B7", {246, 106, 62, 18}, 10, k.left_right);

    panel(c, {L - 15, T - 5, PW + 30, PH + 10}, k.graph_fill, k.graph_stroke);
    panel(c, {12, H - 262, W - 24, 228}, k.lower_fill, k.lower_stroke);

    for (double f : {10.0, 30.0, 100.0, 300.0, 1000.0, 3000.0, 10000.0, 20000.0}) {
        const double x = P.point(f, 0).x;
        c.stroke(Path::line({x, T}, {x, T + PH}), k.frequency_grid, {0.5});
        text(c, f >= 1000 ? format("%.0fk", f / 1000) : format("%.0f", f), {x - 10, T + PH + 10, 40, 16}, 10,
             k.secondary);
    }
    for (double g : {-24.0, -12.0, 0.0, 12.0, 24.0}) {
        const double y = P.point(1000, g).y;
        c.stroke(Path::line({L, y}, {L + PW, y}), k.gain_grid, {g == 0 ? 1.0 : 0.5});
        text(c, format("%+.0f", g), {10, y - 7, 32, 16}, 10, k.secondary);
    }

    // Curves and handles can fall outside the graph, so they are clipped to it until the matching
    // restore().
    c.save();
    c.clip(Rect{L, T, PW, PH});

    const ZEQ_Spectrum& spectrum = m.spectrum;
    const Color spectrum_colors[3] = {rgb(136, 154, 176, 0.55), rgb(114, 158, 135, 0.55), rgb(207, 166, 124, 0.55)};
    for (int s = 0; s < 3; ++s) {
        // Each bit of available stands for one trace: a value of 5 draws traces 0 and 2.
        if ((spectrum.available >> s & 1) == 0) continue;
        Path line;
        bool started = false;
        for (int l = 0; l < 1024; ++l) {
            // Bin 0 is skipped by using l + 1. At 48 kHz the first point is at about 23.4 Hz and
            // the spacing is the same.
            const double f = spectrum.sample_rate * (l + 1) / 2048;
            if (f < 10 || f > 20000) continue;
            const double v = spectrum.peak_db[s][l + 1];
            // Maps -90 to 0 dB onto the height from bottom to top, so -45 lands in the middle;
            // values beyond are held at the edge.
            const ui::Point q{P.point(f, 0).x, T + PH * (1 - std::clamp((v + 90) / 90, 0.0, 1.0))};
            // A flag is needed instead of testing l == 0, because the first bins may be skipped
            // for lying under 10 Hz.
            if (started) line.lineTo(q);
            else line.moveTo(q);
            started = true;
        }
        if (started) c.stroke(line, spectrum_colors[s], {1});
    }

    const uint32_t s = m.selected;
    if (listening() && m.current(kEnabled) != 0) {
        // The floor of 0.1 on Q keeps the divisions below finite.
        const double f0 = m.current(kFrequency), q = std::max(m.current(kQ), 0.1);
        // The band edges for a given Q, whose product is f0 squared. At 1000 Hz and Q 1, root is
        // 1.118 and half is 0.5, giving about 618 and 1618 Hz. They are then limited to the
        // graph's 10 Hz to 20 kHz.
        const double root = std::sqrt(1 + 1 / (4 * q * q)), half = 1 / (2 * q);
        const double lo = std::max(f0 * (root - half), 10.0), hi = std::min(f0 * (root + half), 20000.0);
        const double x1 = P.point(lo, 0).x, x2 = P.point(hi, 0).x;
        c.fillRect({x1, T, x2 - x1, PH}, kSoloAccent.withAlpha(0.14));
        c.stroke(Path::line({x1, T}, {x1, T + PH}), kSoloAccent.withAlpha(0.6), {1});
        c.stroke(Path::line({x2, T}, {x2, T + PH}), kSoloAccent.withAlpha(0.6), {1});
        // The text starts just inside the left edge of the span, but is pushed back so that its
        // 170 points stay within the graph.
        const double x = std::min(std::max(x1 + 6, L + 4), L + PW - 170);
        text(c, "Hearing " + hertz(lo) + " \u2013 " + hertz(hi), {x, T + 6, 170, 16}, 10, colors_for(lightTheme).solo_label,
             true);
    }

    // The curves: 361 samples of the four results, held on the stack.
    std::array<Response::Samples, kSamples> samples;
    std::array<double, kSamples> xs;
    for (int l = 0; l < kSamples; ++l) {
        // Equal steps in the logarithm of frequency from 10 Hz to 20 kHz; the middle sample, 180,
        // is about 447 Hz. Each frequency is sampled once and shared by the curves below.
        const double f = 10 * std::pow(2000.0, l / 360.0);
        samples[size_t(l)] = response.sample(f);
        xs[size_t(l)] = P.point(f, 0).x;
    }
    // Draws one entry of one result. Entry 0 is left to left, 3 right to right, and 1 and 2 are
    // the cross paths from right to left and from left to right.
    auto curve = [&](int result, int entry, const Color& color, bool dashed, double width) {
        Path line;
        for (int l = 0; l < kSamples; ++l) {
            const double d = Response::db(samples[size_t(l)][size_t(result)][size_t(entry)]);
            // +24 dB is the top of the graph, 0 the middle and -24 the bottom: for d = 12, -0.25 +
            // 0.5 puts the point a quarter of the way down.
            const ui::Point q{xs[size_t(l)], T + (d / -48 + 0.5) * PH};
            if (l == 0) line.moveTo(q);
            else line.lineTo(q);
        }
        c.stroke(line, color, dashed ? ui::StrokeStyle(width, {3, 4}, 0) : ui::StrokeStyle(width));
    };
    const bool stereo = obs.main_channels != 1;
    const double* applied = obs.applied;
    // The applied values have two globals in front, then the fields band after band, hence the
    // offset of 2.
    auto applied_field = [&](uint32_t band, uint32_t f) { return applied[2 + band * kBandFieldCount + f]; };
    curve(1, 0, rgb(139, 157, 144, 0.45), false, 1);
    if (stereo) curve(1, 3, rgb(201, 178, 145, 0.35), false, 1);
    // The range check comes first because s is used as an index into the applied values.
    if (s < kBandCount && applied_field(s, kDynamicEnabled) != 0) {
        curve(3, 0, rgb(145, 185, 162, 0.55), true, 1);
        if (stereo) curve(3, 3, rgb(201, 178, 145, 0.55), true, 1);
    }
    const Color band_color = Color::hex(kColors[s % 6]);
    // Placement 2 is Right, so that band is shown through the right path; other placements use the
    // left one.
    curve(2, s < kBandCount && applied_field(s, kPlacement) == 2 ? 3 : 0, band_color.withAlpha(0.6), false, 1);
    curve(0, 0, k.left_left, false, 2);
    if (stereo) {
        curve(0, 3, k.right_right, false, 1.5);
        bool mid_side = false;
        // The cross paths are drawn only when an enabled band is placed on Mid (3) or Side (4).
        for (uint32_t b = 0; b < kBandCount; ++b)
            mid_side = mid_side || (applied_field(b, kEnabled) != 0 && applied_field(b, kPlacement) >= 3);
        if (mid_side) {
            curve(0, 1, rgb(173, 156, 204, 0.7), true, 1);
            curve(0, 2, rgb(134, 189, 205, 0.7), true, 1);
        }
    }

    for (uint32_t b = 0; b < kBandCount; ++b) {
        if (m.current(b, kEnabled) == 0) continue;
        const Point h = m.handle(b, P);
        const double r = b == s ? 8 : 6;
        const Path circle = Path::oval({h.x - r, h.y - r, 2 * r, 2 * r});
        // While listening, the other handles are dimmed so that the band being heard stands out.
        c.fill(circle, Color::hex(kColors[b % 6], listening() && b != s ? 0.35 : 1));
        if (b == s) c.stroke(circle, k.primary, {1.5});
        text(c, format("%u", b + 1), {h.x - 3, h.y - 6, 17, 16}, 8, kHandleNumber, true);
    }

    if (soloBadgeShown()) {
        const ui::Font font = ui::Font::system(11, ui::FontWeight::Semibold);
        auto badge = [&](const Rect& r, bool filled, const Color& accent, const std::string& label,
                         const Color& label_color) {
            const Path shape = Path::roundedRect(r, 10, 10);
            if (filled) {
                c.fill(shape, accent);
            } else {
                c.fill(shape, k.badge_background);
                c.stroke(shape, accent, {1.2});
            }
            const double width = font.width(label), height = font.lineHeight();
            // The text is centred by its measured size, with one extra point of width so that
            // rounding does not clip the last glyph.
            c.drawText(label, {r.x + (r.width - width) / 2, r.y + (r.height - height) / 2, width + 1, height},
                       {font, label_color, ui::TextAlign::Left, ui::LineBreak::Clip, 1});
        };
        badge(soloBadge(), soloLatched, kSoloAccent, soloLatched ? "\u25CF Solo" : "Solo",
              soloLatched ? Color::gray(1) : k.solo_label);
        badge(duckBadge(), m.learning, kDuckAccent, m.learning ? "Listening\u2026" : "Duck peaks",
              m.learning ? rgb(42, 30, 12) : k.duck_label);
    }
    // Ends the clip to the graph; the focus ring reaches 4 points beyond it and would otherwise be
    // cut off.
    c.restore();

    if (isFirstResponder())
        c.stroke(Path::roundedRect({L - 4, T - 4, PW + 8, PH + 8}, 6, 6), kFocusRing, {2});
    text(c, "Spectrum \u221290\u20260 dBFS / bin", {L + PW - 179, T + PH - 19, 174, 15}, 9, k.secondary);
    c.stroke(Path::line({24, H - 267}, {W - 24, H - 267}), k.separator, {1});
}

}  // namespace zendri::eq::editor
