#pragma once
// A labelled slider for one 32-bit float setting with a fixed range: title, the accent dot
// while the value is more than 0.0001 from its reference (the default, else the middle of the
// range), a "%.2f" readout with typed entry ("%.3f" in the field, "," taken for "."), the
// reset menu, and the slider itself.
//
// The setting is the caller's: setValue() shows it (a stored value outside the range is shown
// clamped and never written back), and every edit by the user is one valueEdited() with the
// exact float: the range's bounds, the reference, a clamped typed value, or the slider's
// position.
//
// From the keyboard an arrow moves the value one unit of the readout (0.01) from the value
// shown, Page Up and Page Down a tenth of the range, Home and End to the bounds; a wheel notch
// over the slider, once it takes the wheel (AppAppearance), is one arrow step, a page with
// Ctrl or Shift. So each step shows in the readout. GUI thread only.

#include "ui/RangedParameter.h"

class QSlider;

namespace veltrin::ui {

class ParameterSlider : public RangedParameter<float> {
    Q_OBJECT
public:
    /// Positions of the slider between the bounds.
    static constexpr int sliderSteps = 10000;
    /// What one digit of the readout's last place is worth.
    static constexpr double readoutUnit = 0.01;

    ParameterSlider(const QString& title, float value, float lower, float upper,
                    std::optional<float> defaultValue = std::nullopt, const QString& hint = {},
                    QWidget* parent = nullptr);

    QSlider* slider() const { return m_slider; }

signals:
    void valueEdited(float value);

protected:
    QString readoutText() const override;
    QString editingText() const override;
    bool isChanged() const override;
    void commitTyped(const QString& text) override;
    void showValue() override;
    void edited(float value) override { emit valueEdited(value); }
    QString format(float value) const override;
    float middle() const override { return (m_lower + m_upper) * 0.5f; }
    QWidget* focusHome() const override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    enum class Step { unit, page };
    void stepBy(int count, Step step);

    QSlider* m_slider;
    /// Wheel turn not yet a whole notch (a touchpad's small deltas add up).
    int m_wheelRest = 0;
};

}  // namespace veltrin::ui
