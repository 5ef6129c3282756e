#pragma once
// The block "TÁCH NỀN": every control of a channel that decides how people are cut out.
//
// Rows, top to bottom: the matte switch; the notice when no RVM model is installed (naming
// the engine that runs instead); the multi-person engine switch ("builtin:rvm-vision" on,
// "builtin:apple-background" off); anti-flicker; low latency; the latency line; the
// learned-background switch with, while it is on, the capture row; the tuning rows of
// TuningBlock; the performance warning when there is one; the matte reset. The macOS camera
// effect rows have no counterpart here and are not shown.
//
// The block reaches the rest of the program only through Services, so the panel decides
// what a capture posts and where a toast goes. setChannel() shows a channel (values,
// tooltips that depend on them, visible rows); every edit is one write of the whole channel.
// GUI thread only.


#include "ui/PanelRows.h"

class QLabel;
class QPushButton;

namespace veltrin::ui {

class EffectToggle;
class TuningBlock;

class MatteBlock : public ChannelBlock {
    Q_OBJECT
public:
    struct Services {
        ToastSink toast;
        /// Asks the channels to capture the background of the source with this key (empty
        /// for a channel without a source).
        std::function<void(const std::string& sourceKey)> captureBackground;
        /// The warning of the performance profile, looked up at each setChannel().
        std::function<std::optional<std::string>()> performanceWarning;
        /// Empty while an RVM model is installed; else the name of the engine that runs in its
        /// place.
        std::function<std::optional<std::string>()> rvmFallbackName;
        /// Rows of the status block placed here (the latency line, the plate coverage); may
        /// be null.
        QWidget* latencyLine = nullptr;
        QWidget* plateCoverage = nullptr;
    };

    MatteBlock(ChannelWrite write, Services services, QWidget* parent = nullptr);

    void setChannel(const ChannelSettings& channel);

    /// The multi-person switch reads on only for "builtin:rvm-vision".
    static bool multiPersonOn(const ChannelSettings& channel);

    EffectToggle* matteSwitch() const { return m_matte; }
    EffectToggle* engineSwitch() const { return m_engine; }
    EffectToggle* antiFlickerSwitch() const { return m_antiFlicker; }
    EffectToggle* lowLatencySwitch() const { return m_lowLatency; }
    EffectToggle* learningSwitch() const { return m_learning; }
    QWidget* plateRow() const { return m_plateRow; }
    QPushButton* captureButton() const { return m_capture; }
    QWidget* rvmNotice() const { return m_rvmNotice; }
    QLabel* rvmNoticeLabel() const { return m_rvmNoticeText; }
    QWidget* performanceRow() const { return m_performance; }
    QLabel* performanceLabel() const { return m_performanceText; }
    QWidget* resetRow() const { return m_reset; }
    TuningBlock* tuning() const { return m_tuning; }

private:
    Services m_services;
    EffectToggle* m_matte;
    QWidget* m_rvmNotice;
    QLabel* m_rvmNoticeText;
    EffectToggle* m_engine;
    EffectToggle* m_antiFlicker;
    EffectToggle* m_lowLatency;
    EffectToggle* m_learning;
    QWidget* m_plateRow;
    QPushButton* m_capture;
    TuningBlock* m_tuning;
    QWidget* m_performance;
    QLabel* m_performanceText;
    QWidget* m_reset;
};

}  // namespace veltrin::ui
