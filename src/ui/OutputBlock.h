#pragma once
// The block "OUTPUT RIÊNG CỦA KÊNH": the channel's frame-sharing server (over PipeWire) and NDI
// sender, each a switch and, while it is on, its name field, and under a switch that is on
// while its runtime failed to load, that it does not send and why. Turning a switch off hides the
// field and keeps the name. The running channel starts, stops or renames its outputs when the
// settings change. setChannel() shows a channel; every edit is one write of the whole
// channel. GUI thread only.

#include "ui/PanelRows.h"

class QLabel;

namespace veltrin::ui {

class CommitTextField;
class EffectToggle;

class OutputBlock : public ChannelBlock {
    Q_OBJECT
public:
    explicit OutputBlock(ChannelWrite write, QWidget* parent = nullptr);

    void setChannel(const ChannelSettings& channel);

    EffectToggle* syphonSwitch() const { return m_syphon; }
    CommitTextField* syphonName() const { return m_syphonName; }
    EffectToggle* ndiSwitch() const { return m_ndi; }
    CommitTextField* ndiName() const { return m_ndiName; }
    /// Shown under a switch that is on while its runtime failed to load: that it does not
    /// send, and why.
    QLabel* syphonStatus() const { return m_syphonStatus; }
    QLabel* ndiStatus() const { return m_ndiStatus; }

private:
    EffectToggle* m_syphon;
    CommitTextField* m_syphonName;
    EffectToggle* m_ndi;
    CommitTextField* m_ndiName;
    QLabel* m_syphonStatus;
    QLabel* m_ndiStatus;
};

}  // namespace veltrin::ui
