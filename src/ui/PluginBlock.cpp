/*
 * Shows whether the plug-ins are carried and installed, and runs the check, install and open
 * actions through three replaceable functions. readStatus() and install() change the stored status
 * and message, and showStatus() then draws both, so each path ends there. The status row is built
 * anew each time, while the message label and the buttons stay for the life of the block.
 */
#include "ui/PluginBlock.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "base/TextFormat.h"
#include "ui/PanelRows.h"
#include "ui/PanelStatusRows.h"
#include "ui/Theme.h"
#include "ui/FittedText.h"
#include "ui/UiText.h"

namespace veltrin::ui {

PluginBlock::PluginBlock(Installer installer, QWidget* parent) : QWidget(parent), m_installer(std::move(installer)) {
    // Each function falls back on its own, so a caller may replace just one; the calls further
    // down rely on none being empty.
    if (!m_installer.status) m_installer.status = &ResolumePluginInstaller::status;
    if (!m_installer.install) m_installer.install = &ResolumePluginInstaller::install;
    if (!m_installer.reveal) m_installer.reveal = &ResolumePluginInstaller::revealInFinder;

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    m_statusSlot = new QVBoxLayout;
    m_statusSlot->setContentsMargins(0, 0, 0, 0);
    column->addLayout(m_statusSlot);
    m_message = panelLabel(QString(), 10, QFont::Normal, false, Theme::textSecondary(), this);
    m_message->setWordWrap(true);
    m_message->hide();
    column->addWidget(m_message);

    auto* buttons = new QHBoxLayout;
    m_check = new ElidedButton(translated("Kiểm tra lại"), this);
    connect(m_check, &QPushButton::clicked, this, [this] { readStatus(); });
    m_install = new ElidedButton(translated("Cài plugin vào Resolume"), this);
    // The line feeds belong to the first two texts.
    m_install->setOwnToolTip(
        qs(lookedUp("Cách dùng: THOÁT HẲN Resolume rồi mở lại (Resolume chỉ tìm plugin lúc khởi động).\n") +
                               lookedUp("• Tab Sources → Veltrin → kéo vào ô clip → chọn SDI Channel RX0–RX7.\n") +
                               lookedUp("• Clip chia sẻ khung hình/NDI có sẵn: tab Effects → Veltrin Adjust → thả lên clip.")));
    connect(m_install, &QPushButton::clicked, this, [this] { install(); });
    m_open = new ElidedButton(translated("Mở thư mục"), this);
    connect(m_open, &QPushButton::clicked, this, [this] { m_installer.reveal(); });
    // The casts hold only because m_check and m_open were created as ElidedButton above; their
    // members are declared as plain QPushButton.
    for (auto* button : {static_cast<ElidedButton*>(m_check), m_install, static_cast<ElidedButton*>(m_open)}) {
        button->setMaximumLines(2);  // three long texts in a row: a second line, never a stump
        buttons->addWidget(button, 0, Qt::AlignVCenter);
    }
    buttons->addStretch(1);
    column->addLayout(buttons);
    // Draws the default-constructed status without asking the installer; the first read is left to
    // showEvent() or an explicit readStatus().
    showStatus();
}

void PluginBlock::readStatus() {
    m_status = m_installer.status();
    showStatus();
}

// Runs synchronously. The message is stored before readStatus(), which redraws it together with
// the new status, and the status is read after a failure too. An error's text replaces the count
// of copied plug-ins.
void PluginBlock::install() {
    const ResolumePluginInstaller::InstallResult result = m_installer.install();
    m_messageText = result.error ? *result.error
                                 : formatText(lookedUp("Đã chép %@ plugin. Thoát hẳn Resolume rồi mở lại."),
                                              {std::to_string(result.copied)});
    readStatus();
}

void PluginBlock::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    readStatus();
}

void PluginBlock::showStatus() {
    QString text, tooltip;
    // Both conditions are needed for the good state: without embedded plug-ins the last branch
    // applies even if installed folders were found.
    if (m_status.embedded && !m_status.installedIn.empty()) {
        m_statusColour = Theme::good();
        text = translated("Đã cài plugin");
        std::string folders;
        // The separator goes before each folder except the first: "a" and "b" become "a, b".
        for (const std::string& folder : m_status.installedIn) folders += (folders.empty() ? "" : ", ") + folder;
        tooltip = qs(lookedUp("Đã cài vào: ") + folders);
    } else if (m_status.embedded) {
        m_statusColour = Theme::warn();
        text = translated("Chưa cài plugin vào Resolume. Bấm \"Cài plugin vào Resolume\".");
    } else {
        m_statusColour = Theme::bad();
        text = qs(
            lookedUp("App này không mang theo plugin — bản build này thiếu plugins/VeltrinAdjust.so. ") +
            lookedUp("Chụp phần \"Plugin cho Resolume\" trong Terminal gửi để được sửa."));
    }
    // Null on the first call, when there is no row to retire. Pointers from statusRow() and
    // statusLabel() are therefore good only until the next showStatus().
    if (m_statusRow) retireLater(m_statusSlot, m_statusRow);
    m_statusRow = makeAdviceRow(m_statusColour, text, this);
    m_statusRow->setToolTip(plainToolTip(tooltip));
    // Takes the first label found inside the row, so it depends on makeAdviceRow() building one;
    // otherwise this is null.
    m_statusLabel = m_statusRow->findChild<QLabel*>();
    m_statusSlot->addWidget(m_statusRow);

    m_message->setText(qs(m_messageText.value_or("")));
    // Hidden until an install has stored a message; a mere status check leaves the message as it
    // is.
    m_message->setVisible(m_messageText.has_value());
    m_install->setEnabled(m_status.embedded);
}

}  // namespace veltrin::ui
