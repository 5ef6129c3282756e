/*
 * Ties the matte settings of a channel to rows of sliders, switches and a stepper. The constructor
 * builds the rows in display order and connects each to edit() with a small function that changes
 * the settings it is given. setChannel() runs the other way, spreading a channel's values over the
 * controls and deciding which rows show. Erosion and the LED edges are translated in both
 * directions by static helpers; reading and writing an edge both start from ledEdges(), so they
 * agree on how bad stored values are repaired.
 */
#include "ui/TuningBlock.h"

#include <QLabel>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "ui/EffectToggle.h"
#include "ui/ParameterSlider.h"
#include "ui/ParameterStepper.h"
#include "ui/Theme.h"
#include "ui/UiText.h"

namespace veltrin::ui {

namespace {

// NaN and infinities give the fallback, other values are clamped: 1.3 becomes 1 and −0.2 becomes
// 0.
double unitEdge(double stored, double fallback) { return std::isfinite(stored) ? std::clamp(stored, 0.0, 1.0) : fallback; }

// Titles and references follow the order of Edge, because the constructor casts its loop index to
// Edge. Reordering one alone would put a label on the wrong edge.
constexpr const char* edgeTitles[4] = {"Màn LED: cạnh trái (%)", "Màn LED: cạnh phải (%)", "Màn LED: cạnh trên (%)",
                                       "Màn LED: cạnh dưới (%)"};
constexpr float edgeReferences[4] = {0.0f, 100.0f, 0.0f, 60.0f};

}  // namespace

TuningBlock::LedEdges TuningBlock::ledEdges(const ChannelSettings& channel) {
    // A default-constructed channel supplies the fallback for each non-finite edge.
    const ChannelSettings fresh;
    // The initialiser follows LedEdges, which is left, top, right, bottom. Edge has a different
    // order, so the two must not be mixed.
    LedEdges edges{unitEdge(channel.ledZoneLeft, fresh.ledZoneLeft), unitEdge(channel.ledZoneTop, fresh.ledZoneTop),
                   unitEdge(channel.ledZoneRight, fresh.ledZoneRight),
                   unitEdge(channel.ledZoneBottom, fresh.ledZoneBottom)};
    // Crossed edges collapse onto the right or bottom one: left 0.8 with right 0.3 gives 0.3 for
    // both.
    edges.left = std::min(edges.left, edges.right);
    edges.top = std::min(edges.top, edges.bottom);
    return edges;
}

// The test holds for zero and negative radii: −2 shows as 2. A positive radius shows as 0, and so
// does NaN, since its comparison is false.
float TuningBlock::erosionShown(float erodeRadius) { return erodeRadius <= -erodeRadius ? -erodeRadius : 0.0f; }

float TuningBlock::edgePercent(const ChannelSettings& channel, Edge edge) {
    const LedEdges edges = ledEdges(channel);
    // Listed in the order of Edge, not of LedEdges, so that the enum value can serve as the index.
    const double stored[4] = {edges.left, edges.right, edges.top, edges.bottom};
    return float(stored[size_t(edge)] * 100.0);
}

void TuningBlock::writeEdge(ChannelSettings& channel, Edge edge, float percent) {
    LedEdges edges = ledEdges(channel);
    const auto opposite = [&](double value) { return float(value * 100.0); };
    float result = percent;
    // With right at 60 %, dragging left to 70 gives min(58, 70) = 58. The limit stands first on
    // purpose to be kept: std::min and std::max return their first argument when the second is
    // NaN, so a NaN percent lands on the limit.
    switch (edge) {
        case Edge::left: result = std::min(opposite(edges.right) - 2, percent); break;
        case Edge::top: result = std::min(opposite(edges.bottom) - 2, percent); break;
        case Edge::right: result = std::max(opposite(edges.left) + 2, percent); break;
        case Edge::bottom: result = std::max(opposite(edges.top) + 2, percent); break;
    }
    // Near the picture's border the 2-point margin would push an edge outside it; the edge
    // stops at the border instead (the zone is then too thin for the filter and ignored).
    const double stored = std::isfinite(result) ? std::clamp(double(result) / 100.0, 0.0, 1.0) : 0.0;
    switch (edge) {
        case Edge::left: edges.left = stored; break;
        case Edge::right: edges.right = stored; break;
        case Edge::top: edges.top = stored; break;
        case Edge::bottom: edges.bottom = stored; break;
    }
    // All four are stored, so an edit to one edge also saves the repairs ledEdges() made to the
    // others.
    channel.ledZoneLeft = edges.left;
    channel.ledZoneRight = edges.right;
    channel.ledZoneTop = edges.top;
    channel.ledZoneBottom = edges.bottom;
}

bool TuningBlock::bottomWarning(const ChannelSettings& channel) {
    // Compared as float because 0.97 as a double is slightly less than 0.97f and would not count;
    // narrowed first, the two are equal.
    return float(ledEdges(channel).bottom) >= 0.97f;
}

TuningBlock::TuningBlock(ChannelWrite write, QWidget* parent) : ChannelBlock(std::move(write), parent) {
    // Has to exist before the first addFloat() call, which appends to layout().
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);

