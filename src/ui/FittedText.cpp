#include "ui/FittedText.h"

#include <QEvent>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QTextLayout>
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

// `whole` broken into at most `lines` lines of `room` pixels, between words where it can,
// only the last line cut with "…"; `cut` tells whether it was.
QString wrapped(const QString& whole, const QFont& font, int room, int lines, bool& cut) {
    const QFontMetrics metrics(font);
    cut = false;
    QTextLayout layout(whole, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QStringList shown;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(room);
        if (int(shown.size()) == lines - 1) {
            const QString rest = whole.mid(line.textStart()).trimmed();
            shown << metrics.elidedText(rest, Qt::ElideRight, room);
            cut = shown.back() != rest;
            break;
        }
        shown << whole.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return shown.join(QLatin1Char('\n'));
}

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
    return {m_mayVanish ? 0 : std::min(whole.width(), fewLetters(fontMetrics())), whole.height()};
}

void ElidedLabel::setMaximumLines(int lines) {
    m_maximumLines = std::max(lines, 1);
    fit();
}

void ElidedLabel::setMayVanish(bool mayVanish) {
    m_mayVanish = mayVanish;
    updateGeometry();
    fit();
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
    const QFontMetrics metrics = fontMetrics();
    const int room = std::max(contentsRect().width() - std::max(0, margin()) * 2, 0);
    QString shown;
    m_elided = false;
    if (m_maximumLines == 1 || metrics.horizontalAdvance(m_whole) <= room) {
        shown = metrics.elidedText(m_whole, Qt::ElideRight, room);
        m_elided = shown != m_whole;
    } else {
        // Broken into lines by hand and shown with explicit breaks, so the label's height
        // follows its lines without asking its layout for a height at its width.
        shown = wrapped(m_whole, font(), room, m_maximumLines, m_elided);
    }
    // Too narrow for even "…": a text that may vanish shows nothing.
    if (m_mayVanish && m_elided && metrics.horizontalAdvance(shown) > room) shown.clear();
    if (shown != text()) QLabel::setText(shown);
    setToolTip(m_elided ? m_whole : QString());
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

void ElidedButton::setSymbolOnly(bool symbolOnly) {
    if (symbolOnly == m_symbolOnly) return;
    m_symbolOnly = symbolOnly;
    updateGeometry();
    updateToolTip();
    update();
}

QSize ElidedButton::sizeHint() const { return m_symbolOnly ? symbolSizeHint() : QPushButton::sizeHint(); }

QSize ElidedButton::symbolSizeHint() const {
    QStyleOptionButton option;
    initStyleOption(&option);
    option.text.clear();
    return style()->sizeFromContents(QStyle::CT_PushButton, &option, iconSize(), this);
}

QString ElidedButton::shownText() const {
    bool cut = false;
    return fitted(cut);
}

bool ElidedButton::isElided() const {
    bool cut = false;
    fitted(cut);
    return cut;
}

QString ElidedButton::fitted(bool& cut) const {
    cut = true;
    if (m_symbolOnly) return {};
    // A button lays its text out with a little padding the metrics do not count.
    const int room = std::max(textRoom(), 0);
    cut = false;
    if (fontMetrics().horizontalAdvance(text()) <= room) return text();
    if (m_maximumLines > 1) return wrapped(text(), font(), room, m_maximumLines, cut);
    cut = true;
    return fontMetrics().elidedText(text(), Qt::ElideRight, room);
}

void ElidedButton::setMaximumLines(int lines) {
    m_maximumLines = std::max(lines, 1);
    // A push button never goes below its size hint unless it may shrink.
    if (m_maximumLines > 1) setSizePolicy(QSizePolicy::Preferred, sizePolicy().verticalPolicy());
    updateGeometry();
    fitHeight();
}

void ElidedButton::fitHeight() {
    // Its lines decide its height; only the width decides the lines.
    const int lines = int(shownText().count(QLatin1Char('\n'))) + 1;
    const int needed = lines > 1 ? QPushButton::sizeHint().height() + (lines - 1) * fontMetrics().lineSpacing() : 0;
    if (minimumHeight() != needed) setMinimumHeight(needed);
}

QSize ElidedButton::minimumSizeHint() const {
    const QSize whole = sizeHint();
    if (m_symbolOnly) return whole;
    int least = fewLetters(fontMetrics());
    if (m_maximumLines > 1) {
        // The narrowest text width at which its lines hold the whole text.
        int low = least, high = fontMetrics().horizontalAdvance(text());
        while (low < high) {
            const int middle = (low + high) / 2;
            bool cut = false;
            wrapped(text(), font(), middle, m_maximumLines, cut);
            if (cut) low = middle + 1; else high = middle;
        }
        least = low;
    }
    const int wanted = whole.width() - fontMetrics().horizontalAdvance(text()) + least;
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
    if (m_maximumLines > 1) fitHeight();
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
