/*
 * Builds the colour controls from a table: an on/off switch, sliders with dividers between them,
 * and a reset row. A user's change goes through edit() into the channel's colorGrade, and
 * setChannel() brings the stored values back into the controls. The sliders and their fields sit
 * in two parallel lists, which must grow together.
 */
#include "ui/ColourBlock.h"

#include <QFrame>
#include <QVBoxLayout>

#include "ui/EffectToggle.h"
#include "ui/ParameterSlider.h"
#include "ui/UiText.h"

namespace veltrin::ui {

ColourBlock::ColourBlock(ChannelWrite write, ToastSink toast, QWidget* parent)
    : ChannelBlock(std::move(write), parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    m_switch = new EffectToggle(translated("Bật chỉnh màu"), this);
    m_switch->setToolTip(translated("Chỉnh màu áp lên ảnh gốc TRƯỚC khi tách nền, nên nâng Vùng tối còn giúp model "
                                   "nhìn ra người mặc đồ tối trên nền tối."));
    connect(m_switch, &EffectToggle::toggled, this, [this](bool on) {
        edit([&](ChannelSettings& next) { next.colorGrade.enabled = on; });
    });
    layout->addWidget(m_switch);

    // The pointer to member lets one loop and one handler serve the whole table; a new slider
    // needs only a new line here.
    struct Row {
        const char* title;  ///< nullptr: a divider
        float ColorGrade::*field;
        float lower, upper, reference;
    };
    const Row rows[] = {
        {"Phơi sáng (stop)", &ColorGrade::exposure, -3.0f, 3.0f, 0.0f},
        {"Tương phản", &ColorGrade::contrast, 0.0f, 2.0f, 1.0f},
        {"Vùng sáng", &ColorGrade::highlights, -1.0f, 1.0f, 0.0f},
        {"Vùng tối", &ColorGrade::shadows, -1.0f, 1.0f, 0.0f},
        {nullptr, nullptr, 0, 0, 0},
        {"Nhiệt độ màu", &ColorGrade::temperature, -1.0f, 1.0f, 0.0f},
        {"Sắc thái", &ColorGrade::tint, -1.0f, 1.0f, 0.0f},
        {"Độ bão hoà", &ColorGrade::saturation, 0.0f, 2.0f, 1.0f},
        {nullptr, nullptr, 0, 0, 0},
        {"Làm nét", &ColorGrade::sharpness, 0.0f, 2.0f, 0.0f},
        {"Điểm đen", &ColorGrade::blackPoint, 0.0f, 0.3f, 0.0f},
        {"Điểm trắng", &ColorGrade::whitePoint, 0.7f, 1.3f, 1.0f},
    };
    for (const Row& row : rows) {
        // Dividers join m_rows only, for hiding, so table positions and slider indexes differ:
        // tint is entry 6 in the table but slider 5.
        if (!row.title) {
            auto* divider = new QFrame(this);
            divider->setFrameShape(QFrame::HLine);
            divider->setContentsMargins(0, 2, 0, 2);
            layout->addWidget(divider);
            m_rows.push_back(divider);
            continue;
        }
        auto* slider = makeSlider(row.title, row.reference, row.lower, row.upper, row.reference, nullptr, this);
        // Copied because the handler outlives both `row` and the local table.
        const auto field = row.field;
        connect(slider, &ParameterSlider::valueEdited, this, [this, field](float value) {
            edit([&](ChannelSettings& next) { next.colorGrade.*field = value; });
        });
        layout->addWidget(slider);
        m_fields.push_back(field);
        m_sliders.push_back(slider);
        m_rows.push_back(slider);
    }
    m_reset = makeResetRow(
        translated("Đặt lại màu và làm đẹp"),
        [this] {
            // Replaces the whole grade, so `enabled` also returns to its default.
            edit([&](ChannelSettings& next) { next.colorGrade = ColorGrade(); });
        },
        std::move(toast), this);
    layout->addWidget(m_reset);
    m_rows.push_back(m_reset);
    // Comes last, since it fills and shows or hides the controls made above.
    setChannel(m_shown);
}

// Turning the grade off hides everything except the switch, which is not in m_rows and so stays
// reachable to turn it on again.
void ColourBlock::setChannel(const ChannelSettings& channel) {
    m_shown = channel;
    m_switch->setOn(channel.colorGrade.enabled);
    for (size_t i = 0; i < m_sliders.size(); ++i) m_sliders[i]->setValue(channel.colorGrade.*m_fields[i]);
    for (QWidget* row : m_rows) row->setVisible(channel.colorGrade.enabled);
}

}  // namespace veltrin::ui
