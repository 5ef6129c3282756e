#include "ui/OutputBlock.h"

#include <QVBoxLayout>

#include "ui/CommitTextField.h"
#include "ui/EffectToggle.h"
#include "ui/UiText.h"

namespace veltrin::ui {

OutputBlock::OutputBlock(ChannelWrite write, QWidget* parent) : ChannelBlock(std::move(write), parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);

    m_syphon = new EffectToggle(QStringLiteral("Syphon"), this);
    m_syphon->setToolTip(translated("Tần số ra = ĐÚNG tần số camera (30 → 30, 60 → 60): mỗi khung camera ra đúng "
                                   "một khung, không lặp, không bỏ. Webcam được khoá cứng tần số để không tự tụt "
                                   "khi thiếu sáng."));
    connect(m_syphon, &EffectToggle::toggled, this,
            [this](bool on) { edit([&](ChannelSettings& next) { next.syphonEnabled = on; }); });
    m_syphonName = new CommitTextField(translated("Tên Syphon"), QString(), this);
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
    for (QWidget* row : {static_cast<QWidget*>(m_syphon), static_cast<QWidget*>(m_syphonName),
                         static_cast<QWidget*>(m_ndi), static_cast<QWidget*>(m_ndiName)})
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
}

}  // namespace veltrin::ui
