#pragma once
// Texts that stay whole where the window is narrow. A label or button whose place is
// narrower than its text shows the text cut at the end with "…" and offers the whole text
// as its tooltip; given the room, it shows the whole text with no tooltip of its own. Their
// size hints ask for the whole text, their minimum sizes only for a few letters, so a layout
// may squeeze them instead of pushing its neighbours out of the window.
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
    bool isElided() const { return text() != m_whole; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void fit();

    QString m_whole;
    QString m_ownToolTip;
};

class ElidedButton : public QPushButton {
    Q_OBJECT
public:
    explicit ElidedButton(const QString& text = {}, QWidget* parent = nullptr);

    /// The text as painted now: whole, or cut with "…".
    QString shownText() const;
    bool isElided() const { return shownText() != text(); }
    /// The tooltip the button keeps: alone when its text is whole, after the whole text when not.
    void setOwnToolTip(const QString& tip);

    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool event(QEvent* event) override;

private:
    int textRoom() const;
    void updateToolTip();

    QString m_ownToolTip;
};

}  // namespace veltrin::ui
