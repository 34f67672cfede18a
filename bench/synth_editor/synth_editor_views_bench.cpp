// The editor's drawing cost: a full paint of the root view at the 150 %
// interface scale, and the refresh timer's tick when nothing changed (poll,
// refresh of every control, redraw of what became dirty), beside a plain
// QPainter fill of the same 1590 x 1140 surface (the anchor).
#include <benchmark/benchmark.h>

#include <QImage>
#include <QPainter>

#include "synth/editor/view_test_support.h"

namespace {

using zendri_synth::editor::test::Editor;

constexpr int kWidth = 1590, kHeight = 1140;

void BM_SurfaceFillAnchor(benchmark::State& state) {
  zendri::ui::ensureApplication();
  QImage image(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
  for (auto _ : state) {
    QPainter p(&image);
    p.fillRect(QRectF(0, 0, kWidth, kHeight), QColor::fromRgbF(0.12, 0.12, 0.12));
    p.end();
    benchmark::DoNotOptimize(image.constBits());
  }
}
BENCHMARK(BM_SurfaceFillAnchor)->Unit(benchmark::kMicrosecond);

// arg: the section shown (0 sounds list, 2 oscillator page, 6 step grid).
void BM_FullPaintScale150(benchmark::State& state) {
  Editor e(kWidth, kHeight, false, 1.5);
  e.section(uint32_t(state.range(0)));
  for (auto _ : state) {
    QImage image = e.window.render(1.0);
    benchmark::DoNotOptimize(image.constBits());
  }
}
BENCHMARK(BM_FullPaintScale150)->Arg(0)->Arg(2)->Arg(6)->Unit(benchmark::kMicrosecond);

void BM_UnchangedRefreshTick(benchmark::State& state) {
  Editor e(kWidth, kHeight, false, 1.5);
  e.section(uint32_t(state.range(0)));
  e.window.display();
  for (auto _ : state) {
    e.root->tick();
    e.window.display();
  }
}
BENCHMARK(BM_UnchangedRefreshTick)->Arg(0)->Arg(2)->Arg(6)->Unit(benchmark::kMicrosecond);

}  // namespace
