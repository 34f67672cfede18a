/*
 * Checks the exported painting routines through their C entry points by looking at return codes,
 * pixels and the draw calls that reach a paint engine. The velocity tests record small QPicture
 * streams, place them on a synthetic lane and compare the banded result with one QPainter covering
 * the whole lane. The note tests use a device whose engine counts calls, and the grid test reads
 * alpha values back from a one-row image.
 */
#include <gtest/gtest.h>

#include <QtCore/QBuffer>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QLinearGradient>
#include <QtGui/QPaintEngine>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QPicture>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <regex>

#include "host_accel/ui_paint.h"

namespace {

// Qt needs an application object for fonts and the raster engine.
class QtEnvironment : public ::testing::Environment {
public:
    // The platform is set first because Qt picks its platform plugin while QGuiApplication is
    // being constructed. argc and argv are static because the application keeps references to them
    // after this method has returned.
    void SetUp() override {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        static int argc = 1;
        static char name[] = "zendri_ui_paint_test";
        static char* argv[] = {name, nullptr};
        app_ = new QGuiApplication(argc, argv);
    }
    QGuiApplication* app_ = nullptr;
};
// Registered during static initialisation, so that RUN_ALL_TESTS finds it and runs SetUp ahead of
// the first test. Google Test owns the object, so it must not be deleted here.
const auto* const kQt = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// The painter has to be ended before the data is read, because the stream is completed only then.
// The QByteArray constructor copies the bytes, so they outlive the local QPicture.
QByteArray record(const std::function<void(QPainter&)>& draw) {
    QPicture picture;
    QPainter p(&picture);
    draw(p);
    p.end();
    return QByteArray(picture.data(), int(picture.size()));
}

// A velocity marker: a stem, a head and an outline, as three paths.
QByteArray marker(QColor c) {
    // Three draw calls become three path commands, within the three to four that the renderer
    // accepts. With the one-unit pen the head extends 5 units to either side of the anchor, inside
    // the lane's reach of 6.
    return record([c](QPainter& p) {
        p.setPen(QPen(Qt::black, 1.0));
        p.setBrush(c);
        p.drawRect(QRectF(-1.0, 0.0, 2.0, 30.0));
        p.drawEllipse(QRectF(-4.5, -4.5, 9.0, 9.0));
        QPainterPath tri;
        tri.moveTo(-3, 32);
        tri.lineTo(3, 32);
        tri.lineTo(0, 36);
        tri.closeSubpath();
        QLinearGradient g(0, 30, 0, 36);
        g.setColorAt(0, Qt::white);
        g.setColorAt(1, c);
        p.setBrush(g);
        p.drawPath(tri);
    });
}

// Holds a valid set of renderer arguments for a test to alter. Whoever changes width or height
// must also resize background, because render and direct read width times height pixels from it.
// Anchors and reach are in logical units, top and left in device pixels.
struct Lane {
    int width = 600, height = 48;
    double ratio = 1.0, reach = 6.0;
    uint32_t top = 8, left = 16;
    std::vector<QByteArray> pictures;
    std::vector<double> anchors;
    std::vector<int32_t> indices;
    std::vector<uint32_t> background;

    // The fixed seed repeats the same placements on each run. Anchors span -10 to 610, so marks
    // can hang over an edge, and 300 of them overlap enough to expose a wrong painting order.
    // Changing ratio later does not regenerate them: at ratio 2 the lane is only 300 units wide.
    Lane() {
        pictures = {marker(QColor(200, 40, 40)), marker(QColor(40, 90, 220))};
        std::mt19937 rng(5);
        for (int i = 0; i < 300; ++i) {
            anchors.push_back(std::uniform_real_distribution<double>(-10, width / ratio + 10)(rng));
            indices.push_back(int32_t(rng() % 2));
        }
        // The pattern repeats every 7 pixels and a row of 600 leaves a remainder of 5, so it
        // shifts from row to row and a copy from a wrong row shows up.
        background.resize(size_t(width) * height);
        for (size_t i = 0; i < background.size(); ++i) background[i] = 0xff202020u + uint32_t(i % 7);
    }

    int render(std::vector<uint32_t>& out, int workers, const uint32_t* src = nullptr) const {
        std::vector<const char*> ptrs;
        std::vector<uint32_t> sizes;
        for (const QByteArray& p : pictures) {
            ptrs.push_back(p.constData());
            sizes.push_back(uint32_t(p.size()));
        }
        out.resize(size_t(width) * height);
        return zendri_velocity_render(out.data(), src ? src : background.data(), out.size() * 4, width, height,
                                      3780, 3780, ptrs.data(), ratio, reach, sizes.data(), uint32_t(ptrs.size()),
                                      anchors.data(), indices.data(), int(anchors.size()), workers, top, left);
    }

