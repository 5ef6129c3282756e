#pragma once
// The block "OUTPUT RIÊNG CỦA KÊNH": the channel's frame-sharing server (over PipeWire) and NDI
// sender, each a switch and, while it is on, its name field. Under a switch that is on, one
// line per output it runs (the main picture and the side-by-side one) says what the channel
// last reported of it: sending, waiting for a receiver, or not sending and why; it follows the
// channel's statistics as they arrive. Before the channel has reported its outputs, a switch
// whose runtime failed to load says that it does not send and why. Turning a switch off hides
// the field and the lines and keeps the name. The running channel starts, stops or renames its
// outputs when the settings change. setChannel() shows a channel; every edit is one write of
// the whole channel. GUI thread only.

#include <functional>
#include <memory>

#include "base/Uuid.h"
#include "ui/PanelRows.h"
#include "video/OutputSink.h"

class QLabel;

namespace veltrin::ui {

class ChannelFigures;
class CommitTextField;
class EffectToggle;

class OutputBlock : public ChannelBlock {
    Q_OBJECT
public:
    /// The live figures of a channel (null: none).
    using FiguresOf = std::function<std::shared_ptr<ChannelFigures>(const Uuid&)>;

    explicit OutputBlock(ChannelWrite write, FiguresOf figuresOf = {}, QWidget* parent = nullptr);

    void setChannel(const ChannelSettings& channel);

    EffectToggle* syphonSwitch() const { return m_syphon; }
    CommitTextField* syphonName() const { return m_syphonName; }
    EffectToggle* ndiSwitch() const { return m_ndi; }
    CommitTextField* ndiName() const { return m_ndiName; }
    /// The lines under a switch that is on: each output's state, or the missing runtime.
    QLabel* syphonStatus() const { return m_syphonStatus; }
    QLabel* ndiStatus() const { return m_ndiStatus; }

private:
    void showStates();
    void showFamily(QLabel* status, bool on, OutputReport::Family family, const std::optional<std::string>& blocker);

    FiguresOf m_figuresOf;
    std::shared_ptr<ChannelFigures> m_figures;
    std::optional<Uuid> m_figuresChannel;
    QMetaObject::Connection m_figuresConnection;
    EffectToggle* m_syphon;
    CommitTextField* m_syphonName;
    EffectToggle* m_ndi;
    CommitTextField* m_ndiName;
    QLabel* m_syphonStatus;
    QLabel* m_ndiStatus;
};

}  // namespace veltrin::ui
