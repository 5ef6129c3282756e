#pragma once
// The window's one dark palette and its three shared styles.
//
// Every view takes its colours from Theme (besides plain black or white at a stated opacity).
// The colours are built once, on first use, and shared; they are safe to read from any thread
// that builds views. The styles are widgets of the GUI thread:
// - PanelBackground: a rounded panel (radius 12) with a 1-pixel outline; highlighted panels
//   are lighter and outlined in the accent at 55 %.
// - TileFrame: a channel card's rounded frame; when selected a 3-pixel accent border lies
//   wholly inside the outline, drawn above the card's contents, and switches without a fade.
// - EffectToggle: a boolean setting as a row: its label, a stretch, and the 42 × 22 switch
//   (ToggleSwitch) at the trailing edge; only the switch takes clicks.
//
// The platform's "continuous" corner is approximated by Qt's circular rounded rectangle.

#include <QColor>
#include <QRectF>
#include <QWidget>

class QPainter;

namespace veltrin::ui {

struct Theme {
    static const QColor& background();
    static const QColor& panel();
    static const QColor& panelHigh();
    static const QColor& stroke();
    static const QColor& accent();
    static const QColor& accentSoft();
    static const QColor& steel();
    static const QColor& good();
    static const QColor& warn();
    static const QColor& bad();
    static const QColor& textPrimary();
    static const QColor& textSecondary();

    static constexpr qreal cornerRadius = 12;
};

/// A container that paints the panel look behind its children.
class PanelBackground : public QWidget {
    Q_OBJECT
public:
    explicit PanelBackground(QWidget* parent = nullptr);

    bool highlighted() const { return m_highlighted; }
    void setHighlighted(bool highlighted);

    /// The panel look in `rect`, for views that paint it themselves.
    static void paint(QPainter& painter, const QRectF& rect, bool highlighted);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool m_highlighted = false;
};

/// A container that paints the card frame: the rounded panel fill behind its children and,
/// when selected, the accent border above them. Its contents margins keep children off the
/// border, so selecting a card neither grows nor shifts it.
class TileFrame : public QWidget {
    Q_OBJECT
public:
    static constexpr qreal borderWidth = 3;

    explicit TileFrame(QWidget* parent = nullptr);

    bool selected() const { return m_selected; }
    /// Takes effect at the next paint, with no animation.
    void setSelected(bool selected);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void childEvent(QChildEvent* event) override;

private:
    class Border;
    bool m_selected = false;
    Border* m_border = nullptr;
};

}  // namespace veltrin::ui
