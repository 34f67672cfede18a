// The velocity lane: recorded pictures replayed as at most four paths each,
// painted in vertical bands on worker threads.
#include <QtCore/QByteArray>
#include <QtCore/QtGlobal>
#include <QtGui/QBrush>
#include <QtGui/QImage>
#include <QtGui/QPaintDevice>
#include <QtGui/QPaintEngine>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QPen>
#include <QtGui/QPicture>
#include <QtGui/QTransform>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

#include "host_accel/ui_paint.h"

namespace {

// One captured path with the painter state in force when it was drawn, so it can be replayed
// without the commands before it.
struct Command {
    QPainterPath path;
    QPen pen;
    QBrush brush;
    QTransform transform;
    int hints = 0;
    double opacity = 1.0;
};

constexpr int kMaxCommands = 4;
// Counts QPainterPath elements, of which a cubic curve takes three: a rectangle has 5 and an
// ellipse 13.
constexpr int kMaxPathElements = 64;

// Records what a picture paints. Paths, rectangles and ellipses become path
// commands; every other primitive declines the picture, so nothing is ever
// handed to a base implementation that could call back into this engine.
class CaptureEngine : public QPaintEngine {
public:
    // AllFeatures tells QPainter that the engine handles transforms, gradients and opacity itself,
    // so these arrive as state instead of being emulated.
    CaptureEngine() : QPaintEngine(QPaintEngine::AllFeatures) {}
    bool begin(QPaintDevice*) override { return true; }
    bool end() override { return true; }
    Type type() const override { return QPaintEngine::User; }

    // Copies only the fields flagged as changed; the rest keep their earlier values. Composition
    // mode, clipping and brush origin are not part of a Command, so a non-default value declines
    // the picture. supported never returns to true, even if the picture later restores the
    // default.
    void updateState(const QPaintEngineState& s) override {
        const auto f = s.state();
        if (f & DirtyPen) pen_ = s.pen();
        if (f & DirtyBrush) brush_ = s.brush();
        if (f & DirtyTransform) transform_ = s.transform();
        if (f & DirtyHints) hints_ = int(s.renderHints());
        if (f & DirtyOpacity) opacity_ = s.opacity();
        if ((f & DirtyCompositionMode) && s.compositionMode() != QPainter::CompositionMode_SourceOver)
            supported = false;
        if ((f & DirtyClipEnabled) && s.isClipEnabled()) supported = false;
        if ((f & (DirtyClipPath | DirtyClipRegion)) && s.clipOperation() != Qt::NoClip) supported = false;
        if ((f & DirtyBrushOrigin) && s.brushOrigin() != QPointF(0, 0)) supported = false;
    }

    // Stores a snapshot of the path and current state. A fifth command, a path above 64 elements,
    // a rotation or shear, or a brush other than none, solid or linear gradient declines the
    // picture.
    void drawPath(const QPainterPath& path) override {
        if (commands.size() >= kMaxCommands || path.elementCount() > kMaxPathElements ||
            transform_.type() > QTransform::TxScale || !std::isfinite(opacity_) || opacity_ < 0 || opacity_ > 1) {
            supported = false;
            return;
        }
        const Qt::BrushStyle style = brush_.style();
        if (style != Qt::NoBrush && style != Qt::SolidPattern && style != Qt::LinearGradientPattern) {
            supported = false;
            return;
        }
        commands.push_back(Command{path, pen_, brush_, transform_, hints_, opacity_});
    }
    // Each rectangle becomes a command of its own, so one call with five rectangles already
    // exceeds the limit of four.
    void drawRects(const QRectF* rects, int count) override {
        for (int i = 0; i < count; ++i) {
            QPainterPath p;
            p.addRect(rects[i]);
            drawPath(p);
        }
    }
    void drawRects(const QRect* rects, int count) override {
        for (int i = 0; i < count; ++i) {
            const QRectF r(rects[i]);
            drawRects(&r, 1);
        }
    }
    void drawEllipse(const QRectF& r) override {
        QPainterPath p;
        p.addEllipse(r);
        drawPath(p);
    }
    void drawEllipse(const QRect& r) override { drawEllipse(QRectF(r)); }
    void drawLines(const QLineF*, int) override { supported = false; }
    void drawLines(const QLine*, int) override { supported = false; }
    void drawPoints(const QPointF*, int) override { supported = false; }
    void drawPoints(const QPoint*, int) override { supported = false; }
    void drawPolygon(const QPointF*, int, PolygonDrawMode) override { supported = false; }
    void drawPolygon(const QPoint*, int, PolygonDrawMode) override { supported = false; }
    void drawTextItem(const QPointF&, const QTextItem&) override { supported = false; }
    void drawTiledPixmap(const QRectF&, const QPixmap&, const QPointF&) override { supported = false; }
    void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override { supported = false; }
    void drawImage(const QRectF&, const QImage&, const QRectF&, Qt::ImageConversionFlags) override {
        supported = false;
    }

