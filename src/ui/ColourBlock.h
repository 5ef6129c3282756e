#pragma once
// The colour block: the grade switch, and while it is on ten sliders in three groups (light,
// colour, detail) split by dividers, and the reset row that puts the whole grade back to a new
// channel's (switch off included). setChannel() shows a channel; every edit is one write of
// the whole channel. GUI thread only.

#include <vector>

#include "ui/PanelRows.h"

namespace veltrin::ui {

class EffectToggle;
class ParameterSlider;

class ColourBlock : public ChannelBlock {
    Q_OBJECT
public:
    ColourBlock(ChannelWrite write, ToastSink toast, QWidget* parent = nullptr);

    void setChannel(const ChannelSettings& channel);

    EffectToggle* gradeSwitch() const { return m_switch; }
    /// The ten sliders, in display order.
    const std::vector<ParameterSlider*>& sliders() const { return m_sliders; }
    /// Everything shown only while the grade is on: sliders, dividers and the reset row.
    const std::vector<QWidget*>& gradeRows() const { return m_rows; }
    QWidget* resetRow() const { return m_reset; }

private:
    EffectToggle* m_switch;
    std::vector<float ColorGrade::*> m_fields;
    std::vector<ParameterSlider*> m_sliders;
    std::vector<QWidget*> m_rows;
    QWidget* m_reset = nullptr;
};

}  // namespace veltrin::ui
