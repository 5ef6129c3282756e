#pragma once
// The block "NỀN": a pop-up of the six background modes in declaration order, and the blur
// strength "Độ mờ" (2…60) shown only in the blur mode. setChannel() shows a channel; every
// edit is one write of the whole channel. GUI thread only.


#include "ui/PanelRows.h"

class QComboBox;

namespace veltrin::ui {

class ParameterSlider;

class BackgroundBlock : public ChannelBlock {
    Q_OBJECT
public:
    explicit BackgroundBlock(ChannelWrite write, QWidget* parent = nullptr);

    void setChannel(const ChannelSettings& channel);

    QComboBox* modePicker() const { return m_picker; }
    ParameterSlider* blurSlider() const { return m_blur; }

private:
    QComboBox* m_picker;
    ParameterSlider* m_blur;
};

}  // namespace veltrin::ui
