/*
 * Asks the user modal questions and hands back plain values: a text, a yes or no, or a chosen
 * path. Each question builds its dialog on the stack, fills it, runs exec() and reads the answer
 * before the dialog is destroyed, so no dialog state is kept between calls. The parent widget is
 * the only thing the calls share. A separate function puts translated labels on a QFileDialog.
 */
#include "ui/CommandDialogs.h"
#include "ui/ShowFileDialog.h"
#include "ui/UiText.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QUrl>

namespace veltrin::ui {
namespace {

QString qpath(const std::filesystem::path& path) { return qs(path.string()); }

/// Qt guesses rich text from a label's content; a name such as "<b>Cam</b>" must show as typed.
void plainLabels(QWidget& dialog) {
    for (QLabel* label : dialog.findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);
}

class QtCommandDialogs : public CommandDialogs {
public:
    explicit QtCommandDialogs(QWidget* parent) : m_parent(parent) {}

    std::optional<QString> askText(const TextPrompt& prompt) override {
        QInputDialog dialog(m_parent);
        dialog.setInputMode(QInputDialog::TextInput);
        dialog.setWindowTitle(prompt.title);
        dialog.setLabelText(prompt.message);
        dialog.setTextValue(prompt.initialText);
        dialog.setOkButtonText(prompt.acceptButton);
        dialog.setCancelButtonText(prompt.cancelButton);
        if (auto* field = dialog.findChild<QLineEdit*>()) field->setMinimumWidth(240);
        // Comes after the setters, because only labels that exist by now are found and switched to
        // plain text.
        plainLabels(dialog);
        if (dialog.exec() != QDialog::Accepted) return std::nullopt;
        return dialog.textValue();
    }

    bool alert(const TwoButtonAlert& alert) override {
        QMessageBox box(m_parent);
        box.setWindowTitle(alert.title);
        box.setTextFormat(Qt::PlainText);
        box.setText(alert.title);
        box.setInformativeText(alert.message);
        QPushButton* accept = box.addButton(alert.acceptButton, QMessageBox::AcceptRole);
        QPushButton* cancel = box.addButton(alert.cancelButton, QMessageBox::RejectRole);
        box.setDefaultButton(alert.cancelIsDefault ? cancel : accept);
        // setTextFormat() above covers the main text; this pass also reaches the label that holds
        // the informative text.
        plainLabels(box);
        box.exec();
        // Escape and the window's close button count as the reject button, so ending the box
        // without the accept button gives false.
        return box.clickedButton() == accept;
    }

    bool openPath(const std::filesystem::path& path) override {
        return QDesktopServices::openUrl(QUrl::fromLocalFile(qpath(path)));
    }

    std::optional<std::filesystem::path> runSavePanel(const ShowSavePanelRequest& request) override {
        ShowFileDialog dialog(m_parent, ShowFileDialog::Purpose::save, qs(request.title), request.startFolder);
        dialog.selectFile(qs(request.suggestedName));
        if (dialog.exec() != QDialog::Accepted) return std::nullopt;
        return dialog.chosen();
    }

    std::optional<std::filesystem::path> runOpenPanel(const ShowOpenPanelRequest& request) override {
        ShowFileDialog dialog(m_parent, ShowFileDialog::Purpose::open, qs(request.title), request.startFolder);
        if (dialog.exec() != QDialog::Accepted) return std::nullopt;
        return dialog.chosen();
    }

private:
    // Turns null if the parent widget is destroyed first, so a later dialog opens without a parent
    // instead of using a dangling pointer.
    QPointer<QWidget> m_parent;
};

}  // namespace

// Set the dialog's accept mode before calling this: the accept label is chosen from the mode at
// the time of the call and does not follow later changes.
void translateFileDialog(QFileDialog& dialog) {
    dialog.setLabelText(QFileDialog::LookIn, translated("Tìm trong:"));
    dialog.setLabelText(QFileDialog::FileName, translated("Tên file:"));
    dialog.setLabelText(QFileDialog::FileType, translated("Loại file:"));
    dialog.setLabelText(QFileDialog::Accept,
                        translated(dialog.acceptMode() == QFileDialog::AcceptSave ? "Lưu" : "Mở"));
    dialog.setLabelText(QFileDialog::Reject, translated("Huỷ"));
}

std::unique_ptr<CommandDialogs> makeQtCommandDialogs(QWidget* parent) { return std::make_unique<QtCommandDialogs>(parent); }

}  // namespace veltrin::ui
