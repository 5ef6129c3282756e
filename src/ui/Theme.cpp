/*
 * Supplies the shared palette and paints the rounded panel and card looks from it. PanelBackground
 * passes its own paint event to a static routine, so other widgets can draw the same look without
 * being one. TileFrame splits its painting in two: its own paint event fills the card beneath the
 * children, and a Border child laid over them draws the selection line. That only works while
 * Border covers the whole card and stays topmost, which the resize and child events see to. The
 * setters just store a flag and schedule a repaint.
 */
#include "ui/Theme.h"

#include <QChildEvent>
#include <QPainter>
#include <QPainterPath>

namespace veltrin::ui {

// Function-local statics: built once, thread-safely, on first use.
const QColor& Theme::background() { static const QColor c = QColor::fromRgbF(0.04f, 0.04f, 0.05f); return c; }
const QColor& Theme::panel() { static const QColor c = QColor::fromRgbF(0.08f, 0.08f, 0.09f); return c; }
const QColor& Theme::panelHigh() { static const QColor c = QColor::fromRgbF(0.12f, 0.12f, 0.13f); return c; }
const QColor& Theme::stroke() { static const QColor c = QColor::fromRgbF(0.22f, 0.22f, 0.24f); return c; }
const QColor& Theme::accent() { static const QColor c = QColor::fromRgbF(1.0f, 0.48f, 0.0f); return c; }
const QColor& Theme::accentSoft() { static const QColor c = QColor::fromRgbF(1.0f, 0.65f, 0.18f); return c; }
const QColor& Theme::steel() { static const QColor c = QColor::fromRgbF(0.62f, 0.64f, 0.67f); return c; }
const QColor& Theme::good() { static const QColor c = QColor::fromRgbF(0.3f, 0.85f, 0.45f); return c; }
const QColor& Theme::warn() { static const QColor c = QColor::fromRgbF(1.0f, 0.72f, 0.15f); return c; }
const QColor& Theme::bad() { static const QColor c = QColor::fromRgbF(0.95f, 0.3f, 0.25f); return c; }
// White with an opacity rather than a fixed grey, so the text takes some of the surface under it.
// Code that reads only the RGB part gets full white.
const QColor& Theme::textPrimary() { static const QColor c = QColor::fromRgbF(1, 1, 1, 0.92f); return c; }
const QColor& Theme::textSecondary() { static const QColor c = QColor::fromRgbF(1, 1, 1, 0.55f); return c; }

namespace {

QPainterPath roundedOutline(const QRectF& rect) {
    QPainterPath path;
    path.addRoundedRect(rect, Theme::cornerRadius, Theme::cornerRadius);
    return path;
}

}  // namespace

PanelBackground::PanelBackground(QWidget* parent) : QWidget(parent) {}

void PanelBackground::setHighlighted(bool highlighted) {
    if (m_highlighted == highlighted) return;
    m_highlighted = highlighted;
    update();
}

void PanelBackground::paint(QPainter& painter, const QRectF& rect, bool highlighted) {
    // The painter belongs to the caller, so the hint, pen and brush changed below are put back at
    // the end.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const QPainterPath outline = roundedOutline(rect);
    painter.fillPath(outline, highlighted ? Theme::panelHigh() : Theme::panel());
    // The 1-pixel line lies on the outline's inner pixel row rather than astride it: centred
    // and clipped, as on a high-density screen, it would show at half strength at 1×.
    QColor line = highlighted ? Theme::accent() : Theme::stroke();
    // `line` is a copy, so the shared accent colour keeps its full opacity.
    if (highlighted) line.setAlphaF(0.55f);
    painter.setPen(QPen(line, 1, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
    painter.setBrush(Qt::NoBrush);
    const qreal half = 0.5;
    // In a rectangle 100 wide the line's centre runs from 0.5 to 99.5, so the stroke covers
    // exactly the pixels 0 to 1 and 99 to 100. The radius shrinks by the same half, to 11.5, to
    // stay concentric with the fill.
    painter.drawRoundedRect(rect.adjusted(half, half, -half, -half), Theme::cornerRadius - half,
                            Theme::cornerRadius - half);
    painter.restore();
}

void PanelBackground::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paint(painter, QRectF(rect()), m_highlighted);
}

/// Paints the selection border above the card's children and lets every click through.
class TileFrame::Border : public QWidget {
public:
    explicit Border(TileFrame* frame) : QWidget(frame), m_frame(frame) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        // The flag is read from the frame at each paint. Border holds no copy that could go stale,
        // but it must be updated when the flag changes.
        if (!m_frame->selected()) return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Stroked on the outline inset by half the width, so the line stays inside the card.
        const qreal half = borderWidth / 2;
        // Half of the 3-pixel width is 1.5, so the stroke covers 0 to 3 from each side and its
        // radius becomes 10.5.
        const QRectF inset = QRectF(rect()).adjusted(half, half, -half, -half);
        painter.setPen(QPen(Theme::accent(), borderWidth));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(inset, Theme::cornerRadius - half, Theme::cornerRadius - half);
    }

private:
    TileFrame* m_frame;
};

TileFrame::TileFrame(QWidget* parent) : QWidget(parent) {
    // The child event for this widget arrives while it is being constructed, before m_border is
    // assigned; childEvent tests the pointer for that reason.
    m_border = new Border(this);
    const int margin = int(borderWidth);
    setContentsMargins(margin, margin, margin, margin);
    m_border->raise();
}

void TileFrame::setSelected(bool selected) {
    if (m_selected == selected) return;
    m_selected = selected;
    m_border->update();
}

void TileFrame::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(roundedOutline(QRectF(rect())), Theme::panel());
}

void TileFrame::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Border is in no layout, so its size is set by hand. It takes the full rect(), not the
    // contents rect, because the line lies in the margins.
    m_border->setGeometry(rect());
}

// Runs when a child is added. Raising a widget sends no such event, so this cannot recurse, but a
// sibling that calls raise() on itself later would cover the border.
void TileFrame::childEvent(QChildEvent* event) {
    QWidget::childEvent(event);
    // Children added later would otherwise stack above the border.
    if (event->added() && m_border && event->child() != m_border) m_border->raise();
}

}  // namespace veltrin::ui
