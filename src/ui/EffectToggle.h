#pragma once
// The switch of every boolean setting.
//
// ToggleSwitch is the bare 42 × 22 switch: a rounded track (accent when on, stroke when off)
// and a white 16-pixel knob that rests 10 pixels right of centre when on and left when off.
// Any change of the value (a click, or setOn() from a menu command or a hotkey) slides the
// knob and fades the track over 0.15 s on an ease-out curve; the animation reads the injected
// clock, and a 16 ms GUI timer repaints only while it runs. A click on the switch flips the
// value and emits toggled(), as does Space while it has the keyboard focus (Tab reaches it);
// setOn() emits nothing, as the caller already holds the value.
//
// EffectToggle is the row: the label (plain text, primary colour), a stretch and the switch at
// the trailing edge. The label and the stretch take no clicks. Callers that want the bare
// switch hide the label.
//
// GUI thread only.

#include <QString>
#include <QTimer>
#include <QWidget>
#include <memory>

#include "base/Clock.h"

class QLabel;

namespace veltrin::ui {

class ToggleSwitch : public QWidget {
    Q_OBJECT
public:
    static constexpr int trackWidth = 42;
    static constexpr int trackHeight = 22;
    static constexpr int knobInset = 3;
    static constexpr double knobTravel = 10;
    static constexpr double animationSeconds = 0.15;

    explicit ToggleSwitch(QWidget* parent = nullptr, std::shared_ptr<Clock> clock = Clock::system());

    bool isOn() const { return m_on; }
    /// Animates to the new value; emits nothing.
    void setOn(bool on);

    /// Where the knob is now, from −knobTravel (off) to +knobTravel (on), relative to the
    /// track's centre.
    double knobOffset() const;
    QColor trackColor() const;
    bool isAnimating() const;

    QSize sizeHint() const override { return {trackWidth, trackHeight}; }

signals:
    /// A click flipped the value.
    void toggled(bool on);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    /// 0 at the off position, 1 at the on position.
    double position() const;

    std::shared_ptr<Clock> m_clock;
    bool m_on = false;
    double m_fromPosition = 0;
    double m_animationStart = -1e9;
    QTimer m_frameTimer;
};

class EffectToggle : public QWidget {
    Q_OBJECT
public:
    explicit EffectToggle(const QString& label, QWidget* parent = nullptr,
                          std::shared_ptr<Clock> clock = Clock::system());

    bool isOn() const { return m_switch->isOn(); }
    void setOn(bool on) { m_switch->setOn(on); }
    void setLabelVisible(bool visible);
    ToggleSwitch* switchButton() const { return m_switch; }
    QLabel* label() const { return m_label; }

signals:
    void toggled(bool on);

private:
    QLabel* m_label;
    ToggleSwitch* m_switch;
};

}  // namespace veltrin::ui
