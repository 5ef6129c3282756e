#pragma once
// The value half of ParameterSlider and ParameterStepper: the edited value, its closed range,
// its reference (the default when given, else the subclass's middle of the range), and the
// reset menu's entries that write the reference or a bound. setValue() shows a value from
// outside and emits nothing; write() is every edit by the user, shown and then reported
// through edited(), where the subclass emits its signal. GUI thread only.

#include <optional>

#include "ui/ParameterControl.h"

namespace veltrin::ui {

template <class T>
class RangedParameter : public ParameterControl {
public:
    T value() const { return m_value; }
    void setValue(T value) {
        m_value = value;
        showValue();
        refresh();
    }
    T reference() const { return m_default ? *m_default : middle(); }

protected:
    RangedParameter(const QString& title, const QString& hint, Metrics metrics, QWidget* parent, T value, T lower,
                    T upper, std::optional<T> defaultValue)
        : ParameterControl(title, hint, metrics, parent),
          m_value(value),
          m_lower(lower),
          m_upper(upper),
          m_default(defaultValue) {}

    void write(T value) {
        m_value = value;
        showValue();
        refresh();
        edited(value);
    }

    /// Brings the subclass's own widgets (slider position, stepper buttons) up to the value.
    virtual void showValue() = 0;
    virtual void edited(T value) = 0;
    virtual QString format(T value) const = 0;
    virtual T middle() const = 0;

    QString referenceText() const override { return format(reference()); }
    QString lowerText() const override { return format(m_lower); }
    QString upperText() const override { return format(m_upper); }
    void resetToReference() override { write(reference()); }
    void setToLower() override { write(m_lower); }
    void setToUpper() override { write(m_upper); }

    T m_value;
    const T m_lower;
    const T m_upper;
    const std::optional<T> m_default;
};

}  // namespace veltrin::ui