    addFloat("Ngưỡng", &ChannelSettings::threshold, 0.05f, 0.95f, 0.33f,
             "Điểm giữa của biên. Thấp = nhận cả nền mờ quanh người (sinh viền), cao = biên gọn hơn.");
    addFloat("Độ mềm biên", &ChannelSettings::transitionWidth, 0.02f, 0.9f, 0.42f,
             "Rộng = giữ tóc mềm hơn nhưng dễ còn sương mờ quanh người.");
    // Not made with addFloat(), which would store and show the field unchanged. The slider runs
    // from 0 to 8 while the field is negative: dragging to 2 stores −2, and erosionShown() turns
    // it back into 2.
    m_erosion = makeSlider("Co viền (bớt tàn dư)", 0.5f, 0.0f, 8.0f, 0.5f,
                           "Kéo sang phải = co mask vào, bớt viền nền quanh người. Không còn chiều nở mask — nở "
                           "mask chính là thứ tạo viền.",
                           this);
    connect(m_erosion, &ParameterSlider::valueEdited, this,
            [this](float value) { edit([value](ChannelSettings& c) { c.erodeRadius = -value; }); });
    layout->addWidget(m_erosion);
    m_controls.push_back(m_erosion);

    m_ledSwitch = new EffectToggle(translated("Bỏ người trên màn LED"), this);
    m_ledSwitch->setToolTip(translated(
        "Kéo 4 thanh cho khung vàng trên hình trùng màn LED. Người nằm gọn trong màn (hình chiếu trên LED) bị bỏ; "
        "người đứng trước màn — thân, chân xuống dưới cạnh màn hoặc chạm đáy khung — được giữ, kể cả phần đầu "
        "chồng lên màn. Cần camera đứng yên."));
    connect(m_ledSwitch, &EffectToggle::toggled, this,
            [this](bool on) { edit([on](ChannelSettings& c) { c.ledZoneEnabled = on; }); });
    layout->addWidget(m_ledSwitch);
    for (size_t i = 0; i < 4; ++i) {
        auto* slider = makeSlider(edgeTitles[i], edgeReferences[i], 0.0f, 100.0f, edgeReferences[i], nullptr, this);
        // The index is captured by value, so each slider keeps its own edge after the loop has
        // moved on.
        connect(slider, &ParameterSlider::valueEdited, this, [this, i](float value) {
            edit([i, value](ChannelSettings& c) { writeEdge(c, Edge(i), value); });
        });
        layout->addWidget(slider);
        m_edges[i] = slider;
        m_controls.push_back(slider);
    }
    m_warning = new QLabel(translated("Khung màn LED đang chạm đáy hình nên app chưa lọc — kéo \"cạnh dưới\" lên "
                                     "đúng mép dưới màn LED."),
                           this);
    m_warning->setTextFormat(Qt::PlainText);
    m_warning->setWordWrap(true);
    QFont font = m_warning->font();
    font.setPointSizeF(10);
    m_warning->setFont(font);
    // name() yields #rrggbb without opacity, which loses nothing here as the warning colour is
    // opaque.
    m_warning->setStyleSheet(QStringLiteral("color:%1;").arg(Theme::warn().name()));
    layout->addWidget(m_warning);

