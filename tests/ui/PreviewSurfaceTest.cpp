#include "ui/PreviewSurface.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QTimer>
#include <QNativeGestureEvent>
#include <QPointingDevice>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <deque>
#include <atomic>
#include <mutex>
#include <thread>

#include "UiTestSupport.h"
#include "base/PixelBufferPool.h"
#include "support/WaitUntil.h"
#include "ui/PreviewRenderLoop.h"
#include "ui/PreviewSource.h"
#include "ui/Theme.h"

namespace veltrin::ui {
namespace {

using test::grabbed;
using test::sameColour;

/// The channel's side: publishes pictures with a growing serial, under its own lock.
class FakePreviewSource : public PreviewSource {
public:
    PreviewFrame previewFrame() const override {
        std::lock_guard guard(m_lock);
        ++reads;
        return m_frame;
    }
    void publish(PixelBufferRef picture) {
        std::lock_guard guard(m_lock);
        m_frame = {std::move(picture), m_frame.serial + 1};
    }
    mutable int reads = 0;

private:
    mutable std::mutex m_lock;
    PreviewFrame m_frame;
};

/// An opaque BGRA picture whose left half is `left` and right half `right`.
PixelBufferRef picture(int width, int height, QColor left, QColor right) {
    auto buffer = PixelBuffer::create(width, height, PixelFormat::bgra);
    for (int y = 0; y < height; ++y) {
        uint8_t* row = buffer->row(y);
        for (int x = 0; x < width; ++x) {
            const QColor& c = x < width / 2 ? left : right;
            row[4 * x + 0] = uint8_t(c.blue());
            row[4 * x + 1] = uint8_t(c.green());
            row[4 * x + 2] = uint8_t(c.red());
            row[4 * x + 3] = 255;
        }
    }
    return buffer;
}

struct PreviewSurfaceTest : testing::Test {
    PreviewRenderLoop loop{PreviewRenderLoop::Driving::manual};
    QWidget window;
    PreviewSurface* surface = new PreviewSurface(nullptr, &loop);
    std::shared_ptr<FakePreviewSource> source = std::make_shared<FakePreviewSource>();

    void SetUp() override {
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(surface);
        window.resize(320, 180);
        surface->setSource(source);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        settle();
    }

    /// Runs one tick and lets Qt deliver the paints it scheduled; returns the paints done.
    uint64_t tickAndPaint() {
        const uint64_t before = surface->paintCount();
        loop.tick();
        settle();
        return surface->paintCount() - before;
    }
    void settle() {
        // Widget repaints arrive as posted update requests; deliver them now.
        QApplication::sendPostedEvents();
        QApplication::processEvents();
        QApplication::sendPostedEvents();
    }

    void pinch(double magnification) {
        QNativeGestureEvent event(Qt::ZoomNativeGesture, QPointingDevice::primaryPointingDevice(), 2, QPointF(160, 90),
                                  QPointF(160, 90), surface->mapToGlobal(QPointF(160, 90)), magnification, QPointF());
        QApplication::sendEvent(surface, &event);
    }

