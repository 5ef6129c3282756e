// The settings panel as the application makes it: every block filled and writing through the
// channel's binding, the services of the matte block wired, a language change that makes the
// blocks again in the new language, and no key recording left armed behind a channel switch.
#include "ui/SettingsPanel.h"

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <memory>

#include "FakeChannelBinding.h"
#include "UiStateSupport.h"
#include "i18n/Localization.h"
#include "ui/BackgroundBlock.h"
#include "ui/ColourBlock.h"
#include "ui/EffectToggle.h"
#include "ui/CommitTextField.h"
#include "ui/MatteBlock.h"
#include "ui/OutputBlock.h"
#include "ui/PresetBlock.h"
#include "ui/QuickSourceList.h"

namespace veltrin::ui {
namespace {

// Canned answers for everything the blocks would ask of the system. The fallback name is what
// makes the matte notice appear, and the file dialog returns nothing at once, like a cancelled
// one, so no test waits on a window.
SettingsPanel::Services testServices() {
    SettingsPanel::Services services;
    services.performanceWarning = [] { return std::optional<std::string>(); };
    services.rvmFallbackName = [] { return std::optional<std::string>("Selfie Segmentation"); };
    services.fileDialog = [](QWidget*, const std::string&) { return std::nullopt; };
    services.pluginInstaller = {[] { return ResolumePluginInstaller::Status{}; },
                                [] { return ResolumePluginInstaller::InstallResult{}; }, [] {}};
    return services;
}

// Searches below the widget of the given block and yields null when the content is absent, so
// callers assert before use. The pointer is good only until the blocks are made again.
template <class Block>
Block* filled(EffectPanel& panel, EffectPanel::Block which) {
    return panel.block(which)->findChild<Block*>();
}

// Sends a real mouse click to the inner button, so the toggle takes the same path as for a user.
void click(EffectToggle* toggle) { QTest::mouseClick(toggle->switchButton(), Qt::LeftButton); }

TEST(SettingsPanel, FillsTheBlocksAndWiresTheMatteServices) {
    auto binding = std::make_shared<test::FakeChannelBinding>();
    binding->channel.source = SourceDescriptor{SourceKind::ndi, "HOST (A)", "HOST (A)"};
    binding->channel.backgroundLearning = true;
    std::unique_ptr<EffectPanel> panel(SettingsPanel::make(binding, nullptr, testServices()));
    // isVisible() is true only when all parents are shown too, so the visibility checks below need
    // the panel on screen.
    panel->show();

    auto* matte = filled<MatteBlock>(*panel, EffectPanel::Block::matte);
    ASSERT_TRUE(matte);
    ASSERT_TRUE(filled<ColourBlock>(*panel, EffectPanel::Block::colour));
    ASSERT_TRUE(filled<BackgroundBlock>(*panel, EffectPanel::Block::background));
    EXPECT_TRUE(matte->rvmNotice()->isVisible());
    EXPECT_TRUE(matte->rvmNoticeLabel()->text().contains(QStringLiteral("Selfie Segmentation")));
    EXPECT_TRUE(matte->plateRow()->isVisible());

    matte->captureButton()->click();
    // The capture is asked for by source id, which joins kind and identifier with a bar: ndi and
    // HOST (A) give "ndi|HOST (A)".
    EXPECT_EQ(binding->captures, std::vector<std::string>{"ndi|HOST (A)"});
    EXPECT_EQ(binding->toasts, std::vector<std::string>{"Đã chụp nền."});

    // A change from elsewhere reaches every block.
    binding->channel.backgroundLearning = false;
    binding->channel.colorGrade.enabled = true;
    emit binding->changed();
    EXPECT_FALSE(matte->plateRow()->isVisible());
    EXPECT_TRUE(filled<ColourBlock>(*panel, EffectPanel::Block::colour)->gradeSwitch()->isOn());
}

TEST(SettingsPanel, EditsInTwoBlocksBeforeTheStateReportsBackBothLand) {
    // The application's binding reports changes later, on the GUI thread's next turn: the
    // second block must not write over the first block's edit with the channel it showed.
    auto mainQueue = std::make_shared<SerialQueue>("test.main", nullptr, SerialQueue::Threading::manual);
    // In manual mode queued work waits until the test runs it, which holds the state's report back
    // while both edits are made.
    auto workQueue = std::make_shared<SerialQueue>("test.work", nullptr, SerialQueue::Threading::manual);
    auto state = test::makeTestState(mainQueue, workQueue);
    const Uuid id = state->settings.channels.at(0).id;
    {
        std::unique_ptr<EffectPanel> panel(
            SettingsPanel::make(AppStateChannelBinding::make(state, id), nullptr, testServices()));
        panel->show();
        // The grade switch is written first. If the next click started from the channel the matte
        // block last showed, it would write the grade back as off, and the first expectation below
        // would fail.
        click(filled<ColourBlock>(*panel, EffectPanel::Block::colour)->gradeSwitch());
        click(filled<MatteBlock>(*panel, EffectPanel::Block::matte)->learningSwitch());
        mainQueue->runUntilIdle();
        EXPECT_TRUE(state->settings.channels[0].colorGrade.enabled);
        EXPECT_TRUE(state->settings.channels[0].backgroundLearning);
    }
    // The panel is gone at the end of the inner scope. The save still waiting is cancelled and
    // posted events are run while the state and its queues exist.
    state->cancelPendingSave();
    QCoreApplication::processEvents();
}

TEST(SettingsPanel, ALanguageChangeMakesTheBlocksAgainInThatLanguage) {
    auto binding = std::make_shared<test::FakeChannelBinding>();
    std::unique_ptr<EffectPanel> panel(SettingsPanel::make(binding, nullptr, testServices()));
    Localization::shared().setLanguage(AppLanguage::english);
    // Looked up after the language change, because the change replaces the blocks and an earlier
    // pointer would be to the old one.
    auto* matte = filled<MatteBlock>(*panel, EffectPanel::Block::matte);
    const QString english = QString::fromStdString(Localization::shared().string("Bật tách nền"));
    // The text is copied now, since the switch back to Vietnamese makes the blocks again and this
    // label goes with them.
    const QString shown = matte ? matte->matteSwitch()->label()->text() : QString();
    const int colourRows = panel->blockRows(EffectPanel::Block::colour)->count();
    // The language is shared by the whole process, so it is restored before the first assertion; a
    // failed ASSERT returns at once and would leave English for later tests.
    Localization::shared().setLanguage(AppLanguage::vietnamese);
    ASSERT_TRUE(matte);
    // Guards the next check: with no translation the key itself would come back, and the
    // comparison would pass without proving a change.
    EXPECT_NE(english, QStringLiteral("Bật tách nền"));
    EXPECT_EQ(shown, english);
    EXPECT_EQ(colourRows, 1) << "the old block is gone";
}

// The index shows in the output and preset names, so index 1 gives "Out 1" and "P1" and a test can
// tell whose values are displayed. Sources A and B are the same in each binding, which keeps ids
// such as "ndi|A" usable after a switch.
std::shared_ptr<test::FakeChannelBinding> showBinding(int index) {
    auto binding = std::make_shared<test::FakeChannelBinding>();
    binding->channel = ChannelSettings::makeDefault(index);
    binding->channel.syphonName = "Out " + std::to_string(index);
    binding->discovered = {{SourceKind::ndi, "A", "A"}, {SourceKind::ndi, "B", "B"}};
    binding->presetNames = {"P" + std::to_string(index)};
    return binding;
}

/// Ctrl+K as the X11 platform delivers it, to whatever has the focus.
void pressCtrlK() {
    // A throwaway receiver is enough, because a recording takes its keys at application level and
    // not from one particular widget.
    QLineEdit field;
    QKeyEvent press(QEvent::KeyPress, Qt::Key_K, Qt::ControlModifier, 0, XK_k, 4 /* ControlMask */);
    QApplication::sendEvent(&field, &press);
}

TEST(SettingsPanel, TheShowBlocksFollowTheChannelAndLeaveNoKeyArmedBehindASwitch) {
    auto first = showBinding(0);
    auto second = showBinding(1);
    std::unique_ptr<EffectPanel> panel(SettingsPanel::make(first, nullptr, testServices()));
    panel->show();
    auto* quick = panel->findChild<QuickSourceList*>();
    auto* outputs = filled<OutputBlock>(*panel, EffectPanel::Block::outputs);
    ASSERT_TRUE(quick && outputs);
    ASSERT_TRUE(filled<PluginBlock>(*panel, EffectPanel::Block::plugin));
    ASSERT_TRUE(filled<PresetBlock>(*panel, EffectPanel::Block::presets));
    EXPECT_EQ(panel->quickSwitchRows()->indexOf(quick), 0);
    EXPECT_EQ(outputs->syphonName()->text(), QStringLiteral("Out 0"));

    // The chip's write reaches the other blocks at once, before the binding reports back.
    quick->chipNameButton("ndi|B")->click();
    // Clicked straight after the chip, with no changed() in between: the output block must add its
    // switch to the new source and not write back the channel from before.
    QTest::mouseClick(outputs->ndiSwitch()->switchButton(), Qt::LeftButton);
    ASSERT_TRUE(first->channel.source);
    EXPECT_EQ(first->channel.source->identifier, "B");
    EXPECT_TRUE(first->channel.ndiEnabled);

    quick->startRecording("ndi|A");
    // The switch keeps the widgets and only gives them another binding, which is why quick and
    // outputs remain usable below.
    panel->setBinding(second);
    EXPECT_FALSE(quick->recordingSourceID());
    pressCtrlK();
    // Ctrl+K is a combination a system-wide recording accepts, so both lists stay empty only if
    // the switch disarmed it. A key in the second one would mean that the recording had moved
    // along.
    EXPECT_TRUE(first->systemKeys.empty());
    EXPECT_TRUE(second->systemKeys.empty());
    EXPECT_EQ(outputs->syphonName()->text(), QStringLiteral("Out 1"));
    EXPECT_EQ(filled<PresetBlock>(*panel, EffectPanel::Block::presets)->listed(), std::vector<std::string>{"P1"});

    // The window makes a new panel for another channel: the old one goes with its recording.
    second->monitor = HIDKeyMonitor::Access::granted;
    quick->startRecording("ndi|A");
    // Copied before the panel is destroyed, to play an answer that arrives too late. From the
    // reset on, quick and outputs dangle and must not be used.
    auto late = second->learner;
    panel.reset();
    QCoreApplication::processEvents();
    pressCtrlK();
    late(HIDKeyMonitor::KeyEvent{7, 4, 0, "", ""});
    EXPECT_TRUE(second->systemKeys.empty());
    EXPECT_TRUE(second->keyboardKeys.empty());
    // Exactly one withdrawal, for the recording that was learning when the panel went away.
    EXPECT_EQ(second->withdrawn.size(), 1u);
}

}  // namespace
}  // namespace veltrin::ui