    bool supported = true;
    std::vector<Command> commands;

private:
    QPen pen_;
    QBrush brush_;
    QTransform transform_;
    int hints_ = 0;
    double opacity_ = 1.0;
};

int round_half_away(double v) { return int(std::lround(v)); }

// A path with private data of its own. Copies of a QPainterPath share their
// data, and painting fills lazily computed caches in it, so two threads must
// never paint copies of one path.
QPainterPath detached(const QPainterPath& src) {
    // Rebuilds the path element by element, since assigning it would share the data again. A cubic
    // is stored as one CurveToElement followed by two data elements, so those two are read ahead
    // and skipped. In a 13-element ellipse the curves start at 1, 4, 7 and 10.
    QPainterPath out;
    out.setFillRule(src.fillRule());
    const int n = src.elementCount();
    for (int i = 0; i < n; ++i) {
        const QPainterPath::Element e = src.elementAt(i);
        if (e.type == QPainterPath::MoveToElement) {
            out.moveTo(e.x, e.y);
        } else if (e.type == QPainterPath::LineToElement) {
            out.lineTo(e.x, e.y);
        } else if (e.type == QPainterPath::CurveToElement && i + 2 < n) {
            const QPainterPath::Element c1 = src.elementAt(i + 1), c2 = src.elementAt(i + 2);
            out.cubicTo(e.x, e.y, c1.x, c1.y, c2.x, c2.y);
            i += 2;
        }
    }
    return out;
}

std::vector<std::vector<Command>> detached(const std::vector<std::vector<Command>>& lists) {
    std::vector<std::vector<Command>> out(lists.size());
    for (size_t i = 0; i < lists.size(); ++i)
        for (const Command& c : lists[i]) {
            // This copy still shares the path data with c; the next line replaces it with a
            // rebuilt path.
            Command d = c;
            d.path = detached(c.path);
            out[i].push_back(std::move(d));
        }
    return out;
}

class CaptureDevice : public QPaintDevice {
public:
    // Converts dots per metre to dots per inch: 3780 * 0.0254 = 96.012 gives 96.
    CaptureDevice(int dpm_x, int dpm_y) : dpi_x_(round_half_away(dpm_x * 0.0254)), dpi_y_(round_half_away(dpm_y * 0.0254)) {}
    QPaintEngine* paintEngine() const override { return &engine; }
    mutable CaptureEngine engine;

protected:
    // The pixel ratio is reported as 1, so captured transforms stay in logical units and the real
    // ratio is applied once, by the band images. 0x10000 is the same 1.0 in Qt's scaled form.
    int metric(PaintDeviceMetric m) const override {
        switch (m) {
        case PdmWidth:
        case PdmHeight: return 8192;
        case PdmDepth: return 32;
        case PdmDpiX:
        case PdmPhysicalDpiX: return dpi_x_;
        case PdmDpiY:
        case PdmPhysicalDpiY: return dpi_y_;
        case PdmDevicePixelRatio: return 1;
        case PdmDevicePixelRatioScaled: return 0x10000;
        default: return 0;
        }
    }

private:
    int dpi_x_, dpi_y_;
};

// A vertical slice in lane pixels, including margins that overlap its neighbours. Only the columns
// between the margins are copied back.
struct Band {
    int left = 0;   // may be negative
    int right = 0;  // exclusive
    QImage image;
};

}  // namespace

extern "C" int zendri_velocity_abi(void) { return 4; }
extern "C" const char* zendri_velocity_build_qt(void) { return QT_VERSION_STR; }
// Names the Qt library loaded at run time, which can differ from the version compiled against.
extern "C" const char* zendri_velocity_runtime_qt(void) { return qVersion(); }
extern "C" const char* zendri_velocity_source_sha(void) { return ZENDRI_VELOCITY_SOURCE_SHA; }