    void wheel(QPoint angle, QPoint pixels, Qt::KeyboardModifiers modifiers = {}, bool* accepted = nullptr) {
        QWheelEvent event(QPointF(160, 90), surface->mapToGlobal(QPointF(160, 90)), pixels, angle, Qt::NoButton,
                          modifiers, Qt::NoScrollPhase, false);
        QApplication::sendEvent(surface, &event);
        if (accepted) *accepted = event.isAccepted();
    }
};

TEST_F(PreviewSurfaceTest, PaintsOnlyWhenThePictureOrItsOwnStateChanged) {
    EXPECT_EQ(tickAndPaint(), 0u) << "nothing new since the first paint";
    source->publish(picture(160, 90, Qt::red, Qt::red));
    EXPECT_EQ(tickAndPaint(), 1u);
    EXPECT_EQ(tickAndPaint(), 0u);
    EXPECT_TRUE(sameColour(grabbed(*surface).pixelColor(160, 90), Qt::red));

    surface->applyZoom(1.0);  // own state: zoom
    EXPECT_EQ(tickAndPaint(), 1u);
    surface->setSource(source);  // the same channel again changes nothing
    EXPECT_EQ(tickAndPaint(), 0u);
    auto other = std::make_shared<FakePreviewSource>();
    surface->setSource(other);  // another channel, still at serial 0: drawn at once
    EXPECT_EQ(tickAndPaint(), 1u);
    surface->setSource(nullptr);
    EXPECT_EQ(tickAndPaint(), 1u);
    EXPECT_TRUE(sameColour(grabbed(*surface).pixelColor(160, 90), Theme::background()));
}

TEST_F(PreviewSurfaceTest, HiddenSurfaceIsNotPaintedAndIsRedrawnWhenShownAgain) {
    source->publish(picture(160, 90, Qt::red, Qt::red));
    window.hide();
    settle();
    const int readsWhileHidden = source->reads;
    source->publish(picture(160, 90, Qt::green, Qt::green));
    EXPECT_FALSE(surface->needsPaint());
    EXPECT_EQ(tickAndPaint(), 0u);
    EXPECT_EQ(source->reads, readsWhileHidden) << "a hidden surface does not even read its channel";

    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    settle();
    EXPECT_TRUE(sameColour(grabbed(*surface).pixelColor(160, 90), Qt::green));
    EXPECT_EQ(tickAndPaint(), 0u);

    surface->hide();  // the card's preview alone
    source->publish(picture(160, 90, Qt::blue, Qt::blue));
    EXPECT_FALSE(surface->needsPaint());
}

TEST_F(PreviewSurfaceTest, KeepsPaintingWhileAModalDialogIsOpen) {
    // A file dialog runs its own event loop and blocks the window's input; the picture
    // must go on, also where the dialog does not cover it. Both kinds of modality.
    for (const Qt::WindowModality modality : {Qt::ApplicationModal, Qt::WindowModal}) {
        QDialog dialog(&window);
        dialog.setWindowModality(modality);
        dialog.resize(60, 40);
        uint64_t painted = 0;
        QColor shown;
        bool asked = false;
        QTimer::singleShot(0, &dialog, [&] {
            asked = QApplication::activeModalWidget() == &dialog;
            source->publish(picture(160, 90, Qt::green, Qt::green));
            painted = tickAndPaint();
            shown = grabbed(*surface).pixelColor(300, 170);
            dialog.reject();
        });
        dialog.exec();
        EXPECT_TRUE(asked) << "the check ran inside the dialog's loop";
        EXPECT_EQ(painted, 1u) << "modality " << modality;
        EXPECT_TRUE(sameColour(shown, Qt::green)) << "modality " << modality;
        source->publish(picture(160, 90, Qt::red, Qt::red));
        EXPECT_EQ(tickAndPaint(), 1u) << "and after it";
    }
}

TEST_F(PreviewSurfaceTest, SurfaceBelowOnePixelIsNeverPainted) {
    window.layout()->removeWidget(surface);
    surface->resize(0, 40);
    source->publish(picture(160, 90, Qt::red, Qt::red));
    EXPECT_FALSE(surface->needsPaint());
    surface->resize(40, 0);
    EXPECT_FALSE(surface->needsPaint());
    surface->resize(1, 1);
    EXPECT_TRUE(surface->needsPaint());
}

TEST_F(PreviewSurfaceTest, PictureKeepsItsAspectAndZoomShowsThePannedPart) {
    // 4:3 in a 16:9 surface: the sides stay the background colour.
    source->publish(picture(120, 90, Qt::red, Qt::blue));
    QImage image = grabbed(*surface);
    EXPECT_TRUE(sameColour(image.pixelColor(5, 90), Theme::background()));
    EXPECT_TRUE(sameColour(image.pixelColor(314, 90), Theme::background()));
    EXPECT_TRUE(sameColour(image.pixelColor(60, 90), Qt::red));
    EXPECT_TRUE(sameColour(image.pixelColor(260, 90), Qt::blue));

    surface->applyZoom(1.0);  // zoom 2, then drag the picture left by half the surface
    QTest::mousePress(surface, Qt::LeftButton, {}, QPoint(260, 90));
    QTest::mouseMove(surface, QPoint(100, 90));
    QTest::mouseRelease(surface, Qt::LeftButton, {}, QPoint(100, 90));
    EXPECT_NEAR(surface->pan().x(), 0.25, 1e-6);
    image = grabbed(*surface);
    EXPECT_TRUE(sameColour(image.pixelColor(100, 90), Qt::blue));
    EXPECT_TRUE(sameColour(image.pixelColor(200, 90), Qt::blue));
}

TEST_F(PreviewSurfaceTest, ZoomAndPanStayWithinTheirLimits) {
    surface->applyZoom(1.0);
    // (QTest takes a null point for the centre, hence (1, 1).)
    QTest::mousePress(surface, Qt::LeftButton, {}, QPoint(310, 175));
    QTest::mouseMove(surface, QPoint(1, 1));
    QTest::mouseRelease(surface, Qt::LeftButton, {}, QPoint(1, 1));
    EXPECT_DOUBLE_EQ(surface->pan().x(), 0.25) << "±0.25 at zoom 2";
    EXPECT_DOUBLE_EQ(surface->pan().y(), 0.25);

    surface->applyZoom(100);
    EXPECT_FLOAT_EQ(surface->zoom(), 8.0f);
    wheel(QPoint(0, 0), QPoint(-100000, 100000));  // a touchpad pan far past the edge
    EXPECT_DOUBLE_EQ(surface->pan().x(), 0.4375) << "±0.4375 at zoom 8";
    EXPECT_DOUBLE_EQ(surface->pan().y(), -0.4375);

    surface->applyZoom(-0.75);  // 8 → 2: the pan is pulled in to ±0.25
    EXPECT_FLOAT_EQ(surface->zoom(), 2.0f);
    EXPECT_DOUBLE_EQ(surface->pan().x(), 0.25);
    surface->applyZoom(-0.4995);  // 2 → 1.001: re-centred
    EXPECT_LE(surface->zoom(), 1.001f);
    EXPECT_EQ(surface->pan(), QPointF());
    surface->applyZoom(-0.99);
    EXPECT_FLOAT_EQ(surface->zoom(), 0.25f);

    // Dragging at zoom 1 or less does nothing.
    QTest::mousePress(surface, Qt::LeftButton, {}, QPoint(100, 90));
    QTest::mouseMove(surface, QPoint(10, 10));
    QTest::mouseRelease(surface, Qt::LeftButton, {}, QPoint(10, 10));
    EXPECT_EQ(surface->pan(), QPointF());
}

TEST_F(PreviewSurfaceTest, DoubleClickResetsAndEveryMouseDownSelects) {
    QSignalSpy selected(surface, &PreviewSurface::selected);
    surface->applyZoom(2);
    QTest::mousePress(surface, Qt::LeftButton, {}, QPoint(200, 90));
    QTest::mouseMove(surface, QPoint(100, 90));
    QTest::mouseRelease(surface, Qt::LeftButton, {}, QPoint(100, 90));
    ASSERT_NE(surface->pan(), QPointF());
    EXPECT_EQ(selected.count(), 1);
    QTest::mouseDClick(surface, Qt::LeftButton, {}, QPoint(100, 90));
    EXPECT_FLOAT_EQ(surface->zoom(), 1.0f);
    EXPECT_EQ(surface->pan(), QPointF());
    EXPECT_GE(selected.count(), 2) << "the double click selects too";
}

TEST_F(PreviewSurfaceTest, WheelAndPinchZoomTouchpadPansAndAPassiveSurfacePassesThemOn) {
    bool accepted = false;
    wheel(QPoint(0, 120), QPoint(), {}, &accepted);  // one notch of a classic wheel: 15 degrees
    EXPECT_TRUE(accepted);
    EXPECT_FLOAT_EQ(surface->zoom(), 1.15f);
    wheel(QPoint(0, -120), QPoint(), Qt::ControlModifier);  // with or without Ctrl
    EXPECT_FLOAT_EQ(surface->zoom(), 1.15f * 0.85f);

    QTest::mouseDClick(surface, Qt::LeftButton, {}, QPoint(100, 90));  // back to 1
    wheel(QPoint(0, 20), QPoint(0, 20), {}, &accepted);  // a touchpad at zoom 1: the enclosing view scrolls
    EXPECT_FALSE(accepted);
    EXPECT_FLOAT_EQ(surface->zoom(), 1.0f);
    wheel(QPoint(0, 20), QPoint(0, 100), Qt::ControlModifier);  // Ctrl + touchpad zooms by 1 % a pixel
    EXPECT_FLOAT_EQ(surface->zoom(), 2.0f);
    wheel(QPoint(20, 0), QPoint(32, 0), {}, &accepted);  // now it pans
    EXPECT_TRUE(accepted);
    EXPECT_NEAR(surface->pan().x(), -32.0 / 320 / 2, 1e-6);
    wheel(QPoint(0, 0), QPoint(-10000, 0));
    EXPECT_DOUBLE_EQ(surface->pan().x(), 0.25);

    pinch(0.5);
    EXPECT_FLOAT_EQ(surface->zoom(), 3.0f);
    pinch(-0.5);
    EXPECT_FLOAT_EQ(surface->zoom(), 1.5f);
    pinch(0.3333334);
    wheel(QPoint(0, 0), QPoint(-10000, 0));  // the pinch to 1.5 pulled the pan in; out to the edge again

    surface->setInteractive(false);
    pinch(1.0);
    QSignalSpy selected(surface, &PreviewSurface::selected);
    wheel(QPoint(0, 120), QPoint(), {}, &accepted);
    EXPECT_FALSE(accepted);
    EXPECT_FLOAT_EQ(surface->zoom(), 2.0f);
    QTest::mousePress(surface, Qt::LeftButton, {}, QPoint(100, 90));
    QTest::mouseMove(surface, QPoint(10, 10));
    QTest::mouseRelease(surface, Qt::LeftButton, {}, QPoint(10, 10));
    QTest::mouseDClick(surface, Qt::LeftButton, {}, QPoint(10, 10));
    EXPECT_DOUBLE_EQ(surface->pan().x(), 0.25);
    EXPECT_FLOAT_EQ(surface->zoom(), 2.0f);
    EXPECT_EQ(selected.count(), 2) << "a passive surface still selects its card";
}

TEST(PreviewSurface, WrapSharesThePixelsAndHoldsTheBufferUntilQtLetsGo) {
    const PixelBufferRef buffer = picture(64, 36, Qt::red, Qt::blue);
    {
        QImage image = PreviewSurface::wrap(buffer);
        EXPECT_EQ(image.constBits(), buffer->data()) << "no copy of the pixels";
        EXPECT_EQ(image.bytesPerLine(), qsizetype(buffer->bytesPerRow()));
        EXPECT_EQ(image.format(), QImage::Format_ARGB32_Premultiplied);
        EXPECT_EQ(image.pixelColor(0, 0), QColor(Qt::red));
        const QImage sharedByQt = image;  // Qt's own copies share the same data
        image = QImage();
        EXPECT_EQ(buffer.use_count(), 2) << "still held while Qt holds an image of it";
    }
    EXPECT_EQ(buffer.use_count(), 1) << "released once Qt let go";
    EXPECT_TRUE(PreviewSurface::wrap(PixelBuffer::create(8, 8, PixelFormat::oneComponent8)).isNull());
    EXPECT_TRUE(PreviewSurface::wrap(nullptr).isNull());
}

// The pool hands out four buffers; each one painted or still held by Qt must never come back
// from the pool until released, and every pixel read must be of a live buffer (ASan).
TEST_F(PreviewSurfaceTest, PaintsFromARecycledPoolWithoutTouchingReusedBuffers) {
    auto pool = std::make_unique<PixelBufferPool>(64, 36, PixelFormat::bgra, 0, 4);
    std::deque<QImage> keptByQt;  // as Qt may keep an image after the paint
    int refused = 0;
    for (int i = 0; i < 60; ++i) {
        PixelBufferRef buffer = pool->acquire();
        if (!buffer) {
            ++refused;
            keptByQt.clear();
            continue;
        }
        for (const QImage& kept : keptByQt) ASSERT_NE(kept.constBits(), buffer->data()) << "a held buffer was reused";
        const QColor colour = QColor::fromHsv((i * 37) % 360, 255, 255);
        const auto filled = picture(64, 36, colour, colour);
        std::memcpy(buffer->data(), filled->data(), filled->bytesPerRow() * 36);
        source->publish(std::move(buffer));
        ASSERT_EQ(tickAndPaint(), 1u) << i;
        ASSERT_TRUE(sameColour(grabbed(*surface).pixelColor(160, 90), colour)) << i;
        keptByQt.push_back(PreviewSurface::wrap(source->previewFrame().picture));
        if (keptByQt.size() > 4) keptByQt.pop_front();
    }
    EXPECT_LE(pool->stats().maxInUse, 4u);
    EXPECT_GT(refused, 0) << "the pool ran dry at least once, so buffers were recycled under pressure";

    // The pool may go first: a buffer Qt still holds stays valid until Qt lets it go.
    const QImage last = PreviewSurface::wrap(source->previewFrame().picture);
    keptByQt.clear();
    source->publish(nullptr);
    pool.reset();
    EXPECT_EQ(last.pixelColor(10, 10).alpha(), 255);
}

// As in the application: the channel's thread publishes from its pool of four while the GUI
// thread ticks and paints. A buffer written while it was being painted would show as two
// colours in one picture; a buffer freed under the painter would stop ASan.
TEST_F(PreviewSurfaceTest, ChannelThreadRecyclesFourBuffersWhileTheWindowPaints) {
    PixelBufferPool pool(64, 36, PixelFormat::bgra, 0, 4);
    std::atomic<bool> stop{false};
    std::atomic<int> published{0};
    std::thread channel([&] {
        for (int i = 0; !stop; ++i) {
            PixelBufferRef buffer = pool.acquire();
            if (!buffer) {  // every buffer is held: the frame is dropped, as the channel does
                std::this_thread::yield();
                continue;
            }
            const uint8_t shade = uint8_t(40 + i % 200);
            for (int y = 0; y < 36; ++y) {
                uint32_t* row = buffer->rowAs<uint32_t>(y);
                for (int x = 0; x < 64; ++x) row[x] = 0xff000000u | uint32_t(shade) << 16 | uint32_t(255 - shade);
            }
            source->publish(std::move(buffer));
            ++published;
        }
    });
    // Paint until the thread's buffers have gone round the pool twice and the window has shown
    // many of them: a loaded machine may give the thread its first turn only late.
    int paints = 0, rounds = 0;
    std::string torn;
    const bool wentRound = veltrin::test::waitUntil(
        [&] { return !torn.empty() || (rounds >= 60 && paints >= 20 && published.load() > 8); },
        [&] {
            ++rounds;
            paints += int(tickAndPaint());
            const QImage image = grabbed(*surface);
            const QColor first = image.pixelColor(2, 2);
            for (const QPoint at : {QPoint(317, 2), QPoint(160, 90), QPoint(2, 177), QPoint(317, 177)}) {
                if (!sameColour(image.pixelColor(at), first, 0))
                    torn = "torn picture at " + std::to_string(at.x()) + "," + std::to_string(at.y());
            }
        });
    stop = true;
    channel.join();
    EXPECT_EQ(torn, "");
    EXPECT_TRUE(wentRound) << veltrin::test::waitBoundText() << ": " << rounds << " rounds, paints " << paints
                           << ", published " << published.load();
    EXPECT_LE(pool.stats().maxInUse, 4u);
}

TEST(PreviewRenderLoop, TimerRunsOnlyWhileASurfaceIsShown) {
    PreviewRenderLoop loop(PreviewRenderLoop::Driving::timer);
    EXPECT_FALSE(loop.isRunning());
    {
        PreviewSurface surface(nullptr, &loop);
        surface.resize(64, 36);
        surface.show();
        EXPECT_TRUE(loop.isRunning());
        surface.hide();
        EXPECT_FALSE(loop.isRunning());
        surface.show();
        EXPECT_EQ(loop.surfaceCount(), 1u);
    }
    EXPECT_EQ(loop.surfaceCount(), 0u);
    EXPECT_FALSE(loop.isRunning());
}

}  // namespace
}  // namespace veltrin::ui
