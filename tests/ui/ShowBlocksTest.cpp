// The show blocks inside a real panel: placed in their blocks, following the panel from one
// channel to the next, and leaving no armed recording behind a channel switch.

#include "ui/ShowBlocks.h"

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "FakeChannelBinding.h"
#include "ui/CommitTextField.h"
#include "ui/EffectPanel.h"
#include "ui/OutputBlock.h"
#include "ui/PresetBlock.h"
#include "ui/QuickSourceList.h"

namespace veltrin::ui {
namespace {

// The Control bit of an X11 key state (1 << 2), given to the key event as its native modifiers
// next to Qt's own flag.
constexpr unsigned ControlMask = 4;

// The index goes into the output name and the preset name, so an expectation can tell which
// channel the blocks show. Both channels offer the same sources A and B, so a click on B is valid
// after the switch too.
std::shared_ptr<test::FakeChannelBinding> channelBinding(int index) {
    auto binding = std::make_shared<test::FakeChannelBinding>();
    binding->channel = ChannelSettings::makeDefault(index);
    binding->channel.syphonName = "Out " + std::to_string(index);
    binding->discovered = {{SourceKind::ndi, "A", "A"}, {SourceKind::ndi, "B", "B"}};
    binding->presetNames = {"P" + std::to_string(index)};
    return binding;
}

TEST(ShowBlocks, FollowThePanelToTheNextChannelAndLeaveNoKeyArmed) {
    auto first = channelBinding(0);
    auto second = channelBinding(1);
    EffectPanel panel(first, nullptr, [](QWidget*, const std::string&) { return std::nullopt; });
    const ShowBlocks blocks = addShowBlocks(panel, {[] { return ResolumePluginInstaller::Status{}; },
                                                    [] { return ResolumePluginInstaller::InstallResult{}; }, [] {}});
    panel.show();
    EXPECT_EQ(panel.quickSwitchRows()->indexOf(blocks.quickSources), 0);
    EXPECT_EQ(panel.blockRows(EffectPanel::Block::outputs)->indexOf(blocks.outputs), 0);
    EXPECT_EQ(panel.blockRows(EffectPanel::Block::plugin)->indexOf(blocks.plugin), 0);
    EXPECT_EQ(panel.blockRows(EffectPanel::Block::presets)->indexOf(blocks.presets), 0);
    EXPECT_EQ(blocks.outputs->syphonName()->text(), QStringLiteral("Out 0"));

    // Arms a recording for source A on the first channel, so the switch below has something to
    // cancel.
    blocks.quickSources->startRecording("ndi|A");
    panel.setBinding(second);
    EXPECT_FALSE(blocks.quickSources->recordingSourceID());
    // The key goes to a field outside the panel, with its native code filled in. Neither binding
    // may receive a key from it: not the channel that was left, nor the one now shown.
    QLineEdit field;
    QKeyEvent press(QEvent::KeyPress, Qt::Key_K, Qt::ControlModifier, 0, XK_k, ControlMask);
    QApplication::sendEvent(&field, &press);
    EXPECT_TRUE(first->systemKeys.empty());
    EXPECT_TRUE(second->systemKeys.empty());

    EXPECT_EQ(blocks.outputs->syphonName()->text(), QStringLiteral("Out 1"));
    EXPECT_EQ(blocks.presets->listed(), std::vector<std::string>{"P1"});
    blocks.quickSources->chipNameButton("ndi|B")->click();
    // The click must reach the second binding alone, as one write. A block still holding the first
    // binding would show up here.
    EXPECT_TRUE(first->writes.empty());
    ASSERT_EQ(second->writes.size(), 1u);
    EXPECT_EQ(second->channel.source->identifier, "B");
}

}  // namespace
}  // namespace veltrin::ui
