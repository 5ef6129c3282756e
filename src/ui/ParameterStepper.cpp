#include "ui/ParameterStepper.h"

#include <QHBoxLayout>
#include <QToolButton>
#include <algorithm>

#include "ui/TypedNumber.h"

namespace veltrin::ui {

ParameterStepper::ParameterStepper(const QString& title, int64_t value, int64_t lower, int64_t upper,
                                   std::optional<int64_t> defaultValue, const QString& hint, QWidget* parent)
    : ParameterControl(title, hint, {52, 6}, parent),
      m_value(value),
      m_lower(lower),
      m_upper(upper),
      m_default(defaultValue),
      m_down(new QToolButton(this)),
      m_up(new QToolButton(this)) {
    m_down->setText(QStringLiteral("−"));
    m_up->setText(QStringLiteral("+"));
    m_down->setAutoRepeat(true);
    m_up->setAutoRepeat(true);
    // The stepper has no menu of its own: a secondary click goes to the row's.
    m_down->setContextMenuPolicy(Qt::NoContextMenu);
    m_up->setContextMenuPolicy(Qt::NoContextMenu);
    header()->addWidget(m_down);
    header()->addWidget(m_up);
    connect(m_down, &QToolButton::clicked, this, [this] { step(-1); });
    connect(m_up, &QToolButton::clicked, this, [this] { step(+1); });
    refreshButtons();
    refresh();
}

void ParameterStepper::setValue(int64_t value) {
    m_value = value;
    refreshButtons();
    refresh();
}

int64_t ParameterStepper::reference() const {
    // The midpoint truncated towards zero; the sum is taken wide, so the extremes cannot overflow.
    return m_default ? *m_default : int64_t((__int128(m_lower) + m_upper) / 2);
}

void ParameterStepper::write(int64_t value) {
    m_value = value;
    refreshButtons();
    refresh();
    emit valueEdited(value);
}

void ParameterStepper::step(int64_t delta) {
    // The step is clamped into the range, so a stored value outside it steps onto the bound.
    const int64_t to = int64_t(std::clamp(__int128(m_value) + delta, __int128(m_lower), __int128(m_upper)));
    if (to != m_value) write(to);
}

void ParameterStepper::refreshButtons() {
    m_down->setEnabled(m_value > m_lower);
    m_up->setEnabled(m_value < m_upper);
}

void ParameterStepper::commitTyped(const QString& text) {
    if (const auto parsed = parseTypedInteger(text.toStdString())) write(std::clamp(*parsed, m_lower, m_upper));
}

}  // namespace veltrin::ui
