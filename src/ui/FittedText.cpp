#include "ui/FittedText.h"

#include <QEvent>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <algorithm>

namespace veltrin::ui {
namespace {

// Room for "Ab…": narrower than that a text says nothing.
int fewLetters(const QFontMetrics& metrics) { return metrics.horizontalAdvance(QStringLiteral("Abc…")); }

class WrappedHeight : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Resize || event->type() == QEvent::FontChange) {
            auto* label = static_cast<QLabel*>(watched);
            // Only the width decides the lines: the new minimum never moves the width.
            const int needed = label->heightForWidth(label->width());
            if (needed > 0 && label->minimumHeight() != needed) label->setMinimumHeight(needed);
        }
        return false;
    }
};

}  // namespace

void keepWrappedLinesWhole(QLabel* label) { label->installEventFilter(new WrappedHeight(label)); }

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void ElidedLabel::setWholeText(const QString& text) {
    if (text == m_whole && !text.isEmpty()) return;
    m_whole = text;
    updateGeometry();
    fit();
}

QSize ElidedLabel::sizeHint() const {
    const QMargins margins = contentsMargins();
    const int indent = std::max(0, margin()) * 2;
    return {fontMetrics().horizontalAdvance(m_whole) + margins.left() + margins.right() + indent + 1,
            QLabel::sizeHint().height()};
}

QSize ElidedLabel::minimumSizeHint() const {
    const QSize whole = sizeHint();
    return {std::min(whole.width(), fewLetters(fontMetrics())), whole.height()};
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    fit();
}

void ElidedLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) fit();
}

void ElidedLabel::fit() {
    const int room = contentsRect().width() - std::max(0, margin()) * 2;
    const QString shown = fontMetrics().elidedText(m_whole, Qt::ElideRight, std::max(room, 0));
    if (shown != text()) QLabel::setText(shown);
    setToolTip(shown != m_whole ? m_whole : QString());
}

ElidedButton::ElidedButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {}

void ElidedButton::setOwnToolTip(const QString& tip) {
    m_ownToolTip = tip;
    updateToolTip();
}

int ElidedButton::textRoom() const {
    QStyleOptionButton option;
    initStyleOption(&option);
    QRect contents = style()->subElementRect(QStyle::SE_PushButtonContents, &option, this);
    int room = contents.width();
    if (!icon().isNull()) room -= iconSize().width() + 4;
    return room;
}

QString ElidedButton::shownText() const {
    // A button lays its text out with a little padding the metrics do not count.
    const int room = textRoom();
    if (fontMetrics().horizontalAdvance(text()) <= room) return text();
    return fontMetrics().elidedText(text(), Qt::ElideRight, std::max(room, 0));
}

QSize ElidedButton::minimumSizeHint() const {
    const QSize whole = sizeHint();
    const int wanted = whole.width() - fontMetrics().horizontalAdvance(text()) + fewLetters(fontMetrics());
    return {std::min(whole.width(), wanted), whole.height()};
}

void ElidedButton::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    option.text = shownText();
    painter.drawControl(QStyle::CE_PushButton, option);
    updateToolTip();  // setText() is not virtual: the paint after a new text catches it
}

void ElidedButton::resizeEvent(QResizeEvent* event) {
    QPushButton::resizeEvent(event);
    updateToolTip();
}

bool ElidedButton::event(QEvent* event) {
    const bool handled = QPushButton::event(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange ||
        event->type() == QEvent::Polish)
        updateToolTip();
    return handled;
}

void ElidedButton::updateToolTip() {
    // Cut, the whole text leads the tooltip, before the button's own.
    QString tip = m_ownToolTip;
    if (isElided()) tip = m_ownToolTip.isEmpty() ? text() : text() + QStringLiteral("\n\n") + m_ownToolTip;
    if (toolTip() != tip) setToolTip(tip);
}

}  // namespace veltrin::ui
