/*
 * Maps a float range onto a slider of whole positions and turns drags, keys, wheel turns and typed
 * text into writes of the value. Edits end in write(), while showValue() goes the other way and
 * moves the handle with signals blocked, so showing a value never counts as an edit. Keys and
 * wheel are taken from the slider in eventFilter(), because one of its positions is usually far
 * finer than the readout can show.
 */
#include "ui/ParameterSlider.h"

#include <QKeyEvent>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "ui/Theme.h"
#include "ui/TypedNumber.h"

namespace veltrin::ui {

ParameterSlider::ParameterSlider(const QString& title, float value, float lower, float upper,
                                 std::optional<float> defaultValue, const QString& hint, QWidget* parent)
    : RangedParameter(title, hint, {72, 5}, parent, value, lower, upper, defaultValue),
      m_slider(new QSlider(Qt::Horizontal, this)) {
    m_slider->setRange(0, sliderSteps);
    m_slider->setPageStep(sliderSteps / 10);
    m_slider->installEventFilter(this);
    QPalette palette = m_slider->palette();
    palette.setColor(QPalette::Highlight, Theme::accent());
    m_slider->setPalette(palette);
    column()->addWidget(m_slider);
    attachResetMenu(m_slider);
    // Only the user's moves arrive here: showValue() blocks the signal.
    connect(m_slider, &QSlider::valueChanged, this, [this](int position) {
        const float span = m_upper - m_lower;
        // With a range of 0 to 2, position 2500 gives 0.5. The last position returns m_upper
        // itself, since the float arithmetic could miss the bound by a rounding error.
        write(position >= sliderSteps ? m_upper : m_lower + span * (float(position) / float(sliderSteps)));
    });
    // Last, since showValue() needs the slider's range set and refresh() calls the overrides of
    // this class.
    showValue();
    refresh();
}

void ParameterSlider::showValue() {
    const QSignalBlocker block(m_slider);
    const float span = m_upper - m_lower;
    const float shown = std::clamp(m_value, m_lower, m_upper);
    // With a range of 0 to 2, a value of 0.5 gives position 2500. An empty range would divide by
    // zero, so it shows position 0.
    m_slider->setValue(span > 0 ? int(std::lround((shown - m_lower) / span * sliderSteps)) : 0);
}

QString ParameterSlider::format(float value) const { return QString::asprintf("%.2f", double(value)); }
QString ParameterSlider::readoutText() const { return format(std::clamp(m_value, m_lower, m_upper)); }
// Not clamped, unlike the readout: a stored 1.5 in a range of 0 to 1 reads "1.00" but opens for
// editing as "1.500".
QString ParameterSlider::editingText() const { return QString::asprintf("%.3f", double(m_value)); }
bool ParameterSlider::isChanged() const { return std::fabs(m_value - reference()) > 0.0001f; }

QWidget* ParameterSlider::focusHome() const { return m_slider; }

void ParameterSlider::stepBy(int count, Step step) {
    const double shown = std::clamp(m_value, m_lower, m_upper);
    // A unit step first rounds to the readout's grid: 0.237 shows as 0.24 and steps up to 0.25. A
    // page is a tenth of the range but at least 0.01, so a range of 0.05 still moves visibly.
    const double to = step == Step::unit
                          ? (std::round(shown / readoutUnit) + count) * readoutUnit
                          : shown + count * std::max(double(m_upper - m_lower) / 10, readoutUnit);
    const float clamped = float(std::clamp(to, double(m_lower), double(m_upper)));
    if (clamped != m_value) write(clamped);
}

bool ParameterSlider::eventFilter(QObject* watched, QEvent* event) {
    if (watched != m_slider) return RangedParameter::eventFilter(watched, event);
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Other modifiers leave the key to the slider; the keypad flag is let through so that
        // keypad arrows work too.
        if (key->modifiers() & ~Qt::KeypadModifier) return false;
        switch (key->key()) {
        case Qt::Key_Left: case Qt::Key_Down: stepBy(-1, Step::unit); return true;
        case Qt::Key_Right: case Qt::Key_Up: stepBy(+1, Step::unit); return true;
        case Qt::Key_PageDown: stepBy(-1, Step::page); return true;
        case Qt::Key_PageUp: stepBy(+1, Step::page); return true;
        case Qt::Key_Home: if (m_value != m_lower) write(m_lower); return true;
        case Qt::Key_End: if (m_value != m_upper) write(m_upper); return true;
        default: return false;
        }
    }
    if (event->type() == QEvent::Wheel) {
        auto* wheel = static_cast<QWheelEvent*>(event);
        const QPoint angle = wheel->angleDelta();
        int delta = std::abs(angle.x()) > std::abs(angle.y()) ? -angle.x() : angle.y();
        if (wheel->inverted()) delta = -delta;
        // Small deltas add up: three of 50 make 150, which is one notch of 120 with 30 kept for
        // the next event. Division truncates towards zero, so turning the other way works alike.
        m_wheelRest += delta;
        const int notches = m_wheelRest / QWheelEvent::DefaultDeltasPerStep;
        m_wheelRest -= notches * QWheelEvent::DefaultDeltasPerStep;
        const bool page = wheel->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier);
        if (notches != 0) stepBy(notches, page ? Step::page : Step::unit);
        wheel->accept();
        return true;
    }
    return false;
}

void ParameterSlider::commitTyped(const QString& text) {
    if (const auto parsed = parseTypedDecimal(text.toStdString())) {
        // Clamped as a double before narrowing, so a huge typed number never has to fit a float.
        write(float(std::min(double(m_upper), std::max(double(m_lower), *parsed))));
    }
}

}  // namespace veltrin::ui
