// A 4K-wide velocity lane with 5,000 placements: the banded renderer with 1
// and 8 bands against painting the same pictures directly with QPainter.
#include <benchmark/benchmark.h>

#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QPicture>

#include <cstdlib>
#include <random>
#include <vector>

#include "host_accel/ui_paint.h"

namespace {

// The strip is 3840 x 96 = 368,640 pixels of 4 bytes, which is the 1,474,560 byte length that
// banded() passes as out.size() * 4.
constexpr int kWidth = 3840, kHeight = 96, kPlacements = 5000;

// Shapes are drawn around x = 0, so that moving the picture to an anchor centres it there.
QByteArray marker(QColor c) {
    QPicture picture;
    QPainter p(&picture);
    p.setPen(QPen(Qt::black, 1.0));
    p.setBrush(c);
    p.drawRect(QRectF(-1.0, 0.0, 2.0, 60.0));
    p.drawEllipse(QRectF(-4.5, -4.5, 9.0, 9.0));
    QPainterPath tri;
    tri.moveTo(-3, 62);
    tri.lineTo(3, 62);
    tri.lineTo(0, 66);
    tri.closeSubpath();
    p.drawPath(tri);
    // Recording has to be ended before the picture's bytes are read below.
    p.end();
    return QByteArray(picture.data(), int(picture.size()));
}

struct Fixture {
    std::vector<QByteArray> pictures{marker(QColor(200, 40, 40)), marker(QColor(40, 90, 220))};
    std::vector<double> anchors;
    std::vector<int32_t> indices;
    std::vector<uint32_t> background = std::vector<uint32_t>(size_t(kWidth) * kHeight, 0xff202020u);
    // Members are initialised in the order they are declared, so background must stay above this
    // copy of it.
    std::vector<uint32_t> out = background;
    Fixture() {
        // The fixed seed gives both benchmarks the same anchors and picture choices on every run.
        std::mt19937 rng(1);
        for (int i = 0; i < kPlacements; ++i) {
            anchors.push_back(std::uniform_real_distribution<double>(0, kWidth)(rng));
            indices.push_back(int32_t(rng() % 2));
        }
    }
};

void banded(benchmark::State& state) {
    Fixture f;
    // These point into the fixture's byte arrays, which must outlive the loop unchanged.
    const char* ptrs[] = {f.pictures[0].constData(), f.pictures[1].constData()};
    const uint32_t sizes[] = {uint32_t(f.pictures[0].size()), uint32_t(f.pictures[1].size())};
    for (auto _ : state) {
        const int r = zendri_velocity_render(f.out.data(), f.background.data(), f.out.size() * 4, kWidth, kHeight,
                                             3780, 3780, ptrs, 1.0, 6.0, sizes, 2, f.anchors.data(),
                                             f.indices.data(), kPlacements, int(state.range(0)), 8, 16);
        if (r != 0) state.SkipWithError("render refused");
    }
}

void direct_qpainter(benchmark::State& state) {
    Fixture f;
    QPicture pics[2];
    // Loaded once ahead of the timed loop, so that only painting is measured.
    for (int i = 0; i < 2; ++i) pics[i].setData(f.pictures[size_t(i)].constData(), uint32_t(f.pictures[size_t(i)].size()));
    for (auto _ : state) {
        // The image wraps the fixture's buffer without copying or owning it. It is declared before
        // the painter so that the painter is destroyed first.
        QImage img(reinterpret_cast<uchar*>(f.out.data()), kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing, true);
        for (int i = 0; i < kPlacements; ++i) {
            // Without the save and restore the translations would add up from one placement to the
            // next.
            p.save();
            p.translate(f.anchors[size_t(i)], 8.0);
            p.drawPicture(0, 0, pics[f.indices[size_t(i)]]);
            p.restore();
        }
    }
}

}  // namespace

// Wall time is used so that work done on other threads is counted too.
BENCHMARK(banded)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(direct_qpainter)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // Must come before the application object, which picks its platform plugin on construction;
    // offscreen needs no display.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
