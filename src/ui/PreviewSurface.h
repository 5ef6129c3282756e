#pragma once
// A channel's live preview: paints the latest picture of a PreviewSource, zoomed and panned.
//
// Painting wraps the picture's pixels as a QImage without copying them (premultiplied BGRA is
// QImage::Format_ARGB32_Premultiplied on little-endian machines); the image holds a reference
// to the buffer until Qt lets go of it, so the channel's pool cannot hand the buffer out again
// while it is painted. The picture keeps its aspect ratio inside the surface, on the theme's
// background colour; without a source or a picture the surface shows only that colour.
//
// The surface does not repaint itself for new pictures: the PreviewRenderLoop's tick asks
// needsPaint() and schedules a paint only when the window is visible, the surface is at
// least one pixel in each direction, and the picture's serial or the surface's own state
// (source, zoom, pan, size, being shown again) changed since the last paint.
//
// Input, when interactive: a double click resets zoom and pan; a drag pans while zoomed in;
// a classic wheel zooms by 1 % per degree of rotation, as does a precise (touchpad) scroll
// with Ctrl held; a precise scroll without Ctrl pans while zoomed in and otherwise goes to the
// enclosing view; a pinch zooms. Zoom stays within 0.25…8, pan within ±(1 − 1/zoom) / 2 of the
// picture, and any zoom of 1.001 or less re-centres it. Every mouse-down emits selected(),
// interactive or not; a surface that is not interactive passes wheel events on.
//
// GUI thread only, besides the source's own reads.

#include <QPointF>
#include <QWidget>
#include <memory>

#include "base/PixelBuffer.h"

namespace veltrin::ui {

class PreviewRenderLoop;
class PreviewSource;

class PreviewSurface : public QWidget {
    Q_OBJECT
public:
    static constexpr float minimumZoom = 0.25f;
    static constexpr float maximumZoom = 8.0f;

    explicit PreviewSurface(QWidget* parent = nullptr, PreviewRenderLoop* loop = nullptr);
    ~PreviewSurface() override;

    /// A different source (or none) is painted at the next tick; the same one changes nothing.
    void setSource(std::shared_ptr<const PreviewSource> source);
    void setInteractive(bool interactive) { m_interactive = interactive; }
    bool isInteractive() const { return m_interactive; }

    float zoom() const { return m_zoom; }
    QPointF pan() const { return m_pan; }
    /// Multiplies the zoom by (1 + delta), then clamps zoom and pan.
    void applyZoom(double delta);

    /// True when the loop must schedule a paint now.
    bool needsPaint() const;
    uint64_t paintCount() const { return m_paintCount; }

    /// Paints `picture` into `target` as the surface does: background, then the part of the
    /// picture that `zoom` and `pan` select, aspect kept. Wraps the pixels without a copy.
    static void paintPicture(QPainter& painter, const QRectF& target, const PixelBufferRef& picture, float zoom,
                             QPointF pan);
    /// The pixels of a BGRA buffer as a QImage sharing them; the image keeps the buffer alive.
    static QImage wrap(const PixelBufferRef& picture);

signals:
    /// A mouse-down in the surface.
    void selected();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    bool event(QEvent* event) override;

private:
    friend class PreviewRenderLoop;
    void forgetLoop() { m_loop = nullptr; }
    void setZoomAndPan(float zoom, QPointF pan);
    /// ±(1 − 1/zoom) / 2: how far the visible part's centre may move from the picture's.
    static double panLimit(float zoom);

    PreviewRenderLoop* m_loop;
    std::shared_ptr<const PreviewSource> m_source;
    bool m_interactive = true;
    float m_zoom = 1.0f;
    QPointF m_pan;
    QPointF m_dragStart;
    QPointF m_panStart;
    bool m_dirty = true;
    uint64_t m_lastSerial = ~uint64_t(0);
    uint64_t m_paintCount = 0;
};

}  // namespace veltrin::ui
