/*
 * Checks the background mode picker and the blur slider against a bound channel that records what
 * the block writes. A choice in the picker goes through the writer into the channel, and the
 * slider's visibility follows the mode. The blur strength is kept apart from the mode, so it
 * survives a change to a mode that does not use it.
 */
#include "ui/BackgroundBlock.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>

#include "PanelTestSupport.h"
#include "ui/ParameterSlider.h"

namespace veltrin::ui {
namespace {

TEST(BackgroundBlock, ListsTheSixModesAndShowsTheBlurStrengthOnlyForBlur) {
    test::BoundChannel<BackgroundBlock> bound;
    BackgroundBlock block(bound.writer());
    bound.attach(block);

    QComboBox* picker = block.modePicker();
    ASSERT_EQ(picker->count(), 6);
    // Must stay in the order of allBackgroundModes, because the same index is used for the picker,
    // the words and the modes.
    const char* words[] = {"alpha", "green", "blur", "color", "passthrough", "maskOnly"};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(picker->itemData(i).toString(), QLatin1String(words[i]));
        EXPECT_EQ(picker->itemText(i).toStdString(), label(allBackgroundModes[size_t(i)]));
    }
    EXPECT_EQ(picker->currentIndex(), 0);
    EXPECT_FALSE(block.blurSlider()->isVisible());

    const test::ControlFacts facts = test::factsOf(*block.blurSlider());
    EXPECT_EQ(facts.title, QStringLiteral("Độ mờ"));
    EXPECT_EQ(facts.lower, QStringLiteral("2.00"));
    EXPECT_EQ(facts.upper, QStringLiteral("60.00"));
    EXPECT_EQ(facts.reference, QStringLiteral("24.00"));

    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(words[i]);
        // Setting the index from code does not emit activated, so the signal is sent by hand to
        // act as a user's choice.
        emit picker->activated(i);
        EXPECT_EQ(bound.channel.backgroundMode, allBackgroundModes[size_t(i)]);
        EXPECT_EQ(block.blurSlider()->isVisible(), i == 2);
        EXPECT_EQ(bound.channel.blurSigma, 24.0f);
    }
    // One write per choice, including the first, which picks the mode the channel already had.
    EXPECT_EQ(bound.writes, 6);
    emit picker->activated(2);
    EXPECT_EQ(block.blurSlider()->readout()->text(), QStringLiteral("24.00"));
    // The fifth menu entry takes the slider to its upper limit, 60.
    block.blurSlider()->makeResetMenu()->actions()[4]->trigger();
    EXPECT_EQ(bound.channel.blurSigma, 60.0f);
    emit picker->activated(0);
    EXPECT_EQ(bound.channel.blurSigma, 60.0f);
}

}  // namespace
}  // namespace veltrin::ui