    addFloat("Feather", &ChannelSettings::featherSigma, 0.0f, 8.0f, 0.6f, nullptr);
    addFloat("Khử viền trắng", &ChannelSettings::defringe, 0.0f, 1.0f, 0.8f,
             "Thay màu viền bằng màu lấy từ bên trong người — diệt viền trắng do nền sáng lọt vào biên.");
    addFloat("Độ sâu khử viền", &ChannelSettings::defringeRadius, 1.0f, 32.0f, 16.0f, nullptr);

    m_guidedSwitch = new EffectToggle(translated("Upsample có hướng dẫn"), this);
    connect(m_guidedSwitch, &EffectToggle::toggled, this,
            [this](bool on) { edit([on](ChannelSettings& c) { c.guidedUpsample = on; }); });
    layout->addWidget(m_guidedSwitch);
    // The slider is remembered only for its visibility; its value is set with the other float
    // rows.
    m_sigma = addFloat("Độ nhạy biên", &ChannelSettings::guidedSigmaRange, 0.01f, 0.4f, 0.08f, nullptr);
    m_radius = new ParameterStepper(translated("Bán kính lấy mẫu"), 3, 1, 4, 3, QString(), this);
    // The stepper delivers an int64_t, so it cannot share the float rows' binding and setChannel()
    // sets it separately.
    connect(m_radius, &ParameterStepper::valueEdited, this,
            [this](int64_t value) { edit([value](ChannelSettings& c) { c.guidedRadius = value; }); });
    layout->addWidget(m_radius);
    m_controls.push_back(m_radius);
    addFloat("Gamma alpha", &ChannelSettings::alphaGamma, 0.4f, 2.5f, 1.0f, nullptr);
    addFloat("Khử màu nền biên", &ChannelSettings::spillStrength, 0.0f, 1.0f, 0.35f, nullptr);
    addFloat("Bán kính lấy mẫu nền", &ChannelSettings::spillRadius, 1.0f, 20.0f, 6.0f, nullptr);

    // Comes last because setChannel() uses every control created above.
    setChannel(m_shown);
}

// One member pointer serves both directions: the connection writes through it on an edit, and the
// stored row lets setChannel() read the same field. A new plain float setting therefore needs only
// a call here. Rows appear in the order of the calls.
ParameterSlider* TuningBlock::addFloat(const char* title, float ChannelSettings::*field, float lower, float upper,
                                       float reference, const char* hint) {
    auto* slider = makeSlider(title, reference, lower, upper, reference, hint, this);
    connect(slider, &ParameterSlider::valueEdited, this,
            [this, field](float value) { edit([field, value](ChannelSettings& c) { c.*field = value; }); });
    // The cast relies on the constructor having installed a QVBoxLayout; another layout type would
    // make it invalid.
    static_cast<QVBoxLayout*>(layout())->addWidget(slider);
    m_floats.push_back({field, slider});
    m_controls.push_back(slider);
    return slider;
}

void TuningBlock::setChannel(const ChannelSettings& channel) {
    m_shown = channel;
    for (const FloatRow& row : m_floats) row.slider->setValue(channel.*row.field);
    m_erosion->setValue(erosionShown(channel.erodeRadius));
    m_ledSwitch->setOn(channel.ledZoneEnabled);
    // Edges get their values even while hidden, so they are current when the zone is switched on.
    // The percentages are the repaired ones, which may differ from the stored fields until an edge
    // is edited.
    for (size_t i = 0; i < 4; ++i) {
        m_edges[i]->setValue(edgePercent(channel, Edge(i)));
        m_edges[i]->setVisible(channel.ledZoneEnabled);
    }
    // Needs both conditions: a zone at the bottom is not worth a warning while the zone is off.
    m_warning->setVisible(channel.ledZoneEnabled && bottomWarning(channel));
    m_guidedSwitch->setOn(channel.guidedUpsample);
    m_sigma->setVisible(channel.guidedUpsample);
    m_radius->setValue(channel.guidedRadius);
    m_radius->setVisible(channel.guidedUpsample);
}

}  // namespace veltrin::ui
