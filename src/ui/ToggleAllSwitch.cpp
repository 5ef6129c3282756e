/*
 * A button made of a circle, a word and a hotkey text laid out in a row over the shared panel
 * look. A click only emits clicked(); the look changes when setState() is called, which stores the
 * flag and refreshes the texts, the accessible name and both painted widgets. The children ignore
 * the mouse, so a press on any of them reaches the button.
 */
#include "ui/ToggleAllSwitch.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QFontDatabase>
#include <QPainter>

#include "ui/FittedText.h"
#include "ui/Theme.h"

namespace veltrin::ui {

// Asks the owner for its colour at each paint, so it needs its own update() whenever the state
// changes.
class ToggleAllSwitch::Circle : public QWidget {
public:
    explicit Circle(ToggleAllSwitch* owner) : QWidget(owner), m_owner(owner) {
        setFixedSize(8, 8);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(m_owner->circleColour());
        painter.drawEllipse(QRectF(rect()));
    }

private:
    ToggleAllSwitch* m_owner;
};

ToggleAllSwitch::ToggleAllSwitch(QWidget* parent) : QAbstractButton(parent) {
    setCursor(Qt::PointingHandCursor);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 7, 12, 7);
    row->setSpacing(8);
    m_circle = new Circle(this);
    row->addWidget(m_circle, 0, Qt::AlignVCenter);

    m_word = new QLabel(this);
    m_word->setTextFormat(Qt::PlainText);
    QFont wordFont = m_word->font();
    wordFont.setPointSizeF(12);
    wordFont.setWeight(QFont::DemiBold);
    m_word->setFont(wordFont);
    // Never narrower than the word: the word is what tells on from off.
    m_word->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    row->addWidget(m_word, 0, Qt::AlignVCenter);

    m_hotkey = new ElidedLabel(this);
    QFont keyFont = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    keyFont.setPointSizeF(10);
    m_hotkey->setFont(keyFont);
    m_hotkey->setMayVanish(true);
    // The row's only stretch: spare width goes to the hotkey, and a shortage is taken from it, as
    // the circle and the word are fixed.
    row->addWidget(m_hotkey, 1, Qt::AlignVCenter);

    // The cast gives both entries one type, which the braced list needs.
    for (QLabel* label : {m_word, static_cast<QLabel*>(m_hotkey)}) {
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, label == m_word ? Theme::textPrimary() : Theme::textSecondary());
        label->setPalette(palette);
    }
    // As wide as its texts ask, never wider: a wide header leaves its room to the spacer.
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
}

QColor ToggleAllSwitch::circleColour() const { return m_on ? Theme::accent() : Theme::stroke(); }

void ToggleAllSwitch::setState(bool on, const QString& word, const QString& hotkey) {
    m_on = on;
    m_word->setText(word);
    m_hotkey->setWholeText(hotkey);
    // Read as one phrase: word "On" with hotkey "F8" gives "On (F8)", and without a hotkey just
    // "On".
    setAccessibleName(hotkey.isEmpty() ? word : word + QStringLiteral(" (") + hotkey + QStringLiteral(")"));
    update();
    m_circle->update();
}

void ToggleAllSwitch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    PanelBackground::paint(painter, QRectF(rect()), m_on);
    // The labels let the pointer through to the switch, so the switch names a cut hotkey.
    const QString tip = m_hotkey->isElided() ? m_hotkey->wholeText() : QString();
    // Whether the hotkey is cut depends on the current width, so the tip is settled at paint time
    // and cleared once the text fits. The comparison avoids a tooltip change event at every paint.
    if (toolTip() != tip) setToolTip(tip);
}

}  // namespace veltrin::ui