    // The same pictures painted straight onto the lane with QPainter.
    std::vector<uint32_t> direct() const {
        QImage img(width, height + int(top), QImage::Format_ARGB32_Premultiplied);
        img.fill(0);
        for (int k = 0; k < height; ++k)
            std::memcpy(img.scanLine(int(top) + k), background.data() + size_t(k) * width, size_t(width) * 4);
        // With this set, painter coordinates are logical units. The overscan is in pixels and is
        // therefore divided by ratio below: 8 rows at ratio 2 become an offset of 4.
        img.setDevicePixelRatio(ratio);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing, true);
        for (size_t i = 0; i < anchors.size(); ++i) {
            QPicture pic;
            pic.setData(pictures[size_t(indices[i])].constData(), uint32_t(pictures[size_t(indices[i])].size()));
            p.save();
            p.translate(anchors[i], top / ratio);
            p.drawPicture(0, 0, pic);
            p.restore();
        }
        p.end();
        std::vector<uint32_t> out(size_t(width) * height);
        for (int k = 0; k < height; ++k)
            std::memcpy(out.data() + size_t(k) * width, img.constScanLine(int(top) + k), size_t(width) * 4);
        return out;
    }
};

// Both vectors must have the same length, since b is indexed up to the size of a.
int max_channel_diff(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
    int worst = 0;
    for (size_t i = 0; i < a.size(); ++i)
        for (int s = 0; s < 32; s += 8)
            worst = std::max(worst, std::abs(int((a[i] >> s) & 0xff) - int((b[i] >> s) & 0xff)));
    return worst;
}

// Direct painting may differ by one level per channel, but one band and eight bands must agree
// exactly.
TEST(VelocityRender, MatchesDirectPaintingForAnyBandCount) {
    for (double ratio : {1.0, 2.0}) {
        Lane lane;
        lane.ratio = ratio;
        const std::vector<uint32_t> want = lane.direct();
        std::vector<uint32_t> one, eight;
        ASSERT_EQ(lane.render(one, 1), 0);
        ASSERT_EQ(lane.render(eight, 8), 0);
        EXPECT_LE(max_channel_diff(one, want), 1) << "ratio " << ratio;
        EXPECT_EQ(one, eight) << "bands must not change the picture";
        // Source and destination are one buffer here. That works because the renderer copies the
        // source into its band images before painting and writes the destination only after the
        // workers have finished.
        std::vector<uint32_t> in_place = lane.background;
        std::vector<uint32_t> dummy;
        ASSERT_EQ(zendri_velocity_render(in_place.data(), in_place.data(), in_place.size() * 4, lane.width,
                                         lane.height, 3780, 3780,
                                         std::vector<const char*>{lane.pictures[0].constData(),
                                                                  lane.pictures[1].constData()}
                                             .data(),
                                         ratio, lane.reach,
                                         std::vector<uint32_t>{uint32_t(lane.pictures[0].size()),
                                                               uint32_t(lane.pictures[1].size())}
                                             .data(),
                                         2, lane.anchors.data(), lane.indices.data(), int(lane.anchors.size()), 4,
                                         lane.top, lane.left),
                  0);
        EXPECT_EQ(in_place, eight);
    }
    // Kept for a look by eye: the banded render of the default lane.
    Lane lane;
    std::vector<uint32_t> banded;
    ASSERT_EQ(lane.render(banded, 8), 0);
    QImage shot(reinterpret_cast<const uchar*>(banded.data()), lane.width, lane.height, lane.width * 4,
                QImage::Format_ARGB32_Premultiplied);
    shot.scaled(lane.width * 2, lane.height * 2).save(
        QString::fromStdString((std::filesystem::temp_directory_path() / "zendri_velocity_lane.png").string()));
}

