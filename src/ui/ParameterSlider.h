#pragma once
// A labelled slider for one 32-bit float setting with a fixed range: title, the accent dot
// while the value is more than 0.0001 from its reference (the default, else the middle of the
// range), a "%.2f" readout with typed entry ("%.3f" in the field, "," taken for "."), the
// reset menu, and the slider itself.
//
// The setting is the caller's: setValue() shows it (a stored value outside the range is shown
// clamped and never written back), and every edit by the user is one valueEdited() with the
// exact float: the range's bounds, the reference, a clamped typed value, or the slider's
// position. GUI thread only.

#include <optional>

#include "ui/ParameterControl.h"

class QSlider;

namespace veltrin::ui {

class ParameterSlider : public ParameterControl {
    Q_OBJECT
public:
    /// Positions of the slider between the bounds.
    static constexpr int sliderSteps = 10000;

    ParameterSlider(const QString& title, float value, float lower, float upper,
                    std::optional<float> defaultValue = std::nullopt, const QString& hint = {},
                    QWidget* parent = nullptr);

    float value() const { return m_value; }
    /// Shows a value from outside; emits nothing.
    void setValue(float value);
    float reference() const;
    QSlider* slider() const { return m_slider; }

signals:
    void valueEdited(float value);

protected:
    QString readoutText() const override;
    QString editingText() const override;
    bool isChanged() const override;
    QString referenceText() const override;
    QString lowerText() const override;
    QString upperText() const override;
    void resetToReference() override { write(reference()); }
    void setToLower() override { write(m_lower); }
    void setToUpper() override { write(m_upper); }
    void commitTyped(const QString& text) override;

private:
    void write(float value);
    void placeSlider();

    float m_value;
    float m_lower;
    float m_upper;
    std::optional<float> m_default;
    QSlider* m_slider;
};

}  // namespace veltrin::ui
