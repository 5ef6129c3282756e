#include "ui/OutputBlock.h"

#include <gtest/gtest.h>

#include <QTest>

#include "PanelTestSupport.h"
#include "ui/CommitTextField.h"
#include "ui/EffectToggle.h"

namespace veltrin::ui {
namespace {

TEST(OutputBlock, ASwitchShowsItsNameFieldAndKeepsTheNameWhileOff) {
    test::BoundChannel<OutputBlock> bound;
    bound.channel.syphonName = "Stage L";
    bound.channel.ndiName = "Stage L ndi";
    OutputBlock block(bound.writer());
    bound.attach(block);
    EXPECT_TRUE(block.syphonSwitch()->isOn());
    EXPECT_FALSE(block.syphonName()->isHidden());
    EXPECT_TRUE(block.ndiName()->isHidden());
    EXPECT_FALSE(block.syphonSwitch()->toolTip().isEmpty());
    EXPECT_TRUE(block.ndiSwitch()->toolTip().isEmpty());

    const struct {
        EffectToggle* toggle;
        CommitTextField* field;
        bool ChannelSettings::*enabled;
        std::string ChannelSettings::*name;
    } outputs[] = {{block.syphonSwitch(), block.syphonName(), &ChannelSettings::syphonEnabled, &ChannelSettings::syphonName},
                   {block.ndiSwitch(), block.ndiName(), &ChannelSettings::ndiEnabled, &ChannelSettings::ndiName}};
    for (const auto& output : outputs) {
        const std::string kept = bound.channel.*output.name;
        const bool before = bound.channel.*output.enabled;
        QTest::mouseClick(output.toggle->switchButton(), Qt::LeftButton);
        EXPECT_EQ(bound.channel.*output.enabled, !before);
        QTest::mouseClick(output.toggle->switchButton(), Qt::LeftButton);
        EXPECT_EQ(bound.channel.*output.enabled, before);
        if (!before) QTest::mouseClick(output.toggle->switchButton(), Qt::LeftButton);
        EXPECT_FALSE(output.field->isHidden());
        EXPECT_EQ(output.field->text().toStdString(), kept);
        EXPECT_EQ(bound.channel.*output.name, kept);

        output.field->setText(QStringLiteral("  Renamed  "));
        output.field->commit();
        EXPECT_EQ(bound.channel.*output.name, "Renamed");
    }
}

}  // namespace
}  // namespace veltrin::ui