TEST(VelocityRender, RefusesBadArgumentsAndUnsupportedPictures) {
    Lane lane;
    std::vector<uint32_t> out;
    // Each side is within its own limit, but 4096 * 4096 = 16777216 pixels exceeds the area limit
    // of 2097152.
    lane.width = 4096;
    lane.height = 4096;
    lane.background.assign(size_t(4096) * 4096, 0);
    EXPECT_EQ(lane.render(out, 1), 1);
    lane = Lane();
    // 16384 * 128 is exactly the area limit. Eight bands split the width evenly into 2048 pixels;
    // three do not, so their inner edges round down to 5461 and 10922.
    lane.width = 16384;
    lane.height = 128;
    lane.top = 0;
    lane.background.assign(size_t(16384) * 128, 0);
    EXPECT_EQ(lane.render(out, 8), 0);
    EXPECT_EQ(lane.render(out, 3), 0);

    lane = Lane();
    lane.indices[3] = 2;  // equals the picture count
    EXPECT_EQ(lane.render(out, 1), 1);
    lane = Lane();
    lane.anchors[0] = 1e9;  // far away but within bounds
    EXPECT_EQ(lane.render(out, 2), 0);
    lane.anchors[0] = 2e9;
    EXPECT_EQ(lane.render(out, 2), 1);

    // Byte count one short.
    lane = Lane();
    // The other arguments are valid, so only the byte count, 115199 instead of 600 * 48 * 4 =
    // 115200, can cause the rejection.
    std::vector<uint32_t> dst(size_t(lane.width) * lane.height);
    const char* pics[] = {lane.pictures[0].constData()};
    uint32_t sizes[] = {uint32_t(lane.pictures[0].size())};
    EXPECT_EQ(zendri_velocity_render(dst.data(), lane.background.data(), dst.size() * 4 - 1, lane.width, lane.height,
                                     3780, 3780, pics, 1.0, 6.0, sizes, 1, lane.anchors.data(),
                                     std::vector<int32_t>(lane.anchors.size(), 0).data(), int(lane.anchors.size()),
                                     1, 0, 0),
              1);

    // The indices are set to 0 because the lane now has one picture. A leftover index of 1 would
    // return code 1 before the picture is even looked at.
    auto declined = [&](const std::function<void(QPainter&)>& draw) {
        Lane l;
        l.pictures = {record(draw)};
        std::fill(l.indices.begin(), l.indices.end(), 0);
        std::vector<uint32_t> o(l.background);
        const std::vector<uint32_t> before = o;
        const int r = l.render(o, 2);
        return r;
    };
    auto rects = [](int n) {
        return [n](QPainter& p) {
            p.setBrush(Qt::red);
            for (int i = 0; i < n; ++i) p.drawRect(QRectF(i, 0, 2, 2));
        };
    };
    EXPECT_EQ(declined(rects(1)), 2);
    EXPECT_EQ(declined(rects(5)), 2);
    EXPECT_EQ(declined(rects(3)), 0);
    EXPECT_EQ(declined([](QPainter& p) {
                  QImage img(4, 4, QImage::Format_ARGB32);
                  img.fill(Qt::red);
                  p.drawPixmap(0, 0, QPixmap::fromImage(img));
              }),
              2);
    // Lines, polylines and points decline instead of recursing into base implementations.
    EXPECT_EQ(declined([](QPainter& p) {
                  p.drawLine(0, 0, 5, 5);
                  p.drawPolyline(QPolygonF({{0, 0}, {1, 1}, {2, 0}}));
                  p.drawPoint(1, 1);
              }),
              2);
    // Three filled rectangles would pass by count, so the rotation is what causes the refusal:
    // capture accepts translation and scaling only.
    EXPECT_EQ(declined([](QPainter& p) {
                  p.rotate(30);
                  p.setBrush(Qt::red);
                  for (int i = 0; i < 3; ++i) p.drawRect(QRectF(i, 0, 2, 2));
              }),
              2);
}

TEST(UiPaint, VersionExports) {
    EXPECT_EQ(zendri_velocity_abi(), 4);
    EXPECT_STREQ(zendri_velocity_build_qt(), QT_VERSION_STR);
    EXPECT_STREQ(zendri_velocity_runtime_qt(), qVersion());
    for (const char* s : {zendri_velocity_source_sha(), zendri_note_source_sha(), zendri_grid_source_sha()})
        EXPECT_TRUE(std::regex_match(s, std::regex("[0-9a-f]{64}"))) << s;
}

// Counts fill calls and remembers the opacity they were made with.
class CountingEngine : public QPaintEngine {
public:
    CountingEngine() : QPaintEngine(QPaintEngine::AllFeatures) {}
    bool begin(QPaintDevice*) override { return true; }
    bool end() override { return true; }
    Type type() const override { return QPaintEngine::User; }
    // Opacity arrives separately from the draw call, so the last value is kept for drawRects to
    // store.
    void updateState(const QPaintEngineState& s) override {
        if (s.state() & DirtyOpacity) opacity = s.opacity();
    }
    void drawRects(const QRectF*, int n) override {
        ++calls;
        rects += n;
        opacities.push_back(opacity);
    }
    void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
    int calls = 0, rects = 0;
    double opacity = 1;
    std::vector<double> opacities;
};
class CountingDevice : public QPaintDevice {
public:
    QPaintEngine* paintEngine() const override { return &engine; }
    mutable CountingEngine engine;

protected:
    int metric(PaintDeviceMetric m) const override {
        return m == PdmWidth || m == PdmHeight ? 100 : m == PdmDepth ? 32 : m == PdmDpiX || m == PdmDpiY ? 96 : 1;
    }
};

