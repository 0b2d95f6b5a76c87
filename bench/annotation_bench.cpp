// Drawing on the screen while recording: the cost of repainting the canvas.
// - Paint: the whole canvas (N finished pen strokes of M points each) into a
//   1920x1080 ARGB image, as the canvas view's repaint does; "cold" when the
//   list was just replaced, so that every drawing is painted afresh (the
//   canvas keeps the finished drawings painted between repaints).
// - Finish: one more drawing finished over N strokes, and the repaint.
// - Drag: one pointer drag of a pen stroke in progress over 50 finished
//   strokes, then the repaint the canvas asks for (the whole view).
// - Lens: one pointer move of the zoom lens, then the repaint (the desktop
//   picture comes from a ready-made image: the grab itself is the X server's).
// Goal: the 99th percentile of each under one frame of a 30 fps recording
// (33 ms); the figures are reported as p99_ms beside goal_ms.
#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "recording/annotation/canvas.h"

using namespace pm;

namespace {

const QSize kScreen(1920, 1080);

// A wavy stroke of `points` points across the screen, different for each index.
Annotation stroke(int index, int points) {
    QPainterPath path;
    const double y0 = 40 + (index * 37) % (kScreen.height() - 80);
    path.moveTo(20, y0);
    for (int i = 1; i < points; ++i) {
        const double x = 20 + (kScreen.width() - 40) * double(i) / points;
        path.lineTo(x, y0 + 30 * std::sin(i * 0.2 + index));
    }
    return Annotation{AnnotationType::Pen, static_cast<AnnotationColor>(index % 3), path};
}

void fillCanvas(Canvas& canvas, int strokes, int points) {
    std::vector<Annotation> list;
    for (int i = 0; i < strokes; ++i) list.push_back(stroke(i, points));
    canvas.setAnnotationList(std::move(list));
}

double percentile99(std::vector<double> samples) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    const size_t index = size_t(std::ceil(0.99 * samples.size())) - 1;
    return samples[std::min(index, samples.size() - 1)];
}

void repaint(Canvas& canvas, QImage& screen) {
    screen.fill(Qt::transparent);
    QPainter painter(&screen);
    canvas.draw(painter, 1, QRectF(QPointF(0, 0), QSizeF(kScreen)));
}

void report(benchmark::State& state, const std::vector<double>& samples) {
    state.counters["p99_ms"] = percentile99(samples);
    state.counters["goal_ms"] = 33;
}

void BM_PaintCanvas(benchmark::State& state) {
    Canvas canvas;
    fillCanvas(canvas, int(state.range(0)), int(state.range(1)));
    const bool cold = state.range(2) != 0;
    const std::vector<Annotation> list = canvas.annotationList();
    QImage screen(kScreen, QImage::Format_ARGB32_Premultiplied);
    std::vector<double> samples;
    for (auto _ : state) {
        if (cold) canvas.setAnnotationList(list);
        QElapsedTimer t;
        t.start();
        repaint(canvas, screen);
        const double seconds = t.nsecsElapsed() / 1e9;
        state.SetIterationTime(seconds);
        samples.push_back(seconds * 1000);
    }
    report(state, samples);
}
BENCHMARK(BM_PaintCanvas)
    ->ArgNames({"strokes", "points", "cold"})
    ->Args({10, 100, 0})
    ->Args({50, 200, 0})
    ->Args({200, 500, 0})
    ->Args({10, 100, 1})
    ->Args({50, 200, 1})
    ->UseManualTime()
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond);

void BM_FinishAndRepaint(benchmark::State& state) {
    Canvas canvas;
    canvas.setAnnotation(AnnotationType::Pen);
    fillCanvas(canvas, int(state.range(0)), 200);
    QImage screen(kScreen, QImage::Format_ARGB32_Premultiplied);
    repaint(canvas, screen);
    std::vector<double> samples;
    int step = 0;
    for (auto _ : state) {
        ++step;
        const Annotation next = stroke(step, 200);
        canvas.mouseDown(next.pathValue.elementAt(0));
        for (int i = 1; i < next.pathValue.elementCount(); ++i) canvas.mouseDragged(next.pathValue.elementAt(i));
        QElapsedTimer t;
        t.start();
        canvas.mouseUp(QPointF(0, 0));
        repaint(canvas, screen);
        const double seconds = t.nsecsElapsed() / 1e9;
        state.SetIterationTime(seconds);
        samples.push_back(seconds * 1000);
    }
    state.counters["drawings"] = double(canvas.annotationList().size());
    report(state, samples);
}
BENCHMARK(BM_FinishAndRepaint)
    ->ArgName("strokes")
    ->Arg(50)
    ->Arg(200)
    ->UseManualTime()
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond);

void BM_DragAndRepaint(benchmark::State& state) {
    Canvas canvas;
    canvas.setAnnotation(AnnotationType::Pen);
    fillCanvas(canvas, 50, 200);
    QImage screen(kScreen, QImage::Format_ARGB32_Premultiplied);
    canvas.mouseDown(QPointF(100, 500));
    std::vector<double> samples;
    int step = 0;
    for (auto _ : state) {
        ++step;
        const QPointF p(100 + (step % 1700), 500 + 200 * std::sin(step * 0.05));
        QElapsedTimer t;
        t.start();
        canvas.mouseDragged(p);
        repaint(canvas, screen);
        const double seconds = t.nsecsElapsed() / 1e9;
        state.SetIterationTime(seconds);
        samples.push_back(seconds * 1000);
    }
    if (!canvas.annotationCreator()->currentAnnotation()) state.SkipWithError("no stroke in progress");
    report(state, samples);
}
BENCHMARK(BM_DragAndRepaint)->UseManualTime()->Iterations(500)->Unit(benchmark::kMillisecond);

void BM_LensMoveAndRepaint(benchmark::State& state) {
    QImage desktop(150, 150, QImage::Format_RGB32);
    desktop.fill(Qt::darkCyan);
    QImage frame(320, 320, QImage::Format_ARGB32_Premultiplied);
    frame.fill(Qt::transparent);
    CanvasEnvironment env;
    env.screenBelowCanvas = [&](const QRect&, std::int64_t) { return desktop; };
    env.images = [&](const QString& name) { return name == "ZoomLens" ? frame : QImage(); };
    Canvas canvas(std::move(env));
    canvas.setAnnotation(AnnotationType::zoom);
    canvas.mouseEntered(QPointF(960, 540));
    QImage screen(kScreen, QImage::Format_ARGB32_Premultiplied);
    std::vector<double> samples;
    int step = 0;
    for (auto _ : state) {
        ++step;
        QElapsedTimer t;
        t.start();
        canvas.mouseMoved(QPointF(200 + (step % 1500), 540));
        repaint(canvas, screen);
        const double seconds = t.nsecsElapsed() / 1e9;
        state.SetIterationTime(seconds);
        samples.push_back(seconds * 1000);
    }
    state.counters["grabs"] = canvas.lensResources().grabCount();
    report(state, samples);
}
BENCHMARK(BM_LensMoveAndRepaint)->UseManualTime()->Iterations(500)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    std::ifstream load("/proc/loadavg");
    std::string loadavg;
    std::getline(load, loadavg);
    std::printf("load: %s\n", loadavg.c_str());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
