// The live preview's paint: a 1080p keyed picture (premultiplied BGRA, wrapped as a QImage
// without a copy) drawn with Qt's smooth scaling into a 640×360 card and a 1280×720 one, as
// the surface's paint does, on frames not all in cache (8 rotating pictures). Targets:
// ≤ 2 ms into 640×360, ≤ 4 ms into 1280×720. The reference R is one BGRA copy of the
// 1080p picture, printed beside them; allocs/iter shows the per-paint wrappers only (the
// image header and the buffer reference it holds), never pixels.
#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "support/AllocationCounter.h"
#include "support/TimeReporter.h"
#include "ui/PreviewSurface.h"

namespace {

using namespace veltrin;

constexpr int rotation = 8;

std::vector<PixelBufferRef> pictures() {
    std::vector<PixelBufferRef> list;
    for (int i = 0; i < rotation; ++i) {
        auto buffer = PixelBuffer::create(1920, 1080, PixelFormat::bgra);
        // A soft gradient with partial alpha, premultiplied, so scaling does real work.
        for (int y = 0; y < 1080; ++y) {
            uint8_t* row = buffer->row(y);
            for (int x = 0; x < 1920; ++x) {
                const uint8_t alpha = uint8_t((x + i * 13) & 255);
                row[4 * x + 0] = uint8_t(((y + i) & 255) * alpha / 255);
                row[4 * x + 1] = uint8_t((x & 255) * alpha / 255);
                row[4 * x + 2] = uint8_t(((x + y) & 255) * alpha / 255);
                row[4 * x + 3] = alpha;
            }
        }
        list.push_back(std::move(buffer));
    }
    return list;
}

void BM_PreviewPaint(benchmark::State& state) {
    const auto sources = pictures();
    QImage card(int(state.range(0)), int(state.range(1)), QImage::Format_ARGB32_Premultiplied);
    const QRectF target(card.rect());
    const float zoom = float(state.range(2)) / 100.0f;
    for (int i = 0; i < rotation; ++i) {
        QPainter painter(&card);
        ui::PreviewSurface::paintPicture(painter, target, sources[size_t(i)], zoom, QPointF());
    }
    const long long before = bench::allocationCount.load();
    int i = 0;
    for (auto _ : state) {
        QPainter painter(&card);
        ui::PreviewSurface::paintPicture(painter, target, sources[size_t(i)], zoom, QPointF());
        painter.end();
        benchmark::DoNotOptimize(card.constBits());
        i = (i + 1) % rotation;
    }
    bench::countAllocations(state, before);
}
BENCHMARK(BM_PreviewPaint)
    ->Args({640, 360, 100})
    ->Args({1280, 720, 100})
    ->Args({1280, 720, 400})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_CopyReference(benchmark::State& state) {
    const auto sources = pictures();
    const auto destinations = pictures();
    const size_t bytes = sources[0]->bytesPerRow() * 1080;
    int i = 0;
    for (auto _ : state) {
        std::memcpy(destinations[size_t((i + 3) % rotation)]->data(), sources[size_t(i)]->data(), bytes);
        benchmark::ClobberMemory();
        i = (i + 1) % rotation;
    }
}
BENCHMARK(BM_CopyReference)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QGuiApplication application(argc, argv);
    return bench::runWithReporter(argc, argv, [](const bench::TimeReporter& reporter) {
        const auto reference = reporter.milliseconds("BM_CopyReference");
        for (const auto& [key, limit] : {std::pair{"BM_PreviewPaint/640/360/100", 2.0},
                                         std::pair{"BM_PreviewPaint/1280/720/100", 4.0}}) {
            if (const auto ms = reporter.milliseconds(key)) {
                std::printf("%s: %.3f ms (target <= %.0f ms)%s\n", key, *ms, limit, *ms <= limit ? "" : "  MISSED");
            }
        }
        if (reference) std::printf("reference R, one 1080p BGRA copy: %.3f ms\n", *reference);
    });
}
