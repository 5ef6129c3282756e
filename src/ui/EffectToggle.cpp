/*
 * Draws and drives an on/off switch whose slide is computed from the clock, not stepped frame by
 * frame. setOn() records where the knob is and when the change began, and position() derives the
 * present place from these, so knob offset and track colour always agree. The frame timer only
 * asks for repaints. Mouse and keyboard input go through setOn() and then emit toggled(), which
 * the labelled row passes on.
 */
#include "ui/EffectToggle.h"

#include <QEasingCurve>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <algorithm>

#include "ui/Theme.h"

namespace veltrin::ui {

namespace {

// The platform's ease-out: the cubic Bézier (0, 0), (0.58, 1), (1, 1).
const QEasingCurve& easeOut() {
    static const QEasingCurve curve = [] {
        QEasingCurve c(QEasingCurve::BezierSpline);
        c.addCubicBezierSegment(QPointF(0, 0), QPointF(0.58, 1), QPointF(1, 1));
        return c;
    }();
    return curve;
}

QColor mix(const QColor& from, const QColor& to, double t) {
    const auto lerp = [t](float a, float b) { return a + float(t) * (b - a); };
    return QColor::fromRgbF(lerp(from.redF(), to.redF()), lerp(from.greenF(), to.greenF()),
                            lerp(from.blueF(), to.blueF()), lerp(from.alphaF(), to.alphaF()));
}

}  // namespace

ToggleSwitch::ToggleSwitch(QWidget* parent, std::shared_ptr<Clock> clock)
    : QWidget(parent), m_clock(std::move(clock)) {
    setFixedSize(trackWidth, trackHeight);
    setCursor(Qt::PointingHandCursor);
    // Reached with Tab like a check box; Space flips it.
    setFocusPolicy(Qt::StrongFocus);
    m_frameTimer.setInterval(16);
    connect(&m_frameTimer, &QTimer::timeout, this, [this] {
        // The tick that finds the slide over stops the timer but still repaints; otherwise the
        // knob could stay drawn slightly short of its end.
        if (!isAnimating()) m_frameTimer.stop();
        update();
    });
}

void ToggleSwitch::setOn(bool on) {
    if (on == m_on) return;
    // A change in mid-slide starts from where the knob is, not from the far end.
    m_fromPosition = position();
    // position() reads m_on and m_animationStart, so both may change only after the starting place
    // is taken, or the knob would jump.
    m_on = on;
    m_animationStart = m_clock->now();
    m_frameTimer.start();
    update();
}

bool ToggleSwitch::isAnimating() const { return m_clock->now() - m_animationStart < animationSeconds; }

double ToggleSwitch::position() const {
    const double target = m_on ? 1.0 : 0.0;
    const double t = std::clamp((m_clock->now() - m_animationStart) / animationSeconds, 0.0, 1.0);
    // Turning on from rest, 0.075 s in, t is 0.5 and the curve gives about 0.68, so the knob is
    // some 3.7 pixels right of centre. A slide reversed midway still takes the full time.
    return m_fromPosition + (target - m_fromPosition) * easeOut().valueForProgress(t);
}

double ToggleSwitch::knobOffset() const { return -knobTravel + 2 * knobTravel * position(); }

QColor ToggleSwitch::trackColor() const { return mix(Theme::stroke(), Theme::accent(), position()); }

void ToggleSwitch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF track((width() - trackWidth) / 2.0, (height() - trackHeight) / 2.0, trackWidth, trackHeight);
    painter.setPen(Qt::NoPen);
    painter.setBrush(trackColor());
    painter.drawRoundedRect(track, trackHeight / 2.0, trackHeight / 2.0);
    // 22 - 2 * 3 = 16; at full travel this leaves 21 - 10 - 8 = 3 pixels at the track's end too,
    // matching the inset.
    const double diameter = trackHeight - 2 * knobInset;
    const QPointF centre = track.center() + QPointF(knobOffset(), 0);
    painter.setBrush(Qt::white);
    painter.drawEllipse(centre, diameter / 2, diameter / 2);
}

// QWidget's default handler would ignore the press and let it reach the parent.
void ToggleSwitch::mousePressEvent(QMouseEvent* event) { event->accept(); }

void ToggleSwitch::mouseReleaseEvent(QMouseEvent* event) {
    // Dragging off the switch before releasing cancels the click.
    if (event->button() != Qt::LeftButton || !rect().contains(event->position().toPoint())) return;
    setOn(!m_on);
    emit toggled(m_on);
}

void ToggleSwitch::keyPressEvent(QKeyEvent* event) {
    if (event->key() != Qt::Key_Space || event->modifiers() != Qt::NoModifier) {
        QWidget::keyPressEvent(event);
        return;
    }
    setOn(!m_on);
    emit toggled(m_on);
}

EffectToggle::EffectToggle(const QString& label, QWidget* parent, std::shared_ptr<Clock> clock)
    : QWidget(parent), m_label(new QLabel(label, this)), m_switch(new ToggleSwitch(this, std::move(clock))) {
    m_label->setTextFormat(Qt::PlainText);
    // A long label wraps beside the switch rather than pushing it out of a narrow panel.
    m_label->setWordWrap(true);
    QPalette palette = m_label->palette();
    palette.setColor(QPalette::WindowText, Theme::textPrimary());
    m_label->setPalette(palette);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(m_label, 1, Qt::AlignVCenter);
    // With the label hidden, this stretch takes the spare width and keeps the switch at the
    // trailing edge.
    row->addStretch(0);
    row->addWidget(m_switch, 0, Qt::AlignVCenter);
    connect(m_switch, &ToggleSwitch::toggled, this, &EffectToggle::toggled);
}

void EffectToggle::setLabelVisible(bool visible) { m_label->setVisible(visible); }

}  // namespace veltrin::ui