// Validates the arguments, captures each picture once, copies the source into overlapping bands,
// paints them on threads and copies each band's own columns back. The destination is written only
// in the last step, so earlier returns leave it untouched and it may be the same buffer as source.
extern "C" int zendri_velocity_render(uint32_t* destination, const uint32_t* source, size_t byte_count, int width,
                                      int height, int dpm_x, int dpm_y, const char* const* pictures, double ratio,
                                      double reach, const uint32_t* picture_sizes, uint32_t picture_count,
                                      const double* anchors, const int32_t* picture_indices, int placement_count,
                                      int workers, uint32_t top_overscan, uint32_t left_overscan) {
    try {
        if (!destination || !source || !pictures || !picture_sizes || !anchors || !picture_indices) return 1;
        if (width < 1 || width > 16384 || height < 1 || height > 4096) return 1;
        if (int64_t(width) * height > 2097152) return 1;
        if (byte_count != size_t(width) * size_t(height) * 4) return 1;
        if (dpm_x < 1 || dpm_x > 24000 || dpm_y < 1 || dpm_y > 24000) return 1;
        if (!std::isfinite(ratio) || ratio < 0.5 || ratio > 4) return 1;
        if (!std::isfinite(reach) || !(reach > 0) || reach > 4096) return 1;
        if (picture_count < 1 || picture_count > 1024) return 1;
        if (placement_count < 1 || placement_count > 16384) return 1;
        if (top_overscan > 32768 || left_overscan > 32768) return 1;

        // The margin in device pixels around a band. Ratio 2 and reach 6 give 12 + 4 = 16. Left of
        // the lane it is further limited by left_overscan.
        const int64_t L = int64_t(std::ceil(ratio * reach)) + 4;
        const int64_t Lc = std::min<int64_t>(L, left_overscan);
        // For width 600, eight bands and a margin of 10, band 1 owns 75 to 150 and its image spans
        // 65 to 160. Band 0 can start at -10, while the right side stops at the lane's width.
        auto band_left = [&](int j, int n) { return std::max<int64_t>(int64_t(width) * j / n - L, -Lc); };
        auto band_right = [&](int j, int n) { return std::min<int64_t>(int64_t(width) * (j + 1) / n + L, width); };
        auto working_set = [&](int n) {
            int64_t spans = 0;
            for (int j = 0; j < n; ++j) spans += band_right(j, n) - band_left(j, n);
            return (int64_t(height) + top_overscan) * 4 * spans;
        };
        constexpr int64_t kBudget = 33554432;
        // Zero or negative workers mean one band, and the cap at width gives each band at least
        // one column.
        const int wanted = std::min(workers < 2 ? 1 : workers, width);
        int n = 1;
        if (wanted >= 2) {
            n = std::min(wanted, 8);
            // Each extra band adds overlapping margins, so dropping bands lowers the memory
            // needed. A single band can still exceed the budget when top_overscan is large, which
            // the check after the loop rejects.
            while (working_set(n) > kBudget) {
                if (--n < 2) {
                    n = 1;
                    break;
                }
            }
        }
        if (working_set(n) > kBudget) return 1;

        for (int i = 0; i < placement_count; ++i) {
            if (!std::isfinite(anchors[i]) || std::fabs(anchors[i]) > 1e9) return 1;
            // The cast turns a negative index into a huge value, so one comparison covers both
            // ends: -1 becomes 4294967295.
            if (uint32_t(picture_indices[i]) >= picture_count) return 1;
        }

        std::vector<std::vector<Command>> recorded(picture_count);
        for (uint32_t p = 0; p < picture_count; ++p) {
            if (!pictures[p] || picture_sizes[p] < 1 || picture_sizes[p] > 8192) return 1;
            QPicture picture;
            picture.setData(pictures[p], picture_sizes[p]);
            CaptureDevice device(dpm_x, dpm_y);
            QPainter painter(&device);
            painter.setRenderHint(QPainter::Antialiasing, true);
            painter.drawPicture(0, 0, picture);
            painter.end();
            const CaptureEngine& e = device.engine;
            if (!e.supported || e.commands.size() < 3 || e.commands.size() > 4) return 2;
            // Copied out because the device and its engine end with this iteration.
            recorded[p] = e.commands;
        }

        const int rows = height + int(top_overscan);
        std::vector<Band> bands(static_cast<size_t>(n));
        for (int j = 0; j < n; ++j) {
            Band& b = bands[size_t(j)];
            b.left = int(band_left(j, n));
            b.right = int(band_right(j, n));
            b.image = QImage(b.right - b.left, rows, QImage::Format_ARGB32_Premultiplied);
            if (b.image.isNull()) return 3;
            b.image.fill(0);
            // A negative left has no source pixels, so the copy starts at lane column 0: with left
            // -10 it fills the image from column 10 on. The columns before it and the overscan
            // rows stay transparent.
            const int from = std::max(b.left, 0);
            for (int k = 0; k < height; ++k)
                std::memcpy(reinterpret_cast<uint32_t*>(b.image.scanLine(int(top_overscan) + k)) + (from - b.left),
                            source + size_t(k) * size_t(width) + from, size_t(b.right - from) * 4);
            b.image.setDevicePixelRatio(ratio);
            b.image.setDotsPerMeterX(dpm_x);
            b.image.setDotsPerMeterY(dpm_y);
        }

        // Each worker paints from its own copy of the commands, made here on
        // the calling thread.
        std::vector<std::vector<std::vector<Command>>> own;
        own.reserve(size_t(n));
        for (int j = 0; j < n; ++j) own.push_back(detached(recorded));

        std::atomic<uint8_t> failed{0};
        // Worker j touches only own[j] and bands[j] and otherwise reads shared input, so no lock
        // is needed. Exceptions are turned into the failed flag because one leaving a thread would
        // terminate the process.
        auto paint_band = [&](int j) {
            try {
                const std::vector<std::vector<Command>>& commands = own[size_t(j)];
                Band& b = bands[size_t(j)];
                QPainter painter(&b.image);
                if (!painter.isActive()) {
                    failed.store(1, std::memory_order_release);
                    return;
                }
                // Range of anchors, in logical units, whose marks can touch this band's own
                // columns. At ratio 1 and reach 6, band 1 of 8 on width 600 takes 69 to 156. An
                // anchor at 72 is painted in bands 0 and 1, and each keeps only its own part.
                const double lo = double(int64_t(width) * j / n) / ratio - reach;
                const double hi = double(int64_t(width) * (j + 1) / n) / ratio + reach;
                for (int i = 0; i < placement_count; ++i) {
                    const double x = anchors[i];
                    if (x < lo || x > hi) continue;
                    const auto& list = commands[size_t(picture_indices[i])];
                    for (const Command& c : list) {
                        // The picture's own transform applies first, then the move into the band.
                        // At ratio 2 with left 59, an anchor at 50 lands at 50 - 29.5 = 20.5
                        // units, which is band pixel 41 and lane pixel 100.
                        painter.setTransform(c.transform *
                                             QTransform::fromTranslate(x - b.left / ratio, top_overscan / ratio));
                        painter.setPen(c.pen);
                        painter.setBrush(c.brush);
                        painter.setRenderHints(QPainter::RenderHints(c.hints), true);
                        painter.setOpacity(c.opacity);
                        painter.drawPath(c.path);
                    }
                }
            } catch (...) {
                failed.store(1, std::memory_order_release);
            }
        };
        std::vector<std::thread> threads;
        threads.reserve(size_t(n));
        // If starting a thread fails, those already running must still be joined, because
        // destroying a joinable std::thread terminates the process and they use locals of this
        // function.
        try {
            for (int j = 0; j < n; ++j) threads.emplace_back(paint_band, j);
        } catch (...) {
            failed.store(1, std::memory_order_release);
        }
        for (std::thread& t : threads) t.join();
        if (failed.load(std::memory_order_acquire)) return 3;

        for (int j = 0; j < n; ++j) {
            const Band& b = bands[size_t(j)];
            // The same rounding gives one band's right edge and the next one's left, so the bands
            // cover the width without gap or overlap. Band 1 in the example above copies from
            // image column 75 - 65 = 10.
            const int own_left = int(int64_t(width) * j / n), own_right = int(int64_t(width) * (j + 1) / n);
            for (int k = 0; k < height; ++k)
                std::memcpy(destination + size_t(k) * size_t(width) + own_left,
                            reinterpret_cast<const uint32_t*>(b.image.constScanLine(int(top_overscan) + k)) +
                                (own_left - b.left),
                            size_t(own_right - own_left) * 4);
        }
        return 0;
    } catch (...) {
        // Allocation failures end here as a code, so no exception crosses the C interface.
        return 3;
    }
}
