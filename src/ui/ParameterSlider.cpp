#include "ui/ParameterSlider.h"

#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>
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
    QPalette palette = m_slider->palette();
    palette.setColor(QPalette::Highlight, Theme::accent());
    m_slider->setPalette(palette);
    column()->addWidget(m_slider);
    attachResetMenu(m_slider);
    // Only the user's moves arrive here: showValue() blocks the signal.
    connect(m_slider, &QSlider::valueChanged, this, [this](int position) {
        const float span = m_upper - m_lower;
        write(position >= sliderSteps ? m_upper : m_lower + span * (float(position) / float(sliderSteps)));
    });
    showValue();
    refresh();
}

void ParameterSlider::showValue() {
    const QSignalBlocker block(m_slider);
    const float span = m_upper - m_lower;
    const float shown = std::clamp(m_value, m_lower, m_upper);
    m_slider->setValue(span > 0 ? int(std::lround((shown - m_lower) / span * sliderSteps)) : 0);
}

QString ParameterSlider::format(float value) const { return QString::asprintf("%.2f", double(value)); }
QString ParameterSlider::readoutText() const { return format(std::clamp(m_value, m_lower, m_upper)); }
QString ParameterSlider::editingText() const { return QString::asprintf("%.3f", double(m_value)); }
bool ParameterSlider::isChanged() const { return std::fabs(m_value - reference()) > 0.0001f; }

void ParameterSlider::commitTyped(const QString& text) {
    if (const auto parsed = parseTypedDecimal(text.toStdString())) {
        write(float(std::min(double(m_upper), std::max(double(m_lower), *parsed))));
    }
}

}  // namespace veltrin::ui
