/*
 * Checks the colour grading block: a switch that reveals ten sliders, and a reset row that puts
 * the whole grade back. Edits pass through the bound channel's writer, and the tests read the
 * channel to see what arrived. Sliders are addressed by position, so their order in the block
 * matters to both tests. The switch is part of the grade, which is why a reset also hides the
 * rows.
 */
#include "ui/ColourBlock.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QToolButton>

#include "PanelTestSupport.h"
#include "ui/EffectToggle.h"
#include "ui/ParameterSlider.h"

namespace veltrin::ui {
namespace {

// The block takes its writer from the bound channel, so the channel is declared first, and
// attaching waits for the constructor body, when both exist. The toast callback holds the rig's
// address, so the rig must stay where it was built.
struct ColourRig {
    test::BoundChannel<ColourBlock> bound;
    std::vector<std::string> toasts;
    ColourBlock block{bound.writer(), [this](const std::string& text) { toasts.push_back(text); }};
    ColourRig() {
        bound.attach(block);
    }
};

TEST(ColourBlock, ANewChannelShowsOnlyTheSwitchAndOnShowsTenSlidersAtTheirReferences) {
    ColourRig rig;
    EXPECT_FALSE(rig.block.gradeSwitch()->isOn());
    EXPECT_EQ(rig.block.gradeSwitch()->label()->text(), QStringLiteral("Bật chỉnh màu"));
    for (QWidget* row : rig.block.gradeRows()) EXPECT_FALSE(row->isVisible());

    QTest::mouseClick(rig.block.gradeSwitch()->switchButton(), Qt::LeftButton);
    EXPECT_TRUE(rig.bound.channel.colorGrade.enabled);
    EXPECT_EQ(rig.block.gradeRows().size(), 13u);  // ten sliders, two dividers, the reset row
    for (QWidget* row : rig.block.gradeRows()) EXPECT_TRUE(row->isVisible());

    struct Row {
        const char *title, *lower, *upper, *reference;
    };
    // In the block's own slider order, since each row is compared with the slider at the same
    // index.
    const Row rows[] = {
        {"Phơi sáng (stop)", "-3.00", "3.00", "0.00"}, {"Tương phản", "0.00", "2.00", "1.00"},
        {"Vùng sáng", "-1.00", "1.00", "0.00"},        {"Vùng tối", "-1.00", "1.00", "0.00"},
        {"Nhiệt độ màu", "-1.00", "1.00", "0.00"},     {"Sắc thái", "-1.00", "1.00", "0.00"},
        {"Độ bão hoà", "0.00", "2.00", "1.00"},        {"Làm nét", "0.00", "2.00", "0.00"},
        {"Điểm đen", "0.00", "0.30", "0.00"},          {"Điểm trắng", "0.70", "1.30", "1.00"},
    };
    // Stops the test on a wrong count, because the loop below indexes the sliders by row.
    ASSERT_EQ(rig.block.sliders().size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].title);
        ParameterSlider* slider = rig.block.sliders()[i];
        const test::ControlFacts facts = test::factsOf(*slider);
        EXPECT_EQ(facts.title, QString::fromUtf8(rows[i].title));
        EXPECT_EQ(facts.lower, QLatin1String(rows[i].lower));
        EXPECT_EQ(facts.upper, QLatin1String(rows[i].upper));
        EXPECT_EQ(facts.reference, QLatin1String(rows[i].reference));
        EXPECT_TRUE(facts.hint.isEmpty());
        // Asks for the dot's own hidden flag. isVisible() would also be false when only a parent
        // is hidden and would prove less.
        EXPECT_TRUE(slider->changedDot()->isHidden());
    }
}

TEST(ColourBlock, EditsWriteTheGradeAndTheResetPutsTheNewChannelsGradeBack) {
    ColourRig rig;
    ChannelSettings channel;
    channel.colorGrade.enabled = true;
    channel.colorGrade.blackPoint = 0.01f;
    // Loads the channel into the block from outside, with one value just off its reference of
    // 0.00.
    rig.bound.show(channel);
    EXPECT_FALSE(rig.block.sliders()[8]->changedDot()->isHidden());  // black point 0.01 lights the dot

    // Edits as a user does: a double click on the readout opens the field, and Return commits it.
    const auto type = [&](size_t slider, const char* text) {
        QTest::mouseDClick(rig.block.sliders()[slider]->readout(), Qt::LeftButton);
        rig.block.sliders()[slider]->editField()->setText(QString::fromUtf8(text));
        QTest::keyClick(rig.block.sliders()[slider]->editField(), Qt::Key_Return);
    };
    // Beyond the slider's range of -3 to 3, so 3 is stored.
    type(0, "5");
    EXPECT_EQ(rig.bound.channel.colorGrade.exposure, 3.0f);
    // A decimal comma is read like a point, giving 0.5.
    type(2, "0,5");
    EXPECT_EQ(rig.bound.channel.colorGrade.highlights, 0.5f);

    QTest::mouseClick(rig.block.resetRow()->findChild<QToolButton*>(), Qt::LeftButton);
    // Equal to a default grade as a whole, so the switch's own flag is off again and the rows
    // disappear with it.
    EXPECT_EQ(rig.bound.channel.colorGrade, ColorGrade());
    EXPECT_EQ(rig.toasts, std::vector<std::string>{"Đã đặt lại."});
    for (QWidget* row : rig.block.gradeRows()) EXPECT_FALSE(row->isVisible());
    // Turns grading on once more to show that no slider kept its changed mark, the black point
    // included.
    QTest::mouseClick(rig.block.gradeSwitch()->switchButton(), Qt::LeftButton);
    for (ParameterSlider* slider : rig.block.sliders()) EXPECT_TRUE(slider->changedDot()->isHidden());
}

}  // namespace
}  // namespace veltrin::ui
