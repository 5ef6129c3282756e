#pragma once
// Texts that stay whole where the window is narrow. A label or button whose place is
// narrower than its text shows the text cut at the end with "…" and offers the whole text
// as its tooltip; given the room, it shows the whole text with no tooltip of its own. Their
// size hints ask for the whole text, their minimum sizes only for a few letters, so a layout
// may squeeze them instead of pushing its neighbours out of the window. A label may instead
// wrap onto further lines before it is cut, and a button may give its text up for its
// symbol, the text then being its tooltip: both keep the meaning where "…" would lose it.
//
// GUI thread only.

#include <QLabel>
#include <QPushButton>

namespace veltrin::ui {

/// Makes a word-wrapping label ask for the height its lines need at its width, which some
/// containers (stacks, nested rows) do not ask it for; otherwise its last lines are cut.
void keepWrappedLinesWhole(QLabel* label);

class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(QWidget* parent = nullptr);

    void setWholeText(const QString& text);
    const QString& wholeText() const { return m_whole; }
    bool isElided() const { return m_elided; }
    /// Up to `lines` lines, broken between words (inside a word only when it is longer than
    /// a line); only the last line is cut. 1, the default: one line.
    void setMaximumLines(int lines);
    /// A text that may give way entirely: its minimum width is none, and where not even
    /// "…" fits it shows nothing.
    void setMayVanish(bool mayVanish);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void fit();

    QString m_whole;
    int m_maximumLines = 1;
    bool m_mayVanish = false;
    bool m_elided = false;
};

class ElidedButton : public QPushButton {
    Q_OBJECT
public:
    explicit ElidedButton(const QString& text = {}, QWidget* parent = nullptr);

    /// The text as painted now: whole, or cut with "…".
    QString shownText() const;
    bool isElided() const;
    /// Up to `lines` lines, as ElidedLabel's; 1, the default: one line.
    void setMaximumLines(int lines);
    /// The tooltip the button keeps: alone when its text is whole, after the whole text when not.
    void setOwnToolTip(const QString& tip);
    /// Shows the icon alone, the text leading the tooltip; the icon is the text's symbol.
    void setSymbolOnly(bool symbolOnly);
    bool isSymbolOnly() const { return m_symbolOnly; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    /// The size with the whole text, and with the symbol alone, whichever it shows now.
    QSize wholeSizeHint() const { return QPushButton::sizeHint(); }
    QSize symbolSizeHint() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool event(QEvent* event) override;

private:
    int textRoom() const;
    QString fitted(bool& cut) const;
    void fitHeight();
    void updateToolTip();

    QString m_ownToolTip;
    int m_maximumLines = 1;
    bool m_symbolOnly = false;
};

}  // namespace veltrin::ui
