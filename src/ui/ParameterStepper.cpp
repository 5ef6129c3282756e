#include "ui/ParameterStepper.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QToolButton>
#include <algorithm>

#include "ui/TypedNumber.h"

namespace veltrin::ui {

ParameterStepper::ParameterStepper(const QString& title, int64_t value, int64_t lower, int64_t upper,
                                   std::optional<int64_t> defaultValue, const QString& hint, QWidget* parent)
    : RangedParameter(title, hint, {52, 6}, parent, value, lower, upper, defaultValue),
      m_down(new QToolButton(this)),
      m_up(new QToolButton(this)) {
    m_down->setText(QStringLiteral("−"));
    m_up->setText(QStringLiteral("+"));
    for (QToolButton* button : {m_down, m_up}) {
        button->setAutoRepeat(true);
        // The stepper has no menu of its own: a secondary click goes to the row's.
        button->setContextMenuPolicy(Qt::NoContextMenu);
        header()->addWidget(button);
        button->installEventFilter(this);
    }
    connect(m_down, &QToolButton::clicked, this, [this] { step(-1); });
    connect(m_up, &QToolButton::clicked, this, [this] { step(+1); });
    showValue();
    refresh();
}

int64_t ParameterStepper::middle() const {
    // Truncated towards zero; the sum is taken wide, so the extremes cannot overflow.
    return int64_t((__int128(m_lower) + m_upper) / 2);
}

void ParameterStepper::step(int64_t delta) {
    // The step is clamped into the range, so a stored value outside it steps onto the bound.
    const int64_t to = int64_t(std::clamp(__int128(m_value) + delta, __int128(m_lower), __int128(m_upper)));
    if (to != m_value) write(to);
}

bool ParameterStepper::eventFilter(QObject* watched, QEvent* event) {
    if ((watched != m_down && watched != m_up) || event->type() != QEvent::KeyPress)
        return RangedParameter::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->modifiers() & ~Qt::KeypadModifier) return false;
    const int64_t page = int64_t(std::max(__int128(1), (__int128(m_upper) - m_lower) / 10));
    switch (key->key()) {
    case Qt::Key_Left: case Qt::Key_Down: step(-1); return true;
    case Qt::Key_Right: case Qt::Key_Up: step(+1); return true;
    case Qt::Key_PageDown: step(-page); return true;
    case Qt::Key_PageUp: step(+page); return true;
    default: return false;
    }
}

void ParameterStepper::showValue() {
    m_down->setEnabled(m_value > m_lower);
    m_up->setEnabled(m_value < m_upper);
}

void ParameterStepper::commitTyped(const QString& text) {
    if (const auto parsed = parseTypedInteger(text.toStdString())) write(std::clamp(*parsed, m_lower, m_upper));
}

}  // namespace veltrin::ui
