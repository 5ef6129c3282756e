/*
 * Keeps the last committed text beside the editable draft and emits committed() only when the two
 * differ after trimming. Return and loss of focus both end in commit().
 */
#include "ui/CommitTextField.h"

#include <QKeyEvent>

namespace veltrin::ui {

CommitTextField::CommitTextField(const QString& title, const QString& text, QWidget* parent)
    : QLineEdit(text, parent), m_committed(text) {
    setPlaceholderText(title);
    connect(this, &QLineEdit::returnPressed, this, &CommitTextField::commit);
}

void CommitTextField::setCommittedText(const QString& text) {
    m_committed = text;
    if (!hasFocus()) setText(text);
}

void CommitTextField::commit() {
    // QString::trimmed also takes the other Unicode spaces, as the platform's trim does.
    const QString trimmed = text().trimmed();
    if (trimmed.isEmpty()) {
        setText(m_committed);
        return;
    }
    if (trimmed == m_committed) return;
    // Stored before the signal, so the focus loss that may follow a Return finds nothing new and
    // does not emit twice.
    m_committed = trimmed;
    emit committed(trimmed);
}

void CommitTextField::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        // The draft must be gone before clearFocus(), whose focus-out event calls commit() and
        // would write it.
        setText(m_committed);
        clearFocus();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

void CommitTextField::focusOutEvent(QFocusEvent* event) {
    QLineEdit::focusOutEvent(event);
    commit();
}

}  // namespace veltrin::ui
