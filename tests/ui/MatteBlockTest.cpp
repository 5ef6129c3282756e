/*
 * Drives a MatteBlock with simulated mouse clicks and checks both what the widgets show and what
 * lands in the channel. MatteRig joins the block to a bound channel: clicks go through the block's
 * writer into that channel, and a channel given to show() sets the widgets. Toasts, capture
 * requests and notices pass through callbacks into plain members, so a test can read or change
 * them directly. Each test builds its own rig, so counts and recorded texts start empty.
 */
#include "ui/MatteBlock.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "PanelTestSupport.h"
#include "ui/EffectToggle.h"
#include "ui/ParameterSlider.h"
#include "ui/TuningBlock.h"

namespace veltrin::ui {
namespace {

struct MatteRig {
    // Declaration order matters: the block's initializer takes the writer from this member, so it
    // must be built before the block and outlive it.
    test::BoundChannel<MatteBlock> bound;
    std::vector<std::string> toasts;
    std::vector<std::string> captures;
    std::optional<std::string> warning;
    std::optional<std::string> fallback;
    // Last on purpose: the callbacks from services() reach into the members above, which must
    // exist before the block can call them.
    MatteBlock block{bound.writer(), services()};

    // The callbacks capture this rather than copies, so a warning or fallback set later in a test
    // is what the block reads at its next call. The rig must therefore stay where it was built.
    MatteBlock::Services services() {
        MatteBlock::Services s;
        s.toast = [this](const std::string& text) { toasts.push_back(text); };
        s.captureBackground = [this](const std::string& key) { captures.push_back(key); };
        s.performanceWarning = [this] { return warning; };
        s.rvmFallbackName = [this] { return fallback; };
        return s;
    }
    MatteRig() {
        bound.attach(block);
    }
    void show(const ChannelSettings& channel) { bound.show(channel); }
    void click(ToggleSwitch* button) { QTest::mouseClick(button, Qt::LeftButton); }
};

TEST(MatteBlock, EngineSwitchIsOnOnlyForRvmAndWritesOneOfTheTwoEngines) {
    MatteRig rig;
    // A different engine and no stored engine at all must both read as off.
    for (std::optional<std::string> stored : {std::optional<std::string>("builtin:matanyone2"),
                                              std::optional<std::string>()}) {
        ChannelSettings channel;
        channel.modelFileName = stored;
        rig.show(channel);
        EXPECT_FALSE(rig.block.engineSwitch()->isOn());
        EXPECT_TRUE(rig.block.engineSwitch()->toolTip().startsWith(QStringLiteral("TẮT:")));
        rig.click(rig.block.engineSwitch()->switchButton());
        EXPECT_EQ(rig.bound.channel.modelFileName, std::optional<std::string>("builtin:rvm-vision"));
        EXPECT_TRUE(rig.block.engineSwitch()->toolTip().startsWith(QStringLiteral("BẬT:")));
        // Switching off writes the other fixed engine and does not bring back the stored one:
        // starting from matanyone2, two clicks end at apple-background.
        rig.click(rig.block.engineSwitch()->switchButton());
        EXPECT_EQ(rig.bound.channel.modelFileName, std::optional<std::string>("builtin:apple-background"));
    }
}

TEST(MatteBlock, SwitchesWriteTheirFieldsAndTooltipsFollowTheValue) {
    MatteRig rig;
    EXPECT_TRUE(rig.block.lowLatencySwitch()->toolTip().startsWith(QStringLiteral("BẬT:")));
    rig.click(rig.block.lowLatencySwitch()->switchButton());
    EXPECT_FALSE(rig.bound.channel.lowLatency);
    EXPECT_TRUE(rig.block.lowLatencySwitch()->toolTip().startsWith(QStringLiteral("TẮT:")));
    rig.click(rig.block.matteSwitch()->switchButton());
    EXPECT_FALSE(rig.bound.channel.matteEnabled);
    rig.click(rig.block.antiFlickerSwitch()->switchButton());
    EXPECT_FALSE(rig.bound.channel.antiFlicker);
    // Three clicks on three switches, one write each; a larger count would mean a refresh of the
    // widgets was writing back.
    EXPECT_EQ(rig.bound.writes, 3);
    EXPECT_EQ(rig.block.matteSwitch()->label()->text(), QStringLiteral("Bật tách nền"));
}

TEST(MatteBlock, CaptureRowFollowsLearningAndSendsTheSourceKey) {
    MatteRig rig;
    EXPECT_FALSE(rig.block.plateRow()->isVisible());
    EXPECT_TRUE(rig.block.learningSwitch()->toolTip().startsWith(QStringLiteral("TẮT:")));
    rig.click(rig.block.learningSwitch()->switchButton());
    ASSERT_TRUE(rig.block.plateRow()->isVisible());
    QTest::mouseClick(rig.block.captureButton(), Qt::LeftButton);  // no source: the empty key

    // Copied from the bound channel to keep learning on, since the capture row is shown only with
    // it.
    ChannelSettings channel = rig.bound.channel;
    channel.source = SourceDescriptor{SourceKind::avfoundation, "cam-7", "Cam"};
    rig.show(channel);
    QTest::mouseClick(rig.block.captureButton(), Qt::LeftButton);
    EXPECT_EQ(rig.captures, (std::vector<std::string>{"", channel.source->id()}));
    EXPECT_EQ(rig.toasts, (std::vector<std::string>{"Đã chụp nền.", "Đã chụp nền."}));
}

TEST(MatteBlock, ResetRestoresTheTuningButNotTheSwitchesEngineOrZone) {
    MatteRig rig;
    ChannelSettings channel;
    channel.matteEnabled = false;
    channel.modelFileName = std::string(ChannelSettings::rvmVisionEngine);
    channel.lowLatency = false;
    channel.ledZoneEnabled = true;
    channel.ledZoneLeft = 0.1;
    channel.ledZoneTop = 0.2;
    channel.ledZoneRight = 0.7;
    channel.ledZoneBottom = 0.8;
    channel.antiFlicker = false;
    channel.backgroundLearning = true;
    channel.threshold = 0.9f;
    channel.transitionWidth = 0.1f;
    channel.erodeRadius = -3.0f;
    channel.featherSigma = 5.0f;
    channel.defringe = 0.1f;
    channel.defringeRadius = 2.0f;
    channel.guidedUpsample = false;
    channel.guidedSigmaRange = 0.3f;
    channel.guidedRadius = 1;
    channel.alphaGamma = 2.0f;
    channel.spillStrength = 0.9f;
    channel.spillRadius = 15.0f;
    rig.show(channel);

    // The values above are set away from the reference so that a reset has something to undo.
    QTest::mouseClick(rig.block.resetRow()->findChild<QToolButton*>(), Qt::LeftButton);
    // All the tuning fields go back in a single write, not one per field.
    EXPECT_EQ(rig.bound.writes, 1);
    EXPECT_EQ(rig.toasts, std::vector<std::string>{"Đã đặt lại."});
    const ChannelSettings& after = rig.bound.channel;
    EXPECT_FALSE(after.matteEnabled);
    EXPECT_EQ(after.modelFileName, channel.modelFileName);
    EXPECT_FALSE(after.lowLatency);
    EXPECT_TRUE(after.ledZoneEnabled);
    EXPECT_EQ(after.ledZoneLeft, 0.1);
    EXPECT_EQ(after.ledZoneBottom, 0.8);
    // Every tuning control shows its reference again.
    for (QWidget* control : rig.block.tuning()->controls()) {
        // The cast is unchecked, so controls() may hold nothing but ParameterControl widgets. The
        // trace names the control when a check in this loop fails.
        SCOPED_TRACE(test::factsOf(*static_cast<ParameterControl*>(control)).title.toStdString());
        EXPECT_TRUE(control->isVisible());
        const bool edge = control == rig.block.tuning()->edgeSlider(TuningBlock::Edge::left) ||
                          control == rig.block.tuning()->edgeSlider(TuningBlock::Edge::top) ||
                          control == rig.block.tuning()->edgeSlider(TuningBlock::Edge::right) ||
                          control == rig.block.tuning()->edgeSlider(TuningBlock::Edge::bottom);
        // The zone survives the reset, so its four edge sliders still differ from their reference
        // and keep their dot; every other control must have lost it.
        EXPECT_EQ(static_cast<ParameterControl*>(control)->changedDot()->isHidden(), !edge);
    }
    EXPECT_TRUE(after.antiFlicker);
    EXPECT_FALSE(after.backgroundLearning);
    EXPECT_TRUE(rig.block.tuning()->guidedSwitch()->isOn());
}

TEST(MatteBlock, NoticesAppearOnlyWithSomethingToSay) {
    MatteRig rig;
    EXPECT_FALSE(rig.block.rvmNotice()->isVisible());
    EXPECT_FALSE(rig.block.performanceRow()->isVisible());
    rig.fallback = "Selfie segmentation";
    rig.warning = "Máy đang nóng";
    // Setting the two strings notifies nobody; showing the same channel again makes the block ask
    // for them.
    rig.show(rig.bound.channel);
    EXPECT_TRUE(rig.block.rvmNotice()->isVisible());
    EXPECT_EQ(rig.block.rvmNoticeLabel()->text(),
              QStringLiteral("Chưa có model RVM — đang tạm dùng Selfie segmentation (dễ chớp hơn)."));
    EXPECT_TRUE(rig.block.performanceRow()->isVisible());
    EXPECT_EQ(rig.block.performanceLabel()->text(), QStringLiteral("Máy đang nóng"));
}

}  // namespace
}  // namespace veltrin::ui
