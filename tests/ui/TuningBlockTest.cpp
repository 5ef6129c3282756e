/*
 * Drives the tuning block through a bound test channel: settings are shown in the block, controls
 * are clicked or typed into, and the result is read back from the channel. The static helpers for
 * erosion, zone edges and the bottom warning are also called directly, without any widget. Zone
 * edges are stored as fractions from 0 to 1 but shown as percentages, and erosion is stored
 * negative but shown positive, so many expectations differ in scale or sign from the value on
 * screen.
 */
#include "ui/TuningBlock.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QToolButton>

#include "PanelTestSupport.h"
#include "ui/EffectToggle.h"
#include "ui/ParameterSlider.h"
#include "ui/ParameterStepper.h"

namespace veltrin::ui {
namespace {

using Edge = TuningBlock::Edge;

// `bound` must stay declared before `block`, which is built from its writer. The block is attached
// in the constructor body, when both exist, and only then can a channel be shown.
struct Rig {
    test::BoundChannel<TuningBlock> bound;
    TuningBlock block{bound.writer()};
    Rig() {
        bound.attach(block);
    }
    void show(const ChannelSettings& channel) { bound.show(channel); }
};

TEST(TuningBlock, EveryRowHasItsTitleRangeReferenceAndHint) {
    Rig rig;
    ChannelSettings all;
    // The zone's rows are hidden while it is off, and the loop below expects every row to be
    // visible.
    all.ledZoneEnabled = true;
    rig.show(all);
    struct Row {
        const char *title, *lower, *upper, *reference;
        bool hint;
    };
    // Compared with controls() by position, so the order here is the order of the block's rows.
    // Bounds and references are the displayed texts: the sampling radius counts in whole steps and
    // therefore has no decimals.
    const Row rows[] = {
        {"Ngưỡng", "0.05", "0.95", "0.33", true},
        {"Độ mềm biên", "0.02", "0.90", "0.42", true},
        {"Co viền (bớt tàn dư)", "0.00", "8.00", "0.50", true},
        {"Màn LED: cạnh trái (%)", "0.00", "100.00", "0.00", false},
        {"Màn LED: cạnh phải (%)", "0.00", "100.00", "100.00", false},
        {"Màn LED: cạnh trên (%)", "0.00", "100.00", "0.00", false},
        {"Màn LED: cạnh dưới (%)", "0.00", "100.00", "60.00", false},
        {"Feather", "0.00", "8.00", "0.60", false},
        {"Khử viền trắng", "0.00", "1.00", "0.80", true},
        {"Độ sâu khử viền", "1.00", "32.00", "16.00", false},
        {"Độ nhạy biên", "0.01", "0.40", "0.08", false},
        {"Bán kính lấy mẫu", "1", "4", "3", false},
        {"Gamma alpha", "0.40", "2.50", "1.00", false},
        {"Khử màu nền biên", "0.00", "1.00", "0.35", false},
        {"Bán kính lấy mẫu nền", "1.00", "20.00", "6.00", false},
    };
    const auto controls = rig.block.controls();
    // Has to stop the test on a mismatch, since the loop indexes `rows` by the number of controls.
    ASSERT_EQ(controls.size(), std::size(rows));
    for (size_t i = 0; i < controls.size(); ++i) {
        // The cast is unchecked, so everything controls() returns must be a ParameterControl.
        auto* control = static_cast<ParameterControl*>(controls[i]);
        const test::ControlFacts facts = test::factsOf(*control);
        SCOPED_TRACE(rows[i].title);
        EXPECT_EQ(facts.title, QString::fromUtf8(rows[i].title));
        EXPECT_EQ(facts.lower, QLatin1String(rows[i].lower));
        EXPECT_EQ(facts.upper, QLatin1String(rows[i].upper));
        EXPECT_EQ(facts.reference, QLatin1String(rows[i].reference));
        EXPECT_EQ(!facts.hint.isEmpty(), rows[i].hint);
        // A new channel (zone on) shows every value at its reference.
        EXPECT_TRUE(control->changedDot()->isHidden());
        EXPECT_TRUE(control->isVisible());
    }
    EXPECT_EQ(rig.block.ledSwitch()->label()->text(), QStringLiteral("Bỏ người trên màn LED"));
    EXPECT_FALSE(rig.block.ledSwitch()->toolTip().isEmpty());
    EXPECT_EQ(rig.block.guidedSwitch()->label()->text(), QStringLiteral("Upsample có hướng dẫn"));
}

TEST(TuningBlock, ZoneRowsAndGuidedPairFollowTheirSwitches) {
    Rig rig;
    ChannelSettings channel;
    channel.ledZoneBottom = 1.0;  // would warn, but the zone is off
    rig.show(channel);
    // The numbers 0 to 3 stand for the edges left, right, top and bottom.
    for (size_t i = 0; i < 4; ++i) EXPECT_FALSE(rig.block.edgeSlider(Edge(i))->isVisible());
    EXPECT_FALSE(rig.block.ledWarning()->isVisible());
    EXPECT_TRUE(rig.block.radiusStepper()->isVisible());

    // One click must change the stored setting and also come back to the block. The warning then
    // appears although the bottom edge was not touched, because only the disabled zone had held it
    // back.
    QTest::mouseClick(rig.block.ledSwitch()->switchButton(), Qt::LeftButton);
    EXPECT_TRUE(rig.bound.channel.ledZoneEnabled);
    for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(rig.block.edgeSlider(Edge(i))->isVisible());
    EXPECT_TRUE(rig.block.ledWarning()->isVisible());

    QTest::mouseClick(rig.block.guidedSwitch()->switchButton(), Qt::LeftButton);
    EXPECT_FALSE(rig.bound.channel.guidedUpsample);
    EXPECT_FALSE(rig.block.radiusStepper()->isVisible());
    const auto controls = rig.block.controls();
    // Looks a row up by its title, since these rows are reached only through controls(). An
    // unknown title is reported as a failure of its own, so a renamed row cannot pass as a hidden
    // one.
    const auto visible = [&](const char* title) {
        for (QWidget* control : controls) {
            if (test::factsOf(*static_cast<ParameterControl*>(control)).title == QString::fromUtf8(title))
                return control->isVisible();
        }
        ADD_FAILURE() << title;
        return false;
    };
    // Only the edge sensitivity and the sampling radius depend on guided upsampling; the rows
    // after them stay.
    EXPECT_FALSE(visible("Độ nhạy biên"));
    EXPECT_TRUE(visible("Gamma alpha"));
    EXPECT_TRUE(visible("Khử màu nền biên"));
    EXPECT_TRUE(visible("Bán kính lấy mẫu nền"));
}

TEST(TuningBlock, ErosionShowsTheShrinkingAndStoresItNegative) {
    // The shown value is the stored one negated and never below zero: -1.25 shows as 1.25, while a
    // positive 0.3 would be growth, not shrinking, and shows as 0.
    EXPECT_FLOAT_EQ(TuningBlock::erosionShown(-1.25f), 1.25f);
    EXPECT_FLOAT_EQ(TuningBlock::erosionShown(0.3f), 0.0f);
    EXPECT_FLOAT_EQ(TuningBlock::erosionShown(-0.5f), 0.5f);
    Rig rig;
    rig.block.erosionSlider()->makeResetMenu()->actions()[4]->trigger();  // "Lớn nhất"
    // The upper bound of the slider, 8, arrives in the channel as -8.
    EXPECT_EQ(rig.bound.channel.erodeRadius, -8.0f);
    EXPECT_FLOAT_EQ(rig.block.erosionSlider()->value(), 8.0f);
}

TEST(TuningBlock, EdgesKeepTwoPointsFromTheirOppositeEdge) {
    // The edges are listed here as left, top, right, bottom, which is not the order of Edge.
    // `percent` is on the slider's scale of 0 to 100, `stored` is the resulting fraction.
    struct Case {
        const char* name;
        double left, top, right, bottom;
        Edge edge;
        float percent;
        double stored;
    };
    // The written edge stops 0.02 from its opposite: left at 70% against a right edge of 0.6 gives
    // 0.58, and right at 10% against a left edge of 0.3 gives 0.32. The picture's border wins over
    // the gap: with left at 0.99 the gap would ask for 1.01, but right stays at 1.0.
    const Case cases[] = {
        {"left past the right edge", 0, 0, 0.6, 0.6, Edge::left, 70, 0.58},
        {"left below it", 0, 0, 0.6, 0.6, Edge::left, 50, 0.5},
        {"right past the left edge", 0.3, 0, 1, 0.6, Edge::right, 10, 0.32},
        {"top with the bottom above it", 0, 0.45, 1, 0.4, Edge::top, 90, 0.38},
        {"bottom under the top", 0, 0.45, 1, 0.6, Edge::bottom, 30, 0.47},
        {"right kept inside the picture", 0.99, 0, 1, 0.6, Edge::right, 100, 1.0},
        {"left from a file below zero", -0.01, 0, 1, 0.6, Edge::right, 50, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChannelSettings channel;
        channel.ledZoneLeft = c.left;
        channel.ledZoneTop = c.top;
        channel.ledZoneRight = c.right;
        channel.ledZoneBottom = c.bottom;
        TuningBlock::writeEdge(channel, c.edge, c.percent);
        // Rearranged into the order of Edge, so the enum value can serve as the index.
        const double stored[4] = {channel.ledZoneLeft, channel.ledZoneRight, channel.ledZoneTop, channel.ledZoneBottom};
        EXPECT_NEAR(stored[size_t(c.edge)], c.stored, 1e-6);
        // All four edges are checked, not just the written one: in the last case the left edge
        // comes in as -0.01 and must also end up inside the picture.
        for (double edge : stored) {
            EXPECT_GE(edge, 0.0);
            EXPECT_LE(edge, 1.0);
        }
    }
}

TEST(TuningBlock, EdgesFromAFileAreShownAndWrittenInsideThePicture) {
    Rig rig;
    ChannelSettings channel;
    channel.ledZoneEnabled = true;
    channel.ledZoneLeft = -0.01;
    channel.ledZoneRight = 1.01;
    channel.ledZoneTop = 0.7;
    channel.ledZoneBottom = 0.5;  // above the top
    rig.show(channel);
    EXPECT_FLOAT_EQ(rig.block.edgeSlider(Edge::left)->value(), 0.0f);
    EXPECT_FLOAT_EQ(rig.block.edgeSlider(Edge::right)->value(), 100.0f);
    // A top edge below the bottom one is shown at the bottom's 50%, not at 48%: the gap of two
    // points applies to writing an edge, not to showing it.
    EXPECT_FLOAT_EQ(rig.block.edgeSlider(Edge::top)->value(), 50.0f);
    // The context menu's bound goes through the same binding: the left edge stops 2 points
    // short of the right one.
    rig.block.edgeSlider(Edge::left)->makeResetMenu()->actions()[4]->trigger();
    EXPECT_NEAR(rig.bound.channel.ledZoneLeft, 0.98, 1e-6);
    // Writing the left edge also stores the corrected values of the others: right goes from 1.01
    // to 1.0 and top from 0.7 to 0.5.
    EXPECT_EQ(rig.bound.channel.ledZoneRight, 1.0);
    EXPECT_EQ(rig.bound.channel.ledZoneTop, 0.5);
}

TEST(TuningBlock, WarningFromABottomEdgeOfNinetySevenPercent) {
    ChannelSettings channel;
    channel.ledZoneBottom = 0.97;
    // The limit is inclusive. This function looks at the bottom edge alone and answers true even
    // while the zone is off; the label in the block needs the zone to be on as well.
    EXPECT_TRUE(TuningBlock::bottomWarning(channel));
    channel.ledZoneBottom = 0.969;
    EXPECT_FALSE(TuningBlock::bottomWarning(channel));
    Rig rig;
    channel.ledZoneEnabled = true;
    channel.ledZoneBottom = 0.97;
    rig.show(channel);
    EXPECT_TRUE(rig.block.ledWarning()->isVisible());
    EXPECT_EQ(rig.block.ledWarning()->text(),
              QStringLiteral("Khung màn LED đang chạm đáy hình nên app chưa lọc — kéo \"cạnh dưới\" lên đúng mép "
                             "dưới màn LED."));
}

TEST(TuningBlock, StepperStaysWithinOneToFour) {
    Rig rig;
    // The double click on the readout starts typing, and Return commits the text. A typed 7 is
    // brought down to 4 rather than refused, and one more step from there changes nothing.
    QTest::mouseDClick(rig.block.radiusStepper()->readout(), Qt::LeftButton);
    rig.block.radiusStepper()->editField()->setText(QStringLiteral("7"));
    QTest::keyClick(rig.block.radiusStepper()->editField(), Qt::Key_Return);
    EXPECT_EQ(rig.bound.channel.guidedRadius, 4);
    QTest::mouseClick(rig.block.radiusStepper()->incrementButton(), Qt::LeftButton);
    EXPECT_EQ(rig.bound.channel.guidedRadius, 4);
}

}  // namespace
}  // namespace veltrin::ui
