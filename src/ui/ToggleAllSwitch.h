#pragma once
// The header's switch of keying for every channel: on the panel look (highlighted while
// keying is on), a circle filled with the accent while on and the stroke colour while off,
// the state's word, and the switch's hotkey in a smaller secondary monospaced text. Short of
// room, the hotkey gives way first, cut with "…" and then gone (the switch's tooltip then
// names it); the circle and the word are never cut, so "on" and "off" stay told apart.
//
// A button: a click, or Space with the keyboard focus, emits clicked(). GUI thread only.

#include <QAbstractButton>

class QLabel;

namespace veltrin::ui {

class ElidedLabel;

class ToggleAllSwitch : public QAbstractButton {
    Q_OBJECT
public:
    explicit ToggleAllSwitch(QWidget* parent = nullptr);

    void setState(bool on, const QString& word, const QString& hotkey);
    bool isOn() const { return m_on; }
    QColor circleColour() const;

    // Parts the tests read.
    QLabel* stateLabel() const { return m_word; }
    ElidedLabel* hotkeyLabel() const { return m_hotkey; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    class Circle;

    bool m_on = false;
    Circle* m_circle = nullptr;
    QLabel* m_word = nullptr;
    ElidedLabel* m_hotkey = nullptr;
};

}  // namespace veltrin::ui
