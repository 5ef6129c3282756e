#include "ui/OutputBlock.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>

#include <unistd.h>

#include <cstdlib>

#include "PanelTestSupport.h"
#include "ui/CommitTextField.h"
#include "ui/CoreBridge.h"
#include "ui/EffectToggle.h"
#include "ui/UiText.h"
#include "video/BuildFeatures.h"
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

// Under each switch that is on, one line per output the channel reports of that kind, renewed
// with every delivery of the figures: a daemon that goes away turns the line to not sending
// and a recovery turns it back. Another channel's figures are followed once it is shown.
TEST(OutputBlock, EachOutputUnderItsSwitchFollowsTheChannelsReports) {
    test::BoundChannel<OutputBlock> bound;
    bound.channel.ndiEnabled = true;
    auto figures = std::make_shared<ChannelFigures>();
    auto other = std::make_shared<ChannelFigures>();
    const Uuid shown = bound.channel.id;
    OutputBlock block(bound.writer(), [&](const Uuid& id) { return id == shown ? figures : other; });
    bound.attach(block);
    // Nothing reported yet: only a backend that failed to load in this process would speak.
    const bool quietBeforeReports = !BuildFeatures::syphonBlocker();
    EXPECT_EQ(block.syphonStatus()->isHidden(), quietBeforeReports);

    using Family = OutputReport::Family;
    ChannelStats stats;
    stats.outputs = {{Family::frameSharing, "Veltrin 1", {OutputState::Kind::sending, {}}},
                     {Family::ndi, "Veltrin 1", {}},
                     {Family::frameSharing, "Veltrin 1 Kép", {}}};
    figures->setStats(stats);
    EXPECT_FALSE(block.syphonStatus()->isHidden());
    EXPECT_EQ(block.syphonStatus()->text(), QStringLiteral("Veltrin 1: Đang gửi\nVeltrin 1 Kép: Đang chờ nơi nhận"));
    EXPECT_EQ(block.ndiStatus()->text(), QStringLiteral("Veltrin 1: Đang chờ nơi nhận"));

    stats.outputs[0].state = stats.outputs[2].state = OutputState::notSending("mất kết nối với PipeWire");
    figures->setStats(stats);
    EXPECT_EQ(block.syphonStatus()->text(), QStringLiteral("Veltrin 1: Không gửi — mất kết nối với PipeWire\n"
                                                           "Veltrin 1 Kép: Không gửi — mất kết nối với PipeWire"));
    stats.outputs[0].state = stats.outputs[2].state = {OutputState::Kind::sending, {}};
    figures->setStats(stats);
    EXPECT_EQ(block.syphonStatus()->text(), QStringLiteral("Veltrin 1: Đang gửi\nVeltrin 1 Kép: Đang gửi"));

    QTest::mouseClick(block.syphonSwitch()->switchButton(), Qt::LeftButton);
    EXPECT_TRUE(block.syphonStatus()->isHidden()) << "switched off: no lines";

    ChannelSettings another = bound.channel;
    another.id = Uuid::random();
    another.syphonEnabled = true;
    block.setChannel(another);
    EXPECT_EQ(block.syphonStatus()->isHidden(), quietBeforeReports) << "the other channel has reported nothing";
    stats.outputs = {{Family::frameSharing, "Cam 2", OutputState::notSending("x")}};
    other->setStats(stats);
    EXPECT_EQ(block.syphonStatus()->text(), QStringLiteral("Cam 2: Không gửi — x"));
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
