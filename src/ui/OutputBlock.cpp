#include "ui/OutputBlock.h"

#include <QLabel>
#include <QVBoxLayout>

#include "ui/CommitTextField.h"
#include "ui/EffectToggle.h"
#include "ui/Theme.h"
#include "ui/UiText.h"
#include "video/BuildFeatures.h"

namespace veltrin::ui {

OutputBlock::OutputBlock(ChannelWrite write, QWidget* parent) : ChannelBlock(std::move(write), parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);

    m_syphon = new EffectToggle(translated("Chia sẻ khung hình (PipeWire)"), this);
    m_syphon->setToolTip(translated("Tần số ra = ĐÚNG tần số camera (30 → 30, 60 → 60): mỗi khung camera ra đúng "
                                   "một khung, không lặp, không bỏ. Webcam được khoá cứng tần số để không tự tụt "
                                   "khi thiếu sáng."));
    connect(m_syphon, &EffectToggle::toggled, this,
            [this](bool on) { edit([&](ChannelSettings& next) { next.syphonEnabled = on; }); });
    m_syphonName = new CommitTextField(translated("Tên chia sẻ khung hình"), QString(), this);
    connect(m_syphonName, &CommitTextField::committed, this, [this](const QString& name) {
        edit([&](ChannelSettings& next) { next.syphonName = name.toStdString(); });
    });
    m_ndi = new EffectToggle(QStringLiteral("NDI"), this);
    connect(m_ndi, &EffectToggle::toggled, this,
            [this](bool on) { edit([&](ChannelSettings& next) { next.ndiEnabled = on; }); });
    m_ndiName = new CommitTextField(translated("Tên NDI"), QString(), this);
    connect(m_ndiName, &CommitTextField::committed, this, [this](const QString& name) {
        edit([&](ChannelSettings& next) { next.ndiName = name.toStdString(); });
    });
    auto makeStatus = [this] {
        auto* status = new QLabel(this);
        status->setTextFormat(Qt::PlainText);
        status->setWordWrap(true);
        status->setStyleSheet(QStringLiteral("color:%1;").arg(Theme::bad().name()));
        return status;
    };
    m_syphonStatus = makeStatus();
    m_ndiStatus = makeStatus();
    for (QWidget* row : {static_cast<QWidget*>(m_syphon), static_cast<QWidget*>(m_syphonStatus),
                         static_cast<QWidget*>(m_syphonName), static_cast<QWidget*>(m_ndi),
                         static_cast<QWidget*>(m_ndiStatus), static_cast<QWidget*>(m_ndiName)})
        layout->addWidget(row);
    setChannel(m_shown);
}

void OutputBlock::setChannel(const ChannelSettings& channel) {
    m_shown = channel;
    m_syphon->setOn(channel.syphonEnabled);
    m_syphonName->setCommittedText(qs(channel.syphonName));
    m_syphonName->setVisible(channel.syphonEnabled);
    m_ndi->setOn(channel.ndiEnabled);
    m_ndiName->setCommittedText(qs(channel.ndiName));
    m_ndiName->setVisible(channel.ndiEnabled);
    // A switch that is on while its runtime failed to load says so, and why.
    auto showStatus = [](QLabel* status, bool on, const std::optional<std::string>& blocker) {
        status->setVisible(on && blocker.has_value());
        if (on && blocker) status->setText(translated("Không gửi — %@").replace(QStringLiteral("%@"), QString::fromStdString(*blocker)));
    };
    showStatus(m_syphonStatus, channel.syphonEnabled, BuildFeatures::syphonBlocker());
    showStatus(m_ndiStatus, channel.ndiEnabled, BuildFeatures::ndiBlocker());
}

}  // namespace veltrin::ui
