#include "ui/PreviewSurface.h"

#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QWheelEvent>
#include <QWindow>
#include <algorithm>

#include "ui/PreviewRenderLoop.h"
#include "ui/PreviewSource.h"
#include "ui/Theme.h"

namespace veltrin::ui {

PreviewSurface::PreviewSurface(QWidget* parent, PreviewRenderLoop* loop)
    : QWidget(parent), m_loop(loop ? loop : &PreviewRenderLoop::shared()) {
    // Every pixel is painted each time; Qt need not clear behind it.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

PreviewSurface::~PreviewSurface() {
    if (m_loop) m_loop->remove(this);
}

void PreviewSurface::setSource(std::shared_ptr<const PreviewSource> source) {
    if (source == m_source) return;
    m_source = std::move(source);
    m_dirty = true;
}

bool PreviewSurface::needsPaint() const {
    if (!isVisible() || width() < 1 || height() < 1) return false;
    const QWidget* top = window();
    if (top->isMinimized()) return false;
    if (const QWindow* handle = top->windowHandle(); !handle || !handle->isExposed()) return false;
    if (m_dirty) return true;
    const uint64_t serial = m_source ? m_source->previewFrame().serial : 0;
    return serial != m_lastSerial;
}

QImage PreviewSurface::wrap(const PixelBufferRef& picture) {
    if (!picture || picture->format() != PixelFormat::bgra) return {};
    // The image's cleanup drops this reference once Qt no longer needs the pixels (after the
    // paint, or later if Qt kept a copy of the image meanwhile).
    auto* held = new PixelBufferRef(picture);
    const uint8_t* pixels = picture->data();
    return QImage(pixels, picture->width(), picture->height(), qsizetype(picture->bytesPerRow()),
                  QImage::Format_ARGB32_Premultiplied, [](void* reference) { delete static_cast<PixelBufferRef*>(reference); },
                  held);
}

void PreviewSurface::paintPicture(QPainter& painter, const QRectF& target, const PixelBufferRef& picture, float zoom,
                                  QPointF pan) {
    painter.fillRect(target, Theme::background());
    const QImage image = wrap(picture);
    if (image.isNull() || target.width() <= 0 || target.height() <= 0) return;

    // The picture fitted into the target with its aspect kept.
    const double pictureWidth = image.width(), pictureHeight = image.height();
    const double fit = std::min(target.width() / pictureWidth, target.height() / pictureHeight);
    const QRectF fitted(target.center().x() - pictureWidth * fit / 2, target.center().y() - pictureHeight * fit / 2,
                        pictureWidth * fit, pictureHeight * fit);

    // The visible part of the picture, in picture pixels: 1/zoom of it around its centre plus
    // pan. Below zoom 1 it is larger than the picture, which then shows smaller.
    const double span = 1.0 / zoom;
    const double left = (0.5 + pan.x() - span / 2) * pictureWidth, right = (0.5 + pan.x() + span / 2) * pictureWidth;
    const double top = (0.5 + pan.y() - span / 2) * pictureHeight, bottom = (0.5 + pan.y() + span / 2) * pictureHeight;
    const double sourceLeft = std::max(0.0, left), sourceRight = std::min(pictureWidth, right);
    const double sourceTop = std::max(0.0, top), sourceBottom = std::min(pictureHeight, bottom);
    if (sourceRight <= sourceLeft || sourceBottom <= sourceTop) return;
    const double scaleX = fitted.width() / (right - left), scaleY = fitted.height() / (bottom - top);
    const QRectF destination(fitted.left() + (sourceLeft - left) * scaleX, fitted.top() + (sourceTop - top) * scaleY,
                             (sourceRight - sourceLeft) * scaleX, (sourceBottom - sourceTop) * scaleY);

    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(destination, image,
                      QRectF(sourceLeft, sourceTop, sourceRight - sourceLeft, sourceBottom - sourceTop));
    painter.restore();
}

void PreviewSurface::paintEvent(QPaintEvent*) {
    PreviewFrame frame;
    if (m_source) frame = m_source->previewFrame();
    QPainter painter(this);
    paintPicture(painter, QRectF(rect()), frame.picture, m_zoom, m_pan);
    m_lastSerial = frame.serial;
    m_dirty = false;
    ++m_paintCount;
}

void PreviewSurface::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    m_dirty = true;
}

void PreviewSurface::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Shown again: the current picture is painted even if its serial did not move.
    m_dirty = true;
    if (m_loop) m_loop->add(this);
}

void PreviewSurface::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (m_loop) m_loop->remove(this);
}

double PreviewSurface::panLimit(float zoom) { return (1.0 - 1.0 / double(zoom)) * 0.5; }

void PreviewSurface::setZoomAndPan(float zoom, QPointF pan) {
    if (zoom <= 1.001f) {
        pan = QPointF();
    } else {
        const double limit = panLimit(zoom);
        pan = QPointF(std::clamp(pan.x(), -limit, limit), std::clamp(pan.y(), -limit, limit));
    }
    if (zoom == m_zoom && pan == m_pan) return;
    m_zoom = zoom;
    m_pan = pan;
    m_dirty = true;
}

void PreviewSurface::applyZoom(double delta) {
    const float zoom = std::clamp(float(double(m_zoom) * (1.0 + delta)), minimumZoom, maximumZoom);
    setZoomAndPan(zoom, m_pan);
}

void PreviewSurface::mousePressEvent(QMouseEvent* event) {
    emit selected();
    if (!m_interactive) return;
    m_dragStart = event->position();
    m_panStart = m_pan;
}

void PreviewSurface::mouseDoubleClickEvent(QMouseEvent*) {
    // Qt delivers the second press of a double click here instead of as a press.
    emit selected();
    if (!m_interactive) return;
    m_zoom = 1.0f;
    m_pan = QPointF();
    m_dirty = true;
}

void PreviewSurface::mouseMoveEvent(QMouseEvent* event) {
    if (!m_interactive || !(event->buttons() & Qt::LeftButton) || m_zoom <= 1.001f) return;
    const double w = std::max(1, width()), h = std::max(1, height());
    // The picture follows the pointer: dragging right shows more of its left side.
    const QPointF moved = event->position() - m_dragStart;
    setZoomAndPan(m_zoom, QPointF(m_panStart.x() - moved.x() / w / m_zoom, m_panStart.y() - moved.y() / h / m_zoom));
}

void PreviewSurface::wheelEvent(QWheelEvent* event) {
    if (!m_interactive) {
        event->ignore();
        return;
    }
    const bool precise = !event->pixelDelta().isNull();
    if (!precise) {
        // A classic wheel always zooms: 1 % per degree, 15 % a notch.
        applyZoom(event->angleDelta().y() / 8.0 * 0.01);
        return;
    }
    if (event->modifiers() & Qt::ControlModifier) {
        applyZoom(event->pixelDelta().y() * 0.01);
        return;
    }
    if (m_zoom <= 1.001f) {
        event->ignore();
        return;
    }
    const double w = std::max(1, width()), h = std::max(1, height());
    const QPointF delta = event->pixelDelta();
    setZoomAndPan(m_zoom, QPointF(m_pan.x() - delta.x() / w / m_zoom, m_pan.y() - delta.y() / h / m_zoom));
}

bool PreviewSurface::event(QEvent* event) {
    if (event->type() == QEvent::NativeGesture) {
        const auto* gesture = static_cast<QNativeGestureEvent*>(event);
        if (gesture->gestureType() == Qt::ZoomNativeGesture && m_interactive) applyZoom(gesture->value());
        return true;
    }
    return QWidget::event(event);
}

}  // namespace veltrin::ui
