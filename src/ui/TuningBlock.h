#pragma once
// The numeric controls of the matte block: the edge sliders, the LED-screen zone (its switch,
// four edge sliders in percent and the warning when the zone reaches the picture's bottom),
// the fringe sliders, and the guided-upsample switch with its pair of controls, the alpha
// gamma and the spill sliders. Every row writes one field of the shown channel; the erosion
// and the four edges go through translating bindings (below), all others directly.
//
// setChannel() shows a channel: values, and which rows are visible (the edges and the warning
// only with the zone on, the guided pair only with guided upsampling on). GUI thread only.

#include <array>
#include <vector>

#include "ui/PanelRows.h"

class QLabel;

namespace veltrin::ui {

class EffectToggle;
class ParameterSlider;
class ParameterStepper;

class TuningBlock : public ChannelBlock {
    Q_OBJECT
public:
    enum class Edge { left, right, top, bottom };

    /// The zone's edges as the controls take them: each in 0…1 (a non-finite one at its new
    /// channel value), left no further right than right and top no lower than bottom.
    struct LedEdges {
        double left, top, right, bottom;
    };
    static LedEdges ledEdges(const ChannelSettings& channel);

    /// The erosion slider shows the shrinking as a positive amount: −erodeRadius when that is
    /// zero or more, else 0. Writing v stores −v.
    static float erosionShown(float erodeRadius);
    /// The edge in percent, as the slider shows it.
    static float edgePercent(const ChannelSettings& channel, Edge edge);
    /// Writes `percent` to `edge`, kept 2 points from the opposite edge and within 0…100 %;
    /// the other edges are stored as ledEdges() gives them.
    static void writeEdge(ChannelSettings& channel, Edge edge, float percent);
    /// The bottom edge reaches the picture's bottom: the phantom filter ignores such a zone.
    static bool bottomWarning(const ChannelSettings& channel);

    TuningBlock(ChannelWrite write, QWidget* parent = nullptr);

    void setChannel(const ChannelSettings& channel);

    EffectToggle* ledSwitch() const { return m_ledSwitch; }
    EffectToggle* guidedSwitch() const { return m_guidedSwitch; }
    ParameterSlider* erosionSlider() const { return m_erosion; }
    ParameterSlider* edgeSlider(Edge edge) const { return m_edges[size_t(edge)]; }
    QLabel* ledWarning() const { return m_warning; }
    ParameterStepper* radiusStepper() const { return m_radius; }
    /// Every slider and the stepper, in display order.
    std::vector<QWidget*> controls() const { return m_controls; }

private:
    struct FloatRow {
        float ChannelSettings::*field;
        ParameterSlider* slider;
    };
    ParameterSlider* addFloat(const char* title, float ChannelSettings::*field, float lower, float upper,
                              float reference, const char* hint);
    std::vector<FloatRow> m_floats;
    std::vector<QWidget*> m_controls;
    ParameterSlider* m_erosion = nullptr;
    EffectToggle* m_ledSwitch = nullptr;
    std::array<ParameterSlider*, 4> m_edges{};
    QLabel* m_warning = nullptr;
    EffectToggle* m_guidedSwitch = nullptr;
    ParameterSlider* m_sigma = nullptr;
    ParameterStepper* m_radius = nullptr;
};

}  // namespace veltrin::ui
