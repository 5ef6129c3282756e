#pragma once
// A text field that edits a draft of its setting and writes it back only when the user
// submits (Return) or leaves the field. The written text is trimmed of spaces, tabs and line
// breaks at both ends; a blank draft puts the setting back into the field and writes nothing,
// so the setting is never emptied. Escape discards the draft and drops the focus. A setting
// changed from outside replaces the draft unless the user is editing it.
//
// The field's own text() is the draft; committedText() is the setting as last shown or
// written. GUI thread only.

#include <QLineEdit>

namespace veltrin::ui {

class CommitTextField : public QLineEdit {
    Q_OBJECT
public:
    CommitTextField(const QString& title, const QString& text, QWidget* parent = nullptr);

    const QString& committedText() const { return m_committed; }
    /// Shows a setting changed from outside; emits nothing.
    void setCommittedText(const QString& text);
    void commit();

signals:
    /// The user committed a new, trimmed, non-empty text.
    void committed(const QString& text);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    QString m_committed;
};

}  // namespace veltrin::ui
