/*
 * Shows a channel's background mode and blur strength and turns the user's changes into edits of
 * one field each. setChannel() fills both controls from a channel; in the other direction each
 * control's handler hands edit() a function that alters a single setting.
 */
#include "ui/BackgroundBlock.h"

#include <QComboBox>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "ui/ParameterSlider.h"
#include "ui/UiText.h"

namespace veltrin::ui {

BackgroundBlock::BackgroundBlock(ChannelWrite write, QWidget* parent) : ChannelBlock(std::move(write), parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    m_picker = new QComboBox(this);
    for (BackgroundMode mode : allBackgroundModes) {
        m_picker->addItem(qs(label(mode)), QString::fromUtf8(rawValue(mode).data(),
                                                                                 qsizetype(rawValue(mode).size())));
    }
    // activated comes from the user's choice, not from setCurrentIndex(), so showing a channel
    // does not write it back.
    connect(m_picker, &QComboBox::activated, this, [this](int index) {
        if (index < 0 || size_t(index) >= allBackgroundModes.size()) return;
        edit([&](ChannelSettings& next) { next.backgroundMode = allBackgroundModes[size_t(index)]; });
    });
    layout->addWidget(m_picker);
    m_blur = makeSlider("Độ mờ", 24.0f, 2.0f, 60.0f, 24.0f, nullptr, this);
    connect(m_blur, &ParameterSlider::valueEdited, this, [this](float value) {
        edit([&](ChannelSettings& next) { next.blurSigma = value; });
    });
    layout->addWidget(m_blur);
    // Gives the controls a defined state, including the slider's visibility, before the first
    // channel is set.
    setChannel(m_shown);
}

void BackgroundBlock::setChannel(const ChannelSettings& channel) {
    m_shown = channel;
    const auto found = std::find(allBackgroundModes.begin(), allBackgroundModes.end(), channel.backgroundMode);
    QSignalBlocker quiet(m_picker);
    m_picker->setCurrentIndex(int(found - allBackgroundModes.begin()));
    m_blur->setValue(channel.blurSigma);
    // The mode handler leaves blurSigma alone, so returning to blur finds the earlier strength.
    m_blur->setVisible(channel.backgroundMode == BackgroundMode::blur);
}

}  // namespace veltrin::ui
