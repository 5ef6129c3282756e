#pragma once
// The integer counterpart of ParameterSlider: title, the accent dot while the value differs
// from its reference (the default, else the middle of the range truncated towards zero), a
// "%lld" readout with typed entry (spaces and tabs around the number ignored), the reset menu
// on the whole row, and a − / + stepper of step 1 that stays within the range.
//
// setValue() shows the caller's value and emits nothing; every edit by the user is one
// valueEdited() with a value inside the range. On either button of the stepper, the arrow keys
// step by 1 and Page Up / Page Down by a tenth of the range (at least 1). GUI thread only.

#include <cstdint>

#include "ui/RangedParameter.h"

class QToolButton;

namespace veltrin::ui {

class ParameterStepper : public RangedParameter<int64_t> {
    Q_OBJECT
public:
    ParameterStepper(const QString& title, int64_t value, int64_t lower, int64_t upper,
                     std::optional<int64_t> defaultValue = std::nullopt, const QString& hint = {},
                     QWidget* parent = nullptr);

    QToolButton* decrementButton() const { return m_down; }
    QToolButton* incrementButton() const { return m_up; }

signals:
    void valueEdited(int64_t value);

protected:
    QString readoutText() const override { return format(m_value); }
    QString editingText() const override { return format(m_value); }
    bool isChanged() const override { return m_value != reference(); }
    void commitTyped(const QString& text) override;
    void showValue() override;
    void edited(int64_t value) override { emit valueEdited(value); }
    QString format(int64_t value) const override { return QString::number(value); }
    int64_t middle() const override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void step(int64_t delta);

    QToolButton* m_down;
    QToolButton* m_up;
};

}  // namespace veltrin::ui
