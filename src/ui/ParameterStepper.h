#pragma once
// The integer counterpart of ParameterSlider: title, the accent dot while the value differs
// from its reference (the default, else the truncated middle of the range), a "%lld" readout
// with typed entry (spaces and tabs around the number ignored), the reset menu on the whole
// row, and a − / + stepper of step 1 that stays within the range.
//
// setValue() shows the caller's value and emits nothing; every edit by the user is one
// valueEdited() with a value inside the range. GUI thread only.

#include <cstdint>
#include <optional>

#include "ui/ParameterControl.h"

class QToolButton;

namespace veltrin::ui {

class ParameterStepper : public ParameterControl {
    Q_OBJECT
public:
    ParameterStepper(const QString& title, int64_t value, int64_t lower, int64_t upper,
                     std::optional<int64_t> defaultValue = std::nullopt, const QString& hint = {},
                     QWidget* parent = nullptr);

    int64_t value() const { return m_value; }
    void setValue(int64_t value);
    int64_t reference() const;
    QToolButton* decrementButton() const { return m_down; }
    QToolButton* incrementButton() const { return m_up; }

signals:
    void valueEdited(int64_t value);

protected:
    QString readoutText() const override { return QString::number(m_value); }
    QString editingText() const override { return QString::number(m_value); }
    bool isChanged() const override { return m_value != reference(); }
    QString referenceText() const override { return QString::number(reference()); }
    QString lowerText() const override { return QString::number(m_lower); }
    QString upperText() const override { return QString::number(m_upper); }
    void resetToReference() override { write(reference()); }
    void setToLower() override { write(m_lower); }
    void setToUpper() override { write(m_upper); }
    void commitTyped(const QString& text) override;

private:
    void write(int64_t value);
    void step(int64_t delta);
    void refreshButtons();

    int64_t m_value;
    int64_t m_lower;
    int64_t m_upper;
    std::optional<int64_t> m_default;
    QToolButton* m_down;
    QToolButton* m_up;
};

}  // namespace veltrin::ui
