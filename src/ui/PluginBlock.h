#pragma once
// The rows of the block "PLUGIN RESOLUME": whether the VJ host's plug-ins are carried and
// installed (a green, amber or red note), the result of the last install, and the buttons
// "Kiểm tra lại", "Cài plugin vào Resolume" (only while the plug-ins are carried) and
// "Mở thư mục". The status is read each time the block comes on screen, on "Kiểm tra lại" and
// after each install; the install's message stays until the next install.
//
// The work is the installer's; the block reaches it only through Installer, so tests give
// every state. Installs copy files on the GUI thread, as the user asked and waits for them.
// GUI thread only.

#include <QWidget>
#include <functional>
#include <optional>

#include "video/ResolumePluginInstaller.h"
#include "ui/FittedText.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace veltrin::ui {

class PluginBlock : public QWidget {
    Q_OBJECT
public:
    struct Installer {
        /// Null members: ResolumePluginInstaller's own.
        std::function<ResolumePluginInstaller::Status()> status;
        std::function<ResolumePluginInstaller::InstallResult()> install;
        std::function<void()> reveal;
    };

    explicit PluginBlock(Installer installer = {}, QWidget* parent = nullptr);

    /// Reads the status again and shows it.
    void readStatus();
    void install();

    const ResolumePluginInstaller::Status& status() const { return m_status; }
    /// The status note's text (as its label shows it) and its colour.
    QLabel* statusLabel() const { return m_statusLabel; }
    QColor statusColour() const { return m_statusColour; }
    QWidget* statusRow() const { return m_statusRow; }
    QLabel* messageLabel() const { return m_message; }
    QPushButton* checkButton() const { return m_check; }
    QPushButton* installButton() const { return m_install; }
    QPushButton* openButton() const { return m_open; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void showStatus();

    Installer m_installer;
    ResolumePluginInstaller::Status m_status;
    std::optional<std::string> m_messageText;
    QVBoxLayout* m_statusSlot = nullptr;
    QWidget* m_statusRow = nullptr;
    QLabel* m_statusLabel = nullptr;
    QColor m_statusColour;
    QLabel* m_message = nullptr;
    QPushButton* m_check = nullptr;
    ElidedButton* m_install = nullptr;
    QPushButton* m_open = nullptr;
};

}  // namespace veltrin::ui
