#pragma once
// The modal questions of the menu commands, the desktop's opener and the show file panels,
// behind one interface, so that tests answer them and nothing opens on a test machine.
//
// makeQtCommandDialogs() gives the production answers: QInputDialog and QMessageBox with every
// label as plain text (names typed by users or announced over the network are never taken for
// rich text), ShowFileDialog for shows (packages are chosen, never entered), and
// QDesktopServices for opening a file or a folder with the desktop's default application (no
// shell is involved).
//
// Threads: GUI thread only; every call runs modally and returns the user's answer.

#include <QString>
#include <filesystem>
#include <memory>
#include <optional>

#include "settings/ShowActions.h"

class QFileDialog;
class QWidget;

namespace veltrin::ui {

/// A one-line text prompt with two buttons; the texts are shown as written.
struct TextPrompt {
    QString title;
    QString message;
    QString initialText;
    QString acceptButton;
    QString cancelButton;
};

/// A message with two buttons; the texts are shown as written.
struct TwoButtonAlert {
    QString title;
    QString message;
    QString acceptButton;
    QString cancelButton;
    /// Return answers with the cancel button: for an accept that loses the user's work.
    bool cancelIsDefault = false;
};

class CommandDialogs : public ShowFilePanels {
public:
    /// The text as the user left it (untrimmed) after the accept button; nothing after cancel.
    virtual std::optional<QString> askText(const TextPrompt& prompt) = 0;
    /// True when the alert ended with its accept button.
    virtual bool alert(const TwoButtonAlert& alert) = 0;
    /// Opens a local file or folder with the desktop's default application; false when the
    /// desktop could not.
    virtual bool openPath(const std::filesystem::path& path) = 0;
};

/// The production dialogs, modal over `parent` (which may be null).
std::unique_ptr<CommandDialogs> makeQtCommandDialogs(QWidget* parent);

/// Gives Qt's own file dialog the interface language: its labels and buttons are looked up
/// here (Qt's translation, where installed, covers the rest). The desktop's dialog, when Qt
/// uses one, speaks the desktop's language already.
void translateFileDialog(QFileDialog& dialog);

}  // namespace veltrin::ui