std::vector<double> notes(const std::vector<std::array<double, 9>>& items) {
    std::vector<double> v;
    for (const auto& it : items) v.insert(v.end(), it.begin(), it.end());
    return v;
}

// Only neighbours merge. Red, blue, red, blue needs four calls because the order of painting must
// hold, while red, red, blue, blue needs two calls carrying four rectangles.
TEST(NoteRects, RunsOfEqualColourAndOpacity) {
    const std::array<double, 9> red{0, 0, 5, 5, 1, 65535, 0, 0, 65535}, blue{10, 0, 5, 5, 1, 0, 0, 65535, 65535};
    {
        CountingDevice dev;
        QPainter p(&dev);
        EXPECT_EQ(zendri_note_rects(&p, notes({red, blue, red, blue}).data(), 4), 0);
        EXPECT_EQ(dev.engine.calls, 4);
    }
    {
        CountingDevice dev;
        QPainter p(&dev);
        EXPECT_EQ(zendri_note_rects(&p, notes({red, red, blue, blue}).data(), 4), 0);
        EXPECT_EQ(dev.engine.calls, 2);
        EXPECT_EQ(dev.engine.rects, 4);
    }
    {
        CountingDevice dev;
        QPainter p(&dev);
        // Item opacity multiplies the painter's own: 0.5 * 0.5 reaches the engine as 0.25, and the
        // painter is back at 0.5 afterwards.
        p.setOpacity(0.5);
        auto half = red;
        half[4] = 0.5;
        EXPECT_EQ(zendri_note_rects(&p, notes({half}).data(), 1), 0);
        EXPECT_DOUBLE_EQ(dev.engine.opacities.at(0), 0.25);
        EXPECT_DOUBLE_EQ(p.opacity(), 0.5);
    }
    QImage img(64, 64, QImage::Format_ARGB32_Premultiplied);
    QPainter p(&img);
    // Sized one past the accepted maximum, so one buffer serves both the refused 8193 and the
    // accepted 8192.
    std::vector<double> many(size_t(8193) * 9);
    for (size_t i = 0; i < 8193; ++i) std::copy(red.begin(), red.end(), many.begin() + long(i) * 9);
    EXPECT_EQ(zendri_note_rects(&p, many.data(), 8193), 1);
    EXPECT_EQ(zendri_note_rects(&p, many.data(), 8192), 0);
    auto odd = red;
    odd[5] = 255.5;
    EXPECT_EQ(zendri_note_rects(&p, odd.data(), 1), 1);
    auto flat = red;
    flat[2] = 0;
    EXPECT_EQ(zendri_note_rects(&p, flat.data(), 1), 0);
    EXPECT_EQ(zendri_note_rects(nullptr, red.data(), 1), 1);
}

TEST(GridScanline, CoverageSplitsAcrossPixels) {
    QImage row(32, 1, QImage::Format_ARGB32_Premultiplied);
    // The painter is destroyed on return, which lets the caller read the row's pixels straight
    // afterwards.
    auto paint = [&](double pos, int first) {
        row.fill(0);
        QPainter p(&row);
        p.setCompositionMode(QPainter::CompositionMode_Source);
        const uint64_t white = QRgba64::fromRgba64(65535, 65535, 65535, 65535);
        return zendri_grid_scanline(&p, &pos, 1, first, first + 32, white, 1.0);
    };
    ASSERT_EQ(paint(10.5, 0), 0);
    EXPECT_EQ(qAlpha(row.pixel(10, 0)), 255);
    EXPECT_EQ(qAlpha(row.pixel(9, 0)), 0);
    // A line of width 1 centred on 10.25 covers 9.75 to 10.75: a quarter of pixel 9 (about 64 of
    // 255) and three quarters of pixel 10 (about 191).
    ASSERT_EQ(paint(10.25, 0), 0);
    EXPECT_NEAR(qAlpha(row.pixel(9, 0)), 64, 1);
    EXPECT_NEAR(qAlpha(row.pixel(10, 0)), 191, 1);
    ASSERT_EQ(paint(12.5, 2), 0);  // painter x is position - first
    EXPECT_EQ(qAlpha(row.pixel(10, 0)), 255);
    ASSERT_EQ(paint(100.0, 0), 0);
    for (int x = 0; x < 32; ++x) EXPECT_EQ(qAlpha(row.pixel(x, 0)), 0);
    QPainter p(&row);
    double pos = 3;
    // An empty range, where first equals end, is refused, and so is a line width of 9.
    EXPECT_EQ(zendri_grid_scanline(&p, &pos, 1, 5, 5, 0, 1.0), 1);
    EXPECT_EQ(zendri_grid_scanline(&p, &pos, 1, 0, 5, 0, 9.0), 1);
}

}  // namespace
