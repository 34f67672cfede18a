// Grid lines painted into one row of pixels, antialiased by hand: a line of
// fractional position and width covers each pixel with the covered share of
// the colour's alpha.
#include <QtGui/QColor>
#include <QtGui/QPainter>
#include <QtGui/QRgba64>

#include <algorithm>
#include <cmath>

#include "host_accel/ui_paint.h"

extern "C" const char* zendri_grid_source_sha(void) { return ZENDRI_GRID_SOURCE_SHA; }

// Returns 1 for refused arguments and 0 after painting. The checks, including the one over the
// positions, finish before the first fillRect, so a refusal leaves the painter's target untouched.
extern "C" int zendri_grid_scanline(QPainter* painter, const double* positions, uint32_t count, int first, int end,
                                    uint64_t colour, double line_width) {
    if (!painter || !positions || count < 1 || count > 16384 || !painter->isActive()) return 1;
    if (!(first < end) || int64_t(end) - first > 32768) return 1;
    if (!std::isfinite(line_width) || !(line_width > 0) || line_width > 8) return 1;
    for (uint32_t i = 0; i < count; ++i)
        if (!std::isfinite(positions[i]) || std::fabs(positions[i]) > 1e9) return 1;
    const QColor base = QColor::fromRgba64(QRgba64::fromRgba64(colour));
    const double half = line_width / 2;
    for (uint32_t i = 0; i < count; ++i) {
        const double v = positions[i];
        const int64_t from = std::max<int64_t>(int64_t(std::floor(v - half)), first);
        const int64_t to = std::min<int64_t>(int64_t(std::ceil(v + half)), end);
        for (int64_t j = from; j < to; ++j) {
            // Overlap of the line with pixel j. For v = 10.25 and width 1 the line spans 9.75 to
            // 10.75, so pixel 9 gets 0.25 and pixel 10 gets 0.75.
            const double cover = std::clamp(std::min(v + half, double(j + 1)) - std::max(v - half, double(j)), 0.0, 1.0);
            QColor c = base;
            c.setAlphaF(float(cover * base.alphaF()));
            // Painted x counts from first, so column first lands at x 0.
            painter->fillRect(QRect(int(j - first), 0, 1, 1), c);
        }
    }
    return 0;
}
