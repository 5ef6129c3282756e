#include "ui/OutputBlock.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>

#include <unistd.h>

#include <cstdlib>

#include "PanelTestSupport.h"
#include "ui/CommitTextField.h"
#include "ui/EffectToggle.h"
#include "ui/UiText.h"
#include "video/NDIBridge.h"
#include "video/OutputSink.h"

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

// With no NDI runtime, an NDI switch turned on says that it does not send, and why, in the
// channel's words; turned off, it says nothing. Runs in a fresh process, where the runtime has
// not been looked for yet, pointed at a folder without one.
TEST(OutputBlock, ASwitchOnWithoutItsRuntimeSaysItDoesNotSendAndWhy) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::setenv("NDI_RUNTIME_DIR_V6", "/nonexistent-ndi-runtime", 1);
            const bool loaded = ndb_load();
            test::BoundChannel<OutputBlock> bound;
            bound.channel.ndiEnabled = true;
            OutputBlock block(bound.writer());
            bound.attach(block);
            const QString expected =
                translated("Không gửi — %@").replace(QStringLiteral("%@"),
                    QString::fromStdString(OutputError(OutputError::Kind::ndiUnavailable,
                                                       ndb_last_error() ? ndb_last_error() : "").description()));
            const bool saysWhy = !block.ndiStatus()->isHidden() && block.ndiStatus()->text() == expected;
            QTest::mouseClick(block.ndiSwitch()->switchButton(), Qt::LeftButton);
            const bool quietWhenOff = !bound.channel.ndiEnabled && block.ndiStatus()->isHidden();
            ::_exit(!loaded && saysWhy && quietWhenOff ? 0 : 1);  // no exit handlers: Qt and fontconfig stay up
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace veltrin::ui
