// Note rectangles, one fill call per run of equal colour and opacity.
#include <QtGui/QBrush>
#include <QtGui/QColor>
#include <QtGui/QPainter>
#include <QtGui/QRgba64>
#include <QtCore/QHash>
#include <QtCore/QRectF>

#include <algorithm>
#include <cmath>

#include "host_accel/ui_paint.h"

namespace {

constexpr int kMaxNotes = 8192;

bool whole_channel(double v) { return std::isfinite(v) && v >= 0 && v <= 65535 && v == std::floor(v); }

// An item is nine doubles: x, y, width, height, opacity and four colour channels. The negated
// range test on the opacity also refuses NaN, which the finite test above it does not cover.
bool valid_item(const double* it) {
    for (int i = 0; i < 4; ++i)
        if (!std::isfinite(it[i])) return false;
    if (it[2] < 0 || it[3] < 0) return false;
    if (!(it[4] >= 0 && it[4] <= 1)) return false;
    return whole_channel(it[5]) && whole_channel(it[6]) && whole_channel(it[7]) && whole_channel(it[8]);
}

// Loses nothing only because valid_item has admitted whole channels from 0 to 65535, each filling
// its own 16 bits.
quint64 colour_key(const double* it) {
    return quint64(it[5]) | quint64(it[6]) << 16 | quint64(it[7]) << 32 | quint64(it[8]) << 48;
}

bool same_run(const double* a, const double* b) {
    for (int i = 4; i < 9; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

}  // namespace

extern "C" const char* zendri_note_source_sha(void) { return ZENDRI_NOTE_SOURCE_SHA; }

extern "C" int zendri_note_rects(QPainter* painter, const double* items, int count) {
    try {
        if (!painter || !items || count < 1 || count > kMaxNotes || !painter->isActive()) return 1;
        for (int i = 0; i < count; ++i)
            if (!valid_item(items + size_t(i) * 9)) return 1;
        // Filled completely before drawing so that a run can be passed as one contiguous slice;
        // one array per thread, reused between calls.
        static thread_local QRectF rects[kMaxNotes];
        for (int i = 0; i < count; ++i) {
            const double* it = items + size_t(i) * 9;
            rects[i] = QRectF(it[0], it[1], it[2], it[3]);
        }
        QHash<quint64, QBrush> cache;
        cache.reserve(std::min(count, 128));
        painter->save();
        const double entry_opacity = painter->opacity();
        painter->setRenderHint(QPainter::Antialiasing, true);
        painter->setPen(Qt::NoPen);
        // Only neighbours merge, which keeps the drawing order: styles A, A, B, A give three
        // drawRects calls, the third reusing A's cached brush. Opacity splits runs but is not part
        // of the brush key.
        for (int c = 0; c < count;) {
            const double* head = items + size_t(c) * 9;
            int end = c + 1;
            while (end < count && same_run(head, items + size_t(end) * 9)) ++end;
            const quint64 key = colour_key(head);
            auto found = cache.find(key);
            if (found == cache.end())
                found = cache.insert(key, QBrush(QColor::fromRgba64(QRgba64::fromRgba64(key)), Qt::SolidPattern));
            painter->setBrush(found.value());
            // setOpacity replaces the current value, so each run starts from the opacity at entry:
            // 0.5 on entry and 0.4 in the item give 0.2.
            painter->setOpacity(entry_opacity * head[4]);
            painter->drawRects(rects + c, end - c);
            c = end;
        }
        painter->restore();
        return 0;
    } catch (...) {
        // No result code is defined for running out of memory; report a refusal.
        return 1;
    }
}

